// Method lookup: the 2048-entry method cache at the bottom of the zone's
// block, the six vToN tables that map compiled methods to their native
// methods, and the walk through method dictionaries up the class chain.
//
// Lookups answer a native method (or inline cache) as its 32-bit address,
// or a code below 5 (isTranFailCode): 1 not understood, 2 the zone is full,
// 3 the compiled method cannot be translated.
#pragma once
#include "mman/mmTypes.h"
#include "tran/nmZone.h"

#include <cstdint>
#include <cstdio>

constexpr q32 tranNotUnderstood = 1;
constexpr q32 tranAllocationFailed = 2;
constexpr q32 tranBadMethod = 3;
// The exit status after the report of a send that finds a word that is no
// compiled method in a method dictionary (a damaged image, or a program's
// store into one): nothing can run in its place.
constexpr int noMethodShapeExitStatus = 12;
constexpr bool isTranFailCode(q32 answer) { return answer < 5; }
// A send whose lookup found, where a method belongs, something that cannot
// run (a damaged image, or a program's store into a method dictionary or a
// method) has nothing to run in its place: the report names the selector,
// the class of the lookup and what was [found], and the engine exits with
// noMethodShapeExitStatus.
[[noreturn]] void reportUnrunnableMethod(oop cls, oop selector, const char *found);

// ---- The method cache -------------------------------------------------------
struct mCacheEntryS {
  oop classTag;  // 0 when empty
  q32 method;    // the native method
};
static_assert(sizeof(mCacheEntryS) == 8);
constexpr q32 mCacheEntries = 2048;
constexpr q32 mCacheMask = mCacheEntries - 1;
constexpr q32 mCacheSecondProbe = 819;
constexpr q32 mCacheBytes = mCacheEntries * sizeof(mCacheEntryS);

extern q32 mCache;                     // address of entry 0
extern q8 mCacheNewFlags[mCacheEntries / 8];
extern q32 mCacheToggle;
extern q32 lookupCounts[6];
extern q32 collisions;
extern oop foundVMethod;
extern int linearSearchLimit;
extern int notInTableReason;

// Moves on whenever an answer of the lookup may have changed: the cache
// emptied or an entry rewritten, its classes followed after a scavenge, a
// native method freed or moved.  An answer kept outside the cache holds
// while the generation it was found in is the current one.
extern ulonglong lookupGeneration;

inline mCacheEntryS *mCacheEntry(q32 i) { return reinterpret_cast<mCacheEntryS *>(uintptr_t(mCache)) + i; }

// Places the cache at [base] rounded up to 4; answers the bytes it takes
// (alignment included) or -1 when they exceed [size].
int initMCache(q32 base, q32 size);
void clearMCache();
void clearBACCache();
// After a scavenge: entries of new-space classes follow them or are emptied.
void nmUpdateNewRefsFromMCache(bool (*follow)(oop *ref));
// Empties the entries whose native method was freed.  A freed block keeps
// its selector, and whatever probes the cache (the lookup, an open PIC's
// code, the perform primitives) would run what the zone puts there next.
void nmEmptyCacheEntriesOfFreed();
bool mCacheOK();
// No entry holds a class (a deep check of the emptying).
bool mCacheIsEmpty();

// ---- vToN tables --------------------------------------------------------------
struct vToNTable {
  q32 *table;  // chain heads (native-method addresses)
  q32 mask;    // bucket count - 1
};
enum VToNTableIndex : int {
  block0NTableX, block1NTableX, block2NTableX, blockManyNTableX, nTableX, nPICtableX, numVToNTables
};
extern vToNTable allVToNTables[numVToNTables];
inline vToNTable *nTable() { return &allVToNTables[nTableX]; }
inline vToNTable *nPICtable() { return &allVToNTables[nPICtableX]; }

void clearNTable();
vToNTable *nTableFor(oop vmethod);
vToNTable *nTableForNMethod(nMethod *nm);
q32 vToNMethodInTable(oop vmethod, oop selector, vToNTable *table);
q32 vToNMethod(oop vmethod, oop selector);
q32 blockVToNMethod(oop vmethod, int numArgs);
q32 addNMethodInTable(oop vmethod, oop selector, vToNTable *table);
q32 addNMethod(oop vmethod, oop selector);
bool nMethodIsInTables(q32 candidate);
// The link word (a bucket or a predecessor's link) that points to [nm].
q32 *findNMethodLinkBefore(nMethod *nm);

// ---- Lookup --------------------------------------------------------------------
q32 findMethod(oop selector, oop lookupClass);
q32 findMethodForOpenPIC(oop selector, oop lookupClass, bool probed);
// The native method the method cache holds for [selector] in [lookupClass],
// or 0: a probe that translates nothing, fills nothing and counts nothing.
q32 cachedMethodFor(oop selector, oop lookupClass);
// The compiled method a send of [selector] to an instance of [cls] runs, or
// 0 for none: the dictionaries' answer, translating and caching nothing.
oop nmMethodFoundFor(oop selector, oop cls);

// Hashes as the cache and the dictionaries use them.
oopInt selectorHash(oop selector);

// Compiled-method header facts read from its `bytes` slot.  A cut run is a
// block stc made of a run of a long sequence or cascade (the mark 0x40 of a
// four-byte header), which the program wrote as no block.
bool vMethodIsBlock(oop vmethod);
bool vMethodIsCutRun(oop vmethod);
int vMethodNumArgs(oop vmethod);
int getPrimitiveNumber(oop vmethod);
// The argument count a send of [selector] passes, as its spelling says
// (colons, or one for a binary selector); -1 for a selector that is no
// byte Symbol, whose count nothing tells.
int selectorArity(oop selector);
// Whether a send of [selector] may run [vmethod]: no block method, and the
// selector's argument count where it has one.
bool vMethodFitsSelector(oop vmethod, oop selector);

// ---- Flushing ------------------------------------------------------------------
void nmFlushLookupCache();
void nmFlushLookupEntriesForSelector(oop selector);
void nmFlushCachedCodeForMethod(oop vmethod);

// ---- Basic access --------------------------------------------------------------
oop basicAccessClass(oop cls, int forWrite);
int getAccessPrimitive(oop cls, oop selector);

void printNTable();
void printBlockNTable(int i);
void printMCache();
// Print [method] as its class name, ">>" and its selector, found in the
// method dictionaries from [receiver]'s class (printMethodName), from [cls]
// (printMethodWho) or from the method's own class (printMethod) upwards.
// A defining superclass follows the class name in parentheses; a block
// method prints "[] in " (but for code in cut runs alone) and its home method, reached through the
// receiver's outer contexts or else the methods' outerMethod.  A method in
// no dictionary prints ">>unboundMethod".  Each ends the line.
void printMethodName(FILE *out, oop receiver, oop method);
void printMethodWho(FILE *out, oop receiver, oop cls, oop method);
void printMethod(FILE *out, oop method);
