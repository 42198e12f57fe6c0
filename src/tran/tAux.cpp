// Method entry code, prologue, primitive call and return.
#include "tran/tAux.h"

#include "plat/lnxArena.h"
#include "stack/flavour.h"
#include "stack/zemOptions.h"
#include "tran/nmPrimTable.h"
#include "tran/nmSend.h"
#include "tran/nmZone.h"
#include "tran/tAction.h"
#include "tran/tCgen.h"
#include "tran/tLoop.h"
#include "tran/tMain.h"
#include "tran/tMapTran.h"
#include "tran/tPpcEncode.h"
#include "tran/tPrim.h"
#include "tran/tRegs.h"
#include "tran/tServices.h"
#include "tran/tStack.h"

#include <algorithm>

// Set by entryCallPrim and read by tFinishMethod for the same method, so no other method may be
// started in between. It stays null when no opPrimReturn follows the primitive, or when the
// primitive has no called function.
q32 *primReturnEntry;
bool primHasReturn;
// First code words by argument count, the last slot serving two or more; filled by
// saveSelectorInstructions and read by restoreNMethodPostRelocation.
q32 savedInstructionWithPrim[3], savedInstructionNoPrim[3], savedInstructionNoFrame;
q32 AbortSendTable[3], AbortPrimFailTable[3], AbortNoFrame;

namespace {

// The native method's code start.
q32 *codeStart(q32 nmeth) { return hostPtrTo<q32>(nmeth + nMethodHeaderBytes); }
q32 offsetIn(q32 nmeth, const q32 *p) { return lowAddr(p) - nmeth; }

// Checks, once the offsets are fixed, that this method's entries fall where every other's do.
void checkEntryOffset(q32 nmeth, const q32 *p, q32 expected) { vmAssert(offsetIn(nmeth, p) == expected); }

// The method's abort routine; until the generated abort routines exist the
// glue's own abort entries stand in.
q32 abortRoutine(const vMethodInfo &v) {
  // Having no frame decides first, then having a primitive. Counts above two share the last slot.
  int i = std::min<int>(v.numArgs, 2);
  q32 r = v.frameSize == 0 ? AbortNoFrame : v.primIndex >= 0 ? AbortPrimFailTable[i] : AbortSendTable[i];
  if (r) return r;
  return tRtAddress(v.primIndex >= 0 ? tRt_rtAbortPrimFail : tRt_rtAbortSend);
}

// The answered pointer serves both as the next code position and as the fix-up point tPatchBranch
// takes, so callers often patch nptr itself.
q32 *branch(int opj, q32 *nptr) { return tCondProcs[opj](opj, nptr); }
constexpr int condEq = 4, condNe = 5, condUnsignedLess = 10;

// Pops the caller's return address from the Smalltalk stack into the link register.
q32 *popReturnAddress(q32 *nptr) {
  nptr = cgenPutW(ppcLwz(bReturn, 0, bSP), nptr);
  nptr = cgenPutW(ppcAddicRc(bSP, bSP, 4), nptr);
  return cgenPutW(ppcMtlr(bReturn), nptr);
}

q32 *padTo(q32 *nptr, q32 *end) { return cNopGenTo(nptr, end); }

// The entry check by the receiver tags the method's class accepts.
q32 *classCheck(q32 nmeth, q32 *nptr, q32 *missSequence, const vMethodInfo &v) {
  // Each variant takes exactly compareClassSize words, so the entry behind the check has the same
  // offset in every method.
  q32 *entry = nptr;
  switch (v.tagsForMClass) {
  case 3:
    // Accepts tags 2 and 3: a receiver ending in binary 11 leaves 2, one ending in 01 leaves 0 and
    // goes to the miss sequence.
    nptr = cgenPutW(ppcAndiRc(rTT, rReceiver, 2), nptr);
    nptr = branch(condEq, nptr);
    tPatchBranch(nptr, missSequence);
    return padTo(nptr, entry + compareClassSize);
  case 1:
    nptr = cgenPutW(ppcAndiRc(rTemp, rReceiver, 3), nptr);
    nptr = cgenPutW(ppcCmpwi(rTemp, 1), nptr);
    nptr = branch(condNe, nptr);
    tPatchBranch(nptr, missSequence);
    return padTo(nptr, entry + compareClassSize);
  default: {
    // A non-zero tag skips the load and is itself compared with rClass; for tag 0 the class word
    // at +4 of the entry replaces it in rTemp.
    nptr = cgenPutW(ppcAndiRc(rTemp, rReceiver, 3), nptr);
    q32 *toCompare = nptr = branch(condNe, nptr);
    checkEntryOffset(nmeth, nptr, nMethodEntryNonImmediate);
    nptr = cgenPutW(ppcLwz(rTemp, 4, rReceiver), nptr);
    tPatchBranch(toCompare, nptr);
    nptr = cgenPutW(ppcCmpw(rTemp, rClass), nptr);
    nptr = branch(condNe, nptr);
    tPatchBranch(nptr, missSequence);
    vmAssert(nptr - entry == compareClassSize);
    return nptr;
  }
  }
}

}  // namespace

