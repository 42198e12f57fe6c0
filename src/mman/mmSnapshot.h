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
// Registers the herald and snapshot primitives and "heraldString".
void initSnapshotPrims();
