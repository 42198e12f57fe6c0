// Method lookup through the method cache, the vToN tables and the method
// dictionaries.
#include "tran/nmLookup.h"

#include "ext/exError.h"
#include "mman/mmClassNames.h"
#include "mman/mmObj.h"
#include "mman/mmObjCheck.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "mman/mmTrusted.h"
#include "plat/lnxArena.h"
#include "stack/dumps.h"
#include "stack/fatal.h"
#include "stack/flavour.h"
#include "stack/frames.h"
#include "stack/zemOptions.h"
#include "tran/nmCompact.h"
#include "tran/nmPIC.h"
#include "tran/nmSend.h"
#include "tran/nmServices.h"
#include "tran/nmWatch.h"
#include "tran/tMain.h"
#include "tran/tServices.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>  // keep

q32 mCache;
q8 mCacheNewFlags[mCacheEntries / 8];
q32 mCacheToggle;
ulonglong lookupGeneration = 1;  // a cache zeroed at start matches none
q32 lookupCounts[6];
q32 collisions;
oop foundVMethod;
int linearSearchLimit = 128;
int notInTableReason;

static q32 block0Heads[128], block1Heads[256], block2Heads[128], blockManyHeads[16], nHeads[256], picHeads[128];
vToNTable allVToNTables[numVToNTables] = {
    {block0Heads, 127}, {block1Heads, 255}, {block2Heads, 127}, {blockManyHeads, 15}, {nHeads, 255}, {picHeads, 127},
};


// ---- The method cache -----------------------------------------------------------

// The entries filled since the cache was last emptied, so that emptying it
// touches those and not the whole cache: a collection empties it each
// time, and few lookups fill it between two.  The set holds for the cache
// at [filledCache]; another cache (a new zone, a test's own) is emptied
// whole first.
static q8 mCacheFilled[mCacheEntries / 8];
static q32 filledCache;

// Calls [visit] with the index of each entry whose bit is set in [bits],
// a bit per entry, eight entries a byte, walked 64 entries at a time.
template <typename Visit> static void forEachBitSet(const q8 *bits, Visit visit) {
  for (q32 w = 0; w < mCacheEntries / 64; ++w) {
    uint64_t word;
    memcpy(&word, bits + 8 * w, sizeof word);
    for (; word != 0; word &= word - 1) visit(64 * w + q32(__builtin_ctzll(word)));
  }
}

int initMCache(q32 base, q32 size) {
  q32 aligned = (base + 3) & ~q32(3);
  ulonglong used = ulonglong(aligned - base) + mCacheBytes;
  if (used > size) return -1;
  mCache = aligned;
  filledCache = 0;
  linearSearchLimit = zemOptionSet(zem_shortMethodDictSearch) ? 30 : 128;
  return int(used);
}

// Accessor caches of the four basic classes and the one-entry answer cache.
struct accessPrimitives {
  int atPrim, atPutPrim, sizePrim;
};
static accessPrimitives basicAccessPrims[4];
static const int basicAccessClassX[4] = {arrayClassX, byteStringClassX, byteArrayClassX, twoByteStringClassX};
static oop lastAccessClass, lastBasicAccessClass;
static bool lastAccessWrite;

void clearBACCache() {
  memset(basicAccessPrims, 0, sizeof basicAccessPrims);
  lastAccessClass = lastBasicAccessClass = 0;
  lastAccessWrite = false;
}

void clearMCache() {
  ++lookupGeneration;
  if (mCache && mCache == filledCache) {
    auto empty = [](q32 i) { *mCacheEntry(i) = {0, 0}; };
    forEachBitSet(mCacheFilled, empty);
    forEachBitSet(mCacheNewFlags, empty);
  } else if (mCache) {
    memset(hostPtr(mCache), 0, mCacheBytes);
    filledCache = mCache;
  }
  memset(mCacheFilled, 0, sizeof mCacheFilled);
  memset(mCacheNewFlags, 0, sizeof mCacheNewFlags);
  clearBACCache();
  vmDeepAssert(1, mCacheIsEmpty());
}

static void clearNewFlag(q32 i) { mCacheNewFlags[i >> 3] &= q8(~(1 << (i & 7))); }

// After a scavenge: entries whose class was in new space follow it, or are
// emptied when it died or their native method was freed.
void nmUpdateNewRefsFromMCache(bool (*follow)(oop *ref)) {
  ++lookupGeneration;
  forEachBitSet(mCacheNewFlags, [follow](q32 i) {
    mCacheEntryS *e = mCacheEntry(i);
    if (e->classTag == 0) {
      clearNewFlag(i);
    } else if (nmIsFree(nmAt(e->method))) {
      e->classTag = 0;
      clearNewFlag(i);
    } else if (!objIsNew(e->classTag)) {
      clearNewFlag(i);
    } else if (!follow(&e->classTag)) {
      e->classTag = 0;
      clearNewFlag(i);
    }
  });
  lastAccessClass = lastBasicAccessClass = 0;
}

