// String, byte and stream primitives: the loops the image runs most over
// strings, byte objects and arrays, done in one call.  None allocates; only
// the mapped copy (558) may serve pending requests, after its copy is done.
#include "mman/mmStringPrims.h"

#include "mman/mmIndexPrims.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "mman/mmTrusted.h"
#include "stack/primCall.h"
#include "stack/requests.h"
#include "tran/nmLookup.h"

#include <cstddef>
#include <cstring>


namespace {

// The limit counts bytes in the byte copy and slots in the slot copy, and a count of exactly 20
// already goes to memmove. It affects speed alone, since both ways leave the same contents.
constexpr q32 blockMoveThreshold = 20;  // elements; shorter copies go one by one


// ---- Streams over ByteStrings -----------------------------------------------
// The stream's first four named variables: collection, position, read limit,
// write limit.  The next element is the collection's element position + 1.

enum StreamSlot : q32 { streamCollection = 0, streamPosition = 1, streamReadLimit = 2, streamWriteLimit = 3 };

// Callers pass the highest slot they touch plus one: 3 for reading, 4 for writing, because the
// write limit sits in slot 3. The immediate test comes first, as the other two read the object.
bool streamReceiverOk(oop stream, q32 slotsNeeded) {
  return !oopIsImm(stream) && objHasPtrs(stream) && objOopDataSlots(stream) >= slotsNeeded;
}

// An empty body may have no address at all, which memcmp must not see.
static bool sameBytes(const q8 *a, const q8 *b, q32 n) { return n == 0 || std::memcmp(a, b, n) == 0; }

// The class must be ByteString itself, so a symbol or an instance of a subclass is refused even
// though its body also holds bytes.
bool isByteStringObj(oop o) { return !oopIsImm(o) && objClassTag(o) == sysOop(byteStringClassX) && !objHasPtrs(o); }

// The checks that next and nextPut: share, in their order: the 0-based byte
// the stream is at in its ByteString, or -(entry + 1) for the failure.
int streamIndexOrFailure(oop stream, q32 slotsNeeded, StreamSlot limitSlot) {
  // Failures are shifted by one so that even entry 0 comes back negative and cannot be taken for
  // byte 0. Entry 3, for instance, is returned as -4, and the caller's -p - 1 turns it back into
  // 3.
  if (!streamReceiverOk(stream, slotsNeeded)) return -(primErrInappropriate + 1);
  oop *s = objOopPtr(stream);
  oop position = s[streamPosition], limit = s[limitSlot];
  if (!oopIsInt(position) || !oopIsInt(limit)) return -(primErrBadReceiver + 1);
  // A position equal to the limit is already the end, the same rule that streamAtEnd applies.
  if (oopIntVal(position) >= oopIntVal(limit)) return -(primErrIndexOutOfBounds + 1);
  oop coll = s[streamCollection];
  if (!isByteStringObj(coll)) return -(primErrGeneral + 1);
  // The limit is just a slot of the stream and need not agree with the collection, so the position
  // is checked against the body as well. With position 5, limit 10 and a 5-byte collection the
  // limit test passes and this one fails. A negative position also gets past the limit test and is
  // caught here.
  if (oopIntVal(position) < 0 || q32(oopIntVal(position)) >= objDataSize(coll)) return -(primErrIndexOutOfBounds + 1);
  return int(oopIntVal(position));
}

}  // namespace

oop streamNext(oop stream) {
  int p = streamIndexOrFailure(stream, 3, streamReadLimit);
  if (p < 0) FAIL_PRIM(PrimErrorEntry(-p - 1), 0);
  oop *s = objOopPtr(stream);
  // The new position is a small integer, not a reference to another object, so a plain assignment
  // does without objStoreSlot.
  s[streamPosition] = oopFromInt(p + 1);
  return oopFromChar(objBytePtr(s[streamCollection])[p]);
}

oop streamNextPut(oop stream, oop element) {
  int p = streamIndexOrFailure(stream, 4, streamWriteLimit);
  if (p < 0) FAIL_PRIM(PrimErrorEntry(-p - 1), 1);
  // A ByteString element holds one byte, so a character above 255 is refused before anything is
  // written.
  if (!oopIsChar(element) || oopCharVal(element) > 255) FAIL_PRIM(primErrBadArgument, 1);
  oop *s = objOopPtr(stream);
  oop coll = s[streamCollection];
  // This test precedes both writes, so a refused store leaves the position where it was and the
  // same element can be put again.
  if (objIsImmutable(coll)) FAIL_PRIM_IMMUTABLE(coll, 1);
  objBytePtr(coll)[p] = q8(oopCharVal(element));
  s[streamPosition] = oopFromInt(p + 1);
  return element;
}

