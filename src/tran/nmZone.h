// The native-method zone: one contiguous block holding the method cache at
// its bottom, then the native methods and inline caches (bump allocation
// plus a next-fit rover over freed blocks), the new-reference list growing
// down from `top`, and the permanent area of run-time routines above `top`.
//
// Every block starts with the 16-byte header below.  Generated code and the
// glue read it, so it is plain 32-bit words in host order; the packed word
// at offset 4 is read with shifts and masks, never through bit-fields:
//   bits 31-24 status, 23-22 packedNumArgs, 21-20 packedNumTemps,
//   19-16 packedFrameSize (15: counts in the extended trailer),
//   15-8 usedSizeBase (0: a free block), 7-3 usedSizeScale, 2-0 markField.
#pragma once
#include "mman/mmTypes.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct nMethod {
  q32 link;      // next entry on the same vToN hash chain, 0 at its end
  q32 info;      // the packed word described above
  q32 ms;        // vmethod (native method), freeSize (free block), picInfo (PIC)
  q32 selector;  // the selector bound for, 0 when not yet known
};
static_assert(sizeof(nMethod) == 16 && offsetof(nMethod, info) == 4 && offsetof(nMethod, ms) == 8 &&
              offsetof(nMethod, selector) == 12);
constexpr q32 nMethodHeaderBytes = sizeof(nMethod);

// Status bits.
constexpr q32 nmStatusBlock = 0x80;     // the code of a block method
constexpr q32 nmStatusHasPrim = 0x40;   // has a primitive; in a PIC: an open PIC
constexpr q32 nmStatusUnwind = 0x20;    // unwind mark of the compiled method
constexpr q32 nmStatusHandle = 0x10;    // handle mark of the compiled method
constexpr q32 nmStatusPIC = 0x08;       // a polymorphic inline cache
constexpr q32 nmStatusNewRef = 0x04;    // refers to new space: on the new-reference list
constexpr q32 nmStatusUnlinked = 0x02;  // superseded; lookups skip it

// The lowest byte of every pc map, the start marker.
constexpr q8 pcMapStartMarker = 224;
// The frame-size value that moves the counts into the extended trailer.
constexpr q32 extendedFrameSize = 15;

inline nMethod *nmAt(q32 address) { return reinterpret_cast<nMethod *>(uintptr_t(address)); }
inline q32 nmAddr(const nMethod *nm) { return q32(uintptr_t(nm)); }

inline q32 nmStatus(const nMethod *nm) { return nm->info >> 24; }
inline q32 nmPackedNumArgs(const nMethod *nm) { return nm->info >> 22 & 3; }
inline q32 nmPackedNumTemps(const nMethod *nm) { return nm->info >> 20 & 3; }
inline q32 nmPackedFrameSize(const nMethod *nm) { return nm->info >> 16 & 15; }
inline q32 nmUsedSizeBase(const nMethod *nm) { return nm->info >> 8 & 255; }
inline q32 nmUsedSizeScale(const nMethod *nm) { return nm->info >> 3 & 31; }
inline q32 nmMarkField(const nMethod *nm) { return nm->info & 7; }
inline bool nmIsFree(const nMethod *nm) { return nmUsedSizeBase(nm) == 0; }
inline q32 nmUsedSize(const nMethod *nm) { return nmUsedSizeBase(nm) << nmUsedSizeScale(nm); }
// The bytes a block spans: its used size, or a free block's freeSize.
inline q32 nmBlockSize(const nMethod *nm) { return nmIsFree(nm) ? nm->ms : nmUsedSize(nm); }
inline bool nmHasStatus(const nMethod *nm, q32 bits) { return (nmStatus(nm) & bits) != 0; }

inline void nmSetStatus(nMethod *nm, q32 status) { nm->info = (nm->info & 0x00FFFFFF) | status << 24; }
inline void nmAddStatus(nMethod *nm, q32 bits) { nm->info |= bits << 24; }
inline void nmClearStatus(nMethod *nm, q32 bits) { nm->info &= ~(bits << 24); }
inline void nmSetMarkField(nMethod *nm, q32 mark) { nm->info = (nm->info & ~q32(7)) | (mark & 7); }
inline void nmSetUsedSize(nMethod *nm, q32 base, q32 scale) {
  nm->info = (nm->info & 0xFFFF0007) | (base & 255) << 8 | (scale & 31) << 3;
}
// Sets the three packed counts at once (each already capped by the caller).
inline void nmSetPackedCounts(nMethod *nm, q32 numArgs, q32 numTemps, q32 frameSize) {
  nm->info = (nm->info & 0xFF00FFFF) | (numArgs & 3) << 22 | (numTemps & 3) << 20 | (frameSize & 15) << 16;
}
// Makes [nm] a free block of [bytes].
inline void nmMakeFree(nMethod *nm, q32 bytes) {
  nmSetUsedSize(nm, 0, 0);
  nm->ms = bytes;
}