bool mCacheIsEmpty() {
  if (!mCache) return true;
  for (q32 i = 0; i < mCacheEntries; ++i)
    if (mCacheEntry(i)->classTag != 0) return false;
  return true;
}

bool mCacheOK() {
  for (q32 i = 0; i < mCacheEntries; ++i) {
    mCacheEntryS *e = mCacheEntry(i);
    if (e->classTag == 0) continue;
    nMethod *nm = nmAt(e->method);
    if (nmHasStatus(nm, nmStatusUnlinked) && nmMarkField(nm) == 0) return false;
  }
  return true;
}

static void setNewFlag(q32 i) { mCacheNewFlags[i >> 3] |= q8(1 << (i & 7)); }

// ---- Hashes and compiled-method headers -------------------------------------------

oopInt selectorHash(oop selector) {
  return oopIsImm(selector) ? oopInt(selector) >> 2 : oopInt(objHash(selector));
}

static bool isByteObj(oop o) { return oopIsObj(o) && !objHasPtrs(o); }

// The method's `bytes` slot, or 0 when it has none.
static oop vMethodBytes(oop vmethod) {
  if (!oopIsObj(vmethod) || !objHasPtrs(vmethod) || objOopDataSlots(vmethod) < 2) return 0;
  return objSlot(vmethod, 0);
}

bool vMethodIsBlock(oop vmethod) {
  oop bytes = vMethodBytes(vmethod);
  if (oopIsInt(bytes)) return (bytes & 0x80) != 0;
  return isByteObj(bytes) && objByteDataSize(bytes) > 0 && (objBytePtr(bytes)[0] & 0x20);
}

bool vMethodIsCutRun(oop vmethod) {
  constexpr q8 extendedAndCut = 0x80 | 0x40 | 0x20;
  oop bytes = vMethodBytes(vmethod);
  return isByteObj(bytes) && objByteDataSize(bytes) > 0 && (objBytePtr(bytes)[0] & extendedAndCut) == extendedAndCut;
}

int vMethodNumArgs(oop vmethod) {
  oop bytes = vMethodBytes(vmethod);
  if (oopIsInt(bytes)) return (bytes >> 4) & 3;
  if (!isByteObj(bytes) || objByteDataSize(bytes) == 0) return 0;
  q8 *b = objBytePtr(bytes);
  if (b[0] & 0x80) return objByteDataSize(bytes) > 1 ? b[1] : 0;
  return (b[0] >> 2) & 3;
}

// The characters that begin a binary selector, as the compiler reads them.
struct BinaryChars {
  bool is[256] = {};
  constexpr BinaryChars() {
    for (const char *c = "~&*/\\+=><,@%-?!|"; *c; ++c) is[q8(*c)] = true;
  }
};
constexpr BinaryChars binaryChars;

int selectorArity(oop selector) {
  if (!isObjectOfClass(selector, sysOop(byteSymbolClassX))) return -1;
  q32 size = objByteDataSize(selector);
  if (size == 0) return -1;
  const q8 *b = objBytePtr(selector);
  int colons = 0;
  for (q32 i = 0; i < size; ++i) colons += b[i] == ':';
  return colons > 0 ? colons : binaryChars.is[b[0]] ? 1 : 0;
}

bool vMethodFitsSelector(oop vmethod, oop selector) {
  if (vMethodIsBlock(vmethod)) return false;
  int arity = selectorArity(selector);
  return arity < 0 || arity == vMethodNumArgs(vmethod);
}

int getPrimitiveNumber(oop vmethod) {
  oop bytes = vMethodBytes(vmethod);
  if (oopIsInt(bytes)) return (bytes >> 24) == 254 ? int((bytes >> 8) & 0xFFFF) : 0;
  if (!isByteObj(bytes) || objByteDataSize(bytes) == 0) return 0;
  q8 *b = objBytePtr(bytes);
  q32 at = (b[0] & 0x80) ? 4 : 1;
  if (objByteDataSize(bytes) < at + 3 || b[at] != 254) return 0;
  return b[at + 1] << 8 | b[at + 2];
}

// ---- vToN tables ------------------------------------------------------------------

