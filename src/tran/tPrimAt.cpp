// Translated subscript primitives: at:, at:put: and size in line at method
// entry, and the size and bounds emitters the stream and byte-object
// accessors share.  Failing paths put the arguments back as they came
// before they reach the one failure exit.
#include "tran/tPrimAt.h"

#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "mman/mmTrusted.h"
#include "stack/flavour.h"
#include "tran/nmPrimTable.h"
#include "tran/tCgen.h"
#include "tran/tLoadStore.h"
#include "tran/tMain.h"
#include "tran/tMapTran.h"
#include "tran/tPpcEncode.h"
#include "tran/tPrimBytes.h"
#include "tran/tPrimStream.h"

namespace {

constexpr int cLe = 1, cLt = 2, cGe = 3, cEq = 4, cNe = 5, cUnsignedLess = 10, cUnsignedGreaterEqual = 11,
              cUnsignedGreater = 12, cUnsignedLessEqual = 13;
// The size emitters rotate the flag word by 16 and mask the size field's
// 11 bits, or 12 to keep the immutable bit that lies just above it.
static_assert(miscSizeShift == 16 && miscSizeMask == 0x7ff && isImmutableBit == 1u << (miscSizeShift + 11));
constexpr q32 sizeAndImmutableMask = miscSizeMask | isImmutableBit >> miscSizeShift;
// In a class's tagged format word: 4 x the named variables, and the indexable bit.
constexpr q32 namedVarsMask = 0x3FFC, indexableMask = 0x4000;

q32 *emitW(q32 w, q32 *nptr) { return cgenPutW(w, nptr); }
q32 *branchOn(int opj, q32 *nptr) { return tCondProcs[opj](opj, nptr); }
q32 *branchAlways(q32 *nptr) { return emitW(ppcBranchAlwaysShort, nptr); }

// bne when [reg] is an immediate (its low bit set); answers the fix-up point.
q32 *branchIfImmediate(q32 reg, q32 *nptr) { return branchOn(cNe, emitW(ppcAndiRc(rTT, reg, 1), nptr)); }
// beq when [reg] is not a SmallInteger.
q32 *branchIfNotInt(q32 reg, q32 *nptr) { return branchOn(cEq, emitW(ppcAndiRc(rTT, reg, 2), nptr)); }

// The rest of the size emitters: a size field above maxSizeInHeader means
// the size word before the body.
q32 *loadSizeWord(int rsize, int breg, q32 *nptr) {
  q32 body = breg < 0 ? q32(~breg) : q32(breg);
  if (breg < 0) nptr = emitW(ppcLwz(body, 0, rReceiver), nptr);
  return emitW(ppcLwz(q32(rsize), -4, body), nptr);
}

// Loads the receiver's class body into r12; a class tag (a hybrid
// context's class word is a SmallInteger) branches to [*tagged].
q32 *loadClassBody(q32 **tagged, q32 *nptr) {
  nptr = emitW(ppcLwz(rTemp, 4, rReceiver), nptr);
  *tagged = nptr = branchIfImmediate(rTemp, nptr);
  return emitW(ppcLwz(rTemp, 0, rTemp), nptr);
}

// r10 := 4 x the named variables of the class in r12; r15 += it.
q32 *addNamedOffset(q32 *nptr) {
  nptr = emitW(ppcLwz(rClass, 8, rTemp), nptr);
  nptr = emitW(ppcAndiRc(rClass, rClass, namedVarsMask), nptr);
  return emitW(ppcAddc(rArg1, rClass, rArg1), nptr);
}

// Whether [cls] inherits the method of class [mclass].
bool inherits(oop cls, oop mclass) {
  for (int depth = 0; oopIsObj(cls) && depth < 1000; depth++) {
    if (cls == mclass) return true;
    if (!classFormatIsReadable(cls)) return false;
    cls = objSlot(cls, classSuperclassSlot);
  }
  return false;
}

// The class whose receivers the method being translated tests for first:
// its own class when that holds indexed slots alone, else Array when it
// inherits the method (ArrayedCollection's size); 0 for none.
oop plainIndexedMethodClass(const tPrimDef *def) {
  const vMethodInfo &v = tVInfo;
  if (generatingRuntimeRoutines || v.primIndex != int(tpPrimIndex(*def)) || !oopIsObj(v.mclass)) return 0;
  if (tHoldsIndexedSlotsAlone(v.mclass)) return v.mclass;
  oop array = sysOop(arrayClassX);
  return oopIsObj(array) && tHoldsIndexedSlotsAlone(array) && inherits(array, v.mclass) ? array : 0;
}

// bne to [*other] unless the receiver's class word is [cls] (in r12; r10
// holds cls).
q32 *branchUnlessClass(oop cls, q32 **other, q32 *nptr) {
  nptr = emitW(ppcLwz(rTemp, 4, rReceiver), nptr);
  nptr = tGenLoadPair(nptr, rClass, cls);
  genMapLit(cls, nptr, -8);
  nptr = emitW(ppcCmpw(rTemp, rClass), nptr);
  return *other = branchOn(cNe, nptr);
}

// The failure exit, where the method's own code or the primitive function
// takes over.
q32 *failureExit(tPrimDef *def, bool errorCodeDiscarded, q32 *nptr) {
  return txFailExit(def, nptr, errorCodeDiscarded);
}

// A receiver the inline code does not decode (a hybrid context) goes to the
// primitive function even when the method discards the error code, since
// the function may well succeed.  Lands [*tagged] on a call of it that,
// when the function fails, falls into the failure exit.
q32 *functionCallFor(tPrimDef *def, bool errorCodeDiscarded, q32 *tagged, q32 *nptr) {
  if (!errorCodeDiscarded) return nptr;
  txFix(tagged, nptr);
  return txUseCPrim(def, nptr, false);
}

}  // namespace

