// Fixed space: bodies of pointer-free objects that never move, so C code may
// keep their addresses.  A list of segments, each laid out like large space
// (header, data blocks growing up, block table growing down from the top).
// The global fixedSpace is the working copy of the current segment's header.
#pragma once
#include "mman/mmLargeSpace.h"
#include "mman/mmTypes.h"
#include "plat/lnxArena.h"

#include <cstdio>

// A block-table entry has the layout and meaning of a large-space one.
typedef ltEntryS ftEntryS;
typedef ltEntryS ftEntry;

// The header at the start of each segment (9 slots); 32-bit fields because
// it lies in object memory.
struct fixedSpaceSegmentS {
  q32 nextSeg;            // next segment in address order, or 0
  q32 prevSeg;            // previous segment, or 0
  q32 topFtEntry;         // highest table entry; the segment ends 20 bytes above
  q32 bottomFtEntry;      // lowest table entry; the last block ends here
  q32 firstBlock;         // entry of the lowest block
  q32 firstFreeBlock;     // first free block in block order (search hint)
  q32 lastBlock;          // entry of the highest block, always free
  memIndex freeSlots;     // slots of the segment's free blocks
  q32 memoryWasMapped;    // 1 when the memory was mapped (only such go back)
};
typedef fixedSpaceSegmentS fixedSpaceSegment;
static_assert(sizeof(fixedSpaceSegment) == 36);

constexpr memIndex slotsInFixedSpaceSegStruct = 9;
constexpr memIndex slotsInFtEntry = 5;
constexpr q32 bytesInFtEntry = 20;
constexpr memIndex nullTerminationByteCount = 2;

struct fixedSpaceSegmentList {
  q32 firstSeg, lastSeg, currentSeg;
};
extern fixedSpaceSegmentList fixedSpaceSegs;
extern fixedSpaceSegment fixedSpace;  // working copy of the current header

inline ftEntry *ftAt(q32 entry) { return hostPtrTo<ftEntry>(entry); }
inline fixedSpaceSegment *fsSegAt(q32 seg) { return hostPtrTo<fixedSpaceSegment>(seg); }
inline bool fsBlockIsFree(q32 entry) { return ftAt(entry)->objOop == nonOop; }

// Formats a segment as one free block with a one-entry table at its top.
// [slotsInFS] counts data and table (not the header); bytesInFtEntry is 20.
void initializeEmptyFixedSpaceSegment(fixedSpaceSegment *segPtr, memIndex slotsInFS,
                                      q32 fixedSegFirstSlot, q32 bytesInFtEntry);
// Formats [seg] (a 9-slot header, then [slotsInFS] slots of data and table)
// as an empty segment and makes it the only one and current.
void initializeFirstFixedSpaceSegment(q32 seg, memIndex slotsInFS);
// Makes the header at [seg], already filled in, the only segment and current.
void initFixedSpaceSegmentList(q32 seg);

oop allocInFixedSpace(oop clssTag, oopInt dataSize, oopUInt flagWord, oop initVal);
void reRegisterFixedObj(oop originalOop, oop replacementOop);
void resetFixedSpaceAfterScavenge();
void sweepFt();
void sweepAndCompactFixedSpace();
void compactFixedSpace();
void compactFt();
bool growFixedSpace(memIndex slotsWanted);
memUIndex shrinkFixedSpace(memUIndex slotsRequested);

// The segment whose data area holds [dataPtr] (the working copy for the
// current one), or null.
fixedSpaceSegment *fixedSegmentFor(q32 dataPtr);
bool existsFixedSpaceSegmentFor(q32 dataPtr);
// The object whose data start at [dataPtr] in fixed space, nonOop for none.
oop fixedSpaceOwnerOf(q32 dataPtr);
bool fixedSegmentClaimsAddress(const fixedSpaceSegment *aSegment, q32 address);

memIndex fsDataSlotsIn(const fixedSpaceSegment *aSegment);
memIndex slotsInFixedSpaceSeg(const fixedSpaceSegment *aSegment);
memIndex occupiedFsDataSlotsIn(const fixedSpaceSegment *aSegment, memIndex *numObjsPtr);
memIndex occupiedFsDataSlots();
memIndex occupiedFtSlots();
memIndex maximalFreeSlotsInFixedSpaceSeg(const fixedSpaceSegment *aSegment);
memIndex numFixedSpaceSegs();
// The header of [seg] as it stands now: the working copy for the current one.
const fixedSpaceSegment *fixedSegmentView(q32 seg);

int writeFixedSpace(int snapshotFile, memUIndex *bytesWritten);

// Load-time checks: an owner, or a body address, named by some table entry.
bool objInFt(oop ooop);
bool objDataPtrInFt(q32 odp);

bool fsBlockOk(oop ooop);
bool fixedSpaceSegmentOk(const fixedSpaceSegment *aSegment, bool fullSearch);
bool fixedSpaceOk(bool fullSearch);

void printFixedSpaceSegmentsTo(FILE *s);
void printFixedSpaceSegs();
