// Consistency checks of old space and the check map they use.  The check map
// holds one bit per 4-byte word of the 32-bit address space, in 16 KB pages
// made on first use and kept for the life of the process.  Checks answer true
// when everything holds; a broken rule is reported through assertFail with
// its own text and makes the check answer false.  In the fast flavour every
// check answers true and the map is never touched.
#pragma once
#include "mman/mmTypes.h"

#include <cstdio>

struct oldSpaceSegmentS;

// ---- The check map ---------------------------------------------------------
constexpr q32 checkMapPageCount = 8192;
constexpr q32 checkMapPageBytes = 16384;  // covers 512 KB of addresses

int setCheckMapBit(q32 address);    // answers 1
int clearCheckMapBit(q32 address);  // answers 0
int isCheckMapBitSet(q32 address);  // 0 or 1; makes no page
void setCheckMapFromUpto(q32 low, q32 limit);
void clearCheckMapFromUpto(q32 low, q32 limit);
bool checkMapIsSetFromUpto(q32 low, q32 limit);
bool checkMapIsClearFromUpto(q32 low, q32 limit);
void printCheckMapInfo(q32 address);
q32 printCheckMapAddress(q32 bitIndex, q32 byteIndex, q32 pageIndex);
// The map page for [pageIndex], or 0 when it was never made (for tests).
q32 checkMapPageAt(q32 pageIndex);

// ---- Old-space checks ------------------------------------------------------
bool oldSpaceOk(bool fullSearch);
bool oldSpaceObjOk(oop ooop, bool markedImpliesReferentsMarked);
// [countp]: null, or a segment count to check (a negative one is only set).
bool oldSpaceSegsOk(memIndex *countp);
bool threadedOtEntriesOk();
bool threadedDataOk(memUIndex *slotCount);
memUIndex validSizeOf(q32 treeNode);
bool otEntryOnThreadedFreeList(oop ooop);
bool oldSpaceHasNoLeaks();
bool permSpaceHasNoLeaks();
bool checkMarksInOt();
bool verifyDataWalk(oldSpaceSegmentS *segPtr);

// Calls func(block, slots) for every free old data block, lists 1 to 64 then
// the tree; false when the block count disagrees with numThreadedData.
bool applyToThreadedData(bool (*func)(q32 block, memUIndex slots));

void printOldSpaceSegmentsTo(FILE *s);
void printOldSpaceSegs();
memUIndex slotsInOldSpaceSegFunc(const oldSpaceSegmentS *s);
