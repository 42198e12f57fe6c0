// The inline at: and at:put: of an Array and the inline == of a plain send,
// translated in whole methods and run on the processor: every answer must
// be what the real send answers (a glue routine here that does what the
// primitives do), and the real send must be reached exactly in the cases
// the inline code leaves to it, with the receiver and arguments as they came.
#include "mman/mmRegistry.h"
#include "plat/ppcCpu.h"
#include "plat/ppcFlush.h"
#include "stack/primCall.h"
#include "support/methodDicts.h"
#include "support/nativeRuns.h"
#include "support/testHeap.h"
#include "tran/nmLookup.h"
#include "tran/nmServices.h"
#include "tran/nmZone.h"
#include "tran/tInline.h"
#include "tran/tMain.h"
#include "tran/tPpcEncode.h"
#include "tran/tServices.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Each number serves twice: added to sendSpecial it forms the bytecode (160 + 16 = 176 for at:),
// and doubled it is the selector's slot in the special-selector array (32 for at:).
constexpr int opAt = 16, opAtPut = 17, opIdentical = 22;
// jumpFalseSkip2 passes over two one-byte instructions, here a load and its return, to reach the
// false branch.
constexpr q8 sendSpecial = 160, send1 = 128, loadSelf = 68, loadArg0 = 16, loadArg1 = 17, loadLit0 = 28,
             loadLit1 = 29, load1 = 74, load2 = 75, returnTop = 101, jumpFalseSkip2 = 193;
// First byte of a method's bytes: the argument count shifted left by two, so a method without
// arguments starts with 0x00.
constexpr q8 oneArg = 0x04, twoArgs = 0x08;
// What the real send answers where its primitive fails.
const oop failedAnswer = oopFromInt(-999);

// Filled by realSend and cleared at the start of each run. A count of 0 means the inline code
// answered, and then the other fields hold nothing of interest.
struct SendsSeen {
  int count;
  oop selector;
  q32 receiver, arg1, arg2;
};
SendsSeen seen;
// The order matters: realAnswer tells the operations apart by position in this array, and SetUp
// fills it in the same order.
oop selectors[3];   // at:, at:put:, ==
oop arrayClass, largeClasses[2], trueOop, falseOop;

void stopHere(PpcRegs &) { ppcStop(); }

// The object test comes first because an immediate such as a SmallInteger has no header to take a
// class from.
bool isLarge(oop o) { return oopIsObj(o) && (objClass(o) == largeClasses[0] || objClass(o) == largeClasses[1]); }

// Two LargeIntegers are identical when their classes and bytes are.
bool sameLarge(oop a, oop b) {
  // Comparing classes keeps a positive and a negative number with the same bytes apart.
  if (!isLarge(a) || !isLarge(b) || objClass(a) != objClass(b)) return false;
  // The sizes must agree before the bytes are compared, or the second body could be read past its
  // end.
  q32 n = objByteDataSize(a);
  return n == objByteDataSize(b) && std::equal(objBytePtr(a), objBytePtr(a) + n, objBytePtr(b));
}

// What primitives 60 and 61 and a LargeInteger's == do.
oop realAnswer(oop selector, oop rcvr, oop arg1, oop arg2) {
  if (selector == selectors[2]) return rcvr == arg1 || sameLarge(rcvr, arg1) ? trueOop : falseOop;
  // Only the body's format and the index's tag are checked, not the exact class, so an instance of
  // an Array subclass succeeds here although the inline code leaves it to the send.
  if (!oopIsObj(rcvr) || !objHasPtrs(rcvr) || !oopIsInt(arg1)) return failedAnswer;
  oopInt i = oopIntVal(arg1);
  // Indices count from 1 and the size is compared as a signed number, so -1 fails as well. With
  // three slots, index 3 reaches slot 2 and index 4 fails.
  if (i < 1 || i > oopInt(objOopDataSlots(rcvr))) return failedAnswer;
  if (selector == selectors[0]) return objSlot(rcvr, q32(i - 1));
  // Anything other than the first selector ends up here as a store, so the caller sees the Array
  // changed just as after an inline at:put:.
  objSetSlotNoCheck(rcvr, q32(i - 1), arg2);
  return arg2;
}