// The collection is not looked at, so an answer of false does not promise that streamNext
// succeeds: the collection may be of another class or shorter than the read limit.
oop streamAtEnd(oop stream) {
  if (!streamReceiverOk(stream, 3)) FAIL_PRIM(primErrInappropriate, 0);
  oop *s = objOopPtr(stream);
  oop position = s[streamPosition], limit = s[streamReadLimit];
  if (!oopIsInt(position) || !oopIsInt(limit)) FAIL_PRIM(primErrBadReceiver, 0);
  return boolOop(oopIntVal(position) >= oopIntVal(limit));
}

// ---- Byte-range copies --------------------------------------------------------

namespace {

// The checked range of a copy into [rcvr] from [src]: 0-based first
// destination and source bytes and the count.
struct ByteRange {
  q32 dst, src, count;
};

// Checks the range rules shared by the plain and the mapped copy.  Answers
// false when an argument is unacceptable.
bool checkByteRange(oop rcvr, oop start, oop stop, oop src, oop srcStart, ByteRange &r) {
  // Both objects must already be known not to be immediates, because their sizes are read below. A
  // range of 3 to 7 from 2 becomes dst 2, src 1, count 5.
  if (!oopIsInt(start) || !oopIsInt(stop) || !oopIsInt(srcStart)) return false;
  longlong first = primIndex(start), last = primIndex(stop), from = primIndex(srcStart);
  // An empty range has stop one below start, so 4 to 3 gives count 0 and passes. The range 1 to 0
  // is refused all the same, by the test that last is at least 1.
  longlong count = last - first + 1;
  if (first < 1 || last < 1 || from < 1 || count < 0) return false;
  if (last > longlong(objDataSize(rcvr))) return false;
  // The sum is formed in 64 bits so it cannot wrap. For a 10-byte source and count 5, srcStart 6
  // gives 5 + 5 = 10 and passes, while 7 gives 11 and is refused.
  if (from - 1 + count > longlong(objDataSize(src))) return false;
  r = {q32(first - 1), q32(from - 1), q32(count)};
  return true;
}

// The destination starts after the source range starts and no later than
// one past its end, in the same object: copy from the last byte down.
bool copiesBackward(oop rcvr, oop src, const ByteRange &r) {
  // With src 0, dst 2 and count 5, a first-to-last copy would overwrite bytes 2 to 4 before
  // reading them. When dst equals src + count the ranges merely touch and either direction would
  // do.
  return rcvr == src && r.dst > r.src && r.dst <= r.src + r.count;
}

// A receiver that raw bytes may be written into.
bool byteReceiverOk(oop rcvr) { return !oopIsImm(rcvr) && !objHasPtrs(rcvr); }

}  // namespace

int replaceFromToWith(oop rcvr, oop start, oop stop, oop src, oop srcStart) {
  ByteRange r;
  if (!checkByteRange(rcvr, start, stop, src, srcStart, r)) return 0;
  // An empty copy is answered before the immutability test, so it succeeds even on an immutable
  // receiver.
  if (r.count == 0) return 1;
  if (objIsImmutable(rcvr)) return 0;
  q8 *d = objBytePtr(rcvr) + r.dst;
  const q8 *s = objBytePtr(src) + r.src;
  if (copiesBackward(rcvr, src, r)) {
    // The index is unsigned, so the test happens before the decrement takes effect; a condition of
    // k >= 0 would never end the loop.
    for (q32 k = r.count; k-- > 0;) d[k] = s[k];
  } else if (r.count < blockMoveThreshold) {
    for (q32 k = 0; k < r.count; k++) d[k] = s[k];
  } else {
    // Here the ranges are apart or the destination lies before the source,
    // where memmove gives what the first-to-last copy gives.
    std::memmove(d, s, r.count);
  }
  return 1;
}

