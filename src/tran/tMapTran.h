// The pc map of a native method: a compact byte list, written beside the
// code, of the places the rest of the engine must find again.
//   send sites       linking, relinking, unlinking; native pc to bytecode pc
//   new-space loads  the scavenger updates the lis/addic pair or frees the method
//   inner addresses  zone compaction relocates the lis/addic pair
//
// Each byte is type * 32 + v.  Positions start at the first instruction
// (native method + 16) and advance in words:
//   0x00-0x1F  send0          advance v words; a send of send-type index 0 ends here
//   0x20-0x3F  send1          the same for index 1
//   0x40-0x5F  non-imm-send0  the same for index 10
//   0x60-0x7F  non-imm-send1  the same for index 11
//   0x80-0x9F  delta          advance v words, no event
//   0xA0-0xBF  unused
//   0xC0-0xD3  send           a send of index v ends at the current position
//   0xE0       end            the map's end
//   0xE1       new-lit        a pair loading a new-space object starts here
//   0xE2       rel-call       never written
//   0xE3       loc-prog       a pair loading an address inside this method starts here
//   0xE4       new-sel        the preceding send loads a new-space selector
// The writer works forward into a working area; the finished map is then
// reversed against the end of the native method (before its extended
// trailer), so a reader walking back from the end meets the bytes in
// writing order and stops at 0xE0.
//
// The same writer records, per bytecode, where its code begins: in the
// bytecode-to-native table of a mapping translation (one word per bytecode
// byte, the native offset from the method's start, 0 for none), or else
// only the last pair seen.
#pragma once
#include "mman/mmTypes.h"

#include <cstdio>

constexpr q32 mapTypeShift = 5;
constexpr q32 mapValueMask = 31;
constexpr q8 mapSend0Type = 0, mapSend1Type = 1, mapNonImmSend0Type = 2, mapNonImmSend1Type = 3,
             mapDeltaType = 4, mapUnusedType = 5, mapSendType = 6, mapCodeType = 7;
constexpr q8 mapEndByte = 0xE0, mapNewLitByte = 0xE1, mapRelCallByte = 0xE2, mapLocProgByte = 0xE3,
             mapNewSelByte = 0xE4;
constexpr q8 mapDeltaMax = 0x9F;  // a delta of 31 words
constexpr int mapTypeCountSize = 12;  // types 0-6 and codes 224-228

constexpr q8 mapByte(q8 type, q32 v) { return q8(type << mapTypeShift | (v & mapValueMask)); }

// ---- Writer state (one map per translation attempt) ----------------------------
extern q8 *iMapBase, *iMapNext, *iMapEnd;
extern q32 *lastINptr;         // code position of the last event
extern const q8 *vmBase;       // the first bytecode
extern q32 nmBase;             // the native method being written
extern bool mapHasNew;         // an event referred to new space
extern q32 *vToNMap;           // bytecode-to-native table, or null
extern const q8 *lastMappedVptr;  // the last mapping, when there is no table
extern q32 *lastMappedNptr;
extern q32 mapTypeCountTable[mapTypeCountSize];

// The working area [begmap, begmap + even part of the length) and the
// optional bytecode-to-native table.
void genMapAlloc(q8 *begmap, q8 *endmap, q32 *vToN);
// Starts the map of [nmeth], whose bytecodes begin at [vptr].
void genMapInit(const q8 *vptr, q32 nmeth);
// A send site of [sel] ending at [nptr], from the bytecode at [vptr], of
// send-type index [sendx]; [target] is what its bl calls.
void genMapSend(oop sel, const q8 *vptr, q32 *nptr, q32 sendx, q32 target);
// The constant pair at [nptr] + [offset] bytes, when [lit] is a new-space object.
void genMapLit(oop lit, q32 *nptr, int offset);
// The address pair at [nptr] + [offset] bytes.
void genMapLocProg(q32 *nptr, int offset);
// Only the bytecode-to-native mapping of [vptr].
void genMapOnly(const q8 *vptr, q32 *nptr);
// The native position recorded for [vptr], or null.
q32 *genMapTest(const q8 *vptr);
// Saves and restores the write state.
void genMapMark();
void genMapBackToMark();
// Ends the map: its end, or null when it and [extra] trailer bytes do not
// fit the working area (the driver then retries with a larger one).
q8 *genMapClose(q32 extra);
// Reverses [start, end) in place; with [copyPrimMap] moves the primitive's
// two offset words from just below [start] to just below the reversed map.
void genMapCopy(q8 *start, q8 *end, q32 size, bool copyPrimMap);

// The constant of a lis/addic pair at [nptr] + [offset] bytes.
q32 fetchLiteralOperand(const q32 *nptr, int offset);

// Diagnostics.
const char *mapByteName(q8 mbyte);
void fprintPCMapByte(FILE *f, q8 mbyte);
void printGenMapByte(q8 mbyte);
void countMapByte(q8 mbyte);
void printMapCounts(FILE *f);
