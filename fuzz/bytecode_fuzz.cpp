// libFuzzer target over the translator: the input is a compiled method (its
// header, bytecodes and literal frame), which is translated once for running
// and once as a throw-away mapping translation.  The translator must either
// translate it or refuse it (into the bad-bytecode method, or as no method);
// it must never read outside the method or write outside the native
// method's space (AddressSanitizer watches), and never report a translator
// problem (that ends the process, which the fuzzer counts as a crash).
//
// Input: byte 0 chooses the form: bits 0-2 the literal count, bit 3 the
// SmallInteger form, bits 4-5 the method's class (any, SmallInteger,
// Character).  The SmallInteger form then takes 4 bytes of packed header and
// 4 of a last literal; the byte form takes the rest as its bytes object.
// One byte per literal picks nil, a SmallInteger, a selector or a class.
// The pc mappers then run on two pcs the first byte picks.
#include "mman/mmRegistry.h"
#include "stack/requests.h"
#include "support/testHeap.h"
#include "support/testZone.h"
#include "tran/nmPrimTable.h"
#include "tran/nmServices.h"
#include "tran/nmZone.h"
#include "tran/tMain.h"
#include "tran/tServices.h"

#include <cstdint>
#include <cstring>

namespace {

FixtureHeap heap;
oop methodClass, selectors[4];
q32 oldMark;

void setUpOnce() {
  heap.setUp(false);
  methodClass = heap.makeClass("CompiledMethod", heap.objectClass, fmtPointers | fmtIndexable | 2);
  const char *names[4] = {"foo", "bar:", "at:put:", "with:with:with:with:"};
  for (int i = 0; i < 4; ++i) selectors[i] = heap.string(fixtureOld, names[i]);
  // The special selectors: 32 pairs of selector and argument count.
  oop specials = heap.array(fixtureOld, 64);
  for (q32 i = 0; i < 32; ++i) {
    objSetSlotNoCheck(specials, 2 * i, selectors[i % 4]);
    objSetSlotNoCheck(specials, 2 * i + 1, oopFromInt(oopInt(i % 4 == 3 ? 4 : i % 4)));
  }
  objSetSlotNoCheck(heap.registry, specialSelectorsX, specials);
  seStackLimit = {9, lowAddr(&globalStackLimit)};
  nMethodPrimitiveJumpSize = 8;
  oldMark = heap.next[fixtureOld];
}

uint32_t take32(const uint8_t *&p, const uint8_t *end) {
  uint32_t v = 0;
  for (int i = 0; i < 4 && p < end; ++i) v = v << 8 | *p++;
  return v;
}

oop literalFor(uint8_t kind) {
  switch (kind & 3) {
  case 0: return heap.nil;
  case 1: return oopFromInt(kind >> 2);
  case 2: return selectors[(kind >> 2) & 3];
  default: return heap.objectClass;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = (setUpOnce(), true);
  (void)ready;
  if (size == 0) return 0;
  heap.next[fixtureOld] = oldMark;
  setUpTestZone();
  initPrimitiveTable();
  for (int i = 0; i < sendTableSize; ++i) SendTable[i] = nmZone.bottom + 4 * q32(i);

  const uint8_t *p = data, *end = data + size;
  uint8_t form = *p++;
  int numLits = form & 7;
  oop mclass = (form >> 4 & 3) == 1 ? heap.smallIntegerClass : (form >> 4 & 3) == 2 ? heap.characterClass : 0;
  oop bytes;
  std::vector<oop> literals;
  for (int i = 0; i < numLits; ++i) literals.push_back(literalFor(p < end ? *p++ : 0));
  if (form & 8) {
    bytes = oopFromInt(oopInt(take32(p, end) & 0x3FFFFFFF));
    if (!literals.empty()) literals.back() = oopFromInt(oopInt(take32(p, end) & 0x3FFFFFFF));
  } else {
    bytes = heap.byteObj(fixtureOld, heap.byteArrayClass, q32(end - p));
    memcpy(objBytePtr(bytes), p, size_t(end - p));
  }
  oop m = heap.ptrObj(fixtureOld, methodClass, q32(2 + literals.size()));
  objSetSlotNoCheck(m, 0, bytes);
  objSetSlotNoCheck(m, 1, mclass ? mclass : heap.objectClass);
  for (size_t i = 0; i < literals.size(); ++i) objSetSlotNoCheck(m, q32(2 + i), literals[i]);

  q32 nm = nmTranslate(m, selectors[0], nullptr);
  if (nm > 3) nMethodDealloc(nmAt(nm));
  q32 map = 0;
  q32 copy = nmTranslate(m, 0, &map);
  if (copy > 3) nMethodDealloc(nmAt(copy));
  // The pc mappers on a native and a bytecode pc the input's first byte picks.
  mapNToVPC(m, 16 + 4 * (form >> 2));
  mapVToNPC(m, form & 31);
  return 0;
}