int replaceFromToWithMap(oop rcvr, oop start, oop stop, oop src, oop srcStart, oop map) {
  if (!oopIsInt(start) || !oopIsInt(stop) || !oopIsInt(srcStart)) return 0;
  // The map holds 256 units of 16 bits, one for each possible byte value, so indexing it with a
  // source byte needs no range check.
  if (oopIsImm(map) || objHasPtrs(map) || objDataSize(map) != 512) return 0;
  ByteRange r;
  if (!checkByteRange(rcvr, start, stop, src, srcStart, r)) return 0;
  if (r.count == 0) return 1;
  if (objIsImmutable(rcvr)) return 0;
  q8 *d = objBytePtr(rcvr) + r.dst;
  const q8 *s = objBytePtr(src) + r.src;
  const q8 *m = objBytePtr(map);
  // Source byte 65 is replaced by unit 65 of the map. A unit above 255 has no one-byte form and
  // ends the whole copy, with this byte left unwritten.
  auto mapOne = [&](q32 k) {
    q16 v = primUnit16(m, s[k]);
    if (v > 255) return false;
    d[k] = q8(v);
    return true;
  };
  // The direction matters here for one more reason: in an overlapping copy the wrong one would
  // read bytes that have already been mapped and map them again. It also decides which end of the
  // range is already changed when a map entry stops the copy.
  if (copiesBackward(rcvr, src, r)) {
    for (q32 k = r.count; k-- > 0;)
      if (!mapOne(k)) return 0;
  } else {
    for (q32 k = 0; k < r.count; k++)
      if (!mapOne(k)) return 0;
  }
  return 1;
}

// The source must have exactly the receiver's class here, while replaceBytesFromToWith accepts any
// source without pointers.
oop stringReplaceFromToWith(oop rcvr, oop start, oop stop, oop src, oop srcStart) {
  if (!byteReceiverOk(rcvr)) FAIL_PRIM(primErrGeneral, 4);
  if (oopIsImm(src) || objClassTag(src) != objClassTag(rcvr)) FAIL_PRIM(primErrGeneral, 4);
  if (!replaceFromToWith(rcvr, start, stop, src, srcStart)) FAIL_PRIM(primErrGeneral, 4);
  return rcvr;
}

oop replaceBytesFromToWith(oop rcvr, oop start, oop stop, oop src, oop srcStart) {
  if (!byteReceiverOk(rcvr)) FAIL_PRIM(primErrGeneral, 4);
  if (oopIsImm(src) || objHasPtrs(src)) FAIL_PRIM(primErrGeneral, 4);
  if (!replaceFromToWith(rcvr, start, stop, src, srcStart)) FAIL_PRIM(primErrGeneral, 4);
  return rcvr;
}

oop replaceBytesFromToWithMap(oop rcvr, oop start, oop stop, oop src, oop srcStart, oop map) {
  if (!byteReceiverOk(rcvr)) FAIL_PRIM(primErrGeneral, 5);
  if (oopIsImm(src) || objHasPtrs(src)) FAIL_PRIM(primErrGeneral, 5);
  if (!replaceFromToWithMap(rcvr, start, stop, src, srcStart, map)) FAIL_PRIM(primErrGeneral, 5);
  // By now the helper has returned and its raw body pointers are gone, so nothing here depends on
  // objects staying in place while requests are served.
  if (anyReq != anyAck) return commitPrimitiveAndHandleRequests(rcvr);
  return rcvr;
}

// ---- Slot-range copy between pointer objects of one class ----------------------

