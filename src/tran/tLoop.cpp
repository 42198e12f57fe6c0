// The main translation loop: one pass over the bytecodes.
//
// Bad input never makes the loop read outside the method, nor its code
// outside the objects it works on: before a bytecode is dispatched its
// operand bytes must lie inside the bytecodes, its literal, special-selector
// and local indices inside their tables, an instance variable inside the
// named fields of the method's class, the simulated stack must hold its
// operands and have room for its results, and a jump must land on a
// bytecode boundary before the end with the stack as deep as every other
// way there.  A send names a Symbol of its argument count; a block is made
// of a block method of this method that copies as many values as it is
// given.  Anything else is refused, and the driver translates the method
// again into code that sends the image's bad-bytecode selector.  A program
// may write any of this into a method that has not run yet; the first
// translation freezes the method (tMain), so that what it checked stays.
#include "tran/tLoop.h"

#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "mman/mmTrusted.h"
#include "plat/lnxArena.h"
#include "stack/flavour.h"
#include "tran/nmLookup.h"
#include "tran/nmSend.h"
#include "tran/nmServices.h"
#include "tran/nmZone.h"
#include "tran/tAction.h"
#include "tran/tAux.h"
#include "tran/tCgen.h"
#include "tran/tCodes.h"
#include "tran/tHolders.h"
#include "tran/tInline.h"
#include "tran/tListing.h"
#include "tran/tLoadStore.h"
#include "tran/tMain.h"
#include "tran/tMapTran.h"
#include "tran/tPpcEncode.h"
#include "tran/tRegs.h"
#include "tran/tServices.h"
#include "tran/tStack.h"

#include <algorithm>
#include <vector>

namespace {

// Bytes per bytecode, the opcode included; 0 for the refused codes.
struct LengthTable {
  q8 len[256];
  constexpr LengthTable() : len() {
    struct Row { int first, count, length; };
    constexpr Row rows[] = {
#define BYTECODE(name, first, count, length, text) {first, count, length},
#include "tran/tBytecodes.def"
#undef BYTECODE
    };
    for (const Row &r : rows)
      for (int c = r.first; c < r.first + r.count; ++c) len[c] = q8(r.length);
  }
};
constexpr LengthTable lengths;

constexpr int condFalse = 0, condTrue = 1;
// Headroom left for the code of one bytecode.
constexpr q32 bytecodeHeadroom = 200;
// Room a primitive's prologue needs before the first bytecode.
constexpr q32 primitiveHeadroom = 525;

// Why the loop stops early.
enum class Stop { none, refused, codeFull, jumpOverflow };

struct Loop {
  const vByte *vbytes, *vptr, *end;
  q32 nmeth, nmEnd;
  q32 *nptr, *nmLimit;
  vMethodInfo *vinfo;
  stackEntry *ssp;
  optStatus valid;
  q32 *notReached = nullptr;
  bool dead = false;  // after an unconditional transfer, until a jump lands
  const vByte *badCodePtr = nullptr;
  const vByte *extStart = nullptr;
  int ext1 = 0, ext2 = 0, numExtensions = 0;
  const vByte *endOfExtensions = nullptr;
  int copiedValues = 0;
  oop spSelTable = 0;
  std::vector<bool> boundary;  // bytecode starts, from the first bytecode
  int fields = -1;               // named fields of the receiver the code may touch; -1 until asked
  tHolders holders;              // the objects indirect loads and stores may reach
  bool holdersFound = false;     // found at the first indirect bytecode
  stackEntry *deepest = nullptr;  // the deepest entry the code used
  Stop stop = Stop::none;