void clearNTable() {
  for (vToNTable &t : allVToNTables) memset(t.table, 0, (t.mask + 1) * sizeof(q32));
}

static vToNTable *blockTableForArgs(q32 n) { return &allVToNTables[n <= 2 ? int(n) : int(blockManyNTableX)]; }

vToNTable *nTableFor(oop vmethod) {
  return vMethodIsBlock(vmethod) ? blockTableForArgs(q32(vMethodNumArgs(vmethod))) : nTable();
}

vToNTable *nTableForNMethod(nMethod *nm) {
  return nmHasStatus(nm, nmStatusBlock) ? blockTableForArgs(nmGetXNumArgs(nm)) : nTable();
}

static q32 *bucketOf(vToNTable *t, q32 hash) { return &t->table[hash & t->mask]; }

static bool live(nMethod *nm) { return !nmHasStatus(nm, nmStatusUnlinked); }

// Unhooks the entry whose link word is [linkWord] and puts it at the chain's head.
static void moveToFront(q32 *head, q32 *linkWord) {
  if (linkWord == head) return;
  nMethod *nm = nmAt(*linkWord);
  *linkWord = nm->link;
  nm->link = *head;
  *head = nmAddr(nm);
}

// The blank takes [selector]; a new-space selector needs a place on the
// new-reference list, and without one the blank stays blank.
static bool giveBlankSelector(nMethod *blank, oop selector) {
  if (oopIsObj(selector) && objIsNew(selector)) {
    if (!nmHasStatus(blank, nmStatusNewRef)) {
      if (!nMethodAddToList(blank)) return false;
      nmAddStatus(blank, nmStatusNewRef);
    }
  }
  blank->selector = selector;
  return true;
}

q32 vToNMethodInTable(oop vmethod, oop selector, vToNTable *table) {
  if (!oopIsObj(vmethod)) return 0;
  q32 *head = bucketOf(table, getObjHash(vmethod));
  q32 *firstLink = nullptr, *blankLink = nullptr;
  for (q32 *link = head; *link; link = &nmAt(*link)->link) {
    nMethod *nm = nmAt(*link);
    if (!live(nm) || nm->ms != vmethod) continue;
    if (firstLink == nullptr) firstLink = link;
    if (nm->selector == selector) {
      q32 answer = *link;
      if (selector != 0 || link == firstLink) moveToFront(head, link);
      return answer;
    }
    if (selector == 0 && link != firstLink) return *link;  // any later live entry will do
    if (nm->selector == 0) blankLink = link;
  }
  if (firstLink == nullptr) return 0;
  if (blankLink && vMethodFitsSelector(vmethod, selector)) {
    nMethod *blank = nmAt(*blankLink);
    if (!giveBlankSelector(blank, selector)) return tranAllocationFailed;
    moveToFront(head, blankLink);
    return nmAddr(blank);
  }
  if (selector != 0) return 0;
  q32 answer = *firstLink;
  moveToFront(head, firstLink);
  return answer;
}

q32 vToNMethod(oop vmethod, oop selector) { return vToNMethodInTable(vmethod, selector, nTableFor(vmethod)); }

q32 blockVToNMethod(oop vmethod, int numArgs) {
  return vToNMethodInTable(vmethod, 0, blockTableForArgs(q32(numArgs)));
}

q32 addNMethodInTable(oop vmethod, oop selector, vToNTable *table) {
  if (!oopIsObj(vmethod)) return tranBadMethod;
  nmWatchTranslation(selector);
  q32 answer = nmTranslate(vmethod, selector, nullptr);
  if (isTranFailCode(answer)) return answer;
  nMethod *nm = nmAt(answer);
  if (nmHasStatus(nm, nmStatusNewRef) && !nMethodAddToList(nm)) {
    nMethodDealloc(nm);
    return tranAllocationFailed;
  }
  q32 *head = bucketOf(table, getObjHash(vmethod));
  nm->link = *head;
  *head = answer;
  return answer;
}

q32 addNMethod(oop vmethod, oop selector) { return addNMethodInTable(vmethod, selector, nTableFor(vmethod)); }

// An object of eden, a survivor space or an object table (a free block's size
// or a stale word is none of these).
static bool inHeapOrTable(oop o) { return oopIsObj(o) && probablyObj(o); }