// Lays the entries out at fixed offsets, which the asserts check: first word, abort call, abort
// offset, then the ways in. Adding or dropping an instruction shifts every later entry. [panptr]
// receives the first word, where buildFrame sends a failed stack check, and [afix] the placeholder
// that initTemps fills once the prologue's length is known.
q32 *entryCode(q32 nmeth, q32 *nptr, q32 **afix, q32 **panptr, vMethodInfo *vinfo) {
  const vMethodInfo &v = *vinfo;
  *panptr = nptr;
  nptr = cgenPutW(nMethodFirstWord, nptr);
  checkEntryOffset(nmeth, nptr, nMethodCannotResumeEntry);
  nptr = tGenCallAbs(nptr, abortRoutine(v));
  checkEntryOffset(nmeth, nptr, nMethodAbortOffsetOffset);
  *afix = nptr;
  nptr = cgenPutW(abortOffsetPlaceholder, nptr);
  // A block has no class check and no miss sequence, so its code goes on directly after the pop.
  if (v.flags.b.isBlockMth) {
    checkEntryOffset(nmeth, nptr, nMethodBlockGlueEntry);
    nptr = popReturnAddress(nptr);
    checkEntryOffset(nmeth, nptr, nMethodBlockEntry);
    return nptr;
  }
  q32 *missSequence = nptr;
  checkEntryOffset(nmeth, nptr, nMethodAbortSendMissOffset);
  // Saves the caller's return address before the call below replaces the link register.
  nptr = cgenPutW(ppcMflr(rSuper), nptr);
  nptr = tGenCallAbs(nptr, tRtAddress(tRt_rtPICAbortSendMiss));
  checkEntryOffset(nmeth, nptr, nMethodGlueEntry);
  nptr = popReturnAddress(nptr);
  // The glue entry jumps over the class check to the no-check entry.
  q32 *glueBranch = nptr = cgenPutW(ppcBranchAlwaysShort, nptr);
  checkEntryOffset(nmeth, nptr, nMethodEntry);
  nptr = classCheck(nmeth, nptr, missSequence, v);
  checkEntryOffset(nmeth, nptr, nMethodEntryNoCheck);
  tPatchBranch(glueBranch, nptr);
  return nptr;
}

// A frameless method may answer self, a constant, a literal, an instance
// variable or a register argument; anything else needs a frame.
bool entryNeedsFrame(const vByte *vptr, const vMethodInfo &v) {
  // Walks the bytecodes from the start and answers false at the first accepted return, provided
  // only plain loads came before it. An unlisted bytecode, or running off the end, means a frame.
  if (v.numTemps != 0 || v.flags.b.couldBeCtx) return true;
  int regArgs = std::min<int>(v.numArgs, 2);
  for (const vByte *p = vptr; p < v.endVBytes;) {
    q8 code = *p++;
    if ((code >= opReturnSelf && code <= opReturn && code != 97)) return false;
    // Locals count only while all arguments are in registers: with three arguments even a load of
    // the first one needs a frame.
    bool plain = code == opLoadSelf || (code >= opLoadNil && code <= opLoad2) || code < opLoadLocal ||
                 (code >= opLoadLit && code < opLoadLit + 16) ||
                 (code >= opLoadLocal && code < opLoadLit && code - opLoadLocal < regArgs && v.numArgs <= 2);
    if (plain) continue;
    int operands = code == opXLoadInst || code == opXLoadLit || code == opLoadChar || code == opLoadByte ? 1
                   : code == opLoad2Bytes                                                            ? 2
                                                                                                     : -1;
    if (operands < 0) break;
    // Operand bytes are skipped so they are not taken for bytecodes.
    p += operands;
  }
  return true;
}