oop arrayReplaceFromToWith(oop rcvr, oop start, oop stop, oop src, oop srcStart) {
  q32 format;
  if (oopIsImm(rcvr) || !objHasPtrs(rcvr) || !primObjFormat(rcvr, format)) FAIL_PRIM(primErrInappropriate, 4);
  if (oopIsImm(src) || objClassTag(src) != objClassTag(rcvr) || !objHasPtrs(src)) FAIL_PRIM(primErrBadArgument, 4);
  if (!oopIsInt(start) || !oopIsInt(stop) || !oopIsInt(srcStart)) FAIL_PRIM(primErrBadArgument, 4);
  // Start, stop and srcStart count indexable elements, which follow the named fields. With 2 named
  // fields, element 1 is slot 2. The source has the same class, so the one count serves both
  // objects.
  longlong named = format & classFixedFieldsMask;
  longlong first = primIndex(start), last = primIndex(stop), from = primIndex(srcStart);
  longlong count = last - first + 1;
  if (first < 1 || last < 1 || from < 1 || count < 0) FAIL_PRIM(primErrIndexOutOfBounds, 4);
  // With 2 named fields and 5 slots, stop 3 gives 5 and passes, while stop 4 gives 6 and fails.
  if (last + named > longlong(objOopDataSlots(rcvr))) FAIL_PRIM(primErrIndexOutOfBounds, 4);
  if (from - 1 + count + named > longlong(objOopDataSlots(src))) FAIL_PRIM(primErrIndexOutOfBounds, 4);
  if (count == 0) return rcvr;
  if (objIsImmutable(rcvr)) FAIL_PRIM_IMMUTABLE(rcvr, 4);
  // Every element is examined before the first one is stored, so a refusal leaves the receiver
  // unchanged.
  if (trustedElementsGuarded(rcvr))
    for (q32 k = 0; k < q32(count); k++)
      if (const char *refusal = trustedStoreRefusal(rcvr, q32(named + first - 1) + k, objSlot(src, q32(named + from - 1) + k)))
        FAIL_PRIM_TEXT(refusal, 4);
  // One store check for the whole receiver instead of one per element.
  if (src != rcvr) storeCheckWholeObj(rcvr);
  oop *d = objOopPtr(rcvr) + (named + first - 1);
  const oop *s = objOopPtr(src) + (named + from - 1);
  q32 n = q32(count);
  // This is the copiesBackward rule on 1-based indexes. Copying 5 elements from 1 to 3 must run
  // downwards, or elements 3 to 5 would be lost before being read.
  bool backward = rcvr == src && first > from && first <= from + count;
  // Unlike the byte copy, this tests the length before the direction, because memmove handles
  // overlap either way; the direction matters to the short loops alone.
  if (n >= blockMoveThreshold) {
    std::memmove(d, s, size_t(n) * sizeof(oop));
  } else if (backward) {
    for (q32 k = n; k-- > 0;) d[k] = s[k];
  } else {
    for (q32 k = 0; k < n; k++) d[k] = s[k];
  }
  return rcvr;
}

// ---- Equality and comparison ----------------------------------------------------

oop stringEq(oop rcvr, oop other) {
  if (oopIsImm(rcvr)) FAIL_PRIM(primErrInappropriate, 1);
  // A different class fails the primitive instead of answering false, so a string and a symbol
  // with the same characters are not compared here.
  if (oopIsImm(other) || objClassTag(other) != objClassTag(rcvr)) FAIL_PRIM(primErrBadArgument, 1);
  q32 n = objDataSize(rcvr);
  // Unequal sizes settle the answer without reading the bodies, and sameBytes relies on both
  // having n bytes.
  bool same = n == objDataSize(other) && sameBytes(objBytePtr(rcvr), objBytePtr(other), n);
  return boolOop(same);
}

namespace {

// Callers widen to 64 bits before subtracting, since the difference of two unsigned values would
// otherwise wrap and lose its sign.
int sign(longlong d) { return d < 0 ? -1 : d > 0 ? 1 : 0; }

// The basic collection class [o] is read like, or nonOop.
oop accessClassOf(oop o) {
  oop cls = primFormatClassOf(o);
  return cls == nonOop ? nonOop : basicAccessClass(cls, 0);
}

}  // namespace

oop stringCompare(oop rcvr, oop other) {
  if (oopIsImm(rcvr)) FAIL_PRIM(primErrBadReceiver, 1);
  oop rcvrAccess = accessClassOf(rcvr);
  if (rcvrAccess == nonOop) FAIL_PRIM(primErrBadReceiver, 1);
  if (oopIsImm(other)) FAIL_PRIM(primErrBadArgument, 1);
  // Objects of different classes are comparable when both are read like the same basic collection.
  // Equal classes skip the second lookup.
  if (objClassTag(other) != objClassTag(rcvr) && accessClassOf(other) != rcvrAccess) FAIL_PRIM(primErrBadArgument, 1);
  q32 rn = objDataSize(rcvr), on = objDataSize(other);
  q32 n = rn < on ? rn : on;
  int order = 0;
  if (rcvrAccess == sysOop(byteStringClassX)) {
    const q8 *a = objBytePtr(rcvr), *b = objBytePtr(other);
    // Each loop stops at the first difference, so "abc" against "abd" gives -1 at the third byte.
    // Bytes compare as unsigned codes, with no regard to case or collation.
    for (q32 k = 0; k < n && order == 0; k++) order = sign(longlong(a[k]) - b[k]);
  } else if (rcvrAccess == sysOop(twoByteStringClassX)) {
    const q8 *a = objBytePtr(rcvr), *b = objBytePtr(other);
    for (q32 k = 0; k < n / 2 && order == 0; k++) order = sign(longlong(primUnit16(a, k)) - primUnit16(b, k));
  } else if (rcvrAccess == sysOop(arrayClassX)) {
    const oop *a = objOopPtr(rcvr), *b = objOopPtr(other);
    for (q32 k = 0; k < n / 4 && order == 0; k++) {
      // Elements are checked as they are reached, so one that is not a character fails the
      // primitive only if no earlier pair has already decided the order.
      if (!oopIsChar(a[k])) FAIL_PRIM(primErrBadReceiver, 1);
      if (a[k] == b[k]) continue;
      if (!oopIsChar(b[k])) FAIL_PRIM(primErrBadArgument, 1);
      order = sign(longlong(oopCharVal(a[k])) - oopCharVal(b[k]));
    }
  } else {
    FAIL_PRIM(primErrBadReceiver, 1);
  }
  // When the common part is equal the shorter operand sorts first: "ab" against "abc" gives -1.
  // The sizes are in bytes, which does not alter the sign.
  if (order == 0) order = sign(longlong(rn) - on);
  return oopFromInt(order);
}