bool nMethodIsInTables(q32 p) {
  if (p & 3 || p < minNZonePC || p >= minNZoneRTPC) return notInTableReason = 1, false;
  nMethod *nm = nmAt(p);
  vToNTable *table;
  q32 hash;
  if (nmHasStatus(nm, nmStatusPIC)) {
    oop s = nm->selector;
    if (s == 0 || (!oopIsImm(s) && !inHeapOrTable(s))) return notInTableReason = 2, false;
    if (oopIsObj(s) && objHash(s) == 0) return notInTableReason = 3, false;
    hash = q32(selectorHash(s));
    table = nPICtable();
  } else {
    oop m = nm->ms;
    if (m == 0) return notInTableReason = 4, false;
    if (!inHeapOrTable(m)) return notInTableReason = 5, false;
    if (objHash(m) == 0) return notInTableReason = 6, false;
    hash = objHash(m);
    table = nTableForNMethod(nm);
  }
  for (q32 e = *bucketOf(table, hash); e; e = nmAt(e)->link)
    if (e == p) return true;
  return notInTableReason = 5, false;
}

q32 *findNMethodLinkBefore(nMethod *nm) {
  bool pic = nmHasStatus(nm, nmStatusPIC);
  vToNTable *table = pic ? nPICtable() : nTableForNMethod(nm);
  q32 hash = pic ? q32(selectorHash(nm->selector)) : objHash(nm->ms);
  for (q32 *link = bucketOf(table, hash); *link; link = &nmAt(*link)->link)
    if (*link == nmAddr(nm)) return link;
  vmAssert(!"findNMethodLinkBefore: not on its chain");
  return nullptr;
}

// ---- Dictionary walk ------------------------------------------------------------

// Whether [cls] can be read as a class: a pointer object with superclass,
// method dictionary and format.
static bool readableClass(oop cls) { return oopIsObj(cls) && objHasPtrs(cls) && objOopDataSlots(cls) >= 3; }

// The compiled method [dict] holds for [selector], or 0.
static oop searchDictionary(oop dict, oop selector, oopInt wantedHash) {
  if (!oopIsObj(dict) || !objHasPtrs(dict)) return 0;
  oop dictClass = objClass(dict);
  if (!readableClass(dictClass)) return 0;
  q32 named = classFixedFields(dictClass), slots = objOopDataSlots(dict);
  if (slots <= named) return 0;
  q32 cmsize = slots - named;
  oop *pairs = objOopPtr(dict) + named;
  auto scan = [&](q32 from, q32 to) -> oop {   // the keys at [from, to) by twos
    for (q32 k = from; k + 1 < to; k += 2)
      if (pairs[k] == selector) return pairs[k + 1];
    return 0;
  };
  if (int(cmsize) < linearSearchLimit) return scan(0, cmsize);
  oopInt low = 1, high = oopInt(cmsize) - 1;
  if ((high & 1) == 0) --high;  // an odd slot count leaves the last key without a method
  while (low <= high) {
    oopInt m = ((low + high) >> 1) | 1;
    if (pairs[m - 1] == selector) return pairs[m];
    // A key made an immediate since the keys were sorted (a one-way become
    // of its Symbol) tells nothing of where the others lie.
    if (oopIsImm(pairs[m - 1])) return scan(q32(low - 1), q32(high + 1));
    oopInt h = selectorHash(pairs[m - 1]);
    if (h < wantedHash) {
      low = m + 2;
    } else if (h > wantedHash) {
      high = m - 2;
    } else {
      for (oopInt k = m - 2; k >= low && selectorHash(pairs[k - 1]) == wantedHash; k -= 2)
        if (pairs[k - 1] == selector) return pairs[k];
      for (oopInt k = m + 2; k <= high && selectorHash(pairs[k - 1]) == wantedHash; k += 2)
        if (pairs[k - 1] == selector) return pairs[k];
      return 0;
    }
  }
  return 0;
}

// Probes the cache for (cls, selector): the matching entry's method, or 0.
static q32 probe(oop cls, oop selector, q32 *first, int hitCounter) {
  q32 i = (objHash(cls) + q32(selectorHash(selector))) & mCacheMask;
  q32 j = (i + mCacheSecondProbe) & mCacheMask;
  *first = i;
  for (q32 slot : {i, j}) {
    mCacheEntryS *e = mCacheEntry(slot);
    if (e->classTag == cls && nmAt(e->method)->selector == selector) {
      ++lookupCounts[hitCounter + (slot == j)];
      return e->method;
    }
  }
  return 0;
}

// The slot a successful lookup fills, chosen so that two classes competing
// for one pair end up in both slots.
static q32 fillSlot(q32 i) {
  q32 j = (i + mCacheSecondProbe) & mCacheMask;
  bool iUsed = mCacheEntry(i)->classTag != 0, jUsed = mCacheEntry(j)->classTag != 0;
  if (!iUsed) return (mCacheToggle == 0 || jUsed) ? i : j;
  if (mCacheToggle == 0) return jUsed ? i : j;
  return j;
}

