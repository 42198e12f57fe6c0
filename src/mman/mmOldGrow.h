// Size changes in old space: growing and shrinking the bodies of single old
// or perm objects behind their unchanged entries, adding segments and giving
// empty mapped ones back, and letting perm space act as the first old
// segment for a while (absorbed) and turning it back afterwards.
#pragma once
#include "mman/mmTypes.h"

extern bool permSpaceAbsorbed;  // perm space is the first old segment

// Slots added to [objOop]'s body (between [minNewSlots] and [maxNewSlots]),
// or 0 with the object unchanged.
memUIndex growOldObject(oop objOop, memUIndex maxNewSlots, memUIndex minNewSlots);
// Slots removed from the end of [obj]'s body, or 0.
memUIndex shrinkOldObject(oop obj, memUIndex maxRemovableSlots, memUIndex minRemovableSlots);
// Adds a segment of at least [extraSlotsWanted] usable slots (nothing for 0
// or less); false when no memory could be had.  The current segment stays.
bool growOldSpace(memIndex extraSlotsWanted);

// The most bytes old space may reach by growing on the image's request
// (primitive 323); start-up sets it, and the load's headroom is not counted
// against it.  A refused growth answers false, as when memory runs out.
extern ulonglong oldSpaceLimitBytes;

// Adds an old segment of at least [bytes] within oldSpaceLimitBytes; false
// when the limit or the memory refuses it.
bool growOldSpaceWithinLimit(ulonglong bytes);

// Gives empty mapped segments back; answers the usable slots given back.
// The first segment always stays, whatever it is: the image's own old
// data inside the heap block after a normal load, or the headroom segment,
// mapped on its own, once a promoting load has made the image's data perm
// space.  So does one segment with room to work in.
memUIndex shrinkOldSpace(memUIndex slotsRequested);

void absorbPermSpace();
void restorePermSpace();
void absorbPermFreeList();