// Reads the selector from r10, the receiver from r14 and the arguments from r15 and r16, and puts
// the answer in r14. The registers are recorded first, since the answer overwrites the receiver.
void realSend(PpcRegs &r) {
  seen.count++;
  seen.selector = r.gpr[10];
  seen.receiver = r.gpr[14];
  seen.arg1 = r.gpr[15];
  seen.arg2 = r.gpr[16];
  r.gpr[14] = realAnswer(r.gpr[10], r.gpr[14], r.gpr[15], r.gpr[16]);
}

// Gives each test a fresh heap with its own Array class, special selectors and registry entries.
// Tests translate bytecodes into native code, run it, and compare both the answer and the number
// of real sends.
class TInlineArrays : public ObjFixture {
protected:
  oop methodClass = 0;
  q32 stack = 0;
  int savedMaxIndex = 0;

  // A compiled method of Array whose header is a packed SmallInteger.
  oop primMethod(int numArgs, int prim) {
    oop m = heap.array(fixtureOld, 2);
    // The argument count starts at bit 2 and the primitive number at bit 6: one argument and
    // primitive 60 contribute 4 + 3840 = 3844 to the header.
    objSetSlotNoCheck(m, 0, oopFromInt(oopInt(q32(numArgs) << 2 | 254u << 22 | q32(prim) << 6)));
    objSetSlotNoCheck(m, 1, arrayClass);
    return m;
  }
  // Gives Array a new method dictionary holding just these two methods; primitive 0 stands for a
  // method written by a program. Forgetting comes last, so that the next translation judges Array
  // by the new dictionary.
  void arrayMethods(int atPrim, int atPutPrim) {
    objSetSlotNoCheck(arrayClass, 1,
                      testMethodDictionary(heap, {{selectors[0], primMethod(1, atPrim)},
                                                  {selectors[1], primMethod(2, atPutPrim)}}));
    // As when the image's native code went for the change.
    tForgetInlinedSubscripts();
  }

  void SetUp() override {
    ObjFixture::SetUp();
    trueOop = heap.trueObj;
    falseOop = heap.falseObj;
    arrayClass = heap.arrayClass;
    largeClasses[0] = heap.largePositiveClass;
    largeClasses[1] = heap.largeNegativeClass;
    methodClass = heap.makeClass("CompiledMethod", heap.objectClass, fmtPointers | fmtIndexable | 2);
    // Two slots for each special selector: the selector, then its argument count. Every entry
    // first gets a placeholder name and one argument; the three selectors under test then replace
    // theirs.
    oop specials = heap.array(fixtureOld, 2 * tSpecialProcCount);
    for (int i = 0; i < tSpecialProcCount; i++) {
      objSetSlotNoCheck(specials, q32(2 * i), heap.symbol(fixtureOld, ("special" + std::to_string(i) + ":").c_str()));
      objSetSlotNoCheck(specials, q32(2 * i + 1), oopFromInt(1));
    }
    const char *names[3] = {"at:", "at:put:", "=="};
    int indices[3] = {opAt, opAtPut, opIdentical};
    for (int k = 0; k < 3; k++) {
      selectors[k] = heap.symbol(fixtureOld, names[k]);
      objSetSlotNoCheck(specials, q32(2 * indices[k]), selectors[k]);
    }
    // at:put: takes two arguments, so the count of 1 written by the loop is corrected in slot 2 *
    // 17 + 1 = 35.
    objSetSlotNoCheck(specials, q32(2 * opAtPut + 1), oopFromInt(2));
    oop *registry = hostPtrTo<oop>(sysOopRegistry);
    // The registry gets the same class objects that realAnswer and isLarge compare with, so both
    // sides of a test speak of the same classes.
    registry[specialSelectorsX] = specials;
    registry[arrayClassX] = arrayClass;
    registry[largePositiveIntegerClassX] = largeClasses[0];
    registry[largeNegativeIntegerClassX] = largeClasses[1];
    // Needs arrayClass and the selectors, which the dictionary is built from.
    arrayMethods(60, 61);
    EXPECT_TRUE(ppcInit());
    // Static, so the glue routine is added once for the process and not again for each test.
    static q32 sendGlue = ppcGlueAdd(realSend);
    stack = prepareNativeRuns(heap, sendGlue);
    savedMaxIndex = tsMaxIndex;
  }
  // The inlining limit and what the translator settled about Array outlive a test, so both are
  // reset before the heap goes.
  void TearDown() override {
    tsMaxIndex = savedMaxIndex;
    tForgetInlinedSubscripts();
    ObjFixture::TearDown();
  }