static void fill(q32 slot, oop cls, q32 method) {
  mCacheEntryS *e = mCacheEntry(slot);
  if (e->classTag != 0) ++collisions;
  e->classTag = cls;
  e->method = method;
  mCacheFilled[slot >> 3] |= q8(1 << (slot & 7));
  if (objIsNew(cls)) setNewFlag(slot);
}

static oop lookupClassFor(oop lookupClass) {
  if (!classTagIsIndex(lookupClass)) return lookupClass;
  vmAssert(isHybridContextClassTag(lookupClass));
  return sysOop(int(lookupClass >> 2));
}

struct probeRecord {
  q32 slot;
  oop cls;
};
constexpr int maxProbeRecords = 64;

// The walk shared by both lookups: answers the compiled method, or 0, and
// leaves the class whose dictionary holds it in [holder].  With [records],
// superclasses are probed in the cache on the way and the misses recorded;
// a hit is answered through [cachedHit].
static oop walkDictionaries(oop cls, oop selector, probeRecord *records, int *numRecords, q32 *cachedHit,
                            oop *holder) {
  oopInt hash = selectorHash(selector);
  int depth = 0;
  for (oop k = cls; k != nilOop(); k = classSuperclass(k)) {
    if (!readableClass(k) || ++depth > maxClassChainLength) return 0;
    if (records && k != cls) {
      if (objHash(k) == 0) getObjHash(k);
      q32 first;
      if (q32 hit = probe(k, selector, &first, 3)) {
        *cachedHit = hit;
        return 0;
      }
      ++lookupCounts[5];
      if (*numRecords < maxProbeRecords) records[(*numRecords)++] = {fillSlot(first), k};
    }
    // A selector whose method is nil has none here.
    if (oop m = searchDictionary(objSlot(k, 1), selector, hash); m != 0 && m != nilOop()) {
      *holder = k;
      return m;
    }
  }
  return 0;
}

// Gives the selector and the class their identity hashes before the first
// probe: the cache's slots are steered by both, and every class still
// without one would share a selector's two slots with all the others.
static void assignMissingHashes(oop selector, oop cls) {
  if (oopIsObj(selector) && objHash(selector) == 0) getObjHash(selector);
  if (objHash(cls) == 0) getObjHash(cls);
}

// Whether [m] has the shape of a compiled method: a pointer object whose
// first slot is its header, a SmallInteger or a byte object.
static bool vMethodShapeOk(oop m) {
  oop bytes = vMethodBytes(m);
  return oopIsInt(bytes) || (isByteObj(bytes) && objByteDataSize(bytes) > 0);
}

// Whether [m], found in the dictionary of [holder], may run on the
// instances of holder and of its subclasses: its code reads the fields of
// its own class's instances, which a method of another class (or a block's
// method) may lie beyond.
static bool vMethodRunsIn(oop m, oop holder) {
  return vMethodShapeOk(m) && !vMethodIsBlock(m) && trustedMethodRunsOn(m, holder);
}

void reportUnrunnableMethod(oop cls, oop selector, const char *found) {
  char className[140], text[600];
  classNameText(cls, className, sizeof className);
  snprintf(text, sizeof text, "The lookup of #%.127s for %s found %s", selectorName(selector), className, found);
  doReportError(text, errBlameUser | errError, nullptr, 0);
  vmExit(noMethodShapeExitStatus);
}

// The report of [m], found in a method dictionary, which vMethodRunsIn
// refused: what it is, and why it may not run.
[[noreturn]] static void reportNoMethodShape(oop cls, oop selector, oop m) {
  char found[300], what[100], header[100];
  const char *described = describedByClass(m, what, sizeof what);
  oop bytes = vMethodBytes(m);
  if (bytes == 0)
    snprintf(found, sizeof found, "%s in a method dictionary, which is no compiled method", described);
  else if (!vMethodShapeOk(m))
    snprintf(found, sizeof found, "%s in a method dictionary whose header is %s, no method's header", described,
             describedByClass(bytes, header, sizeof header));
  else if (vMethodIsBlock(m))
    snprintf(found, sizeof found, "%s in a method dictionary whose header bears a block method's mark", described);
  else
    snprintf(found, sizeof found,
             "%s in a method dictionary that may not run there: it is no method of the class or of a superclass, "
             "nor one that a class without fields lends",
             described);
  reportUnrunnableMethod(cls, selector, found);
}