  // ---- refusals and bounds ----------------------------------------------------
  const vByte *afterOpcode = nullptr;  // of the bytecode being translated
  // Refuses the current bytecode; a refused extended bytecode reports the
  // start of its extensions.
  bool refuse(const vByte *after = nullptr) {
    badCodePtr = numExtensions > 0 && extStart ? extStart : after ? after : afterOpcode;
    stop = Stop::refused;
    return false;
  }
  int depth() const { return int(ssp - stackEmpty); }
  // The state the emitters take, mapped to bytecode position [at].
  tEmitState emitState(const vByte *at) { return {at, ssp, &valid, nptr}; }
  bool hasOperands(int n) { return depth() >= n; }
  bool hasRoom(int n) const { return ssp + n < stackSim + stackSimEntries; }
  bool validLiteral(int k) const { return k >= 0 && k < vinfo->numLits; }
  oop literal(int k) const { return vinfo->literals[k]; }
  bool validLocal(int k) const {
    if (seSelf == &seSelfFrameless) return k < vinfo->numArgs && k < 2;
    int homes = vinfo->numArgs + vinfo->numTemps + copiedValues;
    return k < homes && (stackTemps - stackLocals) + k < stackLocalsEntries;
  }
  // Whether instance variable [i] lies within the receiver's fields.  A
  // receiver that may be a context is read through the engine, which a
  // header without the mark would skip.
  bool validField(int i) {
    if (fields < 0) {
      fields = receiverFields(*vinfo);
      if (!vinfo->flags.b.couldBeCtx && fields > 0 && classMayHoldContexts(vinfo->mclass)) fields = 0;
    }
    return i < fields;
  }
  // Whether the method may store into instance variable [i]: one of the
  // fields the engine trusts (a class's format, a block's method...) takes no
  // store a program wrote into a method's bytes, as stc takes no assignment.
  bool validFieldStore(int i) { return validField(i) && !trustedFieldOfInstances(vinfo->mclass, q32(i)); }
  bool reachesInto(int holder, int slot, const vByte *at) {
    if (!holdersFound) holders = tFindHolders(*vinfo, vbytes, end), holdersFound = true;
    return holders.reaches(holder, slot, int(at - vbytes));
  }
  // Whether a store through [holder] may reach a field the engine trusts of
  // the self a block copied (the class of the method the blocks sit in).
  bool storeReachesTrusted(int holder, int slot, const vByte *at) {
    if (!holders.mayHoldGuardedSelf(holder, int(at - vbytes))) return false;
    oop home = vinfo->vmethod;  // a block method's class slot holds its outer method
    for (int outer = 0; outer < 256 && trustedKindOf(home) == TrustedKind::compiledCode; ++outer) home = objSlot(home, 1);
    return trustedKindOf(home) == TrustedKind::compiledCode || trustedFieldOfInstances(home, q32(slot));
  }
  bool validJumpTarget(const vByte *dest) const {
    return dest >= vbytes && dest < end && boundary[size_t(dest - vbytes)];
  }
  // The bytecode `dist` bytes from the current one, or null outside the method:
  // a bad extension can make `dist` huge, so no pointer is formed before the check.
  const vByte *jumpTarget(ptrdiff_t dist) const {
    ptrdiff_t at = (vptr - vbytes) + dist;
    return at >= 0 && at < end - vbytes ? vbytes + at : nullptr;
  }
  // The special selector of pair [i] and its argument count; false beyond the table.
  bool specialSelector(int i, oop *sel, int *nargs) const {
    if (!oopIsObj(spSelTable) || !objHasPtrs(spSelTable) || q32(2 * i + 1) >= objOopDataSlots(spSelTable))
      return false;
    oop count = objSlot(spSelTable, q32(2 * i + 1));
    if (!oopIsInt(count) || oopIntVal(count) < 0 || oopIntVal(count) > 255) return false;
    *sel = objSlot(spSelTable, q32(2 * i));
    *nargs = int(oopIntVal(count));
    return true;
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
  // Whether [lit] is a block method this method may make a closure of
  // with [count] copied values: one of its own, which copies that many.
  // It is frozen with this method, so that it stays as checked.
  bool validBlockLiteral(oop lit, int count) const {
    vMethodInfo b;
    if (!unpackVMethod(lit, &b) || !b.flags.b.isBlockMth || objSlot(lit, 1) != vinfo->vmethod) return false;
    int copies = numVBytes(b) >= 2 && b.startVBytes[0] == opCopyValues ? b.startVBytes[1] : 0;
    if (copies != count) return false;
    freezeVMethod(lit);
    return true;
  }

  void unknownBases() { valid.base = {baseUnknown, baseUnknown}; }
  void afterTransfer() {
    ssp = stackEmpty;
    valid.base = {baseUnreached, baseUnreached};
    notReached = nptr;
    dead = true;
  }
  bool push(stackEntry e) {
    if (!hasRoom(1)) return refuse();
    *++ssp = e;
    return true;
  }

  // ---- emitters -------------------------------------------------------------------
  bool send(oop sel, int n, SendKind kind);
  bool superSend(oop sel, int n);
  bool specialSend(int i, SendKind kind);
  bool storeLocal(int k);
  bool loadLocal(int k);
  bool loadInst(int i);
  bool ret(q8 code);
  bool methodReturn(int levels);
  bool jumpForward(const vByte *opcode, const vByte *dest);
  bool branch(const vByte *opcode, const vByte *dest, int btrue);
  bool runtimeCallPushingResult(tRtId routine);

  bool handleActions();
  bool extensionsOk(int allowed, const vByte *after);
  bool step();
  bool tracedStep();
  void traceStaticLoad(int k) {
    if constexpr (aidsBuilt)
      if ((tDebug & 0x2) && validLiteral(k)) traceStatic(literal(k));
  }
  q32 run();
  q32 badBytecodeMethod();
  int frameNeeded() const;
};

// The frame size the code needs when the method's header declared less
// (the header is only the compiler's word), else 0: the deepest slot the
// code used, which the prologue's stack check then keeps above the page's
// limit (a frame of up to 12 words has at least 12 there).
int Loop::frameNeeded() const {
  int needed = int(deepest - stackSim);
  return vinfo->frameSize == 0 || needed <= std::max<int>(vinfo->frameSize, 12) ? 0 : needed;
}

// Takes and clears the pending extensions a bytecode consumes.
bool Loop::extensionsOk(int allowed, const vByte *after) {
  if (numExtensions > allowed) return refuse(after);
  numExtensions = 0;
  return true;
}

bool Loop::send(oop sel, int n, SendKind kind) {
  if (!hasOperands(n + 1) || selectorArity(sel) != n) return refuse();
  kind = checkedKind(kind, ssp - n);
  if (n == 1 && kind != sendKindSuper)
    if (q32 *inlined = tInlineIdentitySend(emitState(vptr), sel, kind)) {
      nptr = inlined;
      ssp -= 1;
      return true;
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
  return true;
}

bool Loop::superSend(oop sel, int n) {
  if (!hasOperands(n + 2) || ssp->type != stLit || selectorArity(sel) != n) return refuse();
  // The runtime reads the class's superclass.
  if (!isPointerObjectOf(ssp->info.lit, 3)) return refuse();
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
  return true;
}

// A special selector's generator may compute the send in line; otherwise
// it is sent.
bool Loop::specialSend(int i, SendKind kind) {
  oop sel;
  int nargs;
  if (!specialSelector(i, &sel, &nargs)) return refuse();
  if (!hasOperands(nargs + 1)) return refuse();
  kind = checkedKind(kind, ssp - nargs);
  if (q32 *inlined = tInlineSpecialSend(emitState(vptr), i, sel, nargs, kind)) {
    nptr = inlined;
    ssp -= nargs;
    return true;
  }
  return send(sel, nargs, kind);
}

bool Loop::loadLocal(int k) {
  if (!validLocal(k)) return refuse();
  return push(stackTemps[k]);
}

bool Loop::storeLocal(int k) {
  if (!validLocal(k) || !hasOperands(1)) return refuse();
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
  return true;
}

bool Loop::runtimeCallPushingResult(tRtId routine) {
  nptr = tSetSPToEntry(ssp, nptr);
  nptr = tGenCallAbs(nptr, tRtAddress(routine));
  if (!push(seReg(rResult))) return false;
  unknownBases();
  return true;
}

bool Loop::loadInst(int i) {
  if (!validField(i)) return refuse();
  if (!vinfo->flags.b.couldBeCtx) {
    nptr = tLoadInst(emitState(vptr));
    return push(seMem(stMem, bInst, 4 * i));
  }
  nptr = tStackFlush(ssp, sfAll, nptr);  // the routine may collect: every slot holds its operand
  nptr = tStackLoad(seSelf, rReceiver, nptr);
  nptr = tGenLoadConst(nptr, rNumArgs, q32(4 * i));
  return runtimeCallPushingResult(tRt_rtLoadContextInstVar);
}

bool Loop::ret(q8 code) {
  q32 *start = nptr;
  switch (code) {
  case opReturnSelf: nptr = tStackLoad(seSelf, rResult, nptr); break;
  case opReturnNil: nptr = tGenLoadPair(nptr, rResult, tNil); break;
  case opReturnTrue: nptr = tGenLoadPair(nptr, rResult, tTrue); break;
  case opReturnFalse: nptr = tGenLoadPair(nptr, rResult, tFalse); break;
  default:
    if (!hasOperands(1)) return refuse();
    nptr = tStackLoad(ssp, rResult, nptr);
  }
  nptr = tReturn(vinfo->frameSize, start, ssp, nptr, vinfo);
  afterTransfer();
  return true;
}

bool Loop::methodReturn(int levels) {
  if (!hasOperands(1)) return refuse();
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
  return true;
}

bool Loop::jumpForward(const vByte *opcode, const vByte *dest) {
  if (!validJumpTarget(dest)) return refuse(opcode + 1);
  nptr = tJmp(emitState(opcode), dest);
  afterTransfer();
  return true;
}

bool Loop::branch(const vByte *opcode, const vByte *dest, int btrue) {
  if (!validJumpTarget(dest) || !hasOperands(1)) return refuse(opcode + 1);
  tEmitState at = emitState(opcode);
  nptr = tBxp(at, dest, btrue);
  ssp = at.ssp;
  return true;
}

// Joins every deferred action whose destination is the current bytecode.
bool Loop::handleActions() {
  while (action *ap = nextActionAt(vptr)) {
    if (ap->type == acEndMethod) return true;
    if constexpr (aidsBuilt)
      if (tDebug & 0x20) {
        traceOp("do ");
        printAction(ap, true);
      }
    // A join whose ways arrive with stacks of other depths would read
    // slots one of them never wrote.
    if (!dead && ap->type != acFixJmpShortNoReconcile && ssp != stackSim + ap->sdepth) return refuse(vptr + 1);
    tEmitState at = emitState(vptr);
    q32 *joined = tDoAction(at, ap, notReached);
    ssp = at.ssp;
    if (joined == nullptr) {
      stop = Stop::jumpOverflow;
      return false;
    }
    nptr = joined;
    actionRelease(ap);
    notReached = nullptr;
    dead = false;
  }
  return true;
}

// step() with the bytecode trace before it and the code listing after it.
bool Loop::tracedStep() {
  if constexpr (!aidsBuilt) return step();
  if ((tDebug & 0x6) == 0) return step();
  const q32 *prevnp = nptr;
  regSummary prevrsum = assignedRegSummary;
  if (tDebug & 0x2) traceBytecode(vptr, end);
  bool ok = step();
  if (ok && (tDebug & 0x4)) printCode(ssp, prevnp, nptr, prevrsum, assignedRegSummary);
  return ok;
}

// Translates the bytecode at vptr; false when the loop must stop.
bool Loop::step() {
  const vByte *opcode = vptr;
  q8 code = *opcode;
  int len = lengths.len[code];
  if (len == 0 || end - opcode < len) return refuse(opcode + 1);
  if (dead) {
    // Nothing reaches this bytecode: it gets no code.  (A jump landing
    // here would have ended the dead stretch before it.)
    vptr = opcode + len;
    ext1 = ext2 = numExtensions = 0;
    return true;
  }
  if ((ext1 || ext2) && opcode != endOfExtensions) return refuse(opcode + 1);
  const vByte *p = opcode + 1;
  afterOpcode = p;
  vptr = opcode + len;
  q8 b1 = len > 1 ? p[0] : 0, b2 = len > 2 ? p[1] : 0;
  // Values combined with one extension (ext1) or two (ext1, ext2).
  auto withExt1 = [&](bool &ok) {
    int e = ext1;
    ok = extensionsOk(1, p);
    ext1 = 0;
    return e;
  };
  auto withExt2 = [&](bool &ok, int &e2) {
    int e = ext1;
    e2 = ext2;
    ok = extensionsOk(2, p);
    ext1 = ext2 = 0;
    return e;
  };
  bool ok = true;
  int e1 = 0, e2 = 0;

  if (inRow(code, opLoadInst)) return loadInst(code - opLoadInst);
  if (inRow(code, opLoadLocal)) return loadLocal(code - opLoadLocal);
  if (inRow(code, opLoadLit)) return validLiteral(code - opLoadLit) ? push(seLit(literal(code - opLoadLit))) : refuse(p);
  if (inRow(code, opLoadStatic)) {
    int k = code - opLoadStatic;
    traceStaticLoad(k);
    return validLiteral(k) && push(seLit(literal(k))) && specialSend(specialStaticValue, sendKindNonImmediate)
               ? true
               : refuse(p);
  }
  if (inRow(code, opStorePopLocal)) return storeLocal(code - opStorePopLocal);
  if (inRow(code, opStorePopInst)) {
    if (!hasOperands(1) || !validFieldStore(code - opStorePopInst)) return refuse(p);
    nptr = tStoreInst(emitState(vptr), seSelf, code - opStorePopInst);
    --ssp;
    return true;
  }
  if (inRow(code, opShortJump)) return jumpForward(opcode, jumpTarget(shortJumpDistance(code, opShortJump)));
  if (inRow(code, opSend0)) return validLiteral(code - opSend0) ? send(literal(code - opSend0), 0, sendKindNormal) : refuse(p);
  if (inRow(code, opSend1)) return validLiteral(code - opSend1) ? send(literal(code - opSend1), 1, sendKindNormal) : refuse(p);
  if (inRow(code, opSend2)) return validLiteral(code - opSend2) ? send(literal(code - opSend2), 2, sendKindNormal) : refuse(p);
  if (inRow(code, opSendSelf0)) {
    int k = code - opSendSelf0;
    return validLiteral(k) && push(*seSelf) ? send(literal(k), 0, sendKindNormal) : refuse(p);
  }
  if (inRow(code, opSendSpecial)) return specialSend(code - opSendSpecial, sendKindNormal);
  if (inRow(code, opShortJumpFalse))
    return branch(opcode, jumpTarget(shortJumpDistance(code, opShortJumpFalse)), condFalse);
  if (inRow(code, opLongJump)) {
    int back = longJumpDistance(code, b1) - 1024 * withExt1(ok);
    if (!ok) return false;
    const vByte *dest = jumpTarget(back);
    if (!validJumpTarget(dest)) return refuse(p);
    q32 *jumped = tJmpBack(opcode, dest, ssp, nptr);
    if (jumped == nullptr) return refuse(p);
    nptr = jumped;
    afterTransfer();
    return true;
  }
  if (inRow(code, opLongJumpForward) || inRow(code, opLongJumpFalse) || inRow(code, opLongJumpTrue)) {
    int dist = longJumpDistance(code, b1) + 1024 * withExt1(ok);
    if (!ok) return false;
    if (inRow(code, opLongJumpForward)) return jumpForward(opcode, jumpTarget(dist));
    return branch(opcode, jumpTarget(dist), inRow(code, opLongJumpTrue) ? condTrue : condFalse);
  }

  switch (code) {
  case opNop: return true;
  case opLoadSelf: return push(*seSelf);
  case opPopLoadSelf:
    if (!hasOperands(1)) return refuse(p);
    *ssp = *seSelf;
    return true;
  case opLoadNil: return push(seLit(tNil));
  case opLoadTrue: return push(seLit(tTrue));
  case opLoadFalse: return push(seLit(tFalse));
  case opLoad0:
  case opLoad1:
  case opLoad2: return push(seLit(oopFromInt(code - opLoad0)));
  case opLoadThisContext:
    nptr = tStackFlush(ssp, sfAll, nptr);
    return runtimeCallPushingResult(tRt_rtLoadThisContext);
  case opPopLoadLocal:
  case opPopLoadLocal + 1:
    if (!hasOperands(1) || !validLocal(code - opPopLoadLocal)) return refuse(p);
    *ssp = stackTemps[code - opPopLoadLocal];
    return true;
  case opReturnSelf:
  case opReturnNil:
  case opReturnTrue:
  case opReturnFalse:
  case opReturn: return ret(code);
  case opPop:
  case opDupLast:
    if (!hasOperands(1)) return refuse(p);
    --ssp;
    return true;
  case opLoopHead: nptr = tLoopHead(opcode, ssp, &valid, nptr); return true;
  case opDupFirst:
    if (!hasOperands(1) || !hasRoom(1)) return refuse(p);
    nptr = tDup(++ssp, nptr);
    return true;
  case opDupNext:
    if (!hasOperands(2)) return refuse(p);
    nptr = tDup(ssp, nptr);
    return true;
  case opSendAdd1: return push(seLit(oopFromInt(1))) && specialSend(specialPlus, sendKindNormal);
  case opExtendByte:
  case opExtend2Bytes: {
    if (numExtensions >= 2) return refuse(p);
    if (numExtensions == 0) extStart = p;
    int value = code == opExtendByte ? b1 : b1 * 256 + b2;
    (numExtensions++ == 0 ? ext1 : ext2) = value;
    endOfExtensions = vptr;
    return true;
  }
  case opCopyValues:
    // The closure holds what its maker copied: the block method says how
    // many in its first bytecode, which the maker's translation checked.
    if (!vinfo->flags.b.isBlockMth || opcode != vbytes || !hasRoom(b1)) return refuse(p);
    nptr = tCopyValues(b1, ssp, nptr);
    ssp += b1;
    stackEmpty = ssp;
    copiedValues += b1;
    return true;
  case opXSendNoCheck:
  case opXSendNonImmediate:
  case opXSend: {
    if (!validLiteral(b1 & 31)) return refuse(p);
    SendKind kind = code == opXSendNoCheck ? sendKindNoCheck : code == opXSend ? sendKindNormal : sendKindNonImmediate;
    return send(literal(b1 & 31), b1 >> 5, kind);
  }
  case opXSuper:
    if (!validLiteral(b1 & 31)) return refuse(p);
    return superSend(literal(b1 & 31), b1 >> 5);
  case opXSendSpecialNonImmediate: return specialSend(b1, sendKindNonImmediate);
  case opSendSpecialNoCheck: return specialSend(b1, sendKindNoCheck);
  case opXSendSpecial: return specialSend(b1, sendKindNormal);
  case opFullBlock: {
    int k = b1 + 256 * withExt1(ok);
    if (!ok) return false;
    if (!validLiteral(k) || !hasRoom(1) || !validBlockLiteral(literal(k), 0)) return refuse(p);
    nptr = tFullBlock(literal(k), ssp++, nptr);
    unknownBases();
    return true;
  }
  case opXLoadInst: {
    int i = b1 + 256 * withExt1(ok);
    return ok && loadInst(i);
  }
  case opXLoadLocal: return loadLocal(b1);
  case opXLoadLit:
  case opXLoadStatic: {
    int k = b1 + 256 * withExt1(ok);
    if (!ok) return false;
    if (code == opXLoadStatic) traceStaticLoad(k);
    if (!validLiteral(k) || !push(seLit(literal(k)))) return refuse(p);
    return code == opXLoadLit || specialSend(specialStaticValue, sendKindNonImmediate);
  }
  case opCreateArray: {
    int n = b1 + 256 * withExt1(ok) + 1;
    if (!ok) return false;
    if (!hasRoom(1)) return refuse(p);
    nptr = tCreateArray(n, ssp++, nptr);
    unknownBases();
    return true;
  }
  case opConsArray: {
    int n = b1 + 256 * withExt1(ok) + 1;
    if (!ok) return false;
    if (!hasOperands(n)) return refuse(p);
    nptr = tConsArray(n, ssp, nptr);
    ssp -= n - 1;
    unknownBases();
    return true;
  }
  case opLoadChar: {
    int c = b1 + 256 * withExt1(ok);
    return ok && push(seLit(oop(q32(c) << 2 | 1)));
  }
  case opLoadByte: return push(seLit(oopFromInt(b1)));
  case opLoad2Bytes: {
    int e = withExt1(ok);
    if (!ok) return false;
    int v = int16_t(q16(b1 << 8 | b2));
    return push(seLit(oopFromInt(v < 0 ? v - 32768 * e : v + 32768 * e)));
  }
  case opXLoadLocalIndirect:
  case opXXLoadLocalIndirect: {
    int holder = code == opXLoadLocalIndirect ? b1 >> 4 : b1, slot = code == opXLoadLocalIndirect ? b1 & 15 : b2;
    if (!validLocal(holder) || !hasRoom(1) || !reachesInto(holder, slot, opcode)) return refuse(p);
    nptr = tLoadLocalIndirect(holder, slot, ssp++, &valid, nptr);
    return true;
  }
  case opXStorePopLocalIndirect:
  case opXXStorePopLocalIndirect: {
    int holder = code == opXStorePopLocalIndirect ? b1 >> 4 : b1;
    int slot = code == opXStorePopLocalIndirect ? b1 & 15 : b2;
    if (!validLocal(holder) || !hasOperands(1) || !reachesInto(holder, slot, opcode) ||
        storeReachesTrusted(holder, slot, opcode))
      return refuse(p);
    nptr = tStoreLocalIndirect(holder, slot, ssp, &valid, vptr, nptr);
    --ssp;
    return true;
  }
  case opXStorePopInst: {
    int i = b1 + 256 * withExt1(ok);
    if (!ok) return false;
    if (!hasOperands(1) || !validFieldStore(i)) return refuse(p);
    nptr = tStoreInst(emitState(vptr), seSelf, i);
    --ssp;
    return true;
  }
  case opXStorePopLocal: return storeLocal(b1);
  case opMethodReturn: {
    int levels = withExt1(ok) * 256 + b1;
    return ok && methodReturn(levels);
  }
  case opXXSendNonImmediate:
  case opXXSendNoCheck:
  case opXXSend:
  case opXXSuper: {
    e1 = withExt2(ok, e2);
    if (!ok) return false;
    int nargs = e2 * 256 + b1, k = e1 * 256 + b2;
    if (!validLiteral(k)) return refuse(p);
    if (code == opXXSuper) return superSend(literal(k), nargs);
    SendKind kind = code == opXXSend ? sendKindNormal : code == opXXSendNoCheck ? sendKindNoCheck : sendKindNonImmediate;
    return send(literal(k), nargs, kind);
  }
  case opFullCopyingBlock:
  case opCopyingBlock: {
    e1 = withExt2(ok, e2);
    if (!ok) return false;
    int k = e1 * 256 + b1, count = e2 * 256 + b2;
    if (!validLiteral(k) || !hasOperands(count) || (count == 0 && !hasRoom(1))) return refuse(p);
    if (!validBlockLiteral(literal(k), count)) return refuse(p);
    nptr = code == opCopyingBlock ? tCopyingBlock(literal(k), count, ssp, nptr)
                                  : tFullCopyingBlock(literal(k), count, ssp, nptr);
    ssp -= count - 1;
    unknownBases();
    return true;
  }
  default:  // opPrimReturn and opMethodPrimitive after the start
    return refuse(p);
  }
}

// Marks where every bytecode begins, so jumps can be checked.
// The bytecode starts of the method being translated, for the threading of
// jumps in tCodes (set by Loop::run).
const std::vector<bool> *translatedStarts;
const vByte *translatedBase;

std::vector<bool> bytecodeStarts(const vByte *from, const vByte *end) {
  std::vector<bool> starts(size_t(end - from) + 1, false);
  for (const vByte *p = from; p < end;) {
    starts[size_t(p - from)] = true;
    int len = lengths.len[*p];
    p += len ? len : 1;
  }
  return starts;
}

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
  spSelTable = sysOop(specialSelectorsX);
  genMapInit(vbytes, nmeth);
  nptr = initTemps(vbytes, nmeth, nptr, vinfo);
  ssp = stackEmpty;
  valid = optEmpty;
  unknownBases();
  if (badBytecodePC >= 0) return badBytecodeMethod();
  vptr = vbytes;
  if (end > vptr && *vptr == opMethodPrimitive) {
    if (vinfo->primIndex < 0) {
      badCodePtr = vptr + 1;
      badBytecodePC = int(badCodePtr - vbytes);
      return loopBadBytecode;
    }
    if (nptr + primitiveHeadroom / 4 >= nmLimit) return nmEnd + loopCodeOverflowSlack;
    vptr += 3;
    if (vptr < end && *vptr == opPrimReturn) ++vptr;
    --stackEmpty;
  }
  genMapOnly(vptr, nptr);
  deepest = ssp;
  boundary = bytecodeStarts(vptr, end);
  vbytes = vptr;  // jumps may not reach back into the primitive bytecodes
  translatedStarts = &boundary;
  translatedBase = vbytes;
  for (;;) {
    if (nptr >= nmLimit || cgenOverflow) return nmEnd + loopCodeOverflowSlack;
    if (!handleActions()) {
      if (stop == Stop::refused) break;
      return loopShortJumpOverflow;
    }
    if (vptr == end) {
      if (!dead) {
        badCodePtr = end;  // falls off its end
        break;
      }
      if (int needed = frameNeeded(); needed > 0) {
        if (needed > 255) {
          badCodePtr = end;
          break;
        }
        vinfo->frameSize = q8(needed);
        return loopFrameTooSmall;
      }
      nptr = tFinishMethod(vinfo->startVBytes, nmeth, nptr, vinfo);
      if (nptr > nmLimit || cgenOverflow) return nmEnd + loopCodeOverflowSlack;
      return lowAddr(nptr);
    }
    if (!tracedStep()) {
      if (stop == Stop::jumpOverflow) return loopShortJumpOverflow;
      break;
    }
    if (stop == Stop::jumpOverflow) return loopShortJumpOverflow;
    deepest = std::max(deepest, ssp);
  }
  badBytecodePC = int(badCodePtr - vinfo->startVBytes);
  return loopBadBytecode;
}

}  // namespace

// A block reaches its home receiver's fields through the copy of self it
// was given; its closure's fields are the engine's.
int receiverFields(const vMethodInfo &v) {
  if (v.flags.b.isBlockMth || !classFormatIsReadable(v.mclass) || !classHasPtrs(v.mclass)) return 0;
  return int(classFixedFields(v.mclass));
}

int bytecodeLength(q8 code) { return lengths.len[code]; }

bool tIsBytecodeStart(const vByte *p) {
  if (!translatedStarts) {  // an emitter called outside the loop: walk the method
    const vByte *at = tVInfo.startVBytes;
    while (at && at < p && at < tVInfo.endVBytes) at += lengths.len[*at] ? lengths.len[*at] : 1;
    return at == p;
  }
  if (p < translatedBase || p - translatedBase >= ptrdiff_t(translatedStarts->size())) return false;
  return (*translatedStarts)[size_t(p - translatedBase)];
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
  translatedStarts = nullptr;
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
