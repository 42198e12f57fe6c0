// The tests' heap builder, its object-model kernel: FixtureHeap and the
// fixtures that register the object primitives over it.
#include "support/testHeap.h"

#include "mman/mmAlloc.h"
#include "mman/mmFinal.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmIncGC.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmNewSpace.h"
#include "mman/mmObjCheck.h"
#include "mman/mmOldRt.h"
#include "mman/mmOldSpace.h"
#include "mman/mmOopStack.h"
#include "mman/mmPermSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRelocate.h"
#include "mman/mmRt.h"
#include "mman/mmTrusted.h"
#include "mman/mmVerify.h"
#include "prim/prUserApi.h"
#include "stack/primCall.h"
#include "stack/requests.h"
#include "support/placeholderProbes.h"
#include "tran/nmPrimTable.h"
#include "mman/mmObjPrims.h"
#include "mman/mmAllocPrims.h"
#include "mman/mmIncMark.h"

#include <cstring>
#include <set>

// Mapped by the first arena-mode setUp and kept across tests: tearDown leaves it mapped, and each
// later setUp zeroes it and uses it again.
static q32 rtBuffer;
constexpr q32 rtBufferBytes = 4096;

// A perm object as perm space keeps them; it refers to its class and fill,
// so the store check records it.
static oop permObj(oop cls, q32 bytes, q32 flags, oop fill) {
  oop e = layPermObj(cls, bytes, flags, fill);
  if (e == nonOop) return nonOop;
  if (cls) storeCheck(e, cls);
  // One check for the fill covers the whole body, since every slot holds that same oop. A body
  // without pointers has no reference to record.
  if (bytes && (flags & hasPtrsBit)) storeCheck(e, fill);
  return e;
}

// With onSpaces set, the engine's own allocators place the object. Otherwise it is carved from
// region r by bumping next[r]: a 12-byte entry, a length word if the body is long, then the body
// rounded up to whole words. A 6-byte body at address A has its data at A+12, and the next object
// starts at A+20.
oop FixtureHeap::obj(FixtureRegion r, oop cls, q32 bytes, bool ptrs, oop fill) {
  if (onSpaces) {
    q32 flags = makeFlagWord(ptrs, sizeFieldFor(bytes));
    if (r == fixtureNew) return allocInEdenInline(cls, bytes, flags, fill, allocInNewSpace);
    if (r == fixturePerm) return permObj(cls, bytes, flags, fill);
    return allocInOldSpace(cls, oopInt(bytes), flags, fill, true);
  }
  q32 at = next[r];
  bool isLong = bytes > maxSizeInHeader;
  // A size too big for the header goes in the word just before the data. For an entry at 0x1000
  // the length is at 0x100C and the data starts at 0x1010.
  q32 data = at + 12 + (isLong ? 4 : 0);
  q32 end = data + ((bytes + 3) & ~3u);
  // A full region answers nonOop before next[r] is moved, so a smaller object may still fit
  // afterwards.
  if (end > base + (r + 1) * regionBytes) return nonOop;
  next[r] = end;
  otEntry *e = hostPtrTo<otEntry>(at);
  e->ptr = data;
  e->classOop = cls;
  e->misc = makeFlagWord(ptrs, sizeFieldFor(bytes));
  if (isLong) hostPtrTo<q32>(data)[-1] = bytes;
  // Fills whole words, so the padding after an odd-sized byte body gets the fill pattern too.
  for (q32 *w = hostPtrTo<q32>(data); w < hostPtrTo<q32>(end); ++w) *w = fill;
  return at;
}

// The body holds exactly strlen(text) bytes; the terminating NUL is not copied, so readers must go
// by the object's size.
oop FixtureHeap::string(FixtureRegion r, const char *text) {
  q32 n = q32(strlen(text));
  oop s = byteObj(r, byteStringClass, n);
  memcpy(objBytePtr(s), text, n);
  return s;
}

// Nothing is interned here: two calls with the same text make two distinct objects. The body is
// laid out as a ByteString, and only the class word changes afterwards.
oop FixtureHeap::symbol(FixtureRegion r, const char *text) {
  oop s = string(r, text);
  objStoreClass(s, symbolClass);
  return s;
}

