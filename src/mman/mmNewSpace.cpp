// New space: the three area records, the walk step, the slow allocators,
// recycling, in-place shrinking, the global collector's sweep, checkers and
// printers.  Every operation that frees or shrinks keeps each area tiled
// exactly from firstSlot to firstFreeSlot.
#include "mman/mmNewSpace.h"

#include "mman/mmAlloc.h"
#include "mman/mmCompact.h"
#include "mman/mmFinal.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmObj.h"
#include "mman/mmObjCheck.h"
#include "mman/mmOldSpace.h"
#include "mman/mmRt.h"
#include "stack/requests.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>  // keep

using namespace spaceWords;

// Generated code allocates in line, storing eden's free pointer itself.
NATIVE_WRITABLE contiguousSpaceWithThreshold eden;
contiguousSpace pastSpace, futureSpace;
q32 newSpaceLowerBound, newSpaceUpperBound;
memUIndex scavengeWarningThreshold;
// The last entry that walkArea found sound. After a failed check, the damage lies in the entry
// reached from this one.
oop prevNewSpaceOkObj;
bool scavengeInProgress = false;

// Marks the end of each area's used part. Run it before any walk: for a last entry whose body lies
// elsewhere, getNextNewSpaceObj reads the word at the free pointer. In a full area that is the
// word at the boundary itself.
void writeNewSpaceSentinels() {
  *newWordAt(eden.firstFreeSlot) = bogusSentinel;
  *newWordAt(pastSpace.firstFreeSlot) = bogusSentinel;
  *newWordAt(futureSpace.firstFreeSlot) = bogusSentinel;
}

namespace {


// Lays out an object at [newOop] with its body at [dataPtr] up to [end].
void writeNewObj(oop newOop, q32 dataPtr, q32 end, oop clssTag, q32 bytes, oopUInt flagWord,
                 oop initVal) {
  entPtr(newOop) = dataPtr;
  entClass(newOop) = clssTag;
  entMisc(newOop) = flagWord;
  // A size too big for the header is kept in the word before the body, which the caller must have
  // left room for.
  setSizeCode(newOop, bytes > maxSizeInHeader ? longCode : bytes);
  if (bytes > maxSizeInHeader) wordAt(dataPtr - 4)[0] = bytes;
  // An initVal of 1 asks for no fill. Otherwise the fill runs to the rounded end, so the padding
  // after a byte body is set too.
  if (initVal != 1)
    for (q32 *w = wordAt(dataPtr), *stop = wordAt(end); w < stop; w++) *w = initVal;
}

// Bumps [freeSlot] for an object of [bytes]; answers the object or 0 when
// it would pass [limit] (and then leaves the pointer as it was).
oop bumpAlloc(q32 &freeSlot, q32 limit, oop clssTag, q32 bytes, oopUInt flagWord, oop initVal) {
  q32 newOop = freeSlot;
  q32 dataPtr = newOop + newEntryBytes + (bytes > maxSizeInHeader ? 4 : 0);
  // Summed in 64 bits so that a huge size cannot wrap round and seem to fit. The body is rounded
  // up to whole words: 10 bytes take 12.
  ulonglong end = ulonglong(dataPtr) + ((ulonglong(bytes) + 3) & ~3ull);
  if (end > limit) return 0;
  freeSlot = q32(end);
  writeNewObj(newOop, dataPtr, q32(end), clssTag, bytes, flagWord, initVal);
  if (initVal != 1) vmAssert(objOk(newOop));
  return newOop;
}

// True when the body follows its entry directly, or after the one size word that a long object
// has.
bool bodyIsInline(oop o) {
  q32 code = entSizeCode(o);
  return entPtr(o) - (code > maxSizeInHeader ? 4 : 0) == o + newEntryBytes;
}

}  // namespace

