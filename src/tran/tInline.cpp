// Inlined special selectors.  The fast paths work on tagged SmallIntegers
// (4x+3): adding or subtracting the other operand with its tag removed
// keeps the tag, and 32-bit overflow is exactly SmallInteger overflow.  The
// real send follows the fast path in line; both meet after it.
#include "tran/tInline.h"

#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "plat/lnxArena.h"
#include "plat/unxIO.h"
#include "stack/flavour.h"
#include "tran/nmLookup.h"
#include "tran/nmServices.h"
#include "tran/tCgen.h"
#include "tran/tListing.h"
#include "tran/tLoadStore.h"
#include "tran/tLoop.h"
#include "tran/tMain.h"
#include "tran/tMapTran.h"
#include "tran/tPpcEncode.h"
#include "tran/tPrimAt.h"
#include "tran/tRegs.h"
#include "tran/tServices.h"

#include <cstdint>
#include <cstdio>

namespace {

// Condition codes of tCondOps.
constexpr int cGt = 0, cLe = 1, cLt = 2, cGe = 3, cEq = 4, cNe = 5, cNoOverflow = 9, cUnsignedGreaterEqual = 11,
              cUnsignedLessEqual = 13;

// The condition each comparison is true under, and its opposite (index - 2).
struct relOp {
  int op, opInverted;
};
constexpr relOp relOps[6] = {{cLt, cGe}, {cGt, cLe}, {cLe, cGt}, {cGe, cLt}, {cEq, cNe}, {cNe, cEq}};

constexpr int indexAdd = 0, indexEqual = 6, indexNotEqual = 7, indexAtPut = 17, indexIdentical = 22;
// The primitives of Array's at: and at:put:, which the inline subscripts stand for.
constexpr int primAt = 60, primAtPut = 61;
constexpr int subscriptPrims[2] = {primAt, primAtPut};

q32 *emitW(q32 w, q32 *nptr) { return cgenPutW(w, nptr); }
q32 *emitCond(int opj, q32 *nptr) { return tCondProcs[opj](opj, nptr); }

void patch(q32 *fix, const q32 *target) {
  if (!tPatchBranch(fix, target)) TAbort("inline branch out of reach", nullptr, target);
}

bool isIntLit(const stackEntry *e) { return e->type == stLit && oopIsInt(e->info.lit); }
bool sameEntry(const stackEntry &a, const stackEntry &b) { return a.type == b.type && a.info.all == b.info.all; }

// The receiver is the SmallInteger result of the fast path that ended just
// here, so that path may skip the new operation's tag test.
bool chains(const stackEntry *recp, const optStatus *optp, const q32 *nptr) {
  return optp->whereValid == nptr && optp->rest.int0 && sameEntry(optp->rest.reg0, *recp);
}

// Tag tests; each answers the fix-up point of its beq to the slow path.
q32 *testInt(q32 reg, q32 *nptr) { return emitCond(cEq, emitW(ppcAndiRc(rTT, reg, 2), nptr)); }
q32 *testBothInts(q32 *nptr) {
  nptr = emitW(ppcAndRc(rTemp, rReceiver, rArg1), nptr);
  return testInt(rTemp, nptr);
}

// The sum or difference of r14 and the untagged operand in [ra], recording
// overflow, and its undo.  The undo recomputes the operand exactly (modulo
// 2^32) and must not record overflow: that would leave XER[SO] set for the
// code after the send.
q32 doIt(bool add, q32 ra) { return add ? ppcAddcoRc(rReceiver, ra, rReceiver) : ppcSubfcoRc(rReceiver, ra, rReceiver); }
q32 undo(bool add, q32 ra) { return add ? ppcSubf(rReceiver, ra, rReceiver) : ppcAddc(rReceiver, ra, rReceiver); }

// The real send, receiver in r14 and the arguments in r15 (and r16);
// answers the code end.
q32 *slowSend(oop selector, int sti, const vByte *vptr, stackEntry *recp, q32 *nptr,
              int numArgs = 1) {
  nptr = regFlushIfAny(nptr);
  nptr = tSetSPBelowEntry(recp, nptr);
  if constexpr (aidsBuilt)
    if (tDebug & 0x2) traceSel(selector);
  nptr = tGenLoadPair(nptr, rClass, selector);
  q32 index = q32(sti + numArgs);
  q32 target = tRtEntrySend(SendTable[index]);
  nptr = tGenBl(nptr, hostPtrTo<void>(target));
  genMapSend(selector, vptr, nptr, index, target);
  return nptr;
}

q32 *loadBoolean(bool value, q32 *nptr) {
  vmAssert(!generatingRuntimeRoutines);
  return tGenLoadPair(nptr, rResult, value ? tTrue : tFalse);
}

// r14 := the Boolean of condition [opj], which the instruction before set.
// *falseDone: the branch that ends the false case, to be aimed at the end.
q32 *emitBoolean(int opj, q32 **falseDone, q32 *nptr) {
  q32 *toTrue = emitCond(opj, nptr);
  nptr = loadBoolean(false, toTrue);
  *falseDone = nptr = emitW(ppcBranchAlwaysShort, nptr);
  patch(toTrue, nptr);
  return loadBoolean(true, nptr);
}

// The receiver's entry answers condition [opj], which the instruction
// before set: left as the condition when a conditional jump follows (its
// generator branches on it), else made a Boolean in r14.
q32 *answerCondition(int opj, const vByte *vptr, stackEntry *recp, q32 *nptr) {
  const vByte *dest;
  if (lookBranch(vptr, &dest)) {
    *recp = seOf(stCond, q32(opj));
    return nptr;
  }
  q32 *done;
  nptr = emitBoolean(opj, &done, nptr);
  patch(done, nptr);
  *recp = seReg(rResult);
  return nptr;
}

// Where a fused comparison's two paths go.
struct fusedJump {
  const vByte *dest = nullptr;   // the jump's target
  const vByte *next = nullptr;   // the bytecode after the jump
  bool onTrue = false;           // the jump is taken on true
};

// A conditional jump after the comparison that can be fused with it (the
// verifier has refused a jump out of the method).
bool fusableJump(const vByte *vptr, fusedJump *j) {
  if (!lookBranch(vptr, &j->dest)) return false;
  q8 code = *vptr;
  j->next = vptr + bytecodeLength(code);
  j->onTrue = inRow(code, opLongJumpTrue);
  return j->dest < tVInfo.endVBytes && j->next < tVInfo.endVBytes;
}

// The branches of a comparison's fast path: fused, a conditional branch to
// the bytecode after the jump and an unconditional one to the jump's
// target; unfused, the Boolean in r14 and two branches to the end.
struct branchGroup {
  q32 *first = nullptr, *second = nullptr;
};
q32 *emitBranchGroup(int opj, const fusedJump *fused, const vByte *jumpAt, branchGroup *g, q32 *nptr) {
  if (fused) {
    g->first = nptr = emitCond(opj, nptr);
    bool longForm = fused->dest - jumpAt > effectiveMaxVBytesJumpShort;
    g->second = nptr = emitW(longForm ? ppcBranchAlwaysLong : ppcBranchAlwaysShort, nptr);
    return nptr;
  }
  nptr = emitBoolean(opj, &g->first, nptr);
  g->second = nptr = emitW(ppcBranchAlwaysShort, nptr);
  return nptr;
}

// A fused comparison tells the jump's target what the receiver's entry
// held: a memory word whose value, loaded into r14, is a SmallInteger on
// the fast path.
void recordReceiver(optStatus *optp, const stackEntry &receiver) {
  if (receiver.type == stMem || receiver.type == stSafeMem) {
    optp->rest.reg0 = receiver;
    optp->rest.int0 = true;
  } else {
    optp->rest.reg0.type = stackType(-1);
  }
}

void forgetBases(optStatus *optp) { optp->base = {baseUnknown, baseUnknown}; }


// ---- at: and at:put: of an Array ------------------------------------------------------

// The kernel's Array when its instances hold indexed slots alone and a send
// of [selector] to one runs the primitive [prim]: the one class whose
// instances the inline subscript serves; 0 when a program's Array answers
// the selector with a method of its own, or there is no Array.
oop plainArray(oop selector, int prim) {
  oop array = sysOop(arrayClassX);
  if (!classFormatIsReadable(array) || !tHoldsIndexedSlotsAlone(array)) return 0;
  oop m = nmMethodFoundFor(selector, array);
  return m != 0 && getPrimitiveNumber(m) == prim ? array : 0;
}

// What every native method assumes of at: and at:put:: the Array that
// answers the selector with the primitive, or 0, decided at the first
// translation that asked.  A method's native pcs are mapped by translating
// it again, which must make the same code: the decision stands until all
// native code goes.
struct subscriptDecision {
  bool made;
  oop selector, arrayClass;   // what it was decided for
  oop array;
};
subscriptDecision decisions[2];

subscriptDecision &decisionFor(int prim) { return decisions[prim == primAt ? 0 : 1]; }

// The decision for a subscript about to be translated.
oop plainArrayFor(oop selector, int prim) {
  if (generatingRuntimeRoutines) return 0;
  subscriptDecision &d = decisionFor(prim);
  if (!d.made || d.selector != selector || d.arrayClass != sysOop(arrayClassX))
    d = {true, selector, sysOop(arrayClassX), plainArray(selector, prim)};
  return d.array;
}

// The Array's body on the fast paths: r10 is free once the class test is
// done (the real send loads the selector there), and the base registers
// keep what they hold.
constexpr q32 rBody = rClass;

// The byte offset of a literal index's slot that fits a displacement, or -1;
// *send: the literal fails every subscript (no SmallInteger, or below 1).
int literalSlotOffset(const stackEntry *index, bool *send) {
  *send = false;
  if (index->type != stLit) return -1;
  oop lit = index->info.lit;
  *send = !oopIsInt(lit) || oopIntVal(lit) < 1;
  if (*send || oopIntVal(lit) > 8192) return -1;
  return int(4 * (oopIntVal(lit) - 1));
}

// Branches to the real send unless r14 is an instance of [array] and the
// index in r15 a SmallInteger (known when [offset] is one); uses r10, r12.
void testArrayAndIndex(oop array, int offset, q32 *slow[3], q32 *&nptr) {
  slow[0] = nptr = emitCond(cNe, emitW(ppcAndiRc(rTT, rReceiver, 1), nptr));
  nptr = emitW(ppcLwz(rTemp, 4, rReceiver), nptr);
  nptr = tGenLoadPair(nptr, rClass, array);
  genMapLit(array, nptr, -8);
  nptr = emitW(ppcCmpw(rTemp, rClass), nptr);
  slow[1] = nptr = emitCond(cNe, nptr);
  slow[2] = offset < 0 ? (nptr = testInt(rArg1, nptr)) : nullptr;
}

// With the size in bytes in r13 and the body in r10, branches to the real
// send (*beyond) unless the slot is within the Array; answers the register
// holding its offset (r12, computed from r15), or -1 for [offset] itself.
int testBounds(int offset, q32 **beyond, q32 *&nptr) {
  if (offset >= 0) {
    nptr = emitW(ppcCmpwi(rNumArgs, offset), nptr);
    *beyond = nptr = emitCond(cUnsignedLessEqual, nptr);
    return -1;
  }
  nptr = emitW(ppcAddi(rTemp, rArg1, -7), nptr);   // 4 x (index - 1)
  nptr = emitW(ppcCmpw(rTemp, rNumArgs), nptr);
  *beyond = nptr = emitCond(cUnsignedGreaterEqual, nptr);
  return int(rTemp);
}

// After the real send of a fast path that keeps the base registers: the
// receiver's oop and body are loaded again (the send may have moved the
// body), so that both paths meet with them; any other base is forgotten.
q32 *reloadBases(optStatus *optp, q32 *nptr) {
  baseStatus &b = optp->base;
  bool framed = tVInfo.frameSize > 0 && !tVInfo.flags.b.couldBeCtx;
  if (b.aux == 0 && framed) nptr = emitW(ppcLwz(bAux, -12, bFrame), nptr);
  else b.aux = baseUnknown;
  if (b.inst == 1 && framed && b.aux == 0) nptr = emitW(ppcLwz(bInst, 0, bAux), nptr);
  else b.inst = baseUnknown;
  return nptr;
}

// The fast path's end: a branch over the real send, which every failure
// reaches; the receiver's entry holds the answer after both.
q32 *sendUnlessDone(oop selector, int sti, const vByte *vptr, stackEntry *recp, int numArgs, q32 *const *slow,
                    int numSlow, optStatus *optp, q32 *nptr) {
  q32 *done = nptr = emitW(ppcBranchAlwaysShort, nptr);
  for (int i = 0; i < numSlow; i++)
    if (slow[i]) patch(slow[i], nptr);
  nptr = slowSend(selector, sti, vptr, recp, nptr, numArgs);
  nptr = reloadBases(optp, nptr);
  patch(done, nptr);
  *recp = seReg(rResult);
  return nptr;
}

// A value that never needs the store check: an immediate or a perm object.
bool storesUnchecked(const stackEntry *value) {
  return value->type == stLit && (oopIsImm(value->info.lit) || objIsPerm(value->info.lit));
}

}  // namespace