oop FixtureHeap::makeClass(const char *name, oop superclass, q32 format) {
  // A class has 4 slots: superclass, method dictionary, format, name; its
  // metaclass the same 4 slots (the last one its sole instance).
  oop meta = ptrObj(fixtureOld, metaclassClass, 4);
  objSetSlotNoCheck(meta, 2, oopFromInt(fmtPointers | 4));
  oop cls = ptrObj(fixtureOld, meta, 4);
  objSetSlotNoCheck(meta, 3, cls);
  objSetSlotNoCheck(cls, 0, superclass ? superclass : nil);
  objSetSlotNoCheck(cls, 2, oopFromInt(oopInt(format)));
  // A name is a ByteString, which cannot be made until that class exists. While symbolClass is
  // still 0 the slot is left alone, and setUp names Object, ByteString and Metaclass itself.
  if (symbolClass) objSetSlotNoCheck(cls, 3, string(fixtureOld, name));
  return cls;
}

// Builds a minimal object world in either mode. The order matters: nil and the Metaclass knot,
// then Object and the string classes, the remaining classes, the registry that lists them, and
// last the remembered tables and collector state.
void FixtureHeap::setUp(bool useSpaces) {
  onSpaces = useSpaces;
  if (onSpaces) {
    SpaceHeapConfig config;
    config.permSlots = 16384;
    config.oldSlots = 1u << 18;
    ASSERT_TRUE(spaceHeapCreate(config));
  } else {
    // One block holds the three regions back to back, and the two space boundaries are set at the
    // joins between them.
    base = arenaMap(3ull * regionBytes, arenaRW);
    ASSERT_NE(base, 0u);
    for (int r = 0; r < 3; ++r) next[r] = base + r * regionBytes;
    oldNewSpaceBoundary = base + regionBytes;
    oldPermSpaceBoundary = base + 2 * regionBytes;
  }

  // Metaclass first: the class word of every metaclass.
  nil = ptrObj(fixtureOld, 0, 0);
  metaclassClass = ptrObj(fixtureOld, 0, 4);
  oop metaMeta = ptrObj(fixtureOld, metaclassClass, 4);
  // Closes the circle: Metaclass is an instance of metaMeta, which is itself an instance of
  // Metaclass. Neither could be laid out first with its final class word.
  oteOf(metaclassClass)->classOop = metaMeta;
  objSetSlotNoCheck(metaclassClass, 2, oopFromInt(fmtPointers | 4));
  objSetSlotNoCheck(metaMeta, 2, oopFromInt(fmtPointers | 4));
  objSetSlotNoCheck(metaMeta, 3, metaclassClass);
  // Clears only the slots not set above: 0, 1 and 3 of Metaclass, and 0 and 1 of its metaclass,
  // whose slot 3 already names its sole instance.
  for (int i = 0; i < 4; ++i) {
    if (i != 2) objSetSlotNoCheck(metaclassClass, q32(i), nil);
    if (i < 2) objSetSlotNoCheck(metaMeta, q32(i), nil);
  }

  objectClass = makeClass("Object", 0, fmtPointers);
  // Metaclass was made before Object, so its superclass slot held nil until now.
  objSetSlotNoCheck(metaclassClass, 0, objectClass);
  byteStringClass = makeClass("ByteString", objectClass, fmtIndexable);
  symbolClass = makeClass("Symbol", byteStringClass, fmtIndexable);
  // Name the classes made before Symbol existed.
  objSetSlotNoCheck(objectClass, 3, string(fixtureOld, "Object"));
  objSetSlotNoCheck(byteStringClass, 3, string(fixtureOld, "ByteString"));
  objSetSlotNoCheck(metaclassClass, 3, string(fixtureOld, "Metaclass"));

  undefinedClass = makeClass("UndefinedObject", objectClass, fmtPointers);
  oteOf(nil)->classOop = undefinedClass;
  arrayClass = makeClass("Array", objectClass, fmtPointers | fmtIndexable);
  byteArrayClass = makeClass("ByteArray", objectClass, fmtIndexable);
  twoByteStringClass = makeClass("TwoByteString", objectClass, fmtIndexable);
  wordArrayClass = makeClass("WordArray", objectClass, fmtIndexable);
  weakArrayClass = makeClass("WeakArray", arrayClass, fmtPointers | fmtIndexable | fmtWeak);
  // The low number in a format counts the named slots: 2 here and for Point, 3 for BlockClosure, 6
  // for the contexts.
  ephemeronClass = makeClass("Ephemeron", objectClass, fmtPointers | fmtEphemeron | 2);
  pointClass = makeClass("Point", objectClass, fmtPointers | 2);
  smallIntegerClass = makeClass("SmallInteger", objectClass, 0);
  characterClass = makeClass("Character", objectClass, 0);
  largePositiveClass = makeClass("LargePositiveInteger", objectClass, fmtIndexable);
  largeNegativeClass = makeClass("LargeNegativeInteger", largePositiveClass, fmtIndexable);
  methodContextClass = makeClass("MethodContext", objectClass, fmtPointers | fmtIndexable | 6);
  blockContextClass = makeClass("BlockContext", objectClass, fmtPointers | fmtIndexable | 6);
  blockClosureClass = makeClass("BlockClosure", objectClass, fmtPointers | 3);
  oop trueClass = makeClass("True", objectClass, fmtPointers);
  oop falseClass = makeClass("False", objectClass, fmtPointers);
  trueObj = ptrObj(fixtureOld, trueClass, 0);
  falseObj = ptrObj(fixtureOld, falseClass, 0);

  errorTable = array(fixtureOld, numDefaultPrimErrors);
  // Slot k holds the SmallInteger -(k+1), so slot 0 answers -1 and slot 1 answers -2.
  for (int k = 0; k < numDefaultPrimErrors; ++k) objSetSlotNoCheck(errorTable, q32(k), oopFromInt(-(k + 1)));

  registry = ptrObj(fixtureOld, arrayClass, 60);
  oop fixed[][2] = {
      {nilOopX, nil}, {trueOopX, trueObj}, {falseOopX, falseObj},
      {methodContextClassX, methodContextClass}, {blockContextClassX, blockContextClass},
      {blockClosureClassX, blockClosureClass},
      {smallIntegerClassX, smallIntegerClass}, {characterClassX, characterClass},
      {pointClassX, pointClass}, {arrayClassX, arrayClass}, {errorCodeTableX, errorTable},
      {byteStringClassX, byteStringClass}, {largePositiveIntegerClassX, largePositiveClass},
      {byteSymbolClassX, symbolClass}, {byteArrayClassX, byteArrayClass},
      {largeNegativeIntegerClassX, largeNegativeClass}, {twoByteStringClassX, twoByteStringClass},
      {weakArrayClassX, weakArrayClass},
  };
  // Each pair is a registry index and the object that goes there; the index is a plain number
  // although the array's element type is oop.
  for (auto &f : fixed) objSetSlotNoCheck(registry, f[0], f[1]);
  // Class names are found through the class of this selector.
  objSetSlotNoCheck(registry, doesNotUnderstandSelectorX, string(fixtureOld, "doesNotUnderstand:"));
  sysOopRegistryOop = registry;
  prevFirstFreeSlotX = numGuaranteedIndices;
  initSysOopRegistry();
  resetStringEncoding();   // 341 of an earlier test kept a slot of its registry

  // Remembered tables: a plain buffer (the space heap brings its own) and an
  // old remembered table of one segment.
  if (!onSpaces) {
    if (rtBuffer == 0) rtBuffer = arenaMap(rtBufferBytes, arenaRW);
    memset(hostPtr(rtBuffer), 0, rtBufferBytes);
    resetRememberedTables();
    // First slot and first free slot coincide, so the table starts empty, with the whole buffer up
    // to the boundary free.
    rt.firstSlot = rt.firstFreeSlot = rtBuffer;
    rt.boundary = rtBuffer + rtBufferBytes;
    setRtWarningThreshold();
  }
  if (onSpaces) {
    oldRtOop = createOopStack();
  } else {
    oldRtOop = byteObj(fixtureOld, byteArrayClass, sizeof(oopStackSeg));
    // A single segment is a ring of one, so both links name the segment itself.
    oopStackSegOf(oldRtOop)->next = oopStackSegOf(oldRtOop)->prev = oldRtOop;
  }

  // These are globals, which would otherwise carry over from the test before.
  lastHash = 0;
  currentIncGCState = incResting;
  incMarkObjCalls = 0;
  clearAllRequests();
}

