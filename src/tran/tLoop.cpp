// The main translation loop: one pass over the bytecodes.
//
// The verifier (tVerify) has checked the method before its first
// translation: every bytecode and its operands lie in the method and in
// their tables, the simulated stack holds each bytecode's operands and has
// room for its results, a jump lands on a bytecode with the stack as deep as
// every other way there, a send names a Symbol of its argument count and a
// block is made of a block method of this method.  The loop asserts what it
// relies on; a method the verifier refused is translated into code that
// sends the image's bad-bytecode selector.  The first translation freezes
// the method (tMain), so that what was checked stays.
#include "tran/tLoop.h"

#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "plat/lnxArena.h"
#include "stack/flavour.h"
#include "tran/nmSend.h"
#include "tran/nmServices.h"
#include "tran/nmZone.h"
#include "tran/tAction.h"
#include "tran/tAux.h"
#include "tran/tCgen.h"
#include "tran/tCodes.h"
#include "tran/tInline.h"
#include "tran/tListing.h"
#include "tran/tLoadStore.h"
#include "tran/tMain.h"
#include "tran/tMapTran.h"
#include "tran/tPpcEncode.h"
#include "tran/tRegs.h"
#include "tran/tServices.h"
#include "tran/tStack.h"
#include "tran/tVerify.h"

#include <cstddef>

namespace {

constexpr int condFalse = 0, condTrue = 1;
// Headroom left for the code of one bytecode.
constexpr q32 bytecodeHeadroom = 200;
// Room a primitive's prologue needs before the first bytecode.
constexpr q32 primitiveHeadroom = 525;

struct Loop {
  const vByte *vbytes, *vptr, *end;
  q32 nmeth, nmEnd;
  q32 *nptr, *nmLimit;
  vMethodInfo *vinfo;
  stackEntry *ssp;
  optStatus valid;
  q32 *notReached = nullptr;
  bool dead = false;  // after an unconditional transfer, until a jump lands
  int ext1 = 0, ext2 = 0, numExtensions = 0;
  const vByte *endOfExtensions = nullptr;
  int copiedValues = 0;

  // ---- what the verifier proved -----------------------------------------------------
  int depth() const { return int(ssp - stackEmpty); }
  // The state the emitters take, mapped to bytecode position [at].
  tEmitState emitState(const vByte *at) { return {at, ssp, &valid, nptr}; }
  bool hasOperands(int n) { return depth() >= n; }
  bool hasRoom(int n) const { return ssp + n < stackSim + stackSimEntries; }
  bool validLiteral(int k) const { return k >= 0 && k < vinfo->numLits; }
  oop literal(int k) const {
    vmAssert(validLiteral(k));
    return vinfo->literals[k];
  }
  bool validLocal(int k) const {
    if (seSelf == &seSelfFrameless) return k < vinfo->numArgs && k < 2;
    int homes = vinfo->numArgs + vinfo->numTemps + copiedValues;
    return k < homes && (stackTemps - stackLocals) + k < stackLocalsEntries;
  }
  // The bytecode `dist` bytes from the current one (a bad extension could
  // make `dist` huge: no pointer is formed outside the method).
  const vByte *jumpTarget(ptrdiff_t dist) const {
    ptrdiff_t at = (vptr - vbytes) + dist;
    vmAssert(at >= 0 && at < end - vbytes && tIsBytecodeStart(vbytes + at));
    return vbytes + at;
  }

  // A send kind that skips a receiver check only where the receiver is
  // known to pass it: a no-check send checks like any other, and a
  // non-immediate one needs a literal object as its receiver.
  static SendKind checkedKind(SendKind kind, const stackEntry *receiver) {
    if (kind == sendKindNoCheck) return sendKindNormal;
    if (kind == sendKindNonImmediate && !(receiver->type == stLit && oopIsObj(receiver->info.lit)))
      return sendKindNormal;
    return kind;
  }

  void unknownBases() { valid.base = {baseUnknown, baseUnknown}; }
  void afterTransfer() {
    ssp = stackEmpty;
    valid.base = {baseUnreached, baseUnreached};
    notReached = nptr;
    dead = true;
  }
  void push(stackEntry e) {
    vmAssert(hasRoom(1));
    *++ssp = e;
  }