q32 *tNone(int, oop, int, const vByte *, stackEntry *, optStatus *, q32 *) { return nullptr; }

q32 *tAt(int, oop selector, int sti, const vByte *vptr, stackEntry *ssp, optStatus *optp, q32 *nptr) {
  oop array = plainArrayFor(selector, primAt);
  bool send;
  int offset = literalSlotOffset(ssp, &send);
  if (array == 0 || send) return nullptr;
  stackEntry *recp = ssp - 1;
  nptr = emitArgs(1, ssp, nptr);
  q32 *slow[4];
  testArrayAndIndex(array, offset, slow, nptr);
  nptr = emitW(ppcLwz(rNumArgs, 8, rReceiver), nptr);
  nptr = emitW(ppcLwz(rBody, 0, rReceiver), nptr);
  nptr = tGetSize(int(rNumArgs), int(rBody), nptr);
  int slot = testBounds(offset, &slow[3], nptr);
  nptr = emitW(slot < 0 ? ppcLwz(rResult, offset, rBody) : ppcLwzx(rResult, rBody, q32(slot)), nptr);
  return sendUnlessDone(selector, sti, vptr, recp, 1, slow, 4, optp, nptr);
}

// The store check comes before the store: a value it cannot settle in line
// (a young value into an old Array not yet remembered, a value the
// incremental collector must see) goes to the real send, whose primitive
// remembers the Array.
q32 *tAtPut(int, oop selector, int sti, const vByte *vptr, stackEntry *ssp, optStatus *optp, q32 *nptr) {
  oop array = plainArrayFor(selector, primAtPut);
  bool send;
  int offset = literalSlotOffset(ssp - 1, &send);
  if (array == 0 || send) return nullptr;
  stackEntry *recp = ssp - 2;
  bool unchecked = storesUnchecked(ssp);
  nptr = emitArgs(2, ssp, nptr);
  q32 *slow[8] = {};
  testArrayAndIndex(array, offset, slow, nptr);
  nptr = emitW(ppcLwz(rNumArgs, 8, rReceiver), nptr);
  if (!unchecked)
    nptr = tStoreCheck(nptr, int(rReceiver), int(rArg2), int(rNumArgs), true, int(bTemp), &slow[3], nullptr, false,
                       nullptr);
  nptr = emitW(ppcLwz(rBody, 0, rReceiver), nptr);
  nptr = tGetSizeFailIfImmutable(int(rNumArgs), int(rBody), &slow[6], nptr);
  int slot = testBounds(offset, &slow[7], nptr);
  nptr = emitW(slot < 0 ? ppcStw(rArg2, offset, rBody) : ppcStwx(rArg2, rBody, q32(slot)), nptr);
  nptr = tGenMove(nptr, rResult, rArg2);
  return sendUnlessDone(selector, sti, vptr, recp, 2, slow, 8, optp, nptr);
}