// Clears the global references into the heap before its memory goes, in both modes. Zeroing base
// at the end keeps a second call from unmapping the arena block twice.
void FixtureHeap::tearDown() {
  resetRememberedTables();
  sysOopRegistryOop = 0;
  sysOopRegistry = 0;
  trustedKindsForget();
  objForgetLoans();
  if (onSpaces) {
    spaceHeapDestroy();
    return;
  }
  oldNewSpaceBoundary = oldPermSpaceBoundary = 0;
  if (base) arenaUnmap(base, 3ull * regionBytes);
  base = 0;
}

// On the spaces: the engine's checkers over every object of eden, perm
// space and the old segments, and the old-space accounting oracle.
static bool spacesOk() {
  writeBackOldSpace();
  std::string why;
  if (!oldSpaceAccountingOk(&why)) {
    ADD_FAILURE() << why;
    return false;
  }
  if (!objectMemoryOk(true)) return false;
  writeNewSpaceSentinels();
  for (oop o = eden.firstSlot; o < eden.firstFreeSlot; o = getNextNewSpaceObj(o))
    if (!dummyObj(o) && !(objOk(o) && objDataOk(o) && objHasValidWeaknessProperties(o))) return false;
  // Entries run downwards in steps of 12 bytes from the first one; firstFreeOtEntry is not yet in
  // use, so the walk stops before it.
  for (oop o = permSpace.firstOtEntry; o > permSpace.firstFreeOtEntry; o -= 12)
    if (!(objOk(o) && objDataOk(o) && objHasValidWeaknessProperties(o))) return false;
  for (q32 seg = oldSpaceSegs.firstSeg; seg; seg = segAt(seg)->nextSeg) {
    const oldSpaceSegment &s = *segHeader(seg);
    for (oop o = s.firstOtEntry; o > s.firstFreeOtEntry; o -= 12)
      if (!dummyObj(o) && !(objOk(o) && objDataOk(o) && objHasValidWeaknessProperties(o))) return false;
  }
  return true;
}