  // Results up to 3 are not taken as a method's address: the expectation fails and the answer is
  // nullptr, which is why callers assert before running.
  nMethod *translate(std::vector<q8> bytes, std::vector<oop> literals = {}) {
    q32 r = nmTranslate(bytecodeMethod(heap, methodClass, bytes, literals), 0, nullptr);
    EXPECT_GT(r, 3u);
    return r > 3 ? nmAt(r) : nullptr;
  }
  // Runs [nm] on [receiver] with up to two arguments and answers r14.
  oop run(nMethod *nm, oop receiver, std::vector<oop> args) {
    static q32 stop = ppcGlueAdd(stopHere);
    // Cleared here so that the count belongs to this run alone.
    seen = {};
    q32 sp = runNative(nm, stack, receiver, args, stop);
    PpcRegs &r = ppcRegs;
    EXPECT_EQ(r.gpr[18], sp) << "the stack pointer is back where the send left it";
    return r.gpr[14];
  }

  // Slot i holds 100 + i, so at: 2 answers 101 and a load from the wrong slot shows up as a
  // different number.
  oop arrayOf(FixtureRegion region, q32 size) {
    oop a = heap.array(region, size);
    for (q32 i = 0; i < size; i++) objSetSlotNoCheck(a, i, oopFromInt(oopInt(100 + i)));
    return a;
  }
  // [which] picks the class: 0 positive, 1 negative. Each call makes a new object, even for equal
  // bytes.
  oop large(int which, std::vector<q8> bytes) {
    oop o = heap.byteObj(fixtureOld, largeClasses[which], q32(bytes.size()));
    std::copy(bytes.begin(), bytes.end(), objBytePtr(o));
    return o;
  }
  static std::string hex(q32 v) {
    char buf[16];
    snprintf(buf, sizeof buf, "%x", v);
    return buf;
  }
};

// A receiver or index the inline code does not serve.
struct SubscriptCase {
  const char *what;
  oop receiver;
  oop index;
  // True where no real send may happen.
  bool inlined;
};