// ---- Character searches in a range ----------------------------------------------

namespace {

enum class SearchWidth { byte, unit16 };

oop indexOfIn(oop rcvr, oop target, oop start, oop stop, SearchWidth width, bool forward) {
  const int argc = 3;
  if (oopIsImm(rcvr) || objHasPtrs(rcvr)) FAIL_PRIM(primErrInappropriate, argc);
  if (!oopIsChar(target)) FAIL_PRIM(primErrBadArgument, argc);
  q32 code = oopCharVal(target);
  if (width == SearchWidth::byte && code > 126) FAIL_PRIM(primErrBadArgument, argc);
  // No 16-bit unit can equal such a code, so the answer is nil before start and stop are even
  // looked at.
  if (width == SearchWidth::unit16 && code > 65535) return nilOop();
  if (!oopIsInt(start) || !oopIsInt(stop)) FAIL_PRIM(primErrBadArgument, argc);
  longlong from = primIndex(start), to = primIndex(stop);
  longlong size = width == SearchWidth::byte ? objDataSize(rcvr) : objDataSize(rcvr) / 2;
  // The end the scan may reach first must lie inside; the other only above 0.
  longlong nearEnd = forward ? to : from, farEnd = forward ? from : to;
  // In a range that is not empty, nearEnd is the higher index, so bounding it by the size and
  // farEnd by 1 keeps the whole scan inside. A forward search from 12 to 5 in 10 characters passes
  // and then answers nil as an empty range.
  if (nearEnd < 1 || nearEnd > size || farEnd < 1) FAIL_PRIM(primErrIndexOutOfBounds, argc);
  if (forward ? from > to : to > from) return nilOop();
  const q8 *bytes = objBytePtr(rcvr);
  auto at = [&](longlong i) -> q32 {
    return width == SearchWidth::byte ? bytes[i - 1] : primUnit16(bytes, q32(i - 1));
  };
  if (forward) {
    for (longlong i = from; i <= to; i++)
      if (at(i) == code) return oopFromInt(oopInt(i));
  } else {
    for (longlong i = from; i >= to; i--)
      if (at(i) == code) return oopFromInt(oopInt(i));
  }
  return nilOop();
}

}  // namespace

oop stringNextIndexOf(oop rcvr, oop target, oop start, oop stop) {
  return indexOfIn(rcvr, target, start, stop, SearchWidth::byte, true);
}
oop stringPrevIndexOf(oop rcvr, oop target, oop start, oop stop) {
  return indexOfIn(rcvr, target, start, stop, SearchWidth::byte, false);
}
oop string2NextIndexOf(oop rcvr, oop target, oop start, oop stop) {
  return indexOfIn(rcvr, target, start, stop, SearchWidth::unit16, true);
}
oop string2PrevIndexOf(oop rcvr, oop target, oop start, oop stop) {
  return indexOfIn(rcvr, target, start, stop, SearchWidth::unit16, false);
}

// ---- Identity search and replace ---------------------------------------------------