  // ---- emitters -------------------------------------------------------------------
  void send(oop sel, int n, SendKind kind);
  void superSend(oop sel, int n);
  void specialSend(int i, SendKind kind);
  void storeLocal(int k);
  void loadLocal(int k);
  void loadInst(int i);
  void storeInst(int i);
  void ret(q8 code);
  void methodReturn(int levels);
  void jumpForward(const vByte *opcode, const vByte *dest);
  void jumpBack(const vByte *opcode, const vByte *dest);
  void branch(const vByte *opcode, const vByte *dest, int btrue);
  void makeBlock(q8 code, oop block, int count);
  void runtimeCallPushingResult(tRtId routine);

  bool handleActions();
  void step();
  void emit(q8 code, const tBytecodeRow &row, tOperands o, const vByte *opcode);
  void tracedStep();
  void traceStaticLoad(int k) {
    if constexpr (aidsBuilt)
      if ((tDebug & 0x2) && validLiteral(k)) traceStatic(literal(k));
  }
  q32 run();
  q32 badBytecodeMethod();
};

void Loop::send(oop sel, int n, SendKind kind) {
  vmAssert(hasOperands(n + 1));
  kind = checkedKind(kind, ssp - n);
  if (n == 1 && kind != sendKindSuper)
    if (q32 *inlined = tInlineIdentitySend(emitState(vptr), sel, kind)) {
      nptr = inlined;
      ssp -= 1;
      return;
    }
  nptr = emitArgs(n, ssp, nptr);
  if (n > 3) nptr = tGenLoadConst(nptr, rNumArgs, q32(n));
  q32 index = q32(sendTypeOf(kind, n));
  if constexpr (aidsBuilt)
    if (tDebug & 0x2) traceSel(sel);
  nptr = tSetSPBelowEntry(n < 3 ? ssp - n : ssp - 1, nptr);
  nptr = tGenLoadPair(nptr, rClass, sel);
  q32 target = tRtEntrySend(SendTable[index]);
  nptr = tGenBl(nptr, hostPtrTo<void>(target));
  genMapSend(sel, vptr, nptr, index, target);
  ssp -= n;
  *ssp = seReg(rResult);
  unknownBases();
}

// The class operand on top is a literal object with a superclass field,
// which the runtime reads (the verifier proved it, and the selector's
// argument count, as for every send).
void Loop::superSend(oop sel, int n) {
  vmAssert(hasOperands(n + 2) && ssp->type == stLit);
  oop cls = ssp->info.lit;
  nptr = emitArgs(n, ssp - 1, nptr);
  if (n > 3) nptr = tGenLoadConst(nptr, rNumArgs, q32(n));
  q32 index = q32(sendTypeOf(sendKindSuper, n));
  nptr = tGenLoadPair(nptr, rSuper, cls);
  genMapLit(cls, nptr, -8);
  q32 *classLoadEnd = nptr;
  if constexpr (aidsBuilt)
    if (tDebug & 0x2) traceSel(sel);
  nptr = tSetSPBelowEntry(n < 3 ? ssp - n - 1 : ssp - 2, nptr);
  nptr = tGenLoadPair(nptr, rClass, sel);
  q32 target = tRtEntrySend(SendTable[index]);
  nptr = tGenBl(nptr, hostPtrTo<void>(target));
  int offset = int(classLoadEnd - nptr) * 4;
  // The runtime finds the class this far before the return address.
  vmAssert(offset == superLookupClassLoadOffset);
  genMapSend(sel, vptr, nptr, index, target);
  ssp -= n + 1;
  *ssp = seReg(rResult);
  unknownBases();
}

// A special selector's generator may compute the send in line; otherwise
// it is sent.
void Loop::specialSend(int i, SendKind kind) {
  // The verifier checked the pair.
  oop table = sysOop(specialSelectorsX), sel = objSlot(table, q32(2 * i));
  int nargs = int(oopIntVal(objSlot(table, q32(2 * i + 1))));
  vmAssert(hasOperands(nargs + 1));
  kind = checkedKind(kind, ssp - nargs);
  if (q32 *inlined = tInlineSpecialSend(emitState(vptr), i, sel, nargs, kind)) {
    nptr = inlined;
    ssp -= nargs;
    return;
  }
  send(sel, nargs, kind);
}

void Loop::loadLocal(int k) {
  vmAssert(validLocal(k));
  push(stackTemps[k]);
}

void Loop::storeLocal(int k) {
  vmAssert(validLocal(k) && hasOperands(1));
  nptr = tStackFlush(ssp - 1, sfVariables, nptr);
  stackEntry *home = &stackTemps[k];
  stackEntry *top = ssp--;
  switch (home->type) {
  case stReg:
  case stSafeReg: nptr = tStackLoad(top, home->info.reg, nptr); break;
  case stMem:
  case stSafeMem: nptr = tStackStore(top, home->info.mem.base, home->info.mem.disp, nptr); break;
  default: TAbort("Bad dest type for temp store", vptr, nptr);
  }
}

void Loop::runtimeCallPushingResult(tRtId routine) {
  nptr = tSetSPToEntry(ssp, nptr);
  nptr = tGenCallAbs(nptr, tRtAddress(routine));
  push(seReg(rResult));
  unknownBases();
}

void Loop::loadInst(int i) {
  if (!vinfo->flags.b.couldBeCtx) {
    nptr = tLoadInst(emitState(vptr));
    push(seMem(stMem, bInst, 4 * i));
    return;
  }
  nptr = tStackFlush(ssp, sfAll, nptr);  // the routine may collect: every slot holds its operand
  nptr = tStackLoad(seSelf, rReceiver, nptr);
  nptr = tGenLoadConst(nptr, rNumArgs, q32(4 * i));
  runtimeCallPushingResult(tRt_rtLoadContextInstVar);
}

void Loop::storeInst(int i) {
  vmAssert(hasOperands(1));
  nptr = tStoreInst(emitState(vptr), seSelf, i);
  --ssp;
}

void Loop::ret(q8 code) {
  q32 *start = nptr;
  switch (code) {
  case opReturnSelf: nptr = tStackLoad(seSelf, rResult, nptr); break;
  case opReturnNil: nptr = tGenLoadPair(nptr, rResult, tNil); break;
  case opReturnTrue: nptr = tGenLoadPair(nptr, rResult, tTrue); break;
  case opReturnFalse: nptr = tGenLoadPair(nptr, rResult, tFalse); break;
  default:
    vmAssert(hasOperands(1));
    nptr = tStackLoad(ssp, rResult, nptr);
  }
  nptr = tReturn(vinfo->frameSize, start, ssp, nptr, vinfo);
  afterTransfer();
}

void Loop::methodReturn(int levels) {
  vmAssert(hasOperands(1) && vinfo->flags.b.isBlockMth);
  nptr = tStackLoad(ssp, rResult, nptr);
  nptr = regFlushIfAny(nptr);
  nptr = tGenLoadConst(nptr, rArg1, q32(levels));
  nptr = tSetSPToEntry(stackEmpty, nptr);
  nptr = tGenCallAbs(nptr, tRtAddress(tRt_MethodReturn));
  genMapOnly(vptr, nptr);
  // The call comes back only when the home context is gone and its
  // cannotReturn: handler returned: the block returns the handler's answer.
  nptr = tReturn(vinfo->frameSize, nptr, ssp, nptr, vinfo);
  afterTransfer();
}

void Loop::jumpForward(const vByte *opcode, const vByte *dest) {
  nptr = tJmp(emitState(opcode), dest);
  afterTransfer();
}

void Loop::jumpBack(const vByte *opcode, const vByte *dest) {
  q32 *jumped = tJmpBack(opcode, dest, ssp, nptr);
  vmAssert(jumped != nullptr);
  nptr = jumped;
  afterTransfer();
}

void Loop::branch(const vByte *opcode, const vByte *dest, int btrue) {
  vmAssert(hasOperands(1));
  tEmitState at = emitState(opcode);
  nptr = tBxp(at, dest, btrue);
  ssp = at.ssp;
}

void Loop::makeBlock(q8 code, oop block, int count) {
  vmAssert(hasOperands(count) && (count > 0 || hasRoom(1)));
  if (code == opFullBlock) nptr = tFullBlock(block, ssp++, nptr);
  else if (code == opCopyingBlock) nptr = tCopyingBlock(block, count, ssp, nptr);
  else nptr = tFullCopyingBlock(block, count, ssp, nptr);
  if (code != opFullBlock) ssp -= count - 1;
  unknownBases();
}

// Joins every deferred action whose destination is the current bytecode;
// false when a short branch cannot reach.
bool Loop::handleActions() {
  if (actNext->dest != vptr) return true;  // most bytecodes: no way joins here
  while (action *ap = nextActionAt(vptr)) {
    if (ap->type == acEndMethod) return true;
    if constexpr (aidsBuilt)
      if (tDebug & 0x20) {
        traceOp("do ");
        printAction(ap, true);
      }
    // Every way arrives with the stack as deep.
    vmAssert(dead || ap->type == acFixJmpShortNoReconcile || ssp == stackSim + ap->sdepth);
    tEmitState at = emitState(vptr);
    q32 *joined = tDoAction(at, ap, notReached);
    ssp = at.ssp;
    if (joined == nullptr) return false;
    nptr = joined;
    actionRelease(ap);
    notReached = nullptr;
    dead = false;
  }
  return true;
}

// step() with the bytecode trace before it and the code listing after it.
void Loop::tracedStep() {
  if constexpr (!aidsBuilt) return step();
  if ((tDebug & 0x6) == 0) return step();
  const q32 *prevnp = nptr;
  regSummary prevrsum = assignedRegSummary;
  if (tDebug & 0x2) traceBytecode(vptr, end);
  step();
  if (tDebug & 0x4) printCode(ssp, prevnp, nptr, prevrsum, assignedRegSummary);
}

// Translates the bytecode at vptr: its operands by its row of the table,
// with the extensions before it.
void Loop::step() {
  const vByte *opcode = vptr;
  q8 code = *opcode;
  const tBytecodeRow &row = tRowOf(code);
  vptr = opcode + row.length;
  vmAssert(vptr > opcode && vptr <= end);
  if (dead) {
    // Nothing reaches this bytecode: it gets no code.  (A jump landing
    // here would have ended the dead stretch before it.)
    ext1 = ext2 = numExtensions = 0;
    return;
  }
  if (row.check == tCheck::extend) {
    vmAssert(numExtensions < 2);
    (numExtensions++ == 0 ? ext1 : ext2) = tOperandsOf(row, code, opcode + 1, 0, 0).a;
    endOfExtensions = vptr;
    return;
  }
  tOperands o = tOperandsOf(row, code, opcode + 1, ext1, ext2);
  if (row.ext > 0) {
    // The extensions it takes are those right before it.
    vmAssert(numExtensions <= row.ext && (numExtensions == 0 || opcode == endOfExtensions));
    ext1 = ext2 = numExtensions = 0;
  }
  emit(code, row, o, opcode);
}

void Loop::emit(q8 code, const tBytecodeRow &row, tOperands o, const vByte *opcode) {
  switch (row.first) {
  case opLoadInst:
  case opXLoadInst: return loadInst(o.a);
  case opLoadLocal:
  case opXLoadLocal: return loadLocal(o.a);
  case opLoadLit:
  case opXLoadLit: return push(seLit(literal(o.a)));
  case opLoadStatic:
  case opXLoadStatic:
    traceStaticLoad(o.a);
    push(seLit(literal(o.a)));
    return specialSend(specialStaticValue, sendKindNonImmediate);
  case opStorePopLocal:
  case opXStorePopLocal: return storeLocal(o.a);
  case opStorePopInst:
  case opXStorePopInst: return storeInst(o.a);
  case opShortJump:
  case opLongJumpForward: return jumpForward(opcode, jumpTarget(o.a));
  case opLongJump: return jumpBack(opcode, jumpTarget(o.a));
  case opShortJumpFalse:
  case opLongJumpFalse: return branch(opcode, jumpTarget(o.a), condFalse);
  case opLongJumpTrue: return branch(opcode, jumpTarget(o.a), condTrue);
  case opSend0: return send(literal(o.a), 0, sendKindNormal);
  case opSend1: return send(literal(o.a), 1, sendKindNormal);
  case opSend2: return send(literal(o.a), 2, sendKindNormal);
  case opSendSelf0:
    push(*seSelf);
    return send(literal(o.a), 0, sendKindNormal);
  case opSendSpecial:
  case opXSendSpecial:
  case opSendAdd1:
    if (code == opSendAdd1) push(seLit(oopFromInt(1)));
    return specialSend(o.a, sendKindNormal);
  case opXSendSpecialNonImmediate: return specialSend(o.a, sendKindNonImmediate);
  case opSendSpecialNoCheck: return specialSend(o.a, sendKindNoCheck);
  case opXSendNoCheck:
  case opXXSendNoCheck: return send(literal(o.a), o.b, sendKindNoCheck);
  case opXSendNonImmediate:
  case opXXSendNonImmediate: return send(literal(o.a), o.b, sendKindNonImmediate);
  case opXSend:
  case opXXSend: return send(literal(o.a), o.b, sendKindNormal);
  case opXSuper:
  case opXXSuper: return superSend(literal(o.a), o.b);
  case opNop: return;
  case opLoadSelf: return push(*seSelf);
  case opPopLoadSelf:
    vmAssert(hasOperands(1));
    *ssp = *seSelf;
    return;
  case opLoadNil:
  case opLoadTrue:
  case opLoadFalse:
    return push(seLit(code == opLoadNil ? tNil : code == opLoadTrue ? tTrue : tFalse));
  case opLoad0:
  case opLoad1:
  case opLoad2: return push(seLit(oopFromInt(code - opLoad0)));
  case opLoadThisContext:
    nptr = tStackFlush(ssp, sfAll, nptr);
    return runtimeCallPushingResult(tRt_rtLoadThisContext);
  case opPopLoadLocal:
    vmAssert(hasOperands(1) && validLocal(o.a));
    *ssp = stackTemps[o.a];
    return;
  case opReturnSelf:
  case opReturnNil:
  case opReturnTrue:
  case opReturnFalse:
  case opReturn: return ret(code);
  case opPop:
  case opDupLast:
    vmAssert(hasOperands(1));
    --ssp;
    return;
  case opLoopHead: nptr = tLoopHead(opcode, ssp, &valid, nptr); return;
  case opDupFirst:
    vmAssert(hasOperands(1) && hasRoom(1));
    nptr = tDup(++ssp, nptr);
    return;
  case opDupNext:
    vmAssert(hasOperands(2));
    nptr = tDup(ssp, nptr);
    return;
  case opCopyValues:
    // The closure holds what its maker copied: as many as this first
    // bytecode of the block method says, which the maker's verification
    // checked.
    vmAssert(vinfo->flags.b.isBlockMth && opcode == vinfo->startVBytes && hasRoom(o.a));
    nptr = tCopyValues(o.a, ssp, nptr);
    ssp += o.a;
    stackEmpty = ssp;
    copiedValues += o.a;
    return;
  case opFullBlock:
  case opFullCopyingBlock:
  case opCopyingBlock: return makeBlock(code, literal(o.a), code == opFullBlock ? 0 : o.b);
  case opCreateArray:
    vmAssert(hasRoom(1));
    nptr = tCreateArray(o.a + 1, ssp++, nptr);
    return unknownBases();
  case opConsArray:
    vmAssert(hasOperands(o.a + 1));
    nptr = tConsArray(o.a + 1, ssp, nptr);
    ssp -= o.a;
    return unknownBases();
  case opLoadChar: return push(seLit(oop(q32(o.a) << 2 | 1)));
  case opLoadByte:
  case opLoad2Bytes: return push(seLit(oopFromInt(o.a)));
  case opXLoadLocalIndirect:
  case opXXLoadLocalIndirect:
    vmAssert(validLocal(o.a) && hasRoom(1));
    nptr = tLoadLocalIndirect(o.a, o.b, ssp++, &valid, nptr);
    return;
  case opXStorePopLocalIndirect:
  case opXXStorePopLocalIndirect:
    vmAssert(validLocal(o.a) && hasOperands(1));
    nptr = tStoreLocalIndirect(o.a, o.b, ssp, &valid, vptr, nptr);
    --ssp;
    return;
  case opMethodReturn: return methodReturn(o.a);
  default: TAbort("a bytecode the verifier refuses", opcode, nptr);
  }
}

// The method being translated, whose bytecode starts the verifier knows,
// for the threading of jumps in tCodes (set by Loop::run).
const vByte *translatedBase, *translatedEnd;

q32 Loop::badBytecodeMethod() {
  for (const vByte *p = vinfo->startVBytes; p <= end; ++p) genMapOnly(p, nptr);
  nptr = tGenLoadConst(nptr, rResult, q32(badBytecodePC));
  nptr = tSetSPToEntry(stackEmpty, nptr);
  nptr = tGenCallAbs(nptr, tRtAddress(tRt_rtBadBytecode));
  nptr = tStackLoad(seSelf, rResult, nptr);
  nptr = tReturn(vinfo->frameSize, nptr, ssp, nptr, vinfo);
  nptr = tFinishMethod(vbytes, nmeth, nptr, vinfo);
  if (nptr > nmLimit || cgenOverflow) return nmEnd + loopCodeOverflowSlack;
  return lowAddr(nptr);
}

q32 Loop::run() {
  nptr = hostPtrTo<q32>(nmeth + nMethodHeaderBytes);
  genMapInit(vbytes, nmeth);
  nptr = initTemps(vbytes, nmeth, nptr, vinfo);
  ssp = stackEmpty;
  valid = optEmpty;
  unknownBases();
  if (badBytecodePC >= 0) return badBytecodeMethod();
  vptr = vbytes;
  if (end > vptr && *vptr == opMethodPrimitive) {
    vmAssert(vinfo->primIndex >= 0);
    if (nptr + primitiveHeadroom / 4 >= nmLimit) return nmEnd + loopCodeOverflowSlack;
    vptr += 3;
    if (vptr < end && *vptr == opPrimReturn) ++vptr;
    --stackEmpty;
  }
  genMapOnly(vptr, nptr);
  vbytes = vptr;  // jumps may not reach back into the primitive bytecodes
  translatedBase = vbytes;
  translatedEnd = end;
  for (;;) {
    if (nptr >= nmLimit || cgenOverflow) return nmEnd + loopCodeOverflowSlack;
    if (!handleActions()) return loopShortJumpOverflow;
    if (vptr == end) {
      vmAssert(dead);
      nptr = tFinishMethod(vinfo->startVBytes, nmeth, nptr, vinfo);
      if (nptr > nmLimit || cgenOverflow) return nmEnd + loopCodeOverflowSlack;
      return lowAddr(nptr);
    }
    tracedStep();
  }
}

}  // namespace

