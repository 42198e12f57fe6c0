// Primitives 1710 to 1713 and 1720 to 1725: the kernel's String counts
// UTF-8 characters, and a loop over a long string's characters must not
// rescan it in Smalltalk for every character.  Eight ASCII bytes are
// counted at once, and a hint remembers an immutable string's length and
// where the character last looked up starts, so that the next look-up
// walks from there.  Primitive 1715 decodes a String for the GUI, which
// draws UTF-16.
#include "prim/prUtf8.h"

#include "mman/mmAlloc.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "stack/primCall.h"
#include "tran/nmPrimTable.h"

#include <cstring>
#include <string>

namespace {

constexpr ulonglong highBits = 0x8080808080808080ull;
constexpr q32 strayByteBase = 0xDC00, replacementCode = 0xFFFD, lastCode = 0x10FFFF;

inline bool isContinuation(q8 byte) { return (byte & 0xC0) == 0x80; }
// Whether the byte can start a character of several: a lead byte.  A
// continuation byte never can; the walks back from a character start use it.
inline bool startsCharacter(q8 byte) { return !isContinuation(byte); }

inline ulonglong wordAt(const q8 *bytes) {
  ulonglong w;
  memcpy(&w, bytes, sizeof w);
  return w;
}

inline bool asciiWordAt(const q8 *bytes, q32 count, q32 i) { return i + 8 <= count && (wordAt(bytes + i) & highBits) == 0; }

}  // namespace

q32 utf8CharacterBytes(const q8 *b, q32 count, q32 i) {
  q8 c = b[i];
  if (c < 0x80) return 1;
  q32 n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 1;
  if (n == 1 || i + n > count) return 1;
  for (q32 k = 1; k < n; k++)
    if (!isContinuation(b[i + k])) return 1;
  q8 d = b[i + 1];
  // Overlong three- and four-byte forms, surrogates, codes past U+10FFFF.
  if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d >= 0xA0) || (c == 0xF0 && d < 0x90) || (c == 0xF4 && d >= 0x90))
    return 1;
  return n;
}

q32 utf8CharacterCode(const q8 *b, q32 count, q32 i) {
  q32 n = utf8CharacterBytes(b, count, i);
  if (n == 1) return b[i] < 0x80 ? b[i] : strayByteBase + b[i];
  q32 code = b[i] & (0x7F >> n);
  for (q32 k = 1; k < n; k++) code = code << 6 | (b[i + k] & 0x3F);
  return code;
}

q32 utf8Encode(q32 code, q8 *out) {
  if (code >= strayByteBase + 0x80 && code <= strayByteBase + 0xFF) {
    out[0] = q8(code - strayByteBase);
    return 1;
  }
  if (code > lastCode || (code >= 0xD800 && code <= 0xDFFF)) code = replacementCode;
  if (code < 0x80) {
    out[0] = q8(code);
    return 1;
  }
  q32 n = code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
  for (q32 k = n - 1; k > 0; k--, code >>= 6) out[k] = q8(0x80 | (code & 0x3F));
  out[0] = q8((0xF00u >> n) | code);
  return n;
}

q32 utf8CharacterCount(const q8 *bytes, q32 count) {
  q32 n = 0, i = 0;
  while (i < count) {
    if (asciiWordAt(bytes, count, i)) {
      i += 8, n += 8;
      continue;
    }
    i += utf8CharacterBytes(bytes, count, i);
    n++;
  }
  return n;
}