// The fixture's own oracle: every entry has a live class, every field is
// an immediate or the start of an object of the fixture, and every old or
// perm object holding a new one is in the remembered table; weakness flags
// agree with the class.
bool FixtureHeap::heapOk() const {
  if (onSpaces) return spacesOk();
  std::set<oop> starts;
  // The first pass collects every object start, because a field may refer to an object laid out
  // later. The step mirrors the layout made by obj, and an empty body still advances by the
  // 12-byte entry.
  for (int r = 0; r < 3; ++r)
    for (q32 at = base + r * regionBytes; at < next[r];) {
      starts.insert(at);
      q32 end = objDataPtr(at) + 4 * objOopDataSlots(at);
      at = end > at + 12 ? end : at + 12;
    }
  // An immediate passes only as a SmallInteger or a Character; any other value must be the exact
  // start of an object, so a pointer into a body fails.
  auto alive = [&](oop v) { return oopIsImm(v) ? oopIsInt(v) || oopIsChar(v) : starts.count(v) != 0; };
  for (oop o : starts) {
    oop cls = objClassTag(o);
    if (cls == 0) continue;  // the bootstrap holes are never left at 0
    CHECK_OK(isHybridContextClassTag(cls) || alive(cls));
    if (!classTagIsIndex(cls)) CHECK_OK(objHasValidWeaknessProperties(o));
    // The words of a raw body are data, not references, and must not be looked up.
    if (!objHasPtrs(o)) continue;
    for (q32 i = 0, n = objDataSize(o) / 4; i < n; ++i) {
      oop v = objSlot(o, i);
      CHECK_OK(alive(v));
      // Only references from outside new space into it need the table; a perm object referring to
      // an old one is not checked here.
      if (!oopIsImm(v) && objIsNew(v) && !objIsNew(o)) CHECK_OK(objInRt(o));
    }
  }
  return true;
}

// The primitive table is set up before the object and allocation primitives are registered in it.
void ObjFixture::SetUp() {
  heap.setUp(useSpaces());
  initPrimitiveTable();
  initObjectPrims();
  initAllocationPrims();
}

void ObjFixture::TearDown() {
  // The check has to run while the heap is still mapped. It is an EXPECT, so a broken heap fails
  // the test but is still torn down.
  EXPECT_TRUE(heap.heapOk());
  heap.tearDown();
}