// Steps to the next entry by working out how many words (k) follow this one. The areas have no
// other index, so each walk depends on the entry's size fields being intact.
oop getNextNewSpaceObj(oop objOop) {
  vmAssert(oopIsObj(objOop) && objOop < oldNewSpaceBoundary);
  q32 k;
  if (entClass(objOop) == 0) {
    // A filler stores its count of following words in the flag word, as recycleNewOtEntry wrote
    // it.
    k = entMisc(objOop);
  } else if (bodyIsInline(objOop)) {
    q32 code = entSizeCode(objOop);
    // For a long body of n bytes, (n + 7) / 4 is the size word plus the body rounded up to words.
    k = code <= maxSizeInHeader ? (code + 3) / 4 : (wordAt(entPtr(objOop) - 4)[0] + 7) / 4;
  } else {
    // The body lies elsewhere, so the word behind the entry decides. Low bits 11 mean a count of
    // words to skip: 23 gives 5. Anything else is the start of the next entry, whose first word is
    // its data pointer and is word aligned.
    q32 behind = wordAt(objOop + newEntryBytes)[0];
    k = (behind & 3) == 3 ? behind >> 2 : 0;
  }
  return objOop + newEntryBytes + 4 * k;
}

// The past-eden-boundary case posts the scavenge too: the request stays
// posted while the object lands in past space.
oop allocInNewSpace(oop clssTag, oopInt dataSize, oopUInt flagWord, oop initVal) {
  if (dataSize < 0) return nonOop;
  q32 bytes = q32(dataSize);
  q32 newOop = eden.firstFreeSlot;
  ulonglong end = ulonglong(newOop) + newEntryBytes + (bytes > maxSizeInHeader ? 4 : 0) + ((ulonglong(bytes) + 3) & ~3ull);
  // Set as soon as the object passes the threshold, even if it still fits in eden, so the scavenge
  // is asked for before eden is full.
  if (end > eden.warningThreshold) setRequest(scavengeRequest);
  if (end > eden.boundary) return allocInPastSpace(clssTag, dataSize, flagWord, initVal);
  return bumpAlloc(eden.firstFreeSlot, eden.boundary, clssTag, bytes, flagWord, initVal);
}

// The last resort of allocInNewSpace. When past space is full too, the answer is bumpAlloc's 0 and
// the free pointer stays put.
oop allocInPastSpace(oop clssTag, oopInt dataSize, oopUInt flagWord, oop initVal) {
  if (dataSize < 0) return nonOop;
  return bumpAlloc(pastSpace.firstFreeSlot, pastSpace.boundary, clssTag, q32(dataSize), flagWord, initVal);
}

// Reserves a bare entry without a body and writes none of its fields. The caller must fill it
// before anything walks the area. A pointer that was moved past its boundary is put back, so a
// failed try leaves both areas as they were.
oop newEntryFromEdenElsePast() {
  oop newOop = eden.firstFreeSlot;
  eden.firstFreeSlot += newEntryBytes;
  if (eden.firstFreeSlot <= eden.warningThreshold) return newOop;
  setRequest(scavengeRequest);
  if (eden.firstFreeSlot <= eden.boundary) return newOop;
  eden.firstFreeSlot = newOop;
  newOop = pastSpace.firstFreeSlot;
  pastSpace.firstFreeSlot += newEntryBytes;
  if (pastSpace.firstFreeSlot <= pastSpace.boundary) return newOop;
  pastSpace.firstFreeSlot = newOop;
  return nonOop;
}

// Turns an entry into a filler: class 0 marks it, and jumpSlots counts the words after the entry,
// not the entry's own. The count must lead exactly to the next entry or the walk loses its place.
// The zero data pointer also reads as "nothing to skip" for a bodiless entry just before it.
void recycleNewOtEntry(oop objOop, memUIndex jumpSlots) {
  vmAssert(objOop < oldNewSpaceBoundary && !objInFutureSpace(objOop));
  entPtr(objOop) = 0;
  entClass(objOop) = 0;
  entMisc(objOop) = jumpSlots;
  vmDeepAssert(1, newSpaceObjOk(objOop));
}