bool tHoldsIndexedSlotsAlone(oop cls) {
  q32 f = classFormat(cls);
  return (f & classIndexableBit) && (f & classPointersBit) && (f & classFixedFieldsMask) == 0 &&
         !(f & (classWeakBit | classEphemeronBit));
}

// ---- Shared emitters ------------------------------------------------------------------

// The flag word, read from the object-table entry, is safe to load for any
// object; the body is not: nil and empty objects have none, and a byte
// object's words are no oops.
q32 *tFailUnlessBytesReceiverFlags(q32 flags, q32 *fails[2], q32 *nptr) {
  fails[0] = nptr = branchIfImmediate(rReceiver, nptr);
  nptr = emitW(ppcLwz(flags, 8, rReceiver), nptr);
  nptr = emitW(ppcCmpwi(flags, 0), nptr);
  return fails[1] = branchOn(cLt, nptr);
}

q32 *tFailUnlessBytesReceiver(q32 *fails[2], q32 *nptr) { return tFailUnlessBytesReceiverFlags(rTT, fails, nptr); }

q32 *tFailUnlessPointersReceiver(q32 minSlots, q32 *fails[3], q32 *nptr) {
  fails[0] = nptr = branchIfImmediate(rReceiver, nptr);
  nptr = emitW(ppcLwz(rTT, 8, rReceiver), nptr);
  nptr = emitW(ppcCmpwi(rTT, 0), nptr);
  fails[1] = nptr = branchOn(cGe, nptr);
  // A size field above maxSizeInHeader (a long object) is larger than any minimum.
  nptr = emitW(ppcRlwinm(rTT, rTT, 16, 21, 31), nptr);
  nptr = emitW(ppcCmpwi(rTT, 4 * minSlots), nptr);
  return fails[2] = branchOn(cUnsignedLess, nptr);
}

q32 *tGetSize(int rsize, int breg, q32 *nptr) {
  q32 r = q32(rsize);
  nptr = emitW(ppcRlwinm(r, r, 16, 16, 31), nptr);
  nptr = emitW(ppcAndiRc(r, r, miscSizeMask), nptr);
  nptr = emitW(ppcCmpwi(r, maxSizeInHeader), nptr);
  q32 *shortSize = branchOn(cUnsignedLessEqual, nptr);
  nptr = loadSizeWord(rsize, breg, shortSize);
  txFix(shortSize, nptr);
  return nptr;
}