// Runs every case through at: and then at:put:. The expected element is read afresh for each case,
// because earlier cases have already stored 7 into the shared Arrays.
TEST_F(TInlineArrays, AtAndAtPutOfAnArrayOrTheRealSend) {
  oop subclass = heap.makeClass("SubArray", arrayClass, fmtPointers | fmtIndexable);
  oop small = arrayOf(fixtureOld, 3);
  oop longArray = arrayOf(fixtureOld, 600);   // its size in the word before the body
  oop empty = arrayOf(fixtureOld, 0);
  oop ofSubclass = heap.ptrObj(fixtureOld, subclass, 3);
  oop bytes = heap.byteObj(fixtureOld, heap.byteArrayClass, 8);
  SubscriptCase cases[] = {
      {"first", small, oopFromInt(1), true},
      {"last", small, oopFromInt(3), true},
      {"past the last", small, oopFromInt(4), false},
      {"index 0", small, oopFromInt(0), false},
      {"index -1", small, oopFromInt(-1), false},
      {"largest SmallInteger", small, oopFromInt(maxSmallInt), false},
      {"smallest SmallInteger", small, oopFromInt(minSmallInt), false},
      {"empty Array", empty, oopFromInt(1), false},
      {"long Array, last", longArray, oopFromInt(600), true},
      {"long Array, past the last", longArray, oopFromInt(601), false},
      {"index nil", small, heap.nil, false},
      {"index a Character", small, oop(1 << 2 | 1), false},
      {"index an Array", small, small, false},
      {"subclass of Array", ofSubclass, oopFromInt(1), false},
      {"ByteArray", bytes, oopFromInt(1), false},
      {"SmallInteger", oopFromInt(3), oopFromInt(1), false},
      {"nil", heap.nil, oopFromInt(1), false},
  };
  nMethod *at = translate({oneArg, loadSelf, loadArg0, q8(sendSpecial + opAt), returnTop});
  nMethod *atPut = translate({twoArgs, loadSelf, loadArg0, loadArg1, q8(sendSpecial + opAtPut), returnTop});
  ASSERT_NE(at, nullptr);
  ASSERT_NE(atPut, nullptr);
  for (const SubscriptCase &c : cases) {
    SCOPED_TRACE(c.what);
    oop expected = realAnswer(selectors[0], c.receiver, c.index, 0);
    EXPECT_EQ(run(at, c.receiver, {c.index}), expected);
    EXPECT_EQ(seen.count, c.inlined ? 0 : 1);
    if (seen.count) {
      EXPECT_EQ(seen.selector, selectors[0]);
      EXPECT_EQ(seen.receiver, c.receiver);
      EXPECT_EQ(seen.arg1, c.index);
    }
    oop value = oopFromInt(7);
    oop answer = run(atPut, c.receiver, {c.index, value});
    EXPECT_EQ(seen.count, c.inlined ? 0 : 1);
    // For a case that sends, realAnswer runs a second time here; it only stores the same value in
    // the same slot again.
    EXPECT_EQ(answer, c.inlined ? value : realAnswer(selectors[1], c.receiver, c.index, value));
    if (c.inlined) {
      // The answer of at:put: is just its argument, so the slot itself is read to prove that the
      // store took place: index 3 must have changed slot 2.
      EXPECT_EQ(objSlot(c.receiver, q32(oopIntVal(c.index) - 1)), value);
    }
    if (seen.count) {
      EXPECT_EQ(seen.selector, selectors[1]);
      EXPECT_EQ(seen.receiver, c.receiver);
      EXPECT_EQ(seen.arg1, c.index);
      EXPECT_EQ(seen.arg2, value);
    }
  }
}

