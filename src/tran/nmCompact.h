// Zone compaction and the collectors' hooks into the zone: freeing the
// least recently used native methods and PICs, sliding the survivors down,
// marking blocks whose objects died, and the zone's full check.
#pragma once
#include "mman/mmTypes.h"

struct nMethod;

// Zone compaction.  compactNMethods frees enough for the pending request
// (nmAllocRequest) and a third of the zone, least recently used first, and
// answers whether the request now fits; compactAllNMethods frees all the
// marks allow.  Native methods that frames run in are kept.
bool compactNMethods();
bool compactAllNMethods();
bool tryCompactNMethods();
void nmCompact(q32 freeQ);
// Whether the zone is as the last compaction left it: no block allocated
// since (a translation that tries and gives its block back leaves it so).
bool nmZoneAsCompacted();
// Frees blocks whose mark has no bit of the mask (7, then 6, then 4; or 15
// once), round robin over the tables, until [quantaToFree] bytes are freed;
// answers the bytes freed.  Then frees the PICs whose first target went.
q32 freeNMethods(q32 quantaToFree, q32 initialMarkMask, bool canKeepUnmarked);
void reverseAllChains();
// The steps of a compaction.
void doPlanCompactNMethods(q32 bottom, q32 free);
void fixMoveNMethods();
q32 moveNMethods(q32 bottom, q32 free);
void moveNMethodsAndCollectFreeSpace();
// The collectors' hooks.  After the incremental collector's marking: a
// block whose compiled method or selector died gets mark 0.  Before a
// one-way become: a block referring to [object] gets mark 0.  Both give
// every other block a mark of at least 1 and answer whether any got 0.
bool markNMethodsWithMarkedObjs();
bool markNMethodsAsNotReferringTo(oop object);
// Frees every block of mark 0 (with [anyUnmarked]) and unbinds the sites
// and PICs that lead to them.
void unlinkAndFreeUnmarkedNMethods(bool anyUnmarked);
// The full check of the zone, its tables, the new-reference list and the
// pcs of every stack; each broken rule is reported.
bool nMethodsOK();
// The same, for the deep checks and a debugger.
bool allNMethodsOK();
bool nMethodOnNewList(nMethod *nm);
// True while compaction moves native methods (the tables are then stale).
extern bool relocatingNMethods;