// A method whose header declares another argument count than a send of
// [selector] passes: its frame would not hold what the send gives it.
[[noreturn]] static void reportMisfit(oop cls, oop selector, oop m) {
  char found[120];
  snprintf(found, sizeof found, "a method of %d arguments for a selector of %d", vMethodNumArgs(m),
           selectorArity(selector));
  reportUnrunnableMethod(cls, selector, found);
}

// The native method of compiled method [m] under [selector] found for
// [cls] in the dictionary of [holder]; a code on failure.  What has no
// native method yet must fit the send before it is translated.
static q32 nativeMethodFor(oop m, oop selector, oop cls, oop holder) {
  if (!vMethodRunsIn(m, holder)) reportNoMethodShape(cls, selector, m);
  q32 nm = vToNMethodInTable(m, selector, nTable());
  if (nm != 0) return nm;
  if (!vMethodFitsSelector(m, selector)) reportMisfit(cls, selector, m);
  nm = addNMethodInTable(m, selector, nTable());
  if (isTranFailCode(nm)) foundVMethod = m;
  return nm;
}

static q32 lookup(oop selector, oop lookupClass, bool forOpenPIC, bool probed) {
  oop cls = lookupClassFor(lookupClass);
  nmWatchLookup(selector, cls);
  assignMissingHashes(selector, cls);
  q32 first = (objHash(cls) + q32(selectorHash(selector))) & mCacheMask;
  if (!probed) {
    if (q32 hit = probe(cls, selector, &first, 0)) return hit;
    ++lookupCounts[2];
  }
  probeRecord records[maxProbeRecords];
  int numRecords = 0;
  records[numRecords++] = {fillSlot(first), cls};
  q32 nm = 0;
  oop holder = 0;
  oop m = walkDictionaries(cls, selector, forOpenPIC ? records : nullptr, &numRecords, &nm, &holder);
  if (m == 0 && nm == 0) return tranNotUnderstood;
  if (m != 0) {
    nm = nativeMethodFor(m, selector, cls, holder);
    if (isTranFailCode(nm)) return nm;
    mCacheToggle = ~mCacheToggle;
  }
  if (!forOpenPIC) {
    fill(records[0].slot, cls, nm);
    return nm;
  }
  nmSetMarkField(nmAt(nm), nmMarkField(nmAt(nm)) | 4);
  for (int r = numRecords - 1; r >= 0; --r) fill(records[r].slot, records[r].cls, nm);
  return nm;
}

q32 findMethod(oop selector, oop lookupClass) { return lookup(selector, lookupClass, false, false); }

oop nmMethodFoundFor(oop selector, oop cls) {
  if (!oopIsObj(cls)) return 0;
  assignMissingHashes(selector, cls);
  int numRecords = 0;
  q32 unused = 0;
  oop holder = 0;
  oop m = walkDictionaries(cls, selector, nullptr, &numRecords, &unused, &holder);
  return m != 0 && vMethodRunsIn(m, holder) ? m : 0;
}

q32 cachedMethodFor(oop selector, oop lookupClass) {
  oop cls = lookupClassFor(lookupClass);
  if ((oopIsObj(selector) && objHash(selector) == 0) || objHash(cls) == 0) return 0;
  q32 i = (objHash(cls) + q32(selectorHash(selector))) & mCacheMask;
  for (q32 slot : {i, (i + mCacheSecondProbe) & mCacheMask}) {
    mCacheEntryS *e = mCacheEntry(slot);
    if (e->classTag == cls && nmAt(e->method)->selector == selector) return e->method;
  }
  return 0;
}

q32 findMethodForOpenPIC(oop selector, oop lookupClass, bool probed) {
  return lookup(selector, lookupClass, true, probed);
}

// ---- Flushing ---------------------------------------------------------------------

void nmFlushLookupCache() {
  invalidateNMethods();
  clearMCache();
  invalidateNMethods();
  vmDeepAssert(1, allNMethodsOK());
}

static void emptyCacheEntriesWhere(bool (*matches)(nMethod *, oop), oop key) {
  ++lookupGeneration;
  for (q32 i = 0; i < mCacheEntries; ++i) {
    mCacheEntryS *e = mCacheEntry(i);
    if (e->classTag != 0 && matches(nmAt(e->method), key)) e->classTag = 0;
  }
}

void nmEmptyCacheEntriesOfFreed() {
  emptyCacheEntriesWhere([](nMethod *nm, oop) { return nmIsFree(nm); }, nonOop);
}