namespace {
// A filler's flag word is its word count, not a size field: only a real
// object can own a large- or fixed-space block.
void recycleDeadNewObj(oop objOop) {
  // The dead object may be the last in its area, where the step reads the word at the free
  // pointer.
  writeNewSpaceSentinels();
  // Taken before the entry is overwritten, since the step needs the old size.
  oop next = getNextNewSpaceObj(objOop);
  memUIndex jump = (next - objOop - newEntryBytes) / 4;
  if (entClass(objOop) != 0) {
    q32 code = entSizeCode(objOop);
    if (code == largeCode)
      reRegisterLargeObj(objOop, nonOop);
    else if (code == fixedCode)
      reRegisterFixedObj(objOop, nonOop);
  }
  recycleNewOtEntry(objOop, jump);
}
}  // namespace

void recycleNewObj(oop objOop) {
  recycleDeadNewObj(objOop);
  vmDeepAssert(2, newSpaceOk(false));
}

// Answers nonOop for byte objects and for requests to grow. Otherwise it shrinks in place and
// answers the same object, or answers a shorter copy and leaves the original as it was, so callers
// must use the result.
oop shrinkOrCopyNewObj(oop obj, memUIndex newSlots) {
  if (!entHasPtrs(obj)) return nonOop;
  q32 code = entSizeCode(obj);
  q32 oldBytes = entByteSize(obj);
  memUIndex sizeSlots = (oldBytes + 3) / 4;
  if (newSlots > sizeSlots) return nonOop;
  q32 newBytes = newSlots * 4;
  q32 body = entPtr(obj);
  // A filler needs a 3-word entry, so fewer freed words cannot be tiled. Going from 10 slots to 6
  // frees 4 words, an entry and 1 filler word; going from 10 to 8 frees 2 and takes the copying
  // path. Bodies outside new space are copied as well.
  if (sizeSlots - newSlots > 2 && body != 0 && body < oldNewSpaceBoundary) {
    memUIndex fillerWords = sizeSlots - newSlots - 3;
    if (code == longCode && newBytes <= maxSizeInHeader) {
      // The size now fits in the header, so the body slides down over its size word to stay
      // directly behind the entry. The ranges overlap, hence memmove, and the word gained goes to
      // the filler.
      memmove(hostPtr(body - 4), hostPtr(body), newBytes);
      body -= 4;
      entPtr(obj) = body;
      setSizeCode(obj, newBytes);
      fillerWords++;
    } else if (code == longCode) {
      wordAt(body - 4)[0] = newBytes;
    } else {
      setSizeCode(obj, newBytes);
    }
    recycleNewOtEntry(body + newBytes, fillerWords);
    vmDeepAssert(2, newSpaceOk(false));
    return obj;
  }
  // The object is made to claim the smaller size just for the copy, then gets its old size back.
  // Without that, a walk would step into the middle of its body.
  q32 savedMisc = entMisc(obj), savedWord = code == longCode ? wordAt(body - 4)[0] : 0;
  if (newBytes > maxSizeInHeader) {
    wordAt(body - 4)[0] = newBytes;
  } else {
    setSizeCode(obj, newBytes);
  }
  oop copy = createShallowCopyOf(obj);
  entMisc(obj) = savedMisc;
  if (code == longCode) wordAt(body - 4)[0] = savedWord;
  return copy;
}