oop arrayIndexOfReplaceWith(oop rcvr, oop search, oop replacement, oop startX, oop stopX) {
  q32 format;
  if (oopIsImm(rcvr) || !objHasPtrs(rcvr) || !primObjFormat(rcvr, format)) FAIL_PRIM(primErrInappropriate, 4);
  if (!oopIsInt(startX) || !oopIsInt(stopX)) FAIL_PRIM(primErrBadArgument, 4);
  longlong named = format & classFixedFieldsMask;
  longlong size = longlong(objOopDataSlots(rcvr)) - named;
  if (size < 0) size = 0;
  longlong from = primIndex(startX), to = primIndex(stopX);
  if (from < 1 || from > size || to < 1 || to > size) {
    // The pair 1 to 0 is accepted for a receiver without elements alone, and means nothing was
    // found. In any other receiver it is out of bounds.
    if (size == 0 && from == 1 && to == 0) return oopFromInt(0);
    FAIL_PRIM(primErrIndexOutOfBounds, 4);
  }
  oop *elements = objOopPtr(rcvr) + named;
  // The bounds themselves choose the direction: 2 to 5 scans upwards, 5 to 2 scans downwards and
  // finds the last match first.
  longlong step = from > to ? -1 : 1;
  for (longlong i = from;; i += step) {
    if (elements[i - 1] == search) {
      // Passing the same object twice makes this a plain identity search, which stores nothing and
      // so works on an immutable receiver. For a real replacement immutability matters once a
      // match is found; without a match the answer is 0.
      if (search == replacement) return oopFromInt(oopInt(i));
      if (objIsImmutable(rcvr)) FAIL_PRIM_IMMUTABLE(rcvr, 4);
      if (trustedElementsGuarded(rcvr))
        if (const char *refusal = trustedStoreRefusal(rcvr, q32(named + i - 1), replacement)) FAIL_PRIM_TEXT(refusal, 4);
      objStoreSlot(rcvr, q32(named + i - 1), replacement);
      return oopFromInt(oopInt(i));
    }
    // The end is tested after the element is examined, so both bounds are included and one loop
    // serves both directions.
    if (i == to) break;
  }
  return oopFromInt(0);
}

// ---- Symbol lookup -------------------------------------------------------------

oop scanForString(oop rcvr, oop target) {
  q32 format;
  if (oopIsImm(rcvr) || !objHasPtrs(rcvr) || !primObjFormat(rcvr, format)) FAIL_PRIM(primErrInappropriate, 1);
  if (oopIsImm(target) || objHasPtrs(target)) FAIL_PRIM(primErrBadArgument, 1);
  oop cls = objClassTag(target);
  oop byteSymbol = sysOop(byteSymbolClassX);
  oop searchClass;
  const q8 *searchBytes = objBytePtr(target);
  q32 searchSize = objDataSize(target);
  q8 narrowed[128];  // a short two-byte target narrowed to bytes
  // A string is looked up as the symbol with the same bytes, so a ByteString target finds a
  // ByteSymbol and never another string.
  if (cls == byteSymbol || cls == sysOop(byteStringClassX)) {
    searchClass = byteSymbol;
  } else if (cls == sysOop(twoByteSymbolClassX) || cls == sysOop(twoByteStringClassX)) {
    q32 chars = searchSize / 2;
    bool fitsBytes = true;
    // One character above 255 is enough to make this a search among two-byte symbols. If all fit
    // in a byte, the byte symbol is sought instead, so the width of the target does not decide the
    // result.
    for (q32 k = 0; k < chars && fitsBytes; k++) fitsBytes = primUnit16(searchBytes, k) <= 255;
    if (!fitsBytes) {
      searchClass = sysOop(twoByteSymbolClassX);
    } else if (chars > sizeof narrowed) {
      FAIL_PRIM(primErrBadArgument, 1);
    } else {
      // The buffer takes up to 128 characters, and searchBytes points into it until the function
      // returns.
      for (q32 k = 0; k < chars; k++) narrowed[k] = q8(primUnit16(searchBytes, k));
      searchClass = byteSymbol;
      searchBytes = narrowed;
      searchSize = chars;
    }
  } else {
    FAIL_PRIM(primErrBadArgument, 1);
  }
  q32 slots = objOopDataSlots(rcvr), named = format & classFixedFieldsMask;
  const oop *s = objOopPtr(rcvr);
  for (q32 k = named; k < slots; k++) {
    oop candidate = s[k];
    // The class and size tests come first because sameBytes reads searchSize bytes from both
    // bodies.
    if (oopIsImm(candidate) || objClassTag(candidate) != searchClass) continue;
    if (objHasPtrs(candidate) || objDataSize(candidate) != searchSize) continue;
    if (sameBytes(objBytePtr(candidate), searchBytes, searchSize)) return candidate;
  }
  return nilOop();
}