// In words, with 12 as the least for a method with a frame: 5 temporaries give 12, 20 give 22. A
// size already set is kept, and 0 means no frame.
int tPrologueFrameSize(const vMethodInfo &v) {
  if (v.frameSize != 0) return v.frameSize;
  // A failed primitive's error code goes to a frame slot.
  if (v.primIndex >= 0) return 12;
  if (!entryNeedsFrame(v.startVBytes, v)) return 0;
  return v.numTemps != 0 || v.flags.b.couldBeCtx ? std::max(12, v.numTemps + 2) : 12;
}

// From two arguments on, the last one always sits at entry 254: 2 start at 253, 3 at 252, 5 at
// 250.
int tFirstLocalEntry(int numArgs) { return numArgs < 2 ? 253 : 255 - numArgs; }

// An index into stackSim. With a frame at most two arguments have entries there, so 5 arguments
// give 1; no arguments give -1, an empty stack.
int tFrameTablesTop(int numArgs, bool frame) { return frame && numArgs >= 2 ? 1 : numArgs - 1; }

// Only stores, without moving bSP: the receiver at -12 from the frame, the arguments at -16 and
// -20.
q32 *tPushArgs(int nargs, q32 *nptr) {
  nptr = cgenPutW(ppcStw(rReceiver, -12, bFrame), nptr);
  for (int i = 0; i < nargs; ++i) nptr = cgenPutW(ppcStw(q32(rArg1 + i), -(16 + 4 * i), bFrame), nptr);
  return nptr;
}

q32 *tReturn(int fsize, q32 *, const void *, q32 *nptr, vMethodInfo *vinfo) {
  int n = vinfo->numArgs;
  if (fsize != 0) {
    nptr = regFlushIfAny(nptr);
    nptr = cgenPutW(ppcLwz(bReturn, 4, bFrame), nptr);
    // Skips the saved frame pointer and return address, and from three arguments on also n - 1
    // words above them: three give 16, that is 8 + 8. The frameless branch below pops the same n -
    // 1 words.
    int d = n < 3 ? 8 : 4 * n + 4;
    if (d <= 32767) {
      nptr = cgenPutW(ppcAddicRc(bSP, bFrame, d), nptr);
    } else {
      nptr = tGenLoadPair(nptr, rTT, q32(d));
      nptr = cgenPutW(ppcAddc(bSP, rTT, bFrame), nptr);
    }
    nptr = cgenPutW(ppcMtlr(bReturn), nptr);
    // Last, because the return address and the new stack pointer are both taken relative to the
    // old frame.
    nptr = cgenPutW(ppcLwz(bFrame, 0, bFrame), nptr);
  } else if (n > 2) {
    nptr = cgenPutW(ppcAddicRc(bSP, bSP, 4 * n - 4), nptr);
  }
  return tGenReturn(nptr);
}

// ---- The primitive call ------------------------------------------------------------

namespace {

// Whether the bytecode after the primitive (and a following prim return)
// drops the error code.
bool errorCodeDiscarded(const vByte *after, const vMethodInfo &v) {
  // Running out of bytecodes counts as not discarded.
  if (after >= v.endVBytes) return false;
  return *after == opPop || *after == opPopLoadSelf || *after == opPopLoadLocal;
}

q32 glueFor(const primTableEntry &e, int numArgs) {
  // Relies on the ids of each glue family being consecutive: one for each count from 0 to 3, and a
  // fifth for four or more, which gets the count in rNumArgs.
  int i = std::min(numArgs, 4);
  return tRtAddress(tRtId((e.ptype == primTypeUserC ? tRt_rtUPrimGlue0 : tRt_rtPrimGlue0) + i));
}

}  // namespace