void sweepNewSpace() {
  writeNewSpaceSentinels();
  // The bounds are copied, which is fine because recycling leaves the free pointers alone.
  for (contiguousSpace area : {contiguousSpace{eden.firstSlot, eden.firstFreeSlot, eden.boundary}, pastSpace}) {
    for (oop o = area.firstSlot; o < area.firstFreeSlot;) {
      oop next = getNextNewSpaceObj(o);
      // The class is tested first because a filler's flag word is a count, whose bits could look
      // like a mark.
      if (entClass(o) != 0 && entIsMarked(o)) {
        entMisc(o) &= ~markBit;
        entClass(o) = forwardedOop(entClass(o));
        if (entSizeCode(o) != largeCode && entHasPtrs(o) && entPtr(o) != 0) {
          memUIndex words = (entByteSize(o) + 3) / 4;
          q32 *w = wordAt(entPtr(o));
          // Words with the low bit set are SmallIntegers, not oops, and stay as they are.
          for (memUIndex i = 0; i < words; i++)
            if ((w[i] & 1) == 0) w[i] = forwardedOop(w[i]);
        }
      } else {
        recycleDeadNewObj(o);  // the survivors after it are not forwarded yet
      }
      o = next;
    }
  }
}

// Answers the first object of the class from startPtr on, which must be the start of an entry. The
// sentinel ends the walk if stopPtr lies beyond the used part.
oop searchNewSpace(q32 startPtr, q32 stopPtr, oop classOop) {
  writeNewSpaceSentinels();
  for (oop o = startPtr; o < stopPtr && entPtr(o) != bogusSentinel; o = getNextNewSpaceObj(o))
    if (entClass(o) != 0 && entClass(o) == classOop) return o;
  return nonOop;
}

// ---- Checkers -------------------------------------------------------------------

namespace {

// The new-space rules are reported only while assertions are on.
#define NEW_CHECK(c, text) CHECK_OK_TEXT(c, text, reportWhileAsserting)
#define NEW_NOTE(c, text) CHECK_NOTE_TEXT(c, text, reportWhileAsserting)

// With includeFree the free pointer itself counts as inside: an empty body at the very end of an
// area points there.
bool inUsedArea(const contiguousSpace &s, q32 a, bool includeFree) {
  return a >= s.firstSlot && (includeFree ? a <= s.firstFreeSlot : a < s.firstFreeSlot);
}

bool addressInFixedSegment(q32 a) {
  for (q32 seg = fixedSpaceSegs.firstSeg; seg; seg = hostPtrTo<fixedSpaceSegment>(seg)->nextSeg) {
    // The current segment's up-to-date bounds are in fixedSpace, not in the record at the
    // segment's start.
    const fixedSpaceSegment *h = seg == fixedSpaceSegs.currentSeg ? &fixedSpace : hostPtrTo<fixedSpaceSegment>(seg);
    if (a >= seg + slotsInFixedSpaceSegStruct * 4 && a < h->topFtEntry + bytesInFtEntry) return true;
  }
  return false;
}

bool couldBeNewDataPtr(q32 p) {
  if (p & 3) return false;
  contiguousSpace e{eden.firstSlot, eden.firstFreeSlot, eden.boundary};
  return inUsedArea(pastSpace, p, true) || inUsedArea(e, p, true) ||
         (p >= largeSpaceBaseSlot && p < largeSpaceUpperBound) || addressInFixedSegment(p);
}

// A plausibility test only. SmallIntegers pass because a class word may hold a tag index instead
// of a class.
bool couldBeClassWord(oop c) {
  if (oopIsInt(c)) return true;
  return (c & 3) == 0 && c >= newSpaceLowerBound && !(c >= startOfStackZone && c < endOfStackZone);
}

// The checks on an object's class and external body that the scavenge
// checker shares.
bool newObjBodyOk(oop ooop) {
  q32 code = entSizeCode(ooop);
  if (code <= sizeLongVal) {
    NEW_CHECK(couldBeNewDataPtr(entPtr(ooop)), "couldBeNewDataPtr(objDataPtr(ooop, oop))");
  } else if (code == sizeFixedSpaceVal) {
    NEW_CHECK(fsBlockOk(ooop), "fsBlockOk(ooop)");
  } else {
    NEW_CHECK(!entHasPtrs(ooop), "!objHasPtrs(ooop)");
    NEW_CHECK(entByteSize(ooop) != 0, "objByteDataSize(ooop) != 0");
    NEW_CHECK(code == sizeLargeSpaceVal, "objDataInLargeSpace(ooop) || objDataInFixedSpace(ooop)");
    NEW_CHECK(lsBlockOk(ooop), "lsBlockOk(ooop)");
  }
  // The long form is only for sizes the header cannot hold, so each size has just one valid
  // coding.
  if (code == sizeLongVal) NEW_CHECK(wordAt(entPtr(ooop) - 4)[0] > maxSizeInHeader, "!bogusSizeOvfl(ooop)");
  NEW_CHECK(couldBeClassWord(entClass(ooop)), "couldBeOop(objClass(ooop))");
  return true;
}

// Answers false only when the search should stop. A full search goes on past bad entries and
// answers true, so the caller must look at ok as well.
template <class ObjCheck> bool walkArea(contiguousSpace area, bool fullSearch, bool &ok, ObjCheck check) {
  for (oop o = area.firstSlot; o < area.firstFreeSlot; o = getNextNewSpaceObj(o)) {
    if (!NEW_NOTE(check(o), "newSpaceObjOk((oop)ptr)")) {
      ok = false;
      if (!fullSearch) return false;
    } else {
      prevNewSpaceOkObj = o;
    }
  }
  return true;
}

}  // namespace