void nmFlushLookupEntriesForSelector(oop selector) {
  ++lookupGeneration;
  if (oopIsObj(selector) && objHash(selector) == 0) return;
  flushPICEntriesForSelector(selector);
  bool any = false;
  for (q32 b = 0; b <= nTable()->mask; ++b)
    for (q32 e = nTable()->table[b]; e;) {
      nMethod *nm = nmAt(e);
      if (live(nm) && nm->selector == selector) {
        any = true;
        e = nMethodUnlink(nm);
      } else {
        e = nm->link;
      }
    }
  if (any) {
    emptyCacheEntriesWhere([](nMethod *nm, oop s) { return nm->selector == s; }, selector);
    clearBACCache();
  }
  vmAssert(mCacheOK());
  vmAssert(nMethodListOK());
}

static nMethod *keepUnlessFree(nMethod *nm) { return nmIsFree(nm) ? nullptr : nm; }

void nmFlushCachedCodeForMethod(oop vmethod) {
  ++lookupGeneration;
  if (!oopIsObj(vmethod) || objHash(vmethod) == 0) return;
  vToNTable *table = nTableFor(vmethod);
  q32 *link = bucketOf(table, objHash(vmethod));
  bool any = false;
  while (*link) {
    nMethod *nm = nmAt(*link);
    if (nm->ms != vmethod || (table == nTable() && !live(nm))) {
      link = &nm->link;
      continue;
    }
    any = true;
    if (table == nTable()) {
      nMethodUnlink(nm);  // moved to the chain's end, where the walk passes it over
      continue;
    } else {
      *link = nm->link;
      nMethodDealloc(nm);
    }
  }
  if (!any) return;
  if (table == nTable()) {
    emptyCacheEntriesWhere([](nMethod *nm, oop m) { return nm->ms == m; }, vmethod);
    flushCachedMNUMethodEntriesForMethod(vmethod);
    clearBACCache();
  } else {
    nMethodSelectFromList(keepUnlessFree);
  }
  vmAssert(mCacheOK());
  vmAssert(nMethodListOK());
}

// ---- Basic access -------------------------------------------------------------------

int getAccessPrimitive(oop cls, oop selector) {
  q32 r = findMethodForOpenPIC(selector, cls, false);
  if (!isTranFailCode(r)) return getPrimitiveNumber(nmAt(r)->ms);
  return r == tranAllocationFailed ? getPrimitiveNumber(foundVMethod) : 0;
}

// Fills the cached primitive numbers of basic class [b] that are needed.
static accessPrimitives &basicPrims(int b, bool write) {
  accessPrimitives &p = basicAccessPrims[b];
  oop cls = sysOop(basicAccessClassX[b]);
  if (p.sizePrim == 0) p.sizePrim = getAccessPrimitive(cls, sysOop(sizeSelectorX));
  if (p.atPrim == 0) p.atPrim = getAccessPrimitive(cls, sysOop(atSelectorX));
  if (write && p.atPutPrim == 0) p.atPutPrim = getAccessPrimitive(cls, sysOop(atPutSelectorX));
  return p;
}

static oop computeBasicAccessClass(oop cls, bool write) {
  int size = getAccessPrimitive(cls, sysOop(sizeSelectorX));
  int at = getAccessPrimitive(cls, sysOop(atSelectorX));
  int atPut = write ? getAccessPrimitive(cls, sysOop(atPutSelectorX)) : 0;
  if (size == 0 || at == 0 || (write && atPut == 0)) return 0;
  bool ptrs = readableClass(cls) && classHasPtrs(cls);
  for (int b = ptrs ? 0 : 1; b < (ptrs ? 1 : 4); ++b) {
    accessPrimitives &p = basicPrims(b, write);
    if (p.sizePrim == size && p.atPrim == at && (!write || p.atPutPrim == atPut)) return sysOop(basicAccessClassX[b]);
  }
  return 0;
}

oop basicAccessClass(oop cls, int forWrite) {
  bool write = forWrite != 0;
  for (int x : basicAccessClassX)
    if (cls == sysOop(x)) return cls;
  if (cls == lastAccessClass && (!write || lastAccessWrite)) return lastBasicAccessClass;
  lastAccessClass = cls;
  lastAccessWrite = write;
  return lastBasicAccessClass = computeBasicAccessClass(cls, write);
}

// ---- Printers ---------------------------------------------------------------------------

static void printNT(vToNTable *t) {
  FILE *out = stdout;
  for (q32 b = 0; b <= t->mask; b += 4) {
    q32 *h = &t->table[b];
    if ((h[0] | h[1] | h[2] | h[3]) == 0) continue;
    fprintf(out, "%6x:  %8lx  %8lx  %8lx  %8lx\n", b, (unsigned long)h[0], (unsigned long)h[1], (unsigned long)h[2],
            (unsigned long)h[3]);
  }
  fflush(out);
}

