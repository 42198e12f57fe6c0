// Translation speed: bytecodes translated per second, and native bytes per
// bytecode, over a set of methods of the shapes compiled code has
// (sends, temporaries, branches and loops, primitives).
#include "mman/mmRegistry.h"
#include "stack/requests.h"
#include "support/testHeap.h"
#include "support/testZone.h"
#include "tran/nmPrimTable.h"
#include "tran/nmServices.h"
#include "tran/nmZone.h"
#include "tran/tMain.h"
#include "tran/tServices.h"

#include <benchmark/benchmark.h>
#include <vector>

namespace {

struct TranslationSet {
  FixtureHeap heap;
  std::vector<oop> methods;
  q32 bytecodes = 0;

  oop method(oop cls, std::vector<q8> bytes, std::vector<oop> literals) {
    oop b = heap.byteObj(fixtureOld, heap.byteArrayClass, q32(bytes.size()));
    std::copy(bytes.begin(), bytes.end(), objBytePtr(b));
    oop m = heap.ptrObj(fixtureOld, cls, q32(2 + literals.size()));
    objSetSlotNoCheck(m, 0, b);
    objSetSlotNoCheck(m, 1, heap.objectClass);
    for (size_t i = 0; i < literals.size(); ++i) objSetSlotNoCheck(m, q32(2 + i), literals[i]);
    bytecodes += q32(bytes.size() - 1);
    return m;
  }

  TranslationSet() {
    heap.setUp(false);
    setUpTestZone();
    initPrimitiveTable();
    for (int i = 0; i < sendTableSize; ++i) SendTable[i] = nmZone.bottom + 4 * q32(i);
    seStackLimit = {9, lowAddr(&globalStackLimit)};
    nMethodPrimitiveJumpSize = 8;
    oop cls = heap.makeClass("CompiledMethod", heap.objectClass, fmtPointers | fmtIndexable | 2);
    std::vector<oop> sels = {heap.string(fixtureOld, "foo"), heap.string(fixtureOld, "bar:"),
                             heap.string(fixtureOld, "with:with:")};
    methods = {
        method(cls, {0x00, 96}, {}),                                            // ^self
        method(cls, {0x00, 2, 101}, {}),                                        // ^instVar
        method(cls, {0x10, 68, 112, 68, 74, 128 + 1, 102, 96}, sels),            // sends
        method(cls, {0x12, 216, 5, 76, 16, 77, 17, 68, 128 + 1, 101}, sels),     // temporaries
        method(cls, {0x11, 16, 192 + 2, 68, 112, 101, 68, 112, 101}, sels),      // a branch
        method(cls, {0x11, 103, 68, 112, 102, 227, 0xFA, 96}, sels),             // a loop
        method(cls, {0x11, 254, 0, 60, 67, 76, 68, 112, 101}, sels),             // a primitive
        method(cls, {0x10, 73, 88, 74, 89, 68, 201, 1, 249, 0x7F, 0xFF, 129, 96}, sels),  // stores
    };
  }
};

void BM_Translate(benchmark::State &state) {
  static TranslationSet set;
  q32 codeBytes = 0, refusedBefore = tBadBytecodeRetries;
  for (auto _ : state) {
    for (oop m : set.methods) {
      q32 nm = nmTranslate(m, 0, nullptr);
      if (nm <= 3) {
        state.SkipWithError("a method did not translate");
        return;
      }
      codeBytes += nmUsedSize(nmAt(nm));
      nMethodDealloc(nmAt(nm));
    }
  }
  if (tBadBytecodeRetries != refusedBefore) state.SkipWithError("a method was refused");
  state.SetItemsProcessed(int64_t(state.iterations()) * set.bytecodes);
  state.counters["nativeBytesPerBytecode"] =
      benchmark::Counter(double(codeBytes) / double(state.iterations() * set.bytecodes));
}
BENCHMARK(BM_Translate);

}  // namespace