bool newSpaceObjOk(oop ooop) {
  if constexpr (!checksBuilt) return true;
  if (entClass(ooop) == 0) return true;
  NEW_CHECK(objInEden(ooop) || objInPastSpace(ooop), "objInEden(ooop) || objInPastSpace(ooop)");
  if (!newObjBodyOk(ooop)) return false;
  NEW_CHECK(objDataOk(ooop), "objDataOk(ooop)");
  NEW_CHECK(!(entMisc(ooop) & inRtBit), "!objInRt(ooop)");
  NEW_CHECK(!(entMisc(ooop) & inOldRtBit), "!objInOldRt(ooop)");
  NEW_CHECK(!(entPtr(ooop) & forwardedBit), "!objIsForwarded(ooop)");
  NEW_CHECK(objHasValidWeaknessProperties(ooop), "objHasValidWeaknessProperties(ooop)");
  return true;
}

bool newSpaceOk(bool fullSearch) {
  if constexpr (!checksBuilt) return true;
  bool ok = true;
  // Notes a broken rule in ok and answers whether to go on: after a failure, only a full search
  // does.
  auto rule = [&](bool held) {
    if (!held) ok = false;
    return ok || fullSearch;
  };
  if (!rule(NEW_NOTE(eden.firstSlot <= eden.firstFreeSlot && eden.firstFreeSlot <= eden.boundary, "edenAllocPtrOk()")))
    return false;
  if (!rule(NEW_NOTE(eden.warningThreshold >= eden.firstSlot && eden.warningThreshold <= eden.boundary,
                     "eden.warningThreshold >= eden.firstSlot && eden.warningThreshold <= eden.boundary")))
    return false;
  writeNewSpaceSentinels();
  if (!rule(NEW_NOTE(slotsUsed(futureSpace) == 0, "slotsUsed(futureSpace) == 0"))) return false;
  // Kept for the full search, which carries on after bad bounds but must not walk an area that has
  // them.
  bool pastBounded = pastSpace.firstSlot <= pastSpace.firstFreeSlot && pastSpace.firstFreeSlot <= pastSpace.boundary;
  if (!rule(NEW_NOTE(pastSpace.firstSlot <= pastSpace.firstFreeSlot, "pastSpace.firstSlot <= pastSpace.firstFreeSlot"))) return false;
  if (!rule(NEW_NOTE(pastSpace.firstFreeSlot <= pastSpace.boundary, "pastSpace.firstFreeSlot <= pastSpace.boundary"))) return false;
  if (pastBounded && !walkArea(pastSpace, fullSearch, ok, newSpaceObjOk)) return false;
  bool edenBounded = eden.firstSlot <= eden.firstFreeSlot && eden.firstFreeSlot <= eden.boundary;
  if (!rule(NEW_NOTE(eden.firstSlot <= eden.firstFreeSlot, "eden.firstSlot <= edenAllocPtr()"))) return false;
  if (!rule(NEW_NOTE(eden.firstFreeSlot <= eden.boundary, "edenAllocPtr() <= eden.boundary"))) return false;
  if (edenBounded && !walkArea({eden.firstSlot, eden.firstFreeSlot, eden.boundary}, fullSearch, ok, newSpaceObjOk))
    return false;
  // A broken remembered table fails the check even in a full search.
  NEW_CHECK(rtOk(false), "rtOk(rtEntriesMayOrMayNotBeMarked)");
  return ok;
}