// The primitive call; [ssp] is the entry of the last argument.
static q32 *entryCallPrim(const vByte *vptr, stackEntry *ssp, q32 nmeth, q32 *nptr, vMethodInfo *vinfo) {
  const vMethodInfo &v = *vinfo;
  primTableEntry e = *getPrimEntry(q32(v.primIndex));
  // The primitive bytecode takes three bytes; an opPrimReturn directly behind it is skipped too
  // when looking for the use of the error code.
  const vByte *after = vptr + 3;
  primHasReturn = after < v.endVBytes && *after == opPrimReturn;
  if (primHasReturn) ++after;
  bool discarded = errorCodeDiscarded(after, v);
  primReturnEntry = nullptr;
  switch (e.ptype) {
  case primTypeC:
  case primTypeUserC:
    nptr = cgenPutW(ppcMflr(rSuper), nptr);
    nptr = tGenLoadPair(nptr, bPrimEntry, e.proc);
    if (v.numArgs > 3) nptr = cgenPutW(ppcLi(rNumArgs, v.numArgs), nptr);
    nptr = tGenCallAbs(nptr, glueFor(e, v.numArgs));
    break;
  case primTypeVarArgC:
  case primTypeVarArgUserC:
    // With no call there is no success path either; execution runs on into the frame code with the
    // error code in rClass.
    if (e.proc == 0) {
      // No function: the primitive fails at once.
      if (discarded) nptr = cgenPutW(ppcLi(rClass, 0), nptr);
      else nptr = tGenLoadPair(nptr, rClass, tNil);
      return nptr;
    }
    nptr = cgenPutW(ppcMflr(rSuper), nptr);
    nptr = tGenLoadPair(nptr, bPrimEntry, e.proc);
    nptr = cgenPutW(ppcLi(rNumArgs, v.numArgs), nptr);
    nptr = tGenCallAbs(nptr, tRtAddress(tRt_rtPrimGlueVarArgMany));
    break;
  // The generator emits the whole primitive, so the fail branch, offset word and return code below
  // are not made.
  case primTypeTranslated: {
    tPrimDef *def = hostPtrTo<tPrimDef>(e.proc);
    return tpGenerator(*def)(nptr, def, discarded);
  }
  default:
    TAbort("This primitive type is not recognized", vptr, nptr);
  }
  // Two words of fixed size follow the call: a branch to the failure code, then a word holding its
  // own offset from the method's start. The success code comes right behind them.
  q32 *primFailAddr = nptr;
  nptr = cgenPutW(ppcBranchAlwaysShort, nptr);
  nptr = cgenPutW(offsetIn(nmeth, nptr), nptr);
  vmAssert(nptr == primFailAddr + nMethodPrimitiveJumpSize / 4);
  if (primHasReturn) {
    primReturnEntry = nptr;
    genMapOnly(vptr + 3, nptr);
  }
  // A committed primitive leaves its result in the first slot above the temporaries.
  nptr = tStackLoad(&spill[ssp + 1 + v.numTemps - stackSim], rResult, nptr);
  nptr = tReturn(12, nullptr, ssp, nptr, vinfo);
  // The fix-up point of a branch is the word after it, hence the + 1.
  tPatchBranch(primFailAddr + 1, nptr);
  // Failure continues into buildFrame, which takes the return address from the link register.
  return popReturnAddress(nptr);
}

// ---- The prologue ------------------------------------------------------------------