q32 *tGetSizeFailIfImmutable(int rsize, int breg, q32 **fixFail, q32 *nptr) {
  q32 r = q32(rsize);
  nptr = emitW(ppcRlwinm(r, r, 16, 16, 31), nptr);
  nptr = emitW(ppcAndiRc(r, r, sizeAndImmutableMask), nptr);
  nptr = emitW(ppcCmpwi(r, maxSizeInHeader), nptr);
  q32 *shortSize = branchOn(cUnsignedLessEqual, nptr);
  nptr = emitW(ppcCmpwi(r, miscSizeMask), shortSize);
  *fixFail = nptr = branchOn(cUnsignedGreater, nptr);
  nptr = loadSizeWord(rsize, breg, nptr);
  txFix(shortSize, nptr);
  return nptr;
}

q32 *tMoveSizeR(int breg, int rsize, int, q32 **isImmutableFix, q32 *nptr) {
  nptr = emitW(ppcLwz(q32(rsize), 8, q32(breg)), nptr);
  if (isImmutableFix) return tGetSizeFailIfImmutable(rsize, -9, isImmutableFix, nptr);
  return tGetSize(rsize, -9, nptr);
}

q32 *tJumpSizeLEUR(int breg, int rindex, int flags, q32 *fixb[2], q32 *nptr) {
  q32 b = q32(breg), ri = q32(rindex);
  nptr = emitW(ppcLwz(rClass, 8, b), nptr);
  int n = flags / 16;
  if (n > 0) {
    if (n < 32768) {
      nptr = emitW(ppcAddicRc(ri, ri, -n), nptr);
    } else {
      nptr = tGenLoadPair(nptr, rTT, q32(n));
      nptr = emitW(ppcSubf(ri, rTT, ri), nptr);
    }
  }
  int sizeBase = -9;
  if (flags & 8) {
    vmAssert(breg != int(bTemp));
    nptr = emitW(ppcLwz(b, 0, b), nptr);
    sizeBase = breg;
  }
  fixb[1] = nullptr;
  if (flags & 4) nptr = tGetSizeFailIfImmutable(int(rClass), sizeBase, &fixb[1], nptr);
  else nptr = tGetSize(int(rClass), sizeBase, nptr);
  nptr = emitW(ppcCmpw(ri, rClass), nptr);
  fixb[0] = nptr = branchOn(cUnsignedGreaterEqual, nptr);
  return nptr;
}

q32 *tFailIfNotCharOfMaxValue(int roop, int maxVal, q32 *fixa[2], q32 *nptr) {
  q32 mask = ~(q32(maxVal) * 4 + 1);
  nptr = tGenLoadPair(nptr, rTT, mask);
  nptr = emitW(ppcAndRc(rTemp, q32(roop), rTT), nptr);
  nptr = emitW(ppcCmpwi(rTemp, 0), nptr);
  fixa[0] = nptr = branchOn(cNe, nptr);
  fixa[1] = nullptr;
  return nptr;
}

// ---- at:, at:put:, size -----------------------------------------------------------------

