// The snapshot: writing the running object memory to an image file.  The
// file is written to a temporary beside the target and replaces it only once
// complete and on disk, so a failed snapshot leaves the old image untouched.
#pragma once
#include "mman/mmImageFormat.h"
#include "mman/mmTypes.h"

// The layout of the live spaces as a header records it.
memLayoutS liveImageLayout();
// Writes the header and every space to the open file [fd] with load policy
// [policy]; *[bytesWritten] gets the total.  Answers 0, or the error number
// of the failing write (-1 for a short write without one).
int writeSnapshotFile(int fd, int policy, ulonglong *bytesWritten);
// Writes a snapshot of the idle heap to [path] (the snapshot primitive's
// file handling without the execution side).  Answers 0, or the error
// number; on failure the file at [path] is as it was.
int saveSnapshotTo(const char *path, int policy, ulonglong *bytesWritten);
// The herald text: the image's when it has one, else the engine's
// identification (start-up hands it to the error report).
const char *imageHerald();
// Primitives 303 and 304: the herald text (the image's, else the engine's
// identification) as a new string, and a new herald of at most 100
// characters for the next snapshot (entry 3 otherwise).
oop getHeraldString(oop receiver);
oop setHeraldString(oop receiver, oop string);
// Primitive 405: saves the running image to the file named by the
// receiver's first slot with load policy [policy] (0-2).  The running image
// sees nil; started from the file, it continues here with the receiver.
// Entries: 4 bad name, 3 bad policy, 1 stacks or heap not prepared, 8 a
// native pc without a bytecode pc, 9 the file not written (with the error
// number when there is one).  The previous file stays until the new one is
// complete.
oop snapshot(oop receiver, oop policy);
// Registers "heraldString" and primitives 303, 304 and 405.
void initSnapshotPrims();