bool tSpecialSelector(int i, oop *sel, int *nargs) {
  oop spSelTable = sysOop(specialSelectorsX);
  if (i < 0 || !oopIsObj(spSelTable) || !objHasPtrs(spSelTable) || q32(2 * i + 1) >= objOopDataSlots(spSelTable))
    return false;
  oop count = objSlot(spSelTable, q32(2 * i + 1));
  if (!oopIsInt(count) || oopIntVal(count) < 0 || oopIntVal(count) > 255) return false;
  *sel = objSlot(spSelTable, q32(2 * i));
  *nargs = int(oopIntVal(count));
  return true;
}

// A block reaches its home receiver's fields through the copy of self it
// was given; its closure's fields are the engine's.
int receiverFields(const vMethodInfo &v) {
  if (v.flags.b.isBlockMth || !classFormatIsReadable(v.mclass) || !classHasPtrs(v.mclass)) return 0;
  return int(classFixedFields(v.mclass));
}

bool tIsBytecodeStart(const vByte *p) {
  if (!translatedBase) {  // an emitter called outside the loop: walk the method
    const vByte *at = tVInfo.startVBytes;
    while (at && at < p && at < tVInfo.endVBytes) at += tRowOf(*at).step();
    return at == p;
  }
  if (p < translatedBase || p >= translatedEnd) return false;
  return tVerifiedStart(int(p - translatedBase));
}

