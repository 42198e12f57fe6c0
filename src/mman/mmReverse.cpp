// Byte-order reversal of loaded memory and of object bodies.
#include "mman/mmReverse.h"

#include "mman/mmObj.h"
#include "plat/lnxArena.h"
#include "stack/flavour.h"

// Swaps in place, so running it twice over the same range restores the original words.
void reverseWords(q32 addr, q32 bytes) {
  q32 *w = hostPtrTo<q32>(addr);
  for (q32 i = 0, n = bytes / 4; i < n; i++) w[i] = __builtin_bswap32(w[i]);
}

void objReverseFourQ8s(oop objOop) {
  vmAssert(!objHasPtrs(objOop));
  reverseWords(objDataPtr(objOop), objOopDataSlots(objOop) * 4);
}

void objReverseTwoQ16s(oop objOop) {
  vmAssert(!objHasPtrs(objOop));
  q32 *w = hostPtrTo<q32>(objDataPtr(objOop));
  // Only the halves trade places, each keeping its own byte order: 0x11223344 becomes 0x33441122.
  for (q32 i = 0, n = objOopDataSlots(objOop); i < n; i++) w[i] = w[i] >> 16 | w[i] << 16;
}

void objReverseTwoQ8s(oop objOop) {
  vmAssert(!objHasPtrs(objOop));
  q32 *w = hostPtrTo<q32>(objDataPtr(objOop));
  // The masks drop the bytes a shift carries into the neighbouring 16-bit unit: 0x11223344 becomes
  // 0x22114433.
  for (q32 i = 0, n = objOopDataSlots(objOop); i < n; i++)
    w[i] = ((w[i] >> 8) & 0x00FF00FF) | ((w[i] << 8) & 0xFF00FF00);
}