q32 *tAddSub(int index, oop selector, int sti, const vByte *vptr, stackEntry *ssp, optStatus *optp,
             q32 *nptr) {
  stackEntry *recp = ssp - 1;
  bool add = index == indexAdd;
  q32 *slow, *noOverflow;
  if (ssp->type == stLit) {
    oop lit = ssp->info.lit;
    if (!oopIsInt(lit)) return nullptr;
    if (recp->type == stLit) {
      if (!oopIsInt(recp->info.lit)) return nullptr;
      longlong x = oopIntVal(recp->info.lit), y = oopIntVal(lit);
      longlong r = add ? x + y : x - y;
      if (!fitsSmallInt(r)) return nullptr;
      recp->info.lit = oopFromInt(oopInt(r));
      return nptr;
    }
    nptr = tStackFlush(recp - 1, sfEverything, nptr);
    bool chained = chains(recp, optp, nptr);
    nptr = tStackLoad(recp, rReceiver, nptr);
    *recp = seReg(rReceiver);
    int32_t k = int32_t(lit) - 3;
    if (fitsSigned16(k)) {
      slow = nptr = testInt(rReceiver, nptr);
      if (chained) optReFix(optp, nptr, "tAddSub(q)");
      if (k != -32768) {
        int32_t v = add ? k : -k;
        nptr = emitW(ppcAddicRc(rReceiver, rReceiver, v), nptr);
        noOverflow = nptr = emitCond(cNoOverflow, nptr);
        nptr = emitW(ppcAddicRc(rReceiver, rReceiver, -v), nptr);
      } else {
        nptr = tGenLoadPair(nptr, rTT, q32(k));
        nptr = emitW(doIt(add, rTT), nptr);
        noOverflow = nptr = emitCond(cNoOverflow, nptr);
        nptr = tGenLoadPair(nptr, rTT, q32(k));
        nptr = emitW(undo(add, rTT), nptr);
      }
      patch(slow, nptr);
      nptr = tGenLoadConst(nptr, rArg1, lit);
    } else {
      // The constant load runs on both paths, so the previous fast path
      // keeps its target.
      if (chained) optReFix(optp, nptr, "tAddSub(c)");
      nptr = tGenLoadConst(nptr, rArg1, q32(k));
      slow = nptr = testInt(rReceiver, nptr);
      nptr = emitW(doIt(add, rArg1), nptr);
      noOverflow = nptr = emitCond(cNoOverflow, nptr);
      nptr = emitW(undo(add, rArg1), nptr);
      patch(slow, nptr);
      nptr = emitW(ppcAddicRc(rArg1, rArg1, 3), nptr);
    }
  } else {
    nptr = tStackFlush(recp - 1, sfEverything, nptr);
    nptr = tStackLoad(ssp, rArg1, nptr);
    nptr = tStackLoad(recp, rReceiver, nptr);
    *recp = seReg(rReceiver);
    slow = nptr = testBothInts(nptr);
    nptr = emitW(ppcAddicRc(rArg1, rArg1, -3), nptr);
    nptr = emitW(doIt(add, rArg1), nptr);
    noOverflow = nptr = emitCond(cNoOverflow, nptr);
    nptr = emitW(undo(add, rArg1), nptr);
    nptr = emitW(ppcAddicRc(rArg1, rArg1, 3), nptr);
    patch(slow, nptr);
  }
  nptr = slowSend(selector, sti, vptr, recp, nptr);
  patch(noOverflow, nptr);
  // The next operation on this result may let the fast path skip its tag test.
  optp->whereValid = nptr;
  optp->rest.base = optp->base;
  optp->rest.reg0 = seReg(rReceiver);
  optp->rest.int0 = true;
  optp->rest.longFixup = false;
  optp->rest.fixup = noOverflow;
  forgetBases(optp);
  if constexpr (aidsBuilt)
    if (tDebug & 0x400) {
      fprintf(pdDebugLog(1), "save opt in tAddSub: ");
      printOptStatus(optp);
    }
  return nptr;
}

