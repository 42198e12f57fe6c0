// Mapping the native pcs that heap contexts hold back to bytecode pcs, and
// discarding every native method from inside a running primitive.
#pragma once
#include "mman/mmTypes.h"

// Before every native method is discarded or the heap saved: every heap
// context holding a native pc gets the matching bytecode pc.  False when a
// pc cannot be mapped (its method is no method).  The stacks must hold no
// frame (stabilizeAllStacks).
bool mapAllNPCs();
// Before a one-way become of [target] changes the methods that refer to it:
// their native code is freed, and linked sends and cache entries to it go,
// once every frame is a context (when any is freed); the native pcs of
// their contexts become bytecode pcs first.  False when the stacks cannot
// be stabilized or a pc cannot be mapped.
bool discardNativeCodeReferringTo(oop target);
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
