// Pointer relocation and byte-order conversion at load.  The loaded memory
// holds the saving engine's addresses (and maybe its byte order); this moves
// every saved address by the distance its space moved, accounting for the
// gaps between saved old segments (sandbars), rebuilds the free lists and the
// block lists of large and fixed space, and checks as it goes that every oop
// lands on an entry of its space's table and every body inside its space's
// data.  A violation stops the load ("Bad oop contained in image").
#pragma once
#include "mman/mmTypes.h"

// Relocation offsets in slots: new address / 4 minus saved address / 4.
struct RelocationOffsets {
  memIndex pastSpaceOffset, otOffset, oldSpaceOffset, permOtOffset, permSpaceOffset, largeSpaceOffset, ltOffset,
      fixedSpaceOffset, ftOffset;
};
extern RelocationOffsets reloc;
extern bool permSpaceUnitialized;
extern bool permSpaceSwizzled;

// From the placed spaces and the saved addresses (after the body is read).
void computeRelocationOffsets();

// The whole relocation: sandbar table, every table and chain, the registry
// oop.  Answers false after recording the failure.
bool updatePtrs();
// Drops the tables the relocation keeps for the binders after it.
void forgetRelocation();
// Forgets every trace of the last load, so that relocation moves nothing and
// has not failed (for heaps built without a load).
void resetRelocation();
// Reverses the four bytes of every word of every loaded area.
void reverseImageByteOrder();
// After relocation and registry binding: restores the byte layout of every
// non-pointer body of an image of the other byte order.
void fixUpNonPtrData();

// Relocates the oop stored at [oopPtr] by the oop rule; a word that names no
// entry of its space makes the load fail (see relocationFailed).
void updateOopFunc(oop *oopPtr);
// The same for a value; answers the moved oop.
oop relocatedOop(oop w);
// An old data address moved by the old data rule (0 stays 0).
q32 updatedOldDataPtrFunc(q32 dataPtr);
// Relocates the body pointer of the perm object [ooop].
void updatePermDataPtrFunc(oop ooop);
memIndex calculateDataSandbarOffset(q32 dataPtr);
memIndex calculateOtSandbarOffset(oop objOop);
// True once a relocation rule met a word that lands nowhere valid.
bool relocationFailed();

// Checks that [o] (already relocated) names an entry of new, old or perm
// space's table in use.
bool oopIsLoadedEntry(oop o);
// True when [addr, addr + bytes) lies inside the used data of old or perm space.
bool rangeInOldOrPermData(q32 addr, ulonglong bytes);

bool convertImageFormat();
void noteImageFormat();

// Primitive 407: perm space loaded at its saved address under a normal load.
oop permSpaceLoadedCleanly(oop receiver);
