// What the runtime reads from a native method at a native pc: the map's
// bounds, the last valid pc, the primitive restart and return pcs, the
// first pc after a primitive and whether a frame may stand at a pc; the
// update of new-space references after a scavenge; the consistency check
// of a native method; and the printers of pc maps.
//
// The tail of a native method, from lower addresses: its code; for a method
// with a primitive the restart and return offsets (two words ending at the
// map start rounded down to 4); the map, stored reversed, its lowest byte
// the end byte 224; the 3-byte extended trailer when the counts need it.
#pragma once
#include "mman/mmTypes.h"
#include "tran/nmZone.h"

#include <cstdio>

// The address of the first byte 224 below [end].
q32 findPCMapStart(q32 end);
// The address of [nm]'s map start (its byte 224).
q32 nmPCMapStart(const nMethod *nm);
// The highest native pc of [nm]'s code.
q32 lastValidNPCOf(const nMethod *nm);

// Native methods by address here, as the primitive protocol passes them.
q32 getPrimMap(const nMethod *nm);
q32 mapPrimitiveRestart(q32 nm);
q32 mapPrimitiveReturn(q32 nm);
// The native method whose primitive failure address is [pc].
q32 nmethFromPrimReturn(q32 pc);
q32 nPCofFirstNonPrimitiveVPC(q32 nm);
// Whether a frame of [nm] may stand at native pc [pc].
bool npcInNMethodMap(q32 pc, nMethod *nm);

// After a scavenge: updates or frees the native methods and inline caches
// on the new-reference list, each new-space reference through [follow] (the
// scavenger's updater: false for a dead object); answers whether any was
// freed.
bool nmUpdateNewLiterals(bool (*follow)(oop *ref));
nMethod *enumerateNewLits(nMethod *nm);
// The inline caches' part of the update (with the inline caches).
nMethod *nPICUpdateNewLits(nMethod *pic, bool (*follow)(oop *ref), bool *anyFreed);

// The consistency check and its diagnostic record.
bool nMethodOK(nMethod *nm);
void printBadNM();
extern q32 nmokBadNM, nmokBadNptr, nmokBadOop, nmokBadTarget, nmokBadClassTag;
extern int nmNotOkReason;

// One byte is printed by the map writer's fprintPCMapByte (tMapTran.h).
void fprintPCMap(FILE *out, q32 mapEnd);
void printSelectorIfExists(FILE *out, nMethod *nm, q32 ip);