q32 *tReln(int index, oop selector, int sti, const vByte *vptr, stackEntry *ssp, optStatus *optp,
           q32 *nptr) {
  stackEntry *recp = ssp - 1;
  const relOp &rel = relOps[index - 2];
  fusedJump jump;
  bool fused = fusableJump(vptr, &jump);
  // The condition under which execution goes on after the jump (unfused:
  // under which the answer is true).
  int opj = fused && jump.onTrue ? rel.opInverted : rel.op;
  const fusedJump *fusedp = fused ? &jump : nullptr;
  branchGroup group;
  q32 *slow;
  if (ssp->type == stLit) {
    oop lit = ssp->info.lit;
    if (!oopIsInt(lit)) return nullptr;
    nptr = tStackFlush(recp - 1, sfEverything, nptr);
    bool chained = chains(recp, optp, nptr);
    if (fused) recordReceiver(optp, *recp);
    stackEntry rse;
    nptr = tStackLoadValue(recp, rReceiver, stackType(-1), &rse, nptr);
    q32 reg = q32(rse.info.reg);
    *recp = seReg(rReceiver);
    bool largeLit = !fitsSigned16(int32_t(lit));
    if (largeLit && !chained) {
      nptr = tGenLoadConst(nptr, rArg1, lit);
      slow = nptr = testInt(reg, nptr);
      nptr = emitW(ppcCmpw(reg, rArg1), nptr);
      nptr = emitBranchGroup(opj, fusedp, vptr, &group, nptr);
      patch(slow, nptr);
    } else {
      slow = nptr = testInt(reg, nptr);
      if (chained) optReFix(optp, nptr, "tReln");
      if (!largeLit) {
        nptr = emitW(ppcCmpwi(reg, int32_t(lit)), nptr);
      } else {
        vmAssert((rse.info.reg) != int(rTT));
        nptr = tGenLoadPair(nptr, rTT, lit);
        nptr = emitW(ppcCmpw(reg, rTT), nptr);
      }
      nptr = emitBranchGroup(opj, fusedp, vptr, &group, nptr);
      patch(slow, nptr);
      nptr = tGenLoadConst(nptr, rArg1, lit);
    }
    if (reg != rReceiver) nptr = tGenMove(nptr, rReceiver, reg);
  } else {
    if ((index == indexEqual || index == indexNotEqual) && !isIntLit(recp)) return nullptr;
    stackEntry receiver = *recp;
    nptr = tStackFlush(recp - 1, sfEverything, nptr);
    nptr = tStackLoad(ssp, rArg1, nptr);
    nptr = tStackLoad(recp, rReceiver, nptr);
    slow = nptr = testBothInts(nptr);
    nptr = emitW(ppcCmpw(rReceiver, rArg1), nptr);
    nptr = emitBranchGroup(opj, fusedp, vptr, &group, nptr);
    patch(slow, nptr);
    if (fused) recordReceiver(optp, receiver);
    *recp = seReg(rReceiver);
  }
  regSummary regs = assignedRegSummary;
  nptr = slowSend(selector, sti, vptr, recp, nptr);
  if (!fused) {
    patch(group.first, nptr);
    patch(group.second, nptr);
    forgetBases(optp);
    return nptr;
  }
  // The jump bytecode comes next and tests the send's answer; the fast path
  // has already gone on to one of its two successors.
  optp->whereValid = nptr;
  optp->rest.base = optp->base;
  forgetBases(optp);
  if constexpr (aidsBuilt)
    if (tDebug & 0x400) {
      fprintf(pdDebugLog(1), "save opt in tReln: ");
      printOptStatus(optp);
    }
  optp->rest.longFixup = true;
  optp->rest.fixup = group.second;
  addAction(acFixJmp, jump.dest, optp, regs, ssp - 2, group.second);
  optp->rest.longFixup = false;
  optp->rest.fixup = group.first;
  addAction(acFixJmpShortNoReconcile, jump.next, optp, regs, ssp - 2, group.first);
  return nptr;
}