// A literal index is folded into the load: at: 2 and at: 1 put:, and a
// literal no Array accepts is the real send.
TEST_F(TInlineArrays, LiteralIndices) {
  oop a = arrayOf(fixtureOld, 2);
  struct Case {
    oop index;
    bool inlined;
  } cases[] = {{oopFromInt(1), true}, {oopFromInt(2), true}, {oopFromInt(3), false},
               {oopFromInt(0), false}, {oopFromInt(9000), false}, {heap.nil, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(hex(c.index));
    // The index is part of the translated code, so each case needs its own pair of methods.
    nMethod *at = translate({0x00, loadSelf, loadLit0, q8(sendSpecial + opAt), returnTop}, {c.index});
    nMethod *atPut =
        translate({oneArg, loadSelf, loadLit0, loadArg0, q8(sendSpecial + opAtPut), returnTop}, {c.index});
    ASSERT_NE(at, nullptr);
    ASSERT_NE(atPut, nullptr);
    EXPECT_EQ(run(at, a, {}), realAnswer(selectors[0], a, c.index, 0));
    EXPECT_EQ(seen.count, c.inlined ? 0 : 1);
    oop value = heap.trueObj;
    // Unlike a subclass instance, every case that sends here also fails in the primitive.
    oop expected = c.inlined ? value : failedAnswer;
    EXPECT_EQ(run(atPut, a, {value}), expected);
    EXPECT_EQ(seen.count, c.inlined ? 0 : 1);
  }
}

// Array's own at: or at:put: replaced by a program's method, or the
// non-arithmetic inlining switched off: every send is real.
TEST_F(TInlineArrays, AnArrayWhoseMethodsAreNotThePrimitivesSends) {
  oop a = arrayOf(fixtureOld, 3);
  struct Case {
    const char *what;
    int atPrim, atPutPrim, maxIndex;
    bool atInlined, atPutInlined;
  } cases[] = {
      {"the primitives", 60, 61, tsInlineAllMaxIndex, true, true},
      {"a program's at:", 0, 61, tsInlineAllMaxIndex, false, true},
      {"a program's at:put:", 60, 0, tsInlineAllMaxIndex, true, false},
      {"another primitive", 61, 60, tsInlineAllMaxIndex, false, false},
      {"arithmetic only", 60, 61, tsInlineOnlyArithMaxIndex, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The dictionary and the limit must be in place before translating, since that is when
    // inlining is decided.
    arrayMethods(c.atPrim, c.atPutPrim);
    tsMaxIndex = c.maxIndex;
    nMethod *at = translate({oneArg, loadSelf, loadArg0, q8(sendSpecial + opAt), returnTop});
    nMethod *atPut = translate({twoArgs, loadSelf, loadArg0, loadArg1, q8(sendSpecial + opAtPut), returnTop});
    ASSERT_NE(at, nullptr);
    ASSERT_NE(atPut, nullptr);
    // The answer is the same either way, because the glue acts on the selector and not on the
    // method in the dictionary. Only the send count tells the cases apart.
    EXPECT_EQ(run(at, a, {oopFromInt(2)}), oopFromInt(101));
    EXPECT_EQ(seen.count, c.atInlined ? 0 : 1);
    EXPECT_EQ(run(atPut, a, {oopFromInt(2), oopFromInt(5)}), oopFromInt(5));
    EXPECT_EQ(seen.count, c.atPutInlined ? 0 : 1);
    // The store has put 5 into this slot; the next case again expects 101 from at: 2.
    objSetSlotNoCheck(a, 1, oopFromInt(101));
  }
}

// What the store check cannot settle goes to the real send, whose primitive
// remembers the Array; an immutable Array is the primitive's to refuse.
TEST_F(TInlineArrays, StoresTheCheckCannotSettleSend) {
  oop oldArray = arrayOf(fixtureOld, 2), newArray = arrayOf(fixtureNew, 2);
  oop young = heap.array(fixtureNew, 1), old = heap.array(fixtureOld, 1);
  ASSERT_TRUE(objIsNew(young));
  ASSERT_FALSE(objIsNew(oldArray));
  nMethod *atPut = translate({twoArgs, loadSelf, loadArg0, loadArg1, q8(sendSpecial + opAtPut), returnTop});
  ASSERT_NE(atPut, nullptr);
  struct Case {
    const char *what;
    oop target, value;
    bool inlined;
  } cases[] = {
      {"old value into an old Array", oldArray, old, true},
      {"young value into a young Array", newArray, young, true},
      {"SmallInteger into an old Array", oldArray, oopFromInt(3), true},
      {"young value into an old Array not remembered", oldArray, young, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(run(atPut, c.target, {oopFromInt(2), c.value}), c.value);
    EXPECT_EQ(seen.count, c.inlined ? 0 : 1);
    EXPECT_EQ(objSlot(c.target, 1), c.value);
  }
  // Sets by hand the mark of a remembered Array, which the glue's plain store did not leave
  // behind. The same young value that was sent before must now be stored in line.
  objSetMiscBits(oldArray, inRtBit);
  EXPECT_EQ(run(atPut, oldArray, {oopFromInt(1), young}), young);
  EXPECT_EQ(seen.count, 0) << "a remembered Array takes a young value in line";
  objClearMiscBits(oldArray, inRtBit);
  objSetImmutable(oldArray, true);
  // The value is old and would otherwise be stored in line, so immutability alone causes the send.
  // The answer is not checked, as the glue stores without looking at immutability.
  run(atPut, oldArray, {oopFromInt(1), old});
  EXPECT_EQ(seen.count, 1) << "an immutable Array";
  objSetImmutable(oldArray, false);
  // Overwrites the elements so that the old Array, no longer marked as remembered, keeps no
  // reference to a young object.
  objSetSlotNoCheck(oldArray, 0, oopFromInt(0));
  objSetSlotNoCheck(oldArray, 1, oopFromInt(0));
}

// e == value ifFalse: [...] and ^a == b of a plain send: a LargeInteger
// receiver sends, any other answers in line.
TEST_F(TInlineArrays, IdentityOfAPlainSend) {
  // big and sameBig are separate objects with equal class and bytes, so == must answer true for
  // them. otherBig differs in one byte, and negBig has big's bytes under the other class.
  oop big = large(0, {0, 0, 0, 0x20}), sameBig = large(0, {0, 0, 0, 0x20}), otherBig = large(0, {1, 0, 0, 0x20});
  oop negBig = large(1, {0, 0, 0, 0x20}), text = heap.string(fixtureOld, "abc"), array = arrayOf(fixtureOld, 1);
  std::vector<oop> values = {oopFromInt(0), oopFromInt(5), oop(65 << 2 | 1), heap.nil, heap.trueObj, text, array,
                             big, sameBig, otherBig, negBig, heap.string(fixtureOld, "")};
  nMethod *answer = translate({twoArgs, loadArg0, loadArg1, send1, returnTop}, {selectors[2]});
  // Answers 1 when the comparison is true and 2 when false, which covers == followed directly by a
  // conditional jump.
  nMethod *branch = translate({twoArgs, loadArg0, loadArg1, send1, jumpFalseSkip2, load1, returnTop, load2, returnTop},
                              {selectors[2]});
  ASSERT_NE(answer, nullptr);
  ASSERT_NE(branch, nullptr);
  for (oop a : values)
    for (oop b : values) {
      SCOPED_TRACE(hex(a) + " == " + hex(b));
      bool truth = realAnswer(selectors[2], a, b, 0) == trueOop;
      // Only the receiver's class counts, and the same object on both sides is settled in line. So
      // big == big does not send, big == sameBig sends and answers true, and a String compared
      // with big answers false in line.
      bool sends = isLarge(a) && a != b;
      EXPECT_EQ(run(answer, heap.nil, {a, b}), truth ? trueOop : falseOop);
      EXPECT_EQ(seen.count, sends ? 1 : 0);
      if (seen.count) {
        EXPECT_EQ(seen.receiver, a);
        EXPECT_EQ(seen.arg1, b);
      }
      EXPECT_EQ(run(branch, heap.nil, {a, b}), oopFromInt(truth ? 1 : 2));
      EXPECT_EQ(seen.count, sends ? 1 : 0);
    }
  // Any other selector is sent, and so is == with inlining switched off.
  oop other = heap.symbol(fixtureOld, "===");
  // Only the count matters here. With nil as receiver and argument the glue answers its failure
  // value before it could store anything.
  nMethod *notIdentity = translate({twoArgs, loadArg0, loadArg1, send1, returnTop}, {other});
  ASSERT_NE(notIdentity, nullptr);
  run(notIdentity, heap.nil, {heap.nil, heap.nil});
  EXPECT_EQ(seen.count, 1);
  // Must precede the translation. nil == nil would be answered in line under the usual limit; now
  // it takes one send and still answers true.
  tsMaxIndex = tsInlineOnlyArithMaxIndex;
  nMethod *off = translate({twoArgs, loadArg0, loadArg1, send1, returnTop}, {selectors[2]});
  ASSERT_NE(off, nullptr);
  EXPECT_EQ(run(off, heap.nil, {heap.nil, heap.nil}), trueOop);
  EXPECT_EQ(seen.count, 1);
}

}  // namespace