void printNTable() {
  printf("nTable:\n");
  printNT(nTable());
}

void printBlockNTable(int i) {
  printf("block%d nTable:\n", i);
  printNT(&allVToNTables[i]);
}

void printMCache() {
  printf("mCache:    class N-method\n");
  for (q32 i = 0; i < mCacheEntries; ++i) {
    mCacheEntryS *e = mCacheEntry(i);
    if (e->classTag) printf("%7x:%9lx%9lx\n", i, (unsigned long)e->classTag, (unsigned long)e->method);
  }
  printf("new flags:\n");
  for (q32 i = 0; i < sizeof mCacheNewFlags; ++i)
    if (mCacheNewFlags[i]) printf("%7x:%4x\n", i, mCacheNewFlags[i]);
  fflush(stdout);
}

// ---- Method names ---------------------------------------------------------------------------

namespace {
bool plausiblePtrObj(oop o) { return inHeapOrTable(o) && objHasPtrs(o); }
oop slotOr(oop o, q32 i, oop otherwise) {
  return plausiblePtrObj(o) && objOopDataSlots(o) > i ? objSlot(o, i) : otherwise;
}

// The selector under which dictionary [dict] holds [method], or 0.
oop selectorIn(oop dict, oop method) {
  if (!plausiblePtrObj(dict)) return 0;
  oop dictClass = objClass(dict);
  if (!readableClass(dictClass) || !oopIsInt(objSlot(dictClass, 2))) return 0;
  q32 slots = objOopDataSlots(dict);
  for (q32 k = classFixedFields(dictClass); k + 1 < slots; k += 2)
    if (objSlot(dict, k + 1) == method) return objSlot(dict, k);
  return 0;
}

// Searches the dictionaries from [cls] up for [method]: the class that
// holds it and the selector, or false.
bool findDefinition(oop cls, oop method, oop *definer, oop *selector) {
  int depth = 0;
  for (oop k = cls; k != nilOop(); k = classSuperclass(k)) {
    if (!plausiblePtrObj(k) || !readableClass(k) || ++depth > maxClassChainLength) return false;
    if (oop sel = selectorIn(objSlot(k, 1), method)) {
      *definer = k;
      *selector = sel;
      return true;
    }
  }
  return false;
}

// The outer context of [receiver] when it is a BlockClosure that has one.
oop outerContextOf(oop receiver) {
  if (!plausiblePtrObj(receiver) || objClassTag(receiver) != sysOop(blockClosureClassX)) return nilOop();
  oop outer = slotOr(receiver, 1, nilOop());
  return plausiblePtrObj(outer) && objOopDataSlots(outer) > ctxReceiver ? outer : nilOop();
}
}  // namespace

void printMethodWho(FILE *out, oop receiver, oop cls, oop method) {
  classNameSlot();  // the class printer needs the class layout found
  bool unknownReceiver = false;
  if (vMethodIsBlock(method)) {
    // The home method: through the closures' outer contexts while they
    // exist, else through the block methods' outerMethod.  The code is in
    // a block unless every block on the way is a run stc cut.
    bool inBlock = false;
    for (int depth = 0; vMethodIsBlock(method) && depth < maxClassChainLength; ++depth) {
      inBlock |= !vMethodIsCutRun(method);
      oop outer = unknownReceiver ? nilOop() : outerContextOf(receiver);
      if (outer != nilOop()) {
        receiver = objSlot(outer, ctxReceiver);
        method = objSlot(outer, ctxMethod);
      } else {
        unknownReceiver = true;
        method = slotOr(method, 1, nilOop());
      }
    }
    cls = unknownReceiver ? slotOr(method, 1, nilOop()) : objClass(receiver);
    if (inBlock) fputs("[] in ", out);
  }
  oop definer = 0, selector = 0;
  if (!plausiblePtrObj(method) || !findDefinition(cls, method, &definer, &selector)) {
    fputs(">>unboundMethod\n", out);
    return;
  }
  printNameOfClass(out, cls);
  if (definer != cls) {
    fputs("(", out);
    printNameOfClass(out, definer);
    fputs(")", out);
  }
  fputs(">>", out);
  printSelector(out, selector);
}

void printMethodName(FILE *out, oop receiver, oop method) { printMethodWho(out, receiver, objClass(receiver), method); }

void printMethod(FILE *out, oop method) {
  printMethodWho(out, nilOop(), vMethodIsBlock(method) ? nilOop() : slotOr(method, 1, nilOop()), method);
}
