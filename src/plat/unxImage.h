// Image-file access on Unix: open, read, write and close image files.
// Reads and writes loop until the count is reached, end of file or a real
// error (EINTR is retried).  An image opened for writing is written to a
// temporary file in the target's directory and only replaces the target when
// it is closed successfully, so a failed snapshot never destroys the old one.
#pragma once
#include "mman/mmTypes.h"

#include <fcntl.h>

constexpr int pdImageWriteMode = O_WRONLY | O_CREAT | O_TRUNC;
// The error of an open for reading of something that is neither a regular
// file nor a directory (a FIFO, a device, a socket).
constexpr int pdNotRegularFile = -2;

// Opens [path] for reading (mode 0: regular files only, a directory fails
// with EISDIR) or for writing (pdImageWriteMode: through symbolic links, the
// file they name is replaced).  Answers the descriptor, or -1 with the error
// number in [*error].
int pdOpenImage(const char *path, int mode, int *error);
// What went wrong, for an error of pdOpenImage.
const char *pdOpenErrorText(int error);
// The size of the open file [fd] in bytes, or -1 when it cannot be told.
longlong pdFileBytes(int fd);
// Reads up to [length] bytes.  Answers the count (less only at end of file),
// or -1 with the error number in [*error].
longlong pdRead(int fd, void *buffer, q32 length, int *error);
// Writes [length] bytes.  Answers the count, or -1 with the error number.
longlong pdWrite(int fd, const void *buffer, q32 length, int *error);
// Closes [fd].  For a file opened for writing: flushes it to disk, gives it
// the old file's permission bits and renames it over the target, then
// removes the temporaries of the same target that killed saves left.
// Answers 0 or the error number (the temporary is then removed).
int pdCloseImage(int fd);
// Closes a file opened for writing without installing it: the temporary is
// removed and the target left as it was.
void pdDiscardImage(int fd);
// Maps [length] bytes of [fd] from [offset] readable, writable and private
// at [address]; failing that, says so and maps them anywhere in the arena.
// Answers the address, or 0 when both attempts failed.
q32 pdMapFile(int fd, ulonglong offset, q32 length, q32 address);
// Marks a written image for the desktop: nothing to do here; answers true.
bool pdBlessSnapshot(const char *path, ulonglong bytesWritten);
