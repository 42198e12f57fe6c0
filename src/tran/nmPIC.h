// Polymorphic inline caches (PICs): small pieces of code in the zone that a
// send site calls once it has seen receivers of more than one class.  A
// closed PIC compares the receiver's class with up to eight classes and
// branches to the native method of the one that matches; it grows in place.
// An open PIC, shared by every site of its selector, probes the method
// cache inline.  A not-understood case branches to the PIC's MNU dispatch,
// which runs doesNotUnderstand: through rtMNUFromPIC.
//
// A PIC is an nMethod with status bit nmStatusPIC (and nmStatusHasPrim for
// an open one).  Its header: `selector`; `ms` holds picInfo, whose byte 1
// (bits 15-8) is the selector's argument count; packedFrameSize the number
// of cases of a closed PIC (0 for an open one); packedNumTemps 1 when a
// closed PIC has an MNU case.
//
// Closed PIC, byte offsets from the header:
//    16  MNU dispatch: r26 := PIC; jump to rtMNUFromPIC (only with an MNU case)
//    40  MNU method slot: the doesNotUnderstand: native method, 0 or 1
//    60  glue entry: pop the site's return address into lr; no-op
//    76  entry: r12 := the receiver's class tag
//    88  case 0: cmpw r12,r10 (the class the site loads); bne 100
//    96  case 0's branch
//   100 + 20(k - 1)  case k: r22 := class k; cmpw; bne +8; b target k
//   after the last case: the miss code, r26 := PIC; jump to rtExtendClosedPIC
// A target is a native method's no-check entry, or PIC + 16 for an MNU case.
#pragma once
#include "mman/mmTypes.h"
#include "plat/lnxArena.h"
#include "tran/nmLookup.h"
#include "tran/nmZone.h"

#include <cstdio>

constexpr q32 PICSIZE = 8;
// The MNU slot's value after the selector's lookup may have changed.
constexpr q32 mnuNMethodResendTag = 1;

// Layout globals, set when the closed-PIC template is generated.
extern q32 nPICLoadThisPICOffset;
extern q32 nPICMNUMethodOffset;
extern q32 nClosedPICDispatchMNUOffset;
extern q32 nPICGlueEntry;
extern q32 nPICFirstTargetOffset;
extern q32 nPICTypeCaseSize;
extern q32 nPICClosedSize;
extern q32 nPICClosedConstantTableOffset;
// The size of every open PIC, set by the first one built.
extern q32 nPICOpenSize;
// The template, once it passed its self-test.
extern q32 closedPIC;
extern bool traceOpenPICs;

inline bool nmIsPIC(const nMethod *nm) { return nmHasStatus(nm, nmStatusPIC); }
inline bool nmIsOpenPIC(const nMethod *nm) {
  return (nmStatus(nm) & (nmStatusPIC | nmStatusHasPrim)) == (nmStatusPIC | nmStatusHasPrim);
}
inline bool nmIsClosedPIC(const nMethod *nm) { return nmIsPIC(nm) && !nmIsOpenPIC(nm); }
inline q32 npicNumCases(const nMethod *pic) { return nmPackedFrameSize(pic); }
inline bool npicHasMNUCase(const nMethod *pic) { return nmPackedNumTemps(pic) != 0; }
inline q32 npicNumArgs(const nMethod *pic) { return pic->ms >> 8 & 255; }
inline q32 &npicMNUMethod(nMethod *pic) { return *hostPtrTo<q32>(nmAddr(pic) + nPICMNUMethodOffset); }
// Where case [i] starts (and case i - 1 ends).
inline q32 patchSite(const nMethod *pic, q32 i) {
  return nmAddr(pic) + nPICFirstTargetOffset + (i - 1) * nPICTypeCaseSize;
}
// The class tag case [k] (1 or more) compares with.
q32 npicClass(const nMethod *pic, q32 k);

// Generates the template and checks the decoders on it.  Once, from the
// translator's first-time set-up.
void initPICs();