namespace {

// The frame's tables: the receiver, the locals' homes and the first top.
stackEntry *setFrameTables(bool frame, const vMethodInfo &v) {
  // Answers the entry of the last argument that has one, from which entryCallPrim and the
  // temporaries count on.
  int n = v.numArgs;
  stackBase = stackSim - 4;
  if (!frame) {
    seSelf = &seSelfFrameless;
    stackTemps = stackLocalsFrameless;
    return stackSim + tFrameTablesTop(n, frame);
  }
  seSelf = &seSelfNormal;
  stackTemps = stackLocals + tFirstLocalEntry(n);
  if (n < 2) {
    // The tables outlive a method, so both entries are written each time: with one argument 253
    // becomes stSafeMem and 254 stMem.
    for (int i = 0; i < 2; ++i) stackLocals[253 + i].type = i < n ? stSafeMem : stMem;
  } else {
    stackLocals[253].type = stackLocals[254].type = stSafeMem;
  }
  return stackSim + tFrameTablesTop(n, frame);
}

// Builds the frame downwards from bSP: return address at +4 from the new bFrame, the caller's
// frame at 0, context slot at -4, native method at -8. tReturn undoes the first two.
q32 *buildFrame(q32 nmeth, q32 *codeStartWord, q32 *nptr, const vMethodInfo &v) {
  nptr = cgenPutW(ppcStw(bFrame, -8, bSP), nptr);
  nptr = cgenPutW(ppcMflr(bReturn), nptr);
  nptr = cgenPutW(ppcAddicRc(bFrame, bSP, -8), nptr);
  nptr = cgenPutW(ppcStw(bReturn, -4, bSP), nptr);
  nptr = cgenPutW(ppcAddicRc(bSP, bFrame, -12), nptr);
  if (zemOptionSet(zem_clearFrameContextSlot)) {
    nptr = cgenPutW(ppcLi(rTT, 0), nptr);
    nptr = cgenPutW(ppcStw(rTT, -4, bFrame), nptr);
  }
  // The native method's own address: a pair the zone's compactor relocates.
  nptr = tGenLoadPair(nptr, rTemp, nmeth);
  // The -8 reaches back over the two words of the pair, so this must directly follow it.
  genMapLocProg(nptr, -8);
  nptr = cgenPutW(ppcStw(rTemp, -8, bFrame), nptr);
  stackEntry limit = seStackLimitEntry();
  if (v.frameSize < 13) {
    nptr = tStackCompareBase(&limit, bSP, nptr);
  } else {
    // Checks the stack further down by what the frame needs beyond 12 words: a size of 20 gives
    // -32. Smaller frames compare bSP itself.
    int d = 48 - 4 * v.frameSize;
    if (d >= -32767) {
      nptr = cgenPutW(ppcAddicRc(rTemp, bSP, d), nptr);
    } else {
      nptr = tGenLoadPair(nptr, rTT, q32(d));
      nptr = cgenPutW(ppcAddc(rTemp, rTT, bSP), nptr);
    }
    nptr = tStackCompareBase(&limit, rTemp, nptr);
  }
  nptr = branch(condUnsignedLess, nptr);
  // A stack pointer below the limit goes back to the first code word. The receiver and arguments
  // are stored only after this check, so they are still in their registers there.
  tPatchBranch(nptr, codeStartWord);
  return tPushArgs(std::min<int>(v.numArgs, 2), nptr);
}

stackEntry *initTemporaries(stackEntry *ssp, q32 *&nptr, const vMethodInfo &v) {
  if (v.numTemps == 0) return ssp;
  stackEntry value = seLit(tNil);
  // From two temporaries on, nil is loaded once and pushed from the register; a single one is
  // pushed as a literal.
  if (v.numTemps >= 2) {
    nptr = tGenLoadPair(nptr, rTemp, tNil);
    value = seReg(rTemp);
  }
  for (int i = 0; i < v.numTemps; ++i) {
    *++ssp = value;
    // After the push the entry is replaced by its spill slot, so the simulated stack no longer
    // refers to rTemp and the register can be reused.
    nptr = tStackPush(ssp, nptr);
    *ssp = spill[ssp - stackSim];
  }
  return ssp;
}

}  // namespace

