// Primitives 1710 and 1711: the kernel's String counts UTF-8 characters,
// and a loop over a long string's characters must not rescan it in
// Smalltalk for every character.  Eight bytes are counted at once.
#include "prim/prUtf8.h"

#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "stack/primCall.h"
#include "tran/nmPrimTable.h"

#include <bit>
#include <cstring>

namespace {

constexpr ulonglong highBits = 0x8080808080808080ull;

// The character starts among the eight bytes of [word]: a continuation
// byte has bit 7 set and bit 6 clear.
inline q32 startsInWord(ulonglong word) {
  ulonglong continuation = word & ~(word << 1) & highBits;
  return 8 - q32(std::popcount(continuation));
}

inline bool startsCharacter(q8 byte) { return (byte & 0xC0) != 0x80; }

inline ulonglong wordAt(const q8 *bytes) {
  ulonglong w;
  memcpy(&w, bytes, sizeof w);
  return w;
}

}  // namespace

q32 utf8CharacterCount(const q8 *bytes, q32 count) {
  q32 n = 0, i = 0;
  for (; i + 8 <= count; i += 8) n += startsInWord(wordAt(bytes + i));
  for (; i < count; i++) n += startsCharacter(bytes[i]);
  return n;
}

q32 utf8CharacterStart(const q8 *bytes, q32 count, q32 n) {
  q32 i = 0, seen = 0;
  for (; i + 8 <= count; i += 8) {
    q32 here = startsInWord(wordAt(bytes + i));
    if (seen + here > n) break;
    seen += here;
  }
  for (; i < count; i++) {
    if (!startsCharacter(bytes[i])) continue;
    if (seen == n) return i;
    seen++;
  }
  return count;
}

static oop primUtf8Length(oop rcvr) {
  if (!isByteObject(rcvr)) FAIL_PRIM(primErrInappropriate, 0);
  return oopFromInt(oopInt(utf8CharacterCount(objBytePtr(rcvr), objByteDataSize(rcvr))));
}

static oop primUtf8CharacterStart(oop rcvr, oop index) {
  if (!isByteObject(rcvr)) FAIL_PRIM(primErrInappropriate, 1);
  if (!oopIsInt(index)) FAIL_PRIM(primErrBadArgument, 1);
  oopInt n = oopIntVal(index);
  q32 size = objByteDataSize(rcvr);
  if (n < 1 || ulonglong(n) > size) FAIL_PRIM(primErrIndexOutOfBounds, 1);
  q32 start = utf8CharacterStart(objBytePtr(rcvr), size, q32(n - 1));
  if (start == size) FAIL_PRIM(primErrIndexOutOfBounds, 1);
  return oopFromInt(oopInt(start + 1));
}

void initUtf8Primitives() {
  addCPrimitive(1710, primUtf8Length, 0);
  addCPrimitive(1711, primUtf8CharacterStart, 1);
}