// The builders answer a PIC's address or a lookup failure code.
q32 buildClosedPIC(oop receiver, nMethod *missmethod);
q32 buildOpenPIC(nMethod *miss);
q32 buildMNUPIC(oop selector, int numArgs, q32 nm);
// (bindToMNUPIC, for the unlinked sends, is declared with them.)

// Retargets the site whose return address is on top of the Smalltalk stack
// from closed PIC [npic] to its selector's open PIC and continues there.
void patchToOpenPIC(oop receiver, nMethod *npic);
// Clears the counts, sets the selector and enters [npic] in nPICtable;
// false (and the PIC freed) when the new-reference list is full.
bool setSelectorAndAddToTable(nMethod *npic, oop selector);

// The target of case [n]: a native method, or for an MNU case the slot.
q32 nPICNthTarget(nMethod *npic, q32 n);
q32 nPICMNUNMethod(nMethod *npic);
// The slot, or -1 without an MNU case.
oopInt npicMNUMethodFunc(nMethod *npic);
// The end of a PIC's code.
q32 findNPICEnd(nMethod *npic);

// ---- Maintenance ---------------------------------------------------------------------
// Inline-cache maintenance after a method or selector changes.
void flushPICEntriesForSelector(oop selector);
void flushCachedMNUMethodEntriesForMethod(oop vmethod);
void printNPIC(nMethod *pic, void *out);
enum picFreeingCriterion : int { nPICFirstTargetFree = 0, nPICAnyTargetFree = 1 };
// Whether closed PIC [npic] leads to a freed native method: through case 0
// only, or through any case.  An MNU slot holding the resend tag counts as
// freed.  Never true for an open PIC.
bool shouldFreePIC(nMethod *npic, picFreeingCriterion criterion);
// Frees the PICs of nPICtable that [criterion] selects; answers whether one
// of them was on the new-reference list.
bool invalidatePostFreePICs(picFreeingCriterion criterion);
// Calls [visit] for every PIC of nPICtable.
template <class Visit> void nmForEachPIC(Visit visit);
void printEntireNPIC(nMethod *npic, FILE *out);

template <class Visit> void nmForEachPIC(Visit visit) {
  vToNTable *table = nPICtable();
  for (q32 b = 0; table->table && b <= table->mask; ++b)
    for (q32 e = table->table[b]; e; e = nmAt(e)->link) visit(nmAt(e));
}
// Frees every PIC and empties nPICtable.
void freeAllPICs();

// The compactor's hooks: before the move, every case is pointed at where its
// target will be (cases of freed targets are dropped); just before the PIC
// is copied, its self-load is rewritten for its new place.
void nPICRelocateLinks(nMethod *npic);
void restoreNPICPostRelocation(nMethod *npic);
// After a global marking: whether a marked PIC leads to something unmarked.
bool nPICHasLinksToUnmarked(nMethod *npic);

// ---- Checks and printers ---------------------------------------------------------------
// Whether [npic] is a sound PIC; on the first failure picNotOKReason says
// which rule broke (1 not a PIC, 2 selector, 3 no case, 4 MNU slot, 6 and
// 12 self-load, 7 case class, 9 MNU branch without an MNU case, 10 branch
// into the PIC, 11 case target) and, while assertions are on, the rule is
// reported.
extern int picNotOKReason;
bool picOK(nMethod *npic);
// The first PIC of nPICtable that fails picOK, or null.
nMethod *firstBadPIC();
// Whether every case of closed PIC [npic] leads to a live native method
// (or, for an MNU case, to a slot of 0 or the resend tag); true when open.
bool allPICTargetsValid(nMethod *npic);
// Statistics of how the sends of [nm]'s selector are cached: counts a
// closed PIC of the selector with [nm] among its targets, else an open PIC
// of the selector, else neither.
struct picAvailability {
  q32 inClosedPIC, inOpenPIC, inNoPIC;
};
extern picAvailability picAvailabilityCounts;
void checkPICAvailability(nMethod *nm);
// Prints on standard output the selectors of the closed PICs with exactly
// [numCases] cases, or of every open PIC when [numCases] is 9 or more.
void printPICSelectors(int numCases);