// The counts, from the extended trailer (the block's last three bytes:
// frame size, temporaries, arguments) when the frame-size field is 15.
inline const q8 *nmTrailerEnd(const nMethod *nm) {
  return reinterpret_cast<const q8 *>(uintptr_t(nmAddr(nm) + nmUsedSize(nm)));
}
inline bool nmIsExtended(const nMethod *nm) { return nmPackedFrameSize(nm) == extendedFrameSize; }
inline q32 nmGetXNumArgs(const nMethod *nm) { return nmIsExtended(nm) ? nmTrailerEnd(nm)[-1] : nmPackedNumArgs(nm); }
inline q32 nmGetXNumTemps(const nMethod *nm) { return nmIsExtended(nm) ? nmTrailerEnd(nm)[-2] : nmPackedNumTemps(nm); }
inline q32 nmGetXFrameSize(const nMethod *nm) { return nmIsExtended(nm) ? nmTrailerEnd(nm)[-3] : nmPackedFrameSize(nm); }

// The encoded size of a request: [bytes] rounded up to 4, then halved
// (rounding up) until the mantissa fits 8 bits.
struct nmSizeCode {
  q32 base, scale;
  q32 bytes() const { return base << scale; }
};
nmSizeCode nmEncodeSize(q32 bytes);

// The zone descriptor; generated code may read its words.
struct nMethodZone {
  q32 bottom;  // first block, just above the method cache
  q32 top;     // end of the allocatable part; the permanent area starts here
  q32 list;    // lowest entry of the new-reference list [list, top)
  q32 free;    // bump pointer: blocks tile [bottom, free)
  q32 scan;    // rover of the next-fit search
  q32 holes;   // bytes in free blocks below free
};
static_assert(sizeof(nMethodZone) == 24);
extern nMethodZone nmZone;

// Zone globals.
extern q32 minNZonePC, maxNZonePC, minNZoneRTPC;
extern q32 nmZoneTotal;
// The whole block the zone was laid out in (what -z sizes): the method
// cache, the blocks and the permanent area.
extern q32 nmZoneBlockBytes;
extern q32 nmAllocRequest;
extern q32 nzoneAllocsSinceCompaction;
// The gap kept between the bump pointer and the new-reference list.
constexpr q32 nmListGap = 20;

// Lays out the zone in [block, block + size) and starts the native-code
// side; answers 1.  Called once by start-up.
int initNMethods(q32 block, q32 size);
// Applies the inlining options of zemOptions; after every primitive is registered.
void initTranAfter();
// Places the method cache and the zone in the block, then reInitNMethods.
void initNMethodAlloc(q32 block, q32 chunkSize);
// Discards every native method and inline cache; the permanent area stays.
void reInitNMethods();
// The zone's [bottom, top), lent to the global collector as scratch memory.
void scratchNmzBounds(q32 *bottom, q32 *top);

nMethod *nMethodAlloc(q32 numBytes);
// The largest request nMethodAlloc grants at the bump pointer now: all the
// room one block can have without a compaction.
q32 nMethodRoom();
void nMethodDealloc(nMethod *block);
void nMethodShorten(nMethod *nm, q32 newLength);
// A permanent block of [numBytes] rounded up to 4; 0 when there is no room.
q32 nMethodPermAlloc(q32 numBytes);
// Unallocated scratch space of [numBytes] at `free`; fatal without room.
q32 nMethodAllocScratch(q32 numBytes);
bool nMethodAddToList(nMethod *nm);
// Replaces each list entry, top end first, by proc(entry), dropping zeros.
void nMethodSelectFromList(nMethod *(*proc)(nMethod *));
// The number of entries on the new-reference list, and entry [i] from the top.
q32 nMethodListCount();
nMethod *nMethodListEntry(q32 i);

bool isNMethod(q32 address);
nMethod *nMethodForPC(q32 pc);
nMethod *nMethodForPCVal(oopInt pc);
bool nMethodListOK();
bool aoBoundariesOk();
// Calls [visit] for every block (used or free) of [bottom, free), stopping
// at a block size below 16 (a broken zone).
template <class Visit> void nmForEachBlock(Visit visit);

void printNMethod(nMethod *nm, FILE *out);
void dbPrintNMethod(nMethod *nm);
void printNM(nMethod *nm);
void printNMAtPC(q32 pc);
void printNMZone();
void printNMethodsForVMethod(oop vmeth);
void printUnlinkedNMethods();

template <class Visit> void nmForEachBlock(Visit visit) {
  for (q32 p = nmZone.bottom; p < nmZone.free;) {
    nMethod *nm = nmAt(p);
    q32 size = nmBlockSize(nm);
    if (size < 16) return;
    visit(nm);
    p += size;
  }
}