q32 *tEqNeq(int index, oop, int, const vByte *vptr, stackEntry *ssp, optStatus *, q32 *nptr) {
  stackEntry *recp = ssp - 1;
  nptr = tStackFlush(recp - 1, sfEverything, nptr);
  auto inPlainReg = [](const stackEntry *e) { return e->type == stReg || e->type == stSafeReg; };
  if (inPlainReg(ssp)) {
    nptr = tStackCompare(recp, ssp->info.reg, nptr);
  } else if (inPlainReg(recp)) {
    nptr = tStackCompare(ssp, recp->info.reg, nptr);
  } else {
    stackEntry rse;
    nptr = tStackLoadValue(ssp, rResult, stackType(-1), &rse, nptr);
    nptr = tStackCompare(recp, rse.info.reg, nptr);
  }
  return answerCondition(index == indexIdentical ? cEq : cNe, vptr, recp, nptr);
}

// Whether [selector] is the one of the special selector ==, of one argument.
static bool isIdentitySelector(oop selector) {
  oop specials = sysOop(specialSelectorsX);
  q32 i = 2 * indexIdentical;
  return oopIsObj(specials) && objHasPtrs(specials) && i + 1 < objOopDataSlots(specials) &&
         objSlot(specials, i) == selector && objSlot(specials, i + 1) == oopFromInt(1);
}

