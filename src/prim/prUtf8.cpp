// Primitives 1710 to 1713: the kernel's String counts UTF-8 characters,
// and a loop over a long string's characters must not rescan it in
// Smalltalk for every character.  Primitive 1715 decodes a String for the
// GUI, which draws UTF-16.  Eight bytes are counted at once, and a
// hint remembers an immutable string's length and where the character last
// looked up starts, so that the next look-up walks from there.
#include "prim/prUtf8.h"

#include "mman/mmAlloc.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "stack/primCall.h"
#include "tran/nmPrimTable.h"

#include <cstring>

namespace {

constexpr ulonglong highBits = 0x8080808080808080ull;

// The character starts among the eight bytes of [word]: a continuation
// byte has bit 7 set and bit 6 clear.  The continuation bits, one a byte,
// are summed by a multiply into the top byte: without a popcount
// instruction in the baseline, std::popcount is a call into libgcc.
inline q32 startsInWord(ulonglong word) {
  ulonglong continuation = (word & ~(word << 1) & highBits) >> 7;
  return 8 - q32((continuation * 0x0101010101010101ull) >> 56);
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

namespace {

constexpr q16 replacementCharacter = 0xFFFD;

void appendUtf16(std::vector<q16> &units, q32 code) {
  if (code < 0x10000) {
    units.push_back(q16(code));
    return;
  }
  code -= 0x10000;
  units.push_back(q16(0xD800 + (code >> 10)));
  units.push_back(q16(0xDC00 + (code & 0x3FF)));
}

void appendUtf8(std::string &out, q32 code) {
  if (code < 0x80) {
    out += char(code);
  } else if (code < 0x800) {
    out += char(0xC0 | code >> 6);
    out += char(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += char(0xE0 | code >> 12);
    out += char(0x80 | (code >> 6 & 0x3F));
    out += char(0x80 | (code & 0x3F));
  } else {
    out += char(0xF0 | code >> 18);
    out += char(0x80 | (code >> 12 & 0x3F));
    out += char(0x80 | (code >> 6 & 0x3F));
    out += char(0x80 | (code & 0x3F));
  }
}

// How a sequence that [lead] begins goes on: the continuation bytes it
// needs and the range its first one must fall in (which rules out the
// overlong forms, the surrogates and the codes past U+10FFFF); needs 0
// when [lead] begins no sequence.
struct SequenceStart {
  int needs;
  q32 bits;
  q8 low, high;
};

SequenceStart sequenceStartOf(q8 lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return {1, q32(lead & 0x1F), 0x80, 0xBF};
  if (lead >= 0xE0 && lead <= 0xEF)
    return {2, q32(lead & 0x0F), q8(lead == 0xE0 ? 0xA0 : 0x80), q8(lead == 0xED ? 0x9F : 0xBF)};
  if (lead >= 0xF0 && lead <= 0xF4)
    return {3, q32(lead & 0x07), q8(lead == 0xF0 ? 0x90 : 0x80), q8(lead == 0xF4 ? 0x8F : 0xBF)};
  return {0, 0, 0, 0};
}

bool isSurrogate(q16 u) { return u >= 0xD800 && u <= 0xDFFF; }
bool isHighSurrogate(q16 u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(q16 u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

std::vector<q16> utf16OfUtf8(const q8 *bytes, size_t count) {
  std::vector<q16> units;
  units.reserve(count);
  size_t i = 0;
  while (i < count) {
    q8 lead = bytes[i++];
    if (lead < 0x80) {
      units.push_back(lead);
      continue;
    }
    SequenceStart s = sequenceStartOf(lead);
    if (s.needs == 0) {
      units.push_back(replacementCharacter);
      continue;
    }
    // The bytes read so far are one ill-formed piece when the next one
    // does not fit; that byte starts the next piece.
    q32 code = s.bits;
    int had = 0;
    for (q8 low = s.low, high = s.high; had < s.needs && i < count && bytes[i] >= low && bytes[i] <= high;
         had++, low = 0x80, high = 0xBF)
      code = code << 6 | (bytes[i++] & 0x3F);
    if (had == s.needs) appendUtf16(units, code);
    else units.push_back(replacementCharacter);
  }
  return units;
}

std::string utf8OfUtf16(const q16 *units, size_t count) {
  std::string out;
  out.reserve(count);
  for (size_t i = 0; i < count; i++) {
    q16 u = units[i];
    if (isHighSurrogate(u) && i + 1 < count && isLowSurrogate(units[i + 1])) {
      appendUtf8(out, 0x10000 + (q32(u - 0xD800) << 10) + q32(units[++i] - 0xDC00));
    } else {
      appendUtf8(out, isSurrogate(u) ? replacementCharacter : u);
    }
  }
  return out;
}

// The hint: a WeakArray of five slots the kernel keeps (weak, so that it
// keeps no string alive).  Only an immutable string is hinted: its bytes
// cannot change while the immutability clearings stay the same.
namespace {

enum HintSlot : q32 { hintString, hintCharacter, hintByte, hintLength, hintClearings, hintSlots };

// The primitives write their hint, so no other object passes for one: a
// class, a method or a program's Array handed over by mistake stays as it is.
bool isHint(oop o) {
  return isObjectOfClass(o, sysOop(weakArrayClassX)) && objOopDataSlots(o) == hintSlots && !objIsImmutable(o);
}

// The clearings as a hint holds them, in a SmallInteger.
q32 clearingsMark() { return immutabilityClearings & 0x3fffffff; }

q32 hintInt(oop hint, HintSlot slot) {
  oop v = objSlot(hint, slot);
  return oopIsInt(v) && oopIntVal(v) >= 0 ? q32(oopIntVal(v)) : ~0u;
}

// A string this short is read from its start rather than take the hint
// over: a program reading a long text a character at a time and comparing
// with short literals between would otherwise count the whole text again
// after every literal.
constexpr q32 unhintedBytes = 64;

// Whether [hint] now describes [s]: it is set afresh (the length counted,
// no character remembered) when it described another string that is not
// short, or when what it holds does not fit the string's bytes.
bool hintDescribes(oop hint, oop s) {
  if (!objIsImmutable(s) || !isHint(hint)) return false;
  const q8 *bytes = objBytePtr(s);
  q32 size = objByteDataSize(s), character = hintInt(hint, hintCharacter), byte = hintInt(hint, hintByte);
  bool mine = objSlot(hint, hintString) == s;
  bool fits = mine && hintInt(hint, hintClearings) == clearingsMark() && hintInt(hint, hintLength) <= size &&
              character <= hintInt(hint, hintLength) &&
              (character == 0 ? byte == 0 : byte < size && startsCharacter(bytes[byte]));
  if (fits) return true;
  if (!mine && size <= unhintedBytes) return false;
  objStoreSlot(hint, hintString, s);
  objStoreSlot(hint, hintCharacter, oopFromInt(0));
  objStoreSlot(hint, hintByte, oopFromInt(0));
  objStoreSlot(hint, hintLength, oopFromInt(oopInt(utf8CharacterCount(bytes, size))));
  objStoreSlot(hint, hintClearings, oopFromInt(oopInt(clearingsMark())));
  return true;
}

// The byte (from 0) where character [n] (from 0, below the [length]
// characters) starts, walking from the nearest of the first character, the
// character [from] that starts at byte [fromByte] and the end.
q32 nearestCharacterStart(const q8 *bytes, q32 size, q32 length, q32 n, q32 from, q32 fromByte) {
  if (length == size) return n;
  q32 fromStart = n, fromHint = n >= from ? n - from : from - n, fromEnd = length - n;
  if (fromStart <= fromHint && fromStart <= fromEnd) return utf8CharacterStart(bytes, size, n);
  if (n >= from && fromHint <= fromEnd) return fromByte + utf8CharacterStart(bytes + fromByte, size - fromByte, n - from);
  q32 at = n < from && fromHint <= fromEnd ? fromByte : size, character = at == size ? length : from;
  while (character > n) character -= startsCharacter(bytes[--at]);
  return at;
}

}  // namespace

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

// nil stands for no hint; any other argument must be one.
static bool hintArgumentOk(oop hint) { return hint == nilOop() || isHint(hint); }

static oop primUtf8LengthWithHint(oop rcvr, oop hint) {
  if (!isByteObject(rcvr)) FAIL_PRIM(primErrInappropriate, 1);
  if (!hintArgumentOk(hint)) FAIL_PRIM(primErrBadArgument, 1);
  if (!hintDescribes(hint, rcvr)) return primUtf8Length(rcvr);
  return objSlot(hint, hintLength);
}

static oop primUtf8CharacterStartWithHint(oop rcvr, oop index, oop hint) {
  if (!isByteObject(rcvr)) FAIL_PRIM(primErrInappropriate, 2);
  if (!hintArgumentOk(hint)) FAIL_PRIM(primErrBadArgument, 2);
  if (!hintDescribes(hint, rcvr)) return primUtf8CharacterStart(rcvr, index);
  if (!oopIsInt(index)) FAIL_PRIM(primErrBadArgument, 2);
  oopInt n = oopIntVal(index);
  q32 length = hintInt(hint, hintLength), character = hintInt(hint, hintCharacter);
  if (n < 1 || n > oopInt(length)) FAIL_PRIM(primErrIndexOutOfBounds, 2);
  q32 from = character == 0 ? 0 : character - 1;
  q32 start = nearestCharacterStart(objBytePtr(rcvr), objByteDataSize(rcvr), length, q32(n - 1), from,
                                    hintInt(hint, hintByte));
  objStoreSlot(hint, hintCharacter, oopFromInt(n));
  objStoreSlot(hint, hintByte, oopFromInt(oopInt(start)));
  return oopFromInt(oopInt(start + 1));
}

// The receiver is any object (the GUI's wrappers call it); the units are
// made before the ByteArray, which may move the argument.
static oop primUtf16OfUtf8(oop, oop string) {
  if (!isByteObject(string)) FAIL_PRIM(primErrBadArgument, 1);
  std::vector<q16> units = utf16OfUtf8(objBytePtr(string), objByteDataSize(string));
  if (units.size() > 0x3FFFFFFF) FAIL_PRIM(primErrNoMemory, 1);
  q32 size = q32(2 * units.size());
  oop answer = allocVSObj(sysOop(byteArrayClassX), size);
  if (!answer) FAIL_PRIM(primErrNoMemory, 1);
  if (size) memcpy(objBytePtr(answer), units.data(), size);  // an empty vector may hold no buffer
  return answer;
}

void initUtf8Primitives() {
  addCPrimitive(1710, primUtf8Length, 0);
  addCPrimitive(1711, primUtf8CharacterStart, 1);
  addCPrimitive(1712, primUtf8LengthWithHint, 1);
  addCPrimitive(1713, primUtf8CharacterStartWithHint, 2);
  addCPrimitive(1715, primUtf16OfUtf8, 1);
}
