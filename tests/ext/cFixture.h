// The fixture of the C interface tests: the object-model heap on the real
// spaces with the Float, Double and raw C data classes, the six C datum
// classes registered through primitive 336, and the C primitives.  Every
// test that writes C data into objects checks the heap afterwards.
#pragma once
#include "ext/exCInt.h"
#include "ext/exCTypes.h"
#include "ext/exCallout.h"
#include "ext/exDynLoad.h"
#include "mman/mmObj.h"
#include "mman/mmRegistry.h"
#include "stack/primCall.h"
#include "support/testHeap.h"
#include "tran/nmPrimTable.h"
#include "mman/mmInteger.h"

#include <cstring>
#include <gtest/gtest.h>
#include <initializer_list>
#include <string>
#include <vector>

class CFixture : public SpaceObjFixture {
protected:
  oop floatClass = 0, doubleClass = 0, cDataClass = 0;
  oop cCompositeClass = 0, cCompositePointerClass = 0, cPointerClass = 0, cProcedurePointerClass = 0,
      cCallbackClass = 0, cDatumClass = 0, cPointerSubclass = 0;
  bool checkHeap = true;

  void SetUp() override {
    SpaceObjFixture::SetUp();
    floatClass = heap.makeClass("Float", heap.objectClass, fmtIndexable);
    doubleClass = heap.makeClass("Double", heap.objectClass, fmtIndexable);
    cDataClass = heap.makeClass("CData", heap.byteArrayClass, fmtIndexable);
    objSetSlotNoCheck(heap.registry, floatClassX, floatClass);
    objSetSlotNoCheck(heap.registry, doubleClassX, doubleClass);
    objSetSlotNoCheck(heap.registry, cDataByteClassX, cDataClass);
    cDatumClass = heap.makeClass("CDatum", heap.objectClass, fmtPointers | 2);
    cCompositeClass = heap.makeClass("CComposite", cDatumClass, fmtPointers | 2);
    // The C pointer classes as the kernel shapes them: the address, the
    // type and the run's token, and a callback's block, kinds and index.
    cPointerClass = heap.makeClass("CPointer", heap.objectClass, fmtPointers | 3);
    cCompositePointerClass = heap.makeClass("CCompositePointer", cPointerClass, fmtPointers | 3);
    cProcedurePointerClass = heap.makeClass("CProcedurePointer", cPointerClass, fmtPointers | 3);
    cCallbackClass = heap.makeClass("CCallback", heap.objectClass, fmtPointers | 6);
    cPointerSubclass = heap.makeClass("CStringPointer", cPointerClass, fmtPointers | 3);
    // The entries that carry a parameter are objects, as the image has
    // them: slot 0 the parameter, slot 1 the entry's number.
    for (int e : {primErrGeneral, primErrNoMemory, primErrNoCMemory, primErrBadArgument, primErrOsError,
                  primErrCalloutFault, primErrImmutable, primErrThreadedCall}) {
      oop object = heap.array(fixtureOld, 2);
      objSetSlotNoCheck(object, 1, I(e));
      objSetSlotNoCheck(heap.errorTable, q32(e), object);
    }
    resetCIndices();
    forgetRunToken();
    initCPrimitives();
    initDynamicLoadPrimitives();
    PrimOutcome r = callPrim(336, nil(), {array({cCompositeClass, cCompositePointerClass, cPointerClass,
                                                      cProcedurePointerClass, cCallbackClass, cDatumClass})});
    ASSERT_FALSE(r.failed);
  }
  void TearDown() override {
    if (checkHeap) { EXPECT_TRUE(heap.heapOk()); }
    resetCIndices();
    SpaceObjFixture::TearDown();
  }
  static void resetCIndices() {
    for (int *index : {&CCompositeClassX, &CCompositePointerClassX, &CPointerClassX, &CProcedurePointerClassX,
                       &CCallbackClassX, &CDatumClassX, &unlinkedCallSelectorX, &externalMethodInstVarOffset})
      *index = -1;
  }

  static oop I(oopInt v) { return oopFromInt(v); }
  oop nil() const { return heap.nil; }
  oop T() const { return heap.trueObj; }
  oop F() const { return heap.falseObj; }
  static oop entry(int e) { return primErrorEntry(e); }
  // An address as the image holds it.
  static oop addr(const void *p) { return cUnsignedToOop(reinterpret_cast<uintptr_t>(p)); }
  static void *ptrOf(oop o) {
    ulonglong a = 0;
    EXPECT_TRUE(cAddressArg(o, &a));
    return reinterpret_cast<void *>(uintptr_t(a));
  }

  oop array(std::initializer_list<oop> elems) {
    oop a = heap.array(fixtureNew, q32(elems.size()));
    q32 i = 0;
    for (oop e : elems) objSetSlotNoCheck(a, i++, e);
    return a;
  }
  oop str(const std::string &text) {
    oop s = heap.byteObj(fixtureNew, heap.byteStringClass, q32(text.size()));
    memcpy(objBytePtr(s), text.data(), text.size());
    return s;
  }
  std::string text(oop s) const {
    return std::string(reinterpret_cast<const char *>(objBytePtr(s)), objDataSize(s));
  }
  oop bytes(q32 n, oop cls = 0) { return heap.byteObj(fixtureNew, cls ? cls : heap.byteArrayClass, n); }
  // An instance of [cls] holding [value] in slot 0, made in this run.
  oop withSlot0(oop cls, oop value) {
    oop o = heap.ptrObj(fixtureNew, cls, classFixedFields(cls));
    objSetSlotNoCheck(o, 0, value);
    EXPECT_TRUE(stampThisRun(o));
    return o;
  }
  oop composite(q32 size) { return withSlot0(cCompositeClass, bytes(size, cDataClass)); }
  double floatingValue(oop o) {
    if (objClass(o) == floatClass) {
      float f;
      memcpy(&f, objBytePtr(o), 4);
      return f;
    }
    double d;
    memcpy(&d, objBytePtr(o), 8);
    return d;
  }
  // Calls primitive [number] as the glue does, with any argument count.
  static PrimOutcome callPrim(q32 number, oop rcvr, std::initializer_list<oop> args) {
    if (args.size() <= 4) return callPrimitive(number, rcvr, args);
    std::vector<oop> all{rcvr};
    all.insert(all.end(), args.begin(), args.end());
    int n = int(args.size());
    PrimitiveState saved = primFields();
    primFailed = false;
    primFields().primRcvr = rcvr;
    primFields().primFailAddr = 0;
    primFields().primRegArg[0] = all[size_t(n - 1)];
    primFields().primRegArg[1] = all[size_t(n)];
    oop answer = callPrimFunction(primEntryFunction(getPrimEntry(number)), all.data(), n);
    oop error = primFields().primError;
    primFields() = saved;
    if (primFailed) return {true, nonOop, error};
    return {false, answer, nonOop};
  }
  // Whether [out] failed with entry [e], with or without a parameter.
  static bool failedWith(const PrimOutcome &out, int e) {
    if (!out.failed) return false;
    if (out.error == entry(e)) return true;
    return oopIsObj(out.error) && objHasPtrs(out.error) && objOopDataSlots(out.error) == 2 &&
           objSlot(out.error, 1) == I(e);
  }
  static bool failedWithParameter(const PrimOutcome &out, int e, oop parameter) {
    return failedWith(out, e) && oopIsObj(out.error) && objSlot(out.error, 0) == parameter;
  }
};