q32 utf8CharacterStart(const q8 *bytes, q32 count, q32 n) {
  q32 i = 0, seen = 0;
  while (i < count) {
    if (asciiWordAt(bytes, count, i)) {
      if (n - seen < 8) return i + (n - seen);
      i += 8, seen += 8;
      continue;
    }
    if (seen == n) return i;
    i += utf8CharacterBytes(bytes, count, i);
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

namespace {

// The start of the character that ends just before byte [at] (a character
// start or the end): the lead byte up to four back when its sequence ends
// there, else the byte before, which no sequence holds.
q32 previousCharacterStart(const q8 *bytes, q32 count, q32 at) {
  for (q32 k = 1; k <= 4 && k <= at; k++)
    if (startsCharacter(bytes[at - k])) return utf8CharacterBytes(bytes, count, at - k) == k ? at - k : at - 1;
  return at - 1;
}

}  // namespace

// The hint: a WeakArray of five slots the kernel keeps (weak, so that it
// keeps no string alive).  Only an immutable string is hinted: its bytes
// cannot change while the immutability clearings stay the same.  A long
// mutable string is lent the immutable bit when the hint takes it over,
// which every road that writes into it gives back, counting a clearing
// (objLend), so that a loop over its characters takes no longer for each
// either.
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
// A mutable string is lent the immutable bit for the hint (the
// primitives prepared the loan's room, so that nothing moves here).
bool hintDescribes(oop hint, oop s) {
  if (!isHint(hint)) return false;
  const q8 *bytes = objBytePtr(s);
  q32 size = objByteDataSize(s), character = hintInt(hint, hintCharacter), byte = hintInt(hint, hintByte);
  bool frozen = objIsFrozen(s), mine = objSlot(hint, hintString) == s;
  bool fits = frozen && mine && hintInt(hint, hintClearings) == clearingsMark() && hintInt(hint, hintLength) <= size &&
              character <= hintInt(hint, hintLength) &&
              (character == 0 ? byte == 0 : byte < size && startsCharacter(bytes[byte]));
  if (fits) return true;
  if (!mine && size <= unhintedBytes) return false;
  if (!frozen && (size <= unhintedBytes || !objLend(s, hint))) return false;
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
  for (; character > n; character--) at = previousCharacterStart(bytes, size, at);
  return at;
}

}  // namespace

static oop primUtf8Length(oop rcvr) {
  if (!isByteObject(rcvr)) FAIL_PRIM(primErrInappropriate, 0);
  return oopFromInt(oopInt(utf8CharacterCount(objBytePtr(rcvr), objByteDataSize(rcvr))));
}

namespace {

// nil stands for no hint; any other argument must be one, and the loan of
// a mutable string finds its room before any body's address is taken.
bool hintArgumentOk(oop hint) {
  if (hint == nilOop()) return true;
  if (!isHint(hint)) return false;
  objPrepareLoans();
  return true;
}

// The character count of [s], through [hint] when it describes s.
q32 characterCount(oop s, oop hint) {
  if (hint != nilOop() && hintDescribes(hint, s)) return hintInt(hint, hintLength);
  return utf8CharacterCount(objBytePtr(s), objByteDataSize(s));
}

// The byte (from 0) where character [n] (from 1) of [s] starts, or ~0 when
// n lies outside its characters; through [hint] when it describes s, which
// then remembers the character (in ASCII text, where it is of no use, only
// when [rememberAscii]: 1713 does).
q32 characterStart(oop s, oop hint, oopInt n, bool rememberAscii = false) {
  const q8 *bytes = objBytePtr(s);
  q32 size = objByteDataSize(s);
  if (hint == nilOop() || !hintDescribes(hint, s)) {
    if (n < 1 || ulonglong(n) > size) return ~0u;
    q32 start = utf8CharacterStart(bytes, size, q32(n - 1));
    return start == size ? ~0u : start;
  }
  q32 length = hintInt(hint, hintLength), character = hintInt(hint, hintCharacter);
  if (n < 1 || n > oopInt(length)) return ~0u;
  q32 from = character == 0 ? 0 : character - 1;
  q32 start = nearestCharacterStart(bytes, size, length, q32(n - 1), from, hintInt(hint, hintByte));
  if (length == size && !rememberAscii) return start;
  objStoreSlot(hint, hintCharacter, oopFromInt(n));
  objStoreSlot(hint, hintByte, oopFromInt(oopInt(start)));
  return start;
}

// A new mutable String of [bytes]; nonOop when no space has room.
oop newString(const std::string &bytes) {
  return allocVSObjWithBytes(sysOop(byteStringClassX), bytes.data(), q32(bytes.size()));
}

}  // namespace

static oop primUtf8CharacterStart(oop rcvr, oop index) {
  if (!isByteObject(rcvr)) FAIL_PRIM(primErrInappropriate, 1);
  if (!oopIsInt(index)) FAIL_PRIM(primErrBadArgument, 1);
  q32 start = characterStart(rcvr, nilOop(), oopIntVal(index));
  if (start == ~0u) FAIL_PRIM(primErrIndexOutOfBounds, 1);
  return oopFromInt(oopInt(start + 1));
}

static oop primUtf8LengthWithHint(oop rcvr, oop hint) {
  if (!isByteObject(rcvr)) FAIL_PRIM(primErrInappropriate, 1);
  if (!hintArgumentOk(hint)) FAIL_PRIM(primErrBadArgument, 1);
  return oopFromInt(oopInt(characterCount(rcvr, hint)));
}

static oop primUtf8CharacterStartWithHint(oop rcvr, oop index, oop hint) {
  if (!isByteObject(rcvr)) FAIL_PRIM(primErrInappropriate, 2);
  if (!hintArgumentOk(hint)) FAIL_PRIM(primErrBadArgument, 2);
  if (!oopIsInt(index)) FAIL_PRIM(primErrBadArgument, 2);
  q32 start = characterStart(rcvr, hint, oopIntVal(index), true);
  if (start == ~0u) FAIL_PRIM(primErrIndexOutOfBounds, 2);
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

// 1720: the character that starts at byte [index] (from 1).
static oop primUtf8CharacterAtByte(oop rcvr, oop index) {
  if (!isByteObject(rcvr)) FAIL_PRIM(primErrInappropriate, 1);
  if (!oopIsInt(index)) FAIL_PRIM(primErrBadArgument, 1);
  oopInt i = oopIntVal(index);
  q32 size = objByteDataSize(rcvr);
  if (i < 1 || ulonglong(i) > size) FAIL_PRIM(primErrIndexOutOfBounds, 1);
  return oopFromChar(utf8CharacterCode(objBytePtr(rcvr), size, q32(i - 1)));
}

// 1721: the character at [index].
static oop primUtf8At(oop rcvr, oop index, oop hint) {
  if (!isByteObject(rcvr)) FAIL_PRIM(primErrInappropriate, 2);
  if (!hintArgumentOk(hint)) FAIL_PRIM(primErrBadArgument, 2);
  if (!oopIsInt(index)) FAIL_PRIM(primErrBadArgument, 2);
  q32 start = characterStart(rcvr, hint, oopIntVal(index));
  if (start == ~0u) FAIL_PRIM(primErrIndexOutOfBounds, 2);
  return oopFromChar(utf8CharacterCode(objBytePtr(rcvr), objByteDataSize(rcvr), start));
}

// 1722: a new String of the characters [from] to [to]; to may be from - 1
// (no character), else both lie within the characters.
static oop primUtf8Copy(oop rcvr, oop from, oop to, oop hint) {
  if (!isByteObject(rcvr)) FAIL_PRIM(primErrInappropriate, 3);
  if (!hintArgumentOk(hint)) FAIL_PRIM(primErrBadArgument, 3);
  if (!oopIsInt(from) || !oopIsInt(to)) FAIL_PRIM(primErrBadArgument, 3);
  oopInt first = oopIntVal(from), last = oopIntVal(to);
  std::string bytes;
  if (last != first - 1) {
    q32 start = characterStart(rcvr, hint, first), stop = characterStart(rcvr, hint, last);
    if (start == ~0u || stop == ~0u || last < first) FAIL_PRIM(primErrIndexOutOfBounds, 3);
    const q8 *b = objBytePtr(rcvr);
    stop += utf8CharacterBytes(b, objByteDataSize(rcvr), stop);
    bytes.assign(reinterpret_cast<const char *>(b) + start, stop - start);
  } else if (first < 1 || ulonglong(first) > ulonglong(characterCount(rcvr, hint)) + 1) {
    FAIL_PRIM(primErrIndexOutOfBounds, 3);
  }
  oop r = newString(bytes);
  if (r == nonOop) FAIL_PRIM_WITH(primErrNoMemory, oopFromInt(oopInt(bytes.size())), 3);
  return r;
}

// 1723: the index of the first character from [from] on where the
// characters of [needle] (a byte object) stand, or 0.  A match of its bytes
// that begins or ends inside a character of the receiver is none.
static oop primUtf8IndexOf(oop rcvr, oop needle, oop from, oop hint) {
  if (!isByteObject(rcvr)) FAIL_PRIM(primErrInappropriate, 3);
  if (!isByteObject(needle)) FAIL_PRIM(primErrBadArgument, 3);
  if (!oopIsInt(from) || !hintArgumentOk(hint)) FAIL_PRIM(primErrBadArgument, 3);
  oopInt first = oopIntVal(from);
  if (first < 1) FAIL_PRIM(primErrIndexOutOfBounds, 3);
  const q8 *b = objBytePtr(rcvr), *w = objBytePtr(needle);
  q32 size = objByteDataSize(rcvr), wanted = objByteDataSize(needle);
  q32 at = characterStart(rcvr, hint, first);
  if (at == ~0u) {
    bool justPast = ulonglong(first) == ulonglong(characterCount(rcvr, hint)) + 1;
    return oopFromInt(justPast && wanted == 0 ? first : 0);
  }
  for (oopInt index = first; at + wanted <= size; index++) {
    if (memcmp(b + at, w, wanted) == 0) {
      q32 end = at;
      while (end < at + wanted) end += utf8CharacterBytes(b, size, end);
      if (end == at + wanted) return oopFromInt(index);
    }
    at += utf8CharacterBytes(b, size, at);
  }
  return oopFromInt(0);
}

// 1724: [character] stored at [index] of a mutable receiver, where its
// bytes take the place of as many; another width fails with entry 0.  A
// string lent the immutable bit is found through its hint and stays lent
// when the characters keep their starts: bytes that start no sequence
// replaced by a whole sequence of as many, which neither the character
// before nor the one after can take in; any other store ends the loan.
static oop primUtf8AtPut(oop rcvr, oop index, oop character) {
  if (!isByteObject(rcvr)) FAIL_PRIM(primErrInappropriate, 2);
  if (!oopIsInt(index)) FAIL_PRIM(primErrBadArgument, 2);
  if (!oopIsChar(character)) FAIL_PRIM(primErrBadArgument, 2);
  bool lent = objIsLent(rcvr);
  q32 start = characterStart(rcvr, objLendingHint(rcvr), oopIntVal(index));
  if (start == ~0u) FAIL_PRIM(primErrIndexOutOfBounds, 2);
  if (!lent && objIsImmutable(rcvr)) FAIL_PRIM_IMMUTABLE(rcvr, 2);
  q8 encoded[4];
  q32 n = utf8Encode(oopCharVal(character), encoded);
  q8 *b = objBytePtr(rcvr);
  q32 size = objByteDataSize(rcvr);
  if (n != utf8CharacterBytes(b, size, start)) FAIL_PRIM(primErrGeneral, 2);
  bool startsKept = startsCharacter(b[start]) && startsCharacter(encoded[0]);
  memcpy(b + start, encoded, n);
  if (lent && !(startsKept && utf8CharacterBytes(b, size, start) == n)) objEndLoanOf(rcvr);
  return character;
}

// 1725: a new String of the receiver's characters, last first.
static oop primUtf8Reverse(oop rcvr) {
  if (!isByteObject(rcvr)) FAIL_PRIM(primErrInappropriate, 0);
  const q8 *b = objBytePtr(rcvr);
  q32 size = objByteDataSize(rcvr);
  std::string bytes(size, '\0');
  for (q32 i = 0; i < size;) {
    q32 n = utf8CharacterBytes(b, size, i);
    memcpy(&bytes[size - i - n], b + i, n);
    i += n;
  }
  oop r = newString(bytes);
  if (r == nonOop) FAIL_PRIM_WITH(primErrNoMemory, oopFromInt(oopInt(size)), 0);
  return r;
}

// 1726 and 1727: the character count and the character at [index] of a
// string of at most 64 bytes, read from its start; a longer one fails, for
// its method to read it through the hint.
constexpr q32 shortBytes = 64;

static oop primUtf8ShortLength(oop rcvr) {
  if (!isByteObject(rcvr) || objByteDataSize(rcvr) > shortBytes) FAIL_PRIM(primErrInappropriate, 0);
  return primUtf8Length(rcvr);
}

static oop primUtf8ShortAt(oop rcvr, oop index) {
  if (!isByteObject(rcvr) || objByteDataSize(rcvr) > shortBytes) FAIL_PRIM(primErrInappropriate, 1);
  return primUtf8At(rcvr, index, nilOop());
}

void initUtf8Primitives() {
  addCPrimitive(1710, primUtf8Length, 0);
  addCPrimitive(1711, primUtf8CharacterStart, 1);
  addCPrimitive(1712, primUtf8LengthWithHint, 1);
  addCPrimitive(1713, primUtf8CharacterStartWithHint, 2);
  addCPrimitive(1715, primUtf16OfUtf8, 1);
  addCPrimitive(1720, primUtf8CharacterAtByte, 1);
  addCPrimitive(1721, primUtf8At, 2);
  addCPrimitive(1722, primUtf8Copy, 3);
  addCPrimitive(1723, primUtf8IndexOf, 3);
  addCPrimitive(1724, primUtf8AtPut, 2);
  addCPrimitive(1725, primUtf8Reverse, 0);
  addCPrimitive(1726, primUtf8ShortLength, 0);
  addCPrimitive(1727, primUtf8ShortAt, 1);
}
