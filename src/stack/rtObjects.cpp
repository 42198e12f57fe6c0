// The run-time routines behind the stubs that create blocks, Arrays and
// contexts for native code, finish its store checks, and send the messages
// of its exceptional paths (a non-Boolean condition, a store into an
// immutable object, a bytecode without translation).
//
// A routine that takes n values from the Smalltalk stack finds them right
// above the continuation word, the first-pushed deepest; taking them moves
// the continuation word up by n words.
#include "ext/exError.h"
#include "mman/mmNewSpace.h"
#include "mman/mmObj.h"
#include "mman/mmObjCheck.h"
#include "mman/mmObjLayout.h"
#include "mman/mmOldSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmTypes.h"
#include "stack/dumps.h"
#include "stack/fatal.h"
#include "stack/flavour.h"
#include "stack/frames.h"
#include "stack/glue.h"
#include "stack/rtRoutines.h"
#include "stack/rtStack.h"
#include "stack/sends.h"
#include "stack/stackZone.h"
#include "tran/nmLookup.h"
#include "tran/nmZone.h"
#include "tran/tServices.h"

#include <cstdio>
#include <cstdlib>

char *spval;

namespace {


bool plausibleOop(oop o) { return oopIsImm(o) || probablyObj(o); }

// What every routine may rely on: a page in use, the continuation on top
// and an oop below it, or the caller's return pc when the routine is the
// slow path of a generated routine that saved it there.
void checkEntry() {
  vmAssert(currentStack != 0 && page()->sp >= currentStack + 48);
  q32 below = stackWord(page()->sp + 4);
  vmAssert(couldBeNPC(stackWord(page()->sp)) && (plausibleOop(below) || couldBeNPC(below)));
  vmAssert(!scavengeInProgress);
}

// Value [i] of the [n] values above the continuation word.
inline oop stackValue(q32 n, q32 i) { return stackWord(page()->sp + 4 * (n - i)); }
// Takes the [n] values: the continuation word moves over them.
void dropValues(q32 n) {
  if (n == 0) return;
  q32 continuation = stackWord(page()->sp);
  page()->sp += 4 * n;
  stackWord(page()->sp) = continuation;
}

oop newElseOld(oop cls, oopInt bytes, oopUInt flags, oop fill) {
  oop o = allocInNewSpace(cls, bytes, flags, fill);
  return o != nonOop ? o : allocInOldSpace(cls, bytes, flags, fill, true);
}

// A pointer object of [bytes] bytes of class [cls]: bumped in eden, else
// from the general allocators (old space with its reserve last).  [fill] 1
// leaves the body for the caller to write.  [flags] adds shapeFixedBit for
// an Array whose slots native code reaches without a test.  No room
// anywhere is fatal.
oop allocObject(oop cls, q32 bytes, oop fill, const char *what, q32 flags = 0) {
  oop o = allocInEdenInline(cls, bytes, hasPtrsBit | flags, fill, newElseOld);
  if (o == nonOop) reportAllocFailure(what, __FILE__, __LINE__);
  vmAssert(objByteDataSize(o) == bytes);
  return o;
}

// Stores go through the store check, which does nothing for a target in
// new space, so an object that landed in old space is remembered properly.
void initSlot(oop o, q32 i, oop value) {
  vmAssert(plausibleOop(value));
  objStoreSlot(o, i, value);
}

enum BlockSlot : q32 { blockMethod, blockOuterContext, blockCopiedValues, blockSlots };

oop newBlock(oop method, oop outer, oop copied, const char *what) {
  oop block = allocObject(sysOop(blockClosureClassX), 4 * blockSlots, 1, what);
  initSlot(block, blockMethod, method);
  initSlot(block, blockOuterContext, outer);
  initSlot(block, blockCopiedValues, copied);
  return block;
}

// An Array of the [n] stack values in push order (not yet taken).
oop arrayOfStackValues(q32 n, const char *what, q32 flags = 0) {
  oop array = allocObject(sysOop(arrayClassX), 4 * n, 1, what, flags);
  for (q32 i = 0; i < n; i++) initSlot(array, i, stackValue(n, i));
  return array;
}

// The copied values of a block: nil, the one value, or an Array of them.
oop copiedValuesFromStack(q32 n) {
  if (n == 0) return nilOop();
  if (n == 1) return stackValue(1, 0);
  return arrayOfStackValues(n, "block copied values", shapeFixedBit);
}

// The running frame's context, made when the frame has none yet.
oop currentFrameContext() {
  q32 fp = page()->fp;
  vmAssert(!frameIsRoot(fp) && frameOk(fp));
  return frameIsHybrid(fp) ? frameContext(fp) : frameMakeHybrid(fp, false);
}

// The copying-block routines run at one machine-stack depth except across
// sends from C, which reset spval; a drift means a routine is being entered
// from somewhere it should not be.
void checkMachineStackDepth(char *argumentAddress) {
  if (!spval) {
    spval = argumentAddress;
    return;
  }
  long difference = long(spval - argumentAddress);
  if constexpr (checksBuilt) {
    if (difference > 32 || difference < -32) {
      vmFailHere("absdiff(spval,(char *)&blockMethod) <= 32", reportWhileAsserting);
      if (dassertsOn > 0) printf("%ld\n", difference);
    }
  }
}

[[noreturn]] void fatal(const char *text, errorStatus code) {
  doReportError(text, code, __FILE__, __LINE__);
  abort();
}

// Sends [selector] with no arguments to [receiver], to return to the
// continuation word: doesNotUnderstand: when its class has no method.
[[noreturn]] void sendFromRuntime0(oop receiver, oop selector) {
  q32 nm = runtimeHandlerFor(lookupClassOf(receiver), selector);
  if (nm == tranNotUnderstood) doesNotUnderstandWA(0, receiver, selector, 0, nullptr);
  vmAssert(nmGetXNumArgs(nmAt(nm)) == 0);
  pushWord(nm + nMethodGlueEntry);
  pushWord(receiver);
  backToNcodePop0();
}

[[noreturn]] void notBoolean(oop receiver, q32 retryOffset) {
  checkEntry();
  stackWord(page()->sp) -= retryOffset;  // the method's answer retries the test
  sendFromRuntime0(receiver, sysOop(mustBeBooleanSelectorX));
}

}  // namespace

