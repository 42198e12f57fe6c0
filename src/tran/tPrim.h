// Translated primitives: numbered primitives whose common case the code
// generator writes in line at the entry of every method that declares them.
// Each is described by one definition record in one of four tables; at the
// first translation the records replace the primitive-table entries of their
// numbers, and the primitive function registered before stays the fallback.
//
// Every generator's code keeps these rules:
// - It runs at the method's primitive entry, before any frame exists: r14 the
//   receiver, r15 and r16 the (last two) arguments, the link register the
//   sender's return address.
// - Success: the answer in r14, then blr straight back to the sender.
// - Failure: every failing path reaches the one failure exit at the end of
//   the emitted code with r14, r15 and r16 as they came.  The exit is either
//   li r10,0 (only where the generator reads errorCodeDiscarded and it is
//   true: the method's own code follows with error code 0) or the fallback
//   call of the primitive function (txUseCPrim).
// - Scratch: r10, r12, r13, r22, r26, and r15 or r16 when they carry no
//   argument; r23 in the divisions, r8 in perform, r9 in the fallback call.
#pragma once
#include "mman/mmTrusted.h"
#include "mman/mmTypes.h"
#include "tran/nmPrimTable.h"

#include <cstdint>

struct tPrimDefS;
typedef tPrimDefS tPrimDef;

// A generator: emits the primitive's code at [nptr] and answers the code
// pointer after it.  [errorCodeDiscarded]: the method does not use the
// primitive's error code.
typedef q32 *(*tPrimGen)(q32 *nptr, tPrimDef *def, bool errorCodeDiscarded);

// One translated primitive.  A registered translated primitive is a
// primitive-table entry whose proc is the address of this record; the
// runtime reads cProc (offset 12) to call the function after all.
struct tPrimDefS {
  q32 head;   // primIndex << 16 | numArgs << 11 | condition << 8 | info
  q32 proc;   // the generator, a tPrimGen
  q32 cGlue;  // glue routine of the fallback call; 0 until registered
  q32 cProc;  // the primitive function the inline code stands in for; 0 until registered
};
static_assert(sizeof(tPrimDefS) == 16);

inline q32 tpPrimIndex(const tPrimDef &d) { return d.head >> 16; }
inline int tpNumArgs(const tPrimDef &d) { return int(d.head >> 11 & 31); }
inline int tpCondition(const tPrimDef &d) { return int(d.head >> 8 & 7); }
inline int tpInfo(const tPrimDef &d) { return int(d.head & 0xFF); }
inline tPrimGen tpGenerator(const tPrimDef &d) { return reinterpret_cast<tPrimGen>(uintptr_t(d.proc)); }
// A table record (registration fills cGlue and cProc); primIndex 0 ends a table.
tPrimDef tpDefine(q32 primIndex, int numArgs, int info, tPrimGen gen);

// ---- Switches -----------------------------------------------------------------
// enableTP and enableTFP (tServices.h): translated primitives on; engine
// option 0x10 clears both before the first translation.
// Admits definitions whose condition asks for it; nothing sets it.
extern int enableXTP;
// Per-number switches of primitives 0-1099: bit (n mod 10) of entry n / 10
// admits number n (bits 10-15 are unused).  Read only by registrations made
// after a change.
constexpr int tpFlagEntries = 110;
constexpr q32 tpHighestSwitched = 1099;
extern unsigned short enableTPFlags[tpFlagEntries];
// Sets or clears the switches of [low, high]; high above 1099 counts as 1099.
void setTPRange(q32 low, q32 high, bool onOrOff);

// ---- Registration ---------------------------------------------------------------
typedef void (*tDefineTxPrimsProc)(tPrimDef *defs, int enabled, primType ptype);
// Registers the four tables; run once by the translator's first-time set-up,
// after every subsystem registered its primitive functions.
void makeTranslatedPrimitives();
// Enters the admitted records of [defs] into the primitive table.  A number
// that has no primitive function to fall back on keeps its entry.
void defineTxPrims(tPrimDef *defs, int enabled, primType ptype);
// The four tables and their registration: tPrimArith.h, tPrimControl.h,
// tPrimMem.h and tPrimAt.h (subscripts, streams and byte-object accessors).

// ---- Emitters every generator shares ----------------------------------------------
// The fallback call of [def]'s primitive function, the same sequence as a
// primitive function's call at method entry.  [mayBlock]: the function may
// commit (block evaluation, perform), so a data word after the call lets the
// runtime find the native method from the return address.  Answers the code
// pointer after it.
q32 *txUseCPrim(tPrimDef *def, q32 *nptr, bool mayBlock);
// Whether every receiver of the method being translated is an object of
// [kind]: the method's class makes such instances, so the lookup hands it
// no other receiver.  A method of any other class may be run on anything
// (a program can give any class any primitive), and its primitive is the
// function's, which tests its receiver.
bool txReceiversAreTrusted(TrustedKind kind);
// Completes the conditional branch just emitted before [nptr] (its condition
// meaning "true") with the answers false and true; answers nptr + 6 words.
q32 *txMakeBoolean(q32 *nptr);
// Loads the class of the receiver in r14 into [rcls]: immediates by their
// tag, objects by their class word, a class tag (a SmallInteger naming a
// registry slot, as hybrid contexts have) by that slot.
q32 *txGetClassTag(q32 rcls, q32 *nptr);
// Fixes the non-null fix-up points fixa[count - 1] .. fixa[0] to [nptr].
void txFixShortList(q32 **fixa, int count, q32 *nptr);
// The failure exit of a generator that reads errorCodeDiscarded: li r10,0
// when the error code is discarded, else the fallback call.
q32 *txFailExit(tPrimDef *def, q32 *nptr, bool errorCodeDiscarded);
// The same for a store whose check of the immutable bit branches at
// [frozen] (nullptr for none), the arguments as they came: that road takes
// the function even where the error code is discarded, since the function
// gives back a bit the engine lent (objIsImmutable) and stores.
q32 *txStoreFailExit(tPrimDef *def, q32 *frozen, q32 *nptr, bool errorCodeDiscarded);
// Points the branch at [fix] (when not null) to [target]; a branch that
// cannot reach is a translator problem.
void txFix(q32 *fix, const q32 *target);
