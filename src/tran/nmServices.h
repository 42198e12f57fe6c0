// Services of the native-method side that are not built yet: zone
// compaction and the collectors' hooks, send-site linking, inline-cache
// maintenance, the native-method primitives and pc mapping.  Until their
// owners exist these are placeholders that do the least sound thing.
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
// Frees every inline cache and unlinks every call site bound to a native method.
void invalidateNMethods();
// Unbinds the call sites that call freed blocks and drops freed blocks from
// the new-reference list.
void invalidatePostFreeNMethods();

// The unlinked-send glue routines, in rows of five (0, 1, 2, 3 and more
// arguments) per send kind: row 0 normal, 5 no-check, 10 non-immediate,
// 15 super.  The glue's start-up fills it before the zone starts.
constexpr int sendTableSize = 20;
extern q32 SendTable[sendTableSize];

// Inline-cache maintenance.
void flushPICEntriesForSelector(oop selector);
void flushCachedMNUMethodEntriesForMethod(oop vmethod);
void printNPIC(nMethod *pic, void *out);

// Registration of the native-method primitives (89, 522, 526, 537, 1003-1005).
void initNMethodPrims();
// Writes the listing of [nm] (with [pcMap], its bytecode-to-native map) into
// a new String stored through [object], or, with [object] null, into a
// malloc'ed C string stored through [text]; answers 0 or an error-table
// entry (1 or 2 without memory, 9 when no file can hold the listing).
int decompileNMethod(nMethod *nm, const q32 *pcMap, oop *object, char **text);

// Bytecode pc of native offset [npc] in [method]'s code; 0 without room.
int mapNToVPC(oop method, int npc);
// Before every native method is discarded or the heap saved: every heap
// context holding a native pc gets the matching bytecode pc.  False when a
// pc cannot be mapped (its method is no method).  The stacks must hold no
// frame (stabilizeAllStacks).
bool mapAllNPCs();
// Discards every native method from inside a running primitive, which is
// committed with [answer]: the running activation is suspended, every frame
// becomes a context whose native pc becomes a bytecode pc, the zone starts
// empty and [change]([value]) alters what the translator will make.  The
// suspended activation is then resumed; with a native caller it continues
// with [answer] and this does not return.  False, with nothing discarded or
// changed, when a stack cannot be stabilised or a pc cannot be mapped.
bool discardAllNativeCode(oop answer, void (*change)(bool), bool value);
// The bytecode pc of [context]'s native pc, making room in the zone when
// the method cannot be translated again for want of it; a pc with no
// bytecode of its own is reported and answers the cannot-resume pc.
int mustMapNToVPC(oop context);
void reportBadNPC(int npc, int vpc, oop method);
// Call sites may be linked.
extern bool allowLinking;

// After the copy of a scavenge: native methods and method-cache entries
// follow their new-space references (updateNewObjRef) or are freed.
void nmUpdateNewRefs();