oop CrtMakeFullBlock(oop method) {
  checkEntry();
  oop context = currentFrameContext();
  return newBlock(method, context, nilOop(), "full block");
}

oop CrtMakeFullCopyingBlock(oop method, q32 numValues) {
  checkEntry();
  checkMachineStackDepth(reinterpret_cast<char *>(&method));
  vmAssert(oopInt(numValues) >= 0);
  oop context = currentFrameContext();
  oop block = newBlock(method, context, nilOop(), "full copying block");
  initSlot(block, blockCopiedValues, copiedValuesFromStack(numValues));
  dropValues(numValues);
  return block;
}

oop CrtMakeCopyingBlock(oop method, q32 numValues) {
  checkEntry();
  checkMachineStackDepth(reinterpret_cast<char *>(&method));
  vmAssert(numValues > 1);
  oop block = newBlock(method, nilOop(), nilOop(), "copying block");
  initSlot(block, blockCopiedValues, copiedValuesFromStack(numValues));
  dropValues(numValues);
  return block;
}

oop CrtMakeCopyingBlock1(oop method, oop value) {
  checkEntry();
  return newBlock(method, nilOop(), value, "copying block(1)");
}

oop CrtConsArray(q32 numValues) {
  checkEntry();
  oop array = arrayOfStackValues(numValues, "cons array");
  dropValues(numValues);
  return array;
}

// Generated code asks for whole words; an empty Array (0 bytes) is a brace
// of no elements.  What the bytecode makes is a method's shared
// temporaries, whose slots its code reaches without a test.
oop CrtCreateArray(q32 numValuesQuanta) {
  checkEntry();
  vmAssert(!(numValuesQuanta & (sizeof(oop) - 1)));
  return allocObject(sysOop(arrayClassX), numValuesQuanta & ~3u, nilOop(), "create array", shapeFixedBit);
}

oop CLoadThisContext() {
  checkEntry();
  return currentFrameContext();
}

void CrtCheckStore(oop target, oop value) { storeCheck(target, value); }
void CrtCheckStoreFrameless(oop target, oop value) { storeCheck(target, value); }

void CrtNotBoolean(oop receiver, q32 retryOffset) { notBoolean(receiver, retryOffset); }
void CrtNotBooleanTrue(oop difference, q32 retryOffset) { notBoolean(difference + sysOop(trueOopX), retryOffset); }
void CrtNotBooleanFalse(oop difference, q32 retryOffset) { notBoolean(difference + sysOop(falseOopX), retryOffset); }

void CrtAttemptToAssign(oop receiver, oop value, q32 zeroRelativeIndex) {
  checkEntry();
  oop selector = sysOop(attemptToAssignSelectorX);
  oop index = oopFromInt(oopInt(zeroRelativeIndex) + 1);
  sendTwoArgumentsFromRuntime(receiver, selector, value, index);
}

void CrtCheckObjOk(oop object) {
  vmAssert(probablyObj(object));
  vmAssert(objOk(object));
}

void CrtBadBytecode(q32 vpc) {
  checkEntry();
  oop method = frameNMethod(page()->fp)->ms;
  oop selector = sysOop(badBytecodeSelectorX);
  if (selector == nilOop()) {
    char text[128];
    snprintf(text, sizeof text, "badBytecodeAt: %ld\n", long(vpc));
    dumpAllToFileWithChars(1, 1, text);
    fatal("Bad bytecode (no badBytecodeAt: selector)", 0x21400);
  }
  oop pc = oopFromInt(oopInt(vpc));
  q32 nm = runtimeHandlerFor(objClass(method), selector);
  // A method class without a handler hears of it as a message it does not
  // understand, whose report names the bad bytecode.
  if (nm == tranNotUnderstood) doesNotUnderstandWA(1, method, selector, 0, &pc);
  vmAssert(nmGetXNumArgs(nmAt(nm)) == 1);
  pushWord(nm + nMethodGlueEntry);
  pushWord(pc);
  pushWord(method);
  backToNcodePop1();
}