// Emits everything before the first ordinary bytecode. The frame size comes first because the
// abort routine and the tables depend on it, and the tables come before the primitive call, which
// needs the stack top. At the end the abort placeholder receives its distance in bytes to the end
// of this code.
q32 *initTemps(const vByte *vptr, q32 nmeth, q32 *nptr, vMethodInfo *vinfo) {
  vMethodInfo &v = *vinfo;
  v.frameSize = q8(tPrologueFrameSize(v));
  bool frame = v.frameSize != 0;
  stackEntry *ssp = setFrameTables(frame, v);
  q32 *afix = nullptr, *panptr = nullptr;
  nptr = entryCode(nmeth, nptr, &afix, &panptr, vinfo);
  if (v.primIndex >= 0) nptr = entryCallPrim(vptr, ssp, nmeth, nptr, vinfo);
  if (frame) {
    nptr = buildFrame(nmeth, panptr, nptr, v);
    ssp = initTemporaries(ssp, nptr, v);
  }
  // Only a failed primitive gets here; its error code in rClass becomes an entry above the
  // temporaries.
  if (v.primIndex >= 0) {
    *++ssp = seReg(rClass);
    nptr = tStackPush(ssp, nptr);
    nptr = tGenSetSP(nptr, v.numArgs < 2 ? -16 - 4 * v.numArgs : -24);
  }
  stackEmpty = ssp;
  *afix = q32(reinterpret_cast<q8 *>(nptr) - reinterpret_cast<q8 *>(afix));
  // Empties the action list left by the previous method and puts the end action at this method's
  // end.
  actionReset(v.endVBytes);
  if (sendTypeTable == nullptr && !v.flags.b.isBlockMth) initSendTypeTable();
  return nptr;
}

// Appends a call sequence for methods with a primitive; others get nothing. Behind the call lie
// two data words: the offset of this sequence and that of the primitive's return code, or
// 0xFFFFFFFF when there is none.
q32 *tFinishMethod(const vByte *vbytes, q32 nmeth, q32 *nptr0, vMethodInfo *vinfo) {
  q32 *nptr = nptr0;
  if (vinfo->primIndex < 0) return nptr;
  q32 *restart = nptr;
  genMapOnly(vbytes, nptr);
  nptr = tGenLoadPair(nptr, rResult, lowAddr(getPrimEntry(q32(vinfo->primIndex))));
  nptr = tGenCallAbs(nptr, tRtAddress(tRt_rtCarefulCallPrim));
  nptr = cgenPutW(offsetIn(nmeth, restart), nptr);
  return cgenPutW(primReturnEntry ? offsetIn(nmeth, primReturnEntry) : 0xFFFFFFFF, nptr);
}

// ---- The first code word around a relocation -----------------------------------------

void saveEntryInstruction(q32 nmeth, vMethodInfo *vinfo) {
  // Runs entryCode for its effect on memory: the code at the start of [nmeth] is overwritten and
  // the answers are dropped.
  q32 *afix = nullptr, *panptr = nullptr;
  entryCode(nmeth, codeStart(nmeth), &afix, &panptr, vinfo);
}

// Generates entry code over the same [nmeth] seven times, picking up its first word after each. It
// leaves tVInfo changed and the last variant in place, so neither may be in use.
void saveSelectorInstructions(q32 nmeth) {
  vMethodInfo &v = tVInfo;
  v.frameSize = 12;
  v.primErrorIndex = -1;
  v.tagsForMClass = 0;
  for (int n = 0; n < 3; ++n) {
    v.numArgs = q8(n);
    v.primIndex = 1;
    saveEntryInstruction(nmeth, &v);
    savedInstructionWithPrim[n] = *codeStart(nmeth);
    v.primIndex = -1;
    saveEntryInstruction(nmeth, &v);
    savedInstructionNoPrim[n] = *codeStart(nmeth);
  }
  v.frameSize = 0;
  saveEntryInstruction(nmeth, &v);
  savedInstructionNoFrame = *codeStart(nmeth);
}

// Chooses the word as abortRoutine chooses its routine: no frame first, then primitive or not, by
// argument count up to two. saveSelectorInstructions must have run before, or a zero word is
// written.
void restoreNMethodPostRelocation(q32 nmeth) {
  nMethod *nm = nmAt(nmeth);
  vmAssert(!nmHasStatus(nm, nmStatusPIC));
  q32 word = savedInstructionNoFrame;
  if (nmGetXFrameSize(nm) != 0) {
    int i = std::min<int>(int(nmGetXNumArgs(nm)), 2);
    word = nmHasStatus(nm, nmStatusHasPrim) ? savedInstructionWithPrim[i] : savedInstructionNoPrim[i];
  }
  *codeStart(nmeth) = word;
}