q32 tMainLoop(const vByte *vbytes, q32 nmeth, q32 nmEnd, vMethodInfo *vinfo) {
  Loop loop;
  loop.vbytes = vbytes;
  loop.end = vinfo->endVBytes;
  loop.nmeth = nmeth;
  loop.nmEnd = nmEnd;
  loop.nmLimit = hostPtrTo<q32>(nmEnd - bytecodeHeadroom);
  loop.vinfo = vinfo;
  q32 answer = loop.run();
  translatedBase = nullptr;
  return answer;
}

bool lookBranch(const vByte *vptr, const vByte **pdest) {
  if (actNext && actNext->dest == vptr) return false;
  const vByte *end = tVInfo.endVBytes;
  if (vptr >= end) return false;
  q8 code = *vptr;
  if (inRow(code, opShortJumpFalse)) {
    *pdest = vptr + 1 + shortJumpDistance(code, opShortJumpFalse);
    return true;
  }
  if ((inRow(code, opLongJumpFalse) || inRow(code, opLongJumpTrue)) && end - vptr >= 2) {
    *pdest = vptr + 2 + longJumpDistance(code, vptr[1]);
    return true;
  }
  return false;
}

void tResetRegisters() {
  assignedRegSummary = emptyRegSummary = 0;
  regsInitialized = false;
}

void tCleanupRegisters() {
  if (regsInitialized) regCleanup();
}