// A plain send of == whose operands the compiler could not tell from
// LargeIntegers: identical operands answer true; so may a LargeInteger
// receiver of equal value, whose == is sent; any other answers false.  The
// answer is left as a condition for a jump that follows, else as a Boolean.
static q32 *tIdenticalUnlessLarge(oop selector, int sti, const vByte *vptr, stackEntry *ssp, optStatus *optp,
                                  q32 *nptr) {
  stackEntry *recp = ssp - 1;
  nptr = emitArgs(1, ssp, nptr);
  // Every branch to the end leaves cr0's EQ bit as the answer.
  q32 *answered[4];
  nptr = emitW(ppcCmpw(rReceiver, rArg1), nptr);
  answered[0] = nptr = emitCond(cEq, nptr);
  answered[1] = nptr = emitCond(cNe, emitW(ppcAndiRc(rTT, rReceiver, 1), nptr));
  nptr = emitW(ppcLwz(rTemp, 8, rReceiver), nptr);
  nptr = emitW(ppcCmpwi(rTemp, 0), nptr);
  answered[2] = nptr = emitCond(cLt, nptr);   // a pointer object
  nptr = emitW(ppcLwz(rTemp, 4, rReceiver), nptr);
  q32 *large[2] = {};
  int numLarge = 0;
  const int largeClassXs[2] = {largePositiveIntegerClassX, largeNegativeIntegerClassX};
  for (int x : largeClassXs) {
    oop cls = sysOop(x);
    if (!oopIsObj(cls)) continue;
    nptr = tGenLoadPair(nptr, rClass, cls);
    genMapLit(cls, nptr, -8);
    nptr = emitW(ppcCmpw(rTemp, rClass), nptr);
    large[numLarge++] = nptr = emitCond(cEq, nptr);
  }
  // The last compare leaves NE for a byte object of any other class.
  if (numLarge == 0) nptr = emitW(ppcCmpw(rReceiver, rArg1), nptr);
  answered[3] = nptr = emitW(ppcBranchAlwaysShort, nptr);
  for (int i = 0; i < numLarge; i++) patch(large[i], nptr);
  nptr = slowSend(selector, sti, vptr, recp, nptr);
  nptr = reloadBases(optp, nptr);
  nptr = tGenLoadPair(nptr, rTT, tTrue);
  nptr = emitW(ppcCmpw(rResult, rTT), nptr);
  for (q32 *fix : answered) patch(fix, nptr);
  return answerCondition(cEq, vptr, recp, nptr);
}