q32 *tpAt(q32 *nptr, tPrimDef *def, bool errorCodeDiscarded) {
  q32 *badArgs[2], *tagged, *below, *beyond, *byteBounds;
  badArgs[0] = nptr = branchIfImmediate(rReceiver, nptr);
  badArgs[1] = nptr = branchIfNotInt(rArg1, nptr);
  nptr = emitW(ppcLwz(rNumArgs, 8, rReceiver), nptr);
  nptr = emitW(ppcAddicRc(rArg1, rArg1, -7), nptr);   // 4 x (index - 1)
  nptr = emitW(ppcLwz(bInst, 0, rReceiver), nptr);
  nptr = emitW(ppcCmpwi(rNumArgs, 0), nptr);
  q32 *bytes = nptr = branchOn(cGe, nptr);
  q32 *plainBeyond = nullptr;
  if (oop cls = plainIndexedMethodClass(def)) {
    q32 *otherClass;
    nptr = branchUnlessClass(cls, &otherClass, nptr);
    nptr = tGetSize(int(rNumArgs), int(bInst), nptr);
    nptr = emitW(ppcCmpw(rArg1, rNumArgs), nptr);
    plainBeyond = nptr = branchOn(cUnsignedGreaterEqual, nptr);
    nptr = emitW(ppcLwzx(rResult, bInst, rArg1), nptr);
    nptr = tGenReturn(nptr);
    txFix(otherClass, nptr);
  }
  // Pointers: the indexed slots follow the named ones.
  nptr = loadClassBody(&tagged, nptr);
  nptr = tGetSize(int(rNumArgs), int(bInst), nptr);
  nptr = addNamedOffset(nptr);
  nptr = emitW(ppcCmpw(rArg1, rClass), nptr);
  below = nptr = branchOn(cLt, nptr);
  nptr = emitW(ppcCmpw(rArg1, rNumArgs), nptr);
  beyond = nptr = branchOn(cUnsignedGreaterEqual, nptr);
  nptr = emitW(ppcLwzx(rResult, bInst, rArg1), nptr);
  nptr = tGenReturn(nptr);
  txFixShortList(badArgs, 2, nptr);
  q32 *argsUntouched = nptr = branchAlways(nptr);
  // Bytes.
  txFix(bytes, nptr);
  nptr = emitW(ppcSrawi(rArg1, rArg1, 2), nptr);
  nptr = tGetSize(int(rNumArgs), int(bInst), nptr);
  nptr = emitW(ppcCmpw(rArg1, rNumArgs), nptr);
  byteBounds = nptr = branchOn(cUnsignedGreaterEqual, nptr);
  nptr = emitW(ppcLbzx(rResult, bInst, rArg1), nptr);
  nptr = emitW(ppcSlwi(rResult, rResult, 2), nptr);
  nptr = emitW(ppcAddicRc(rResult, rResult, 3), nptr);
  nptr = tGenReturn(nptr);
  // The index comes back: from the slot offset, from the byte offset.
  txFix(below, nptr);
  txFix(beyond, nptr);
  nptr = emitW(ppcSubf(rArg1, rClass, rArg1), nptr);
  txFix(plainBeyond, nptr);
  nptr = emitW(ppcSrawi(rArg1, rArg1, 2), nptr);
  txFix(byteBounds, nptr);
  nptr = emitW(ppcSlwi(rArg1, rArg1, 2), nptr);
  if (!errorCodeDiscarded) txFix(tagged, nptr);
  nptr = emitW(ppcAddicRc(rArg1, rArg1, 7), nptr);
  if (errorCodeDiscarded) {
    q32 *toExit = nptr = branchAlways(nptr);
    // A class tag: the index goes back, then the function decides.
    txFix(tagged, nptr);
    nptr = emitW(ppcAddicRc(rArg1, rArg1, 7), nptr);
    nptr = txUseCPrim(def, nptr, false);
    txFix(toExit, nptr);
  }
  txFix(argsUntouched, nptr);
  return failureExit(def, errorCodeDiscarded, nptr);
}

q32 *tStoreByteAndReturn(int breg, q32 *fails[2], q32 *nptr) {
  fails[0] = nptr = branchIfNotInt(rArg2, nptr);
  nptr = emitW(ppcSrawi(rNumArgs, rArg2, 2), nptr);
  nptr = emitW(ppcCmpwi(rNumArgs, 255), nptr);
  fails[1] = nptr = branchOn(cUnsignedGreater, nptr);
  nptr = emitW(ppcStbx(rNumArgs, q32(breg), rArg1), nptr);
  nptr = tGenMove(nptr, rResult, rArg2);
  return tGenReturn(nptr);
}

