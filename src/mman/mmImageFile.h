// The image header: reading and checking the header of the image being
// loaded into `imageLayout` and the globals beside it, and building the
// header of a snapshot.  Nothing in a header is trusted: every address and
// length is checked for alignment, range and consistency before the loader
// may use it.
#pragma once
#include "mman/mmImageFormat.h"
#include "mman/mmTypes.h"

extern memLayoutS imageLayout;
extern char vmIdString[hdrVmIdStringBytes];
extern q8 fileId[4], viSig[4], vmThumb[4];
// This engine's identification: version, platform, release, and a byte with
// the minor release less one above the flavour's flags.  Printed by -v and
// saved in every snapshot header.
extern q8 vm_id0, vm_id1, vm_id2, vm_id3;
extern char viHeraldString[hdrViHeraldStringBytes];
extern int loadPolicy;
extern bool imageIsBigEndian;
extern bool persistIEEEInfNaN, persistShowHerald;
// Values of the header that the registry and the hash generator take over.
extern oop savedRegistryOop;
extern oopInt savedPrevFirstFreeSlotX;
extern q32 savedLastHash;


// Reads the 512-byte header from the open image file and accepts or refuses
// it.  [report] false (option -v) suppresses the reports of a short header
// and a wrong type.  Answers true when accepted.
bool readImageHeader(bool report, int imageFileHandle);
// The same on a header already in memory ([count] bytes at [bytes]).
bool parseImageHeader(const q8 *bytes, q32 count, bool report);
// The first rule a header breaks, or null when it is consistent; [damaged]
// tells a header that no image holds (a damaged file) from one that asks
// for more than this engine allows.
const char *imageHeaderProblem(const memLayoutS &layout, bool *damaged);
// True when the image's byte order differs from the engine's.
bool imageByteSwapRequired();

// Fills the 512-byte header of a snapshot from [live] (the layout of the
// spaces as they are being written), the globals and [policy].
void buildSnapshotHeader(q8 *header, const memLayoutS &live, oop registryOop, q32 lastHash,
                         int policy);
// Writes [header] to [snapshotFilePtr]; sets *[bytesWritten] to 0, then 512
// after a complete write.  Answers 0 or the error number (-1 when none).
int writeHeaderBytes(int snapshotFilePtr, const q8 *header, q32 *bytesWritten);

q8 getImageFileFormat();
q8 getImageType();
q8 getImageSubType();
void setImageSubType(q8 subType);
// Forgets the header of the last load (test teardown).
void resetImageHeader();