const tSpecialProc tSpecialProcs[tSpecialProcCount] = {
    tAddSub, tAddSub, tReln, tReln, tReln, tReln, tReln, tReln, tNone, tNone, tNone, tNone,
    tNone,   tNone,   tNone, tNone, tAt,   tAtPut, tNone, tEqNeq, tNone, tNone, tEqNeq,
};

q32 *tInlineSpecialSend(const tEmitState &at, int index, oop selector, int numArgs, int sti) {
  if (index > tsMaxIndex || index >= tSpecialProcCount || numArgs != (index == indexAtPut ? 2 : 1)) return nullptr;
  return tSpecialProcs[index](index, selector, sti, at.vptr, at.ssp, at.valid, at.nptr);
}

q32 *tInlineIdentitySend(const tEmitState &at, oop selector, int sti) {
  if (tsMaxIndex < indexIdentical || generatingRuntimeRoutines || !isIdentitySelector(selector)) return nullptr;
  return tIdenticalUnlessLarge(selector, sti, at.vptr, at.ssp, at.valid, at.nptr);
}

bool tInlinedSubscriptsHold() {
  for (int prim : subscriptPrims) {
    const subscriptDecision &d = decisionFor(prim);
    if (d.made && d.arrayClass == sysOop(arrayClassX) && plainArray(d.selector, prim) != d.array) return false;
  }
  return true;
}

void tForgetInlinedSubscripts() {
  for (subscriptDecision &d : decisions) d = {};
}