q32 *tpAtPut(q32 *nptr, tPrimDef *def, bool) {
  q32 *badArgs[2], *storeFails[3] = {}, *tagged, *immutable, *below, *beyond;
  q32 *byteFails[4];
  badArgs[0] = nptr = branchIfImmediate(rReceiver, nptr);
  badArgs[1] = nptr = branchIfNotInt(rArg1, nptr);
  nptr = emitW(ppcLwz(rNumArgs, 8, rReceiver), nptr);
  nptr = emitW(ppcAddicRc(rArg1, rArg1, -7), nptr);
  nptr = emitW(ppcCmpwi(rNumArgs, 0), nptr);
  q32 *bytes = nptr = branchOn(cGe, nptr);
  // Pointers: what the store would need beyond the store itself is left to the function.
  nptr = tStoreCheck(nptr, int(rReceiver), int(rArg2), int(rNumArgs), true, int(bTemp), storeFails, nullptr, false,
                     nullptr);
  nptr = emitW(ppcLwz(bInst, 0, rReceiver), nptr);
  q32 *plainBeyond = nullptr, *plainImmutable = nullptr;
  if (oop cls = plainIndexedMethodClass(def)) {
    q32 *otherClass;
    nptr = branchUnlessClass(cls, &otherClass, nptr);
    nptr = tGetSizeFailIfImmutable(int(rNumArgs), int(bInst), &plainImmutable, nptr);
    nptr = emitW(ppcCmpw(rArg1, rNumArgs), nptr);
    plainBeyond = nptr = branchOn(cUnsignedGreaterEqual, nptr);
    nptr = emitW(ppcStwx(rArg2, bInst, rArg1), nptr);
    nptr = tGenMove(nptr, rResult, rArg2);
    nptr = tGenReturn(nptr);
    txFix(otherClass, nptr);
  }
  nptr = loadClassBody(&tagged, nptr);
  nptr = tGetSizeFailIfImmutable(int(rNumArgs), int(bInst), &immutable, nptr);
  // A method that may run on an object whose elements the engine trusts
  // leaves every receiver with named fields to the function, which refuses
  // those; an Array's own at:put: never meets one.
  q32 *named = nullptr;
  if (generatingRuntimeRoutines || trustedElementsReach(tVInfo.mclass)) {
    nptr = emitW(ppcLwz(rClass, 8, rTemp), nptr);
    nptr = emitW(ppcAndiRc(rClass, rClass, namedVarsMask), nptr);
    named = nptr = branchOn(cNe, nptr);
  }
  nptr = addNamedOffset(nptr);
  nptr = emitW(ppcCmpw(rArg1, rClass), nptr);
  below = nptr = branchOn(cLt, nptr);
  nptr = emitW(ppcCmpw(rArg1, rNumArgs), nptr);
  beyond = nptr = branchOn(cUnsignedGreaterEqual, nptr);
  nptr = emitW(ppcStwx(rArg2, bInst, rArg1), nptr);
  nptr = tGenMove(nptr, rResult, rArg2);
  nptr = tGenReturn(nptr);
  txFixShortList(badArgs, 2, nptr);
  q32 *argsUntouched = nptr = branchAlways(nptr);
  txFix(below, nptr);
  txFix(beyond, nptr);
  nptr = emitW(ppcSubf(rArg1, rClass, rArg1), nptr);
  txFix(plainBeyond, nptr);
  nptr = emitW(ppcSrawi(rArg1, rArg1, 2), nptr);
  q32 *fromBytes = nptr;
  nptr = emitW(ppcSlwi(rArg1, rArg1, 2), nptr);
  txFixShortList(storeFails, 3, nptr);
  txFix(immutable, nptr);
  txFix(named, nptr);
  txFix(plainImmutable, nptr);
  txFix(tagged, nptr);
  nptr = emitW(ppcAddicRc(rArg1, rArg1, 7), nptr);
  q32 *indexBack = nptr = branchAlways(nptr);
  // Bytes: the value must be a SmallInteger 0-255.
  txFix(bytes, nptr);
  nptr = emitW(ppcLwz(bInst, 0, rReceiver), nptr);
  nptr = emitW(ppcSrawi(rArg1, rArg1, 2), nptr);
  nptr = tGetSizeFailIfImmutable(int(rNumArgs), int(bInst), &byteFails[0], nptr);
  nptr = emitW(ppcCmpw(rArg1, rNumArgs), nptr);
  byteFails[1] = nptr = branchOn(cUnsignedGreaterEqual, nptr);
  nptr = tStoreByteAndReturn(int(bInst), &byteFails[2], nptr);
  for (q32 *fix : byteFails) txFix(fix, fromBytes);
  txFix(argsUntouched, nptr);
  txFix(indexBack, nptr);
  return txUseCPrim(def, nptr, false);
}