// The check for use during a scavenge, when an object may be in future space or already forwarded.
// The data pointer of a forwarded entry holds the new place plus tag bits, so a copy in future
// space is checked in its turn.
bool newSpaceObjOkScavenge(oop ooop) {
  if constexpr (!checksBuilt) return true;
  NEW_CHECK(objInEden(ooop) || objInPastSpace(ooop) || objInFutureSpace(ooop),
            "objInEden(ooop) || objInPastSpace(ooop) || objInFutureSpace(ooop)");
  if (entClass(ooop) == 0) return true;
  bool forwarded = entPtr(ooop) & forwardedBit;
  if (!forwarded) {
    if (!newObjBodyOk(ooop)) return false;
    NEW_CHECK(objDataOk(ooop), "objDataOk(ooop)");
    return true;
  }
  NEW_CHECK(couldBeClassWord(entClass(ooop)), "couldBeOop(objClass(ooop))");
  oop newOop = entPtr(ooop) & ~q32(3);
  NEW_CHECK(!objInFutureSpace(newOop) || newSpaceObjOkScavenge(newOop),
            "!objInFutureSpace(newOop) || newSpaceObjOkScavenge(newOop)");
  return true;
}

bool newSpaceOkScavenge() {
  if constexpr (!checksBuilt) return true;
  writeNewSpaceSentinels();
  oop ptr = futureSpace.firstSlot;
  for (; ptr < futureSpace.firstFreeSlot; ptr = getNextNewSpaceObj(ptr))
    NEW_CHECK(newSpaceObjOkScavenge(ptr), "newSpaceObjOkScavenge((oop)ptr)");
  // The last step must land exactly on the free pointer; overshooting means some entry's size is
  // wrong.
  NEW_CHECK(ptr == futureSpace.firstFreeSlot, "ptr == futureSpace.firstFreeSlot");
  return true;
}

// ---- The tenure threshold ---------------------------------------------------------

namespace {
memIndex badTimesThreshold;
constexpr memUIndex survivorSlack = 250;
memUIndex survivorSlots() { return (pastSpace.boundary - pastSpace.firstSlot) / 4; }
}  // namespace

q32 getTenureThreshold() { return q32(badTimesThreshold); }
void setTenureThreshold(memIndex slots) { badTimesThreshold = slots; }

// Takes and answers bytes but stores slots, and needs past space to be placed already. With 10000
// survivor slots the cap is 9750: a wish for 48000 bytes (12000 slots) is cut to 9750 and answers
// 39000, while 20000 bytes stands.
q32 initScavenger(q32 bytesInPreferredThreshold) {
  memUIndex preferred = bytesInPreferredThreshold / 4;
  memUIndex cap = survivorSlots() - survivorSlack;  // wraps for small spaces: the preferred value stands
  badTimesThreshold = memIndex(std::min(preferred, cap));
  return q32(badTimesThreshold) * 4;
}