q32 *tpSize(q32 *nptr, tPrimDef *def, bool errorCodeDiscarded) {
  q32 *tagged;
  q32 *immediate = nptr = branchIfImmediate(rReceiver, nptr);
  nptr = emitW(ppcLwz(rNumArgs, 8, rReceiver), nptr);
  nptr = emitW(ppcCmpwi(rNumArgs, 0), nptr);
  q32 *bytes = nptr = branchOn(cGe, nptr);
  if (oop cls = plainIndexedMethodClass(def)) {
    q32 *otherClass;
    nptr = branchUnlessClass(cls, &otherClass, nptr);
    nptr = tGetSize(int(rNumArgs), -9, nptr);
    nptr = emitW(ppcAddicRc(rResult, rNumArgs, 3), nptr);
    nptr = tGenReturn(nptr);
    txFix(otherClass, nptr);
  }
  // Pointers: the slots past the named ones.
  nptr = loadClassBody(&tagged, nptr);
  nptr = tGetSize(int(rNumArgs), -9, nptr);
  nptr = emitW(ppcLwz(rArg2, 8, rTemp), nptr);
  nptr = emitW(ppcAndiRc(rArg1, rArg2, namedVarsMask), nptr);
  nptr = emitW(ppcSubfcoRc(rNumArgs, rArg1, rNumArgs), nptr);   // 4 x the indexed slots
  q32 *noIndexed = nptr = branchOn(cLe, nptr);
  nptr = emitW(ppcAddicRc(rResult, rNumArgs, 3), nptr);
  nptr = tGenReturn(nptr);
  // None: an indexable object answers 0, any other has no size.
  txFix(noIndexed, nptr);
  nptr = emitW(ppcAndiRc(rTT, rArg2, indexableMask), nptr);
  q32 *notIndexable = nptr = branchOn(cEq, nptr);
  nptr = tGenLoadConst(nptr, rResult, oopFromInt(0));
  nptr = tGenReturn(nptr);
  // Bytes: the byte count.
  txFix(bytes, nptr);
  nptr = tGetSize(int(rNumArgs), -9, nptr);
  nptr = emitW(ppcSlwi(rNumArgs, rNumArgs, 2), nptr);
  nptr = emitW(ppcAddicRc(rResult, rNumArgs, 3), nptr);
  nptr = tGenReturn(nptr);
  nptr = functionCallFor(def, errorCodeDiscarded, tagged, nptr);
  if (!errorCodeDiscarded) txFix(tagged, nptr);
  txFix(immediate, nptr);
  txFix(notIndexable, nptr);
  return failureExit(def, errorCodeDiscarded, nptr);
}

HOST_PRIVATE tPrimDef txSubscriptPrimDefs[] = {
    tpDefine(60, 1, 0, tpAt),
    tpDefine(61, 2, 0, tpAtPut),
    tpDefine(62, 0, 0, tpSize),
    tpDefine(63, 1, 0, tpStringAt),
    tpDefine(64, 2, 0, tpStringAtPut),
    tpDefine(65, 0, 0, tpNext),
    tpDefine(66, 1, 0, tpNextPut),
    tpDefine(67, 0, 0, tpAtEnd),
    tpDefine(223, 1, 0, tpStringEq),
    tpDefine(412, 1, 0, tpString2At),
    tpDefine(413, 2, 0, tpString2AtPut),
    tpDefine(420, 1, 0, tpByteAt),
    tpDefine(421, 2, 0, tpByteAtPut),
    tpDefine(423, 1, 0, tpWordAt),
    tpDefine(424, 2, 0, tpWordAtPut),
    tpDefine(540, 1, 0, tpUShortAt),
    tpDefine(544, 1, 0, tpULongAt),
    tpDefine(548, 1, 0, tpFloatAt),
    tpDefine(549, 2, 0, tpFloatAtPut),
    tpDefine(550, 1, 0, tpDoubleAt),
    tpDefine(551, 2, 0, tpDoubleAtPut),
    tpDefine(571, 0, 0, tpDoubleTruncated),
    tpDefine(1700, 0, 0, tpByteObjectHash),
    tpDefine(1712, 1, 0, tpAsciiLength),
    tpDefine(1713, 2, 0, tpCharacterStartWithHint),
    tpDefine(1721, 2, 0, tpAsciiAt),
    tpDefine(1726, 0, 0, tpShortLength),
    tpDefine(1727, 1, 0, tpShortAt),
    tpDefine(105, 4, 0, tpStringReplace),
    {0, 0, 0, 0},
};

void initTxSubscriptPrims(int enabled, tDefineTxPrimsProc proc) {
  if (enabled) proc(txSubscriptPrimDefs, enabled, primTypeTranslated);
}
