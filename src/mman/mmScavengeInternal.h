// State and helpers that the scavenger's files share while one scavenge
// runs: the evacuation (mmScavenge.cpp) and the ephemeron and weak-pointer
// passes (mmEphemerons.cpp).  Nothing outside them includes this.
#pragma once
#include "mman/mmNewSpace.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRt.h"
#include "mman/mmTypes.h"
#include "plat/lnxArena.h"

namespace scav {

// Per-scavenge state, reset at the start of every scavenge.
extern bool noWeakPtrs;          // a special scavenge: weakness ignored
extern bool delayingEphemerons;  // ephemerons with unreached keys wait
extern oop headOfWeakPtrList;    // old entries of weak objects copied, newest first
extern oop headOfEphemeronList, tailOfEphemeronList, lastScannedOnEphemeronList;
extern q32 firstPostTriggeringFutureSpaceObj;
extern oopUInt ephemeronCount;
extern q32 fsFirstUnscavengedSlot;  // future space below it is scanned
extern bool marksAlreadyScavenged;

// A new-space object (not an immediate, not a filler's 0).
inline bool isNew(oop o) { return oopIsObj(o) && o < oldNewSpaceBoundary; }
inline bool inFuture(oop o) { return o >= futureSpace.firstSlot && o < futureSpace.firstFreeSlot; }
inline oop forwardOf(oop o) { return objForwardingPtr(o); }
// A new object that has not been reached: in eden or past space, unforwarded.
inline bool unreached(oop o) { return isNew(o) && !inFuture(o) && !objIsForwarded(o); }

// An ephemeron's key, or 0 when its body has no slot.
inline oop ephemeronKey(oop e) { return objDataSize(e) >= 4 ? objSlot(e, 0) : nonOop; }
inline bool keyUnreached(oop e) { return unreached(ephemeronKey(e)); }

// The class word's object (forwarded when the scavenge already moved it).
oop classAfterForwarding(oop o);
// Named slots of [o]'s class; all its slots.
q32 namedSlotsOf(oop o);
inline q32 slotsOf(oop o) { return objHasPtrs(o) ? objOopDataSlots(o) : 0; }

// The class rule: a new class outside future space is tenured (once) and the
// class word follows it.  Answers whether the word named a new object before.
bool scavengeClassOf(oop o, bool markOnTenure);
// Evacuates the new referents of slots [first, first + count) of [owner] and
// stores their new oops; the body is read again after every evacuation,
// because an emergency compaction may move an old body.  Sets *found when a
// slot still refers into new space, *tenured when a referent moved out of it
// and *evacuated when this call moved one.
void scavengeSlotsOf(oop owner, q32 first, q32 count, bool markOnTenure, bool tenureReferents, bool *found,
                     bool *tenured, bool *evacuated);
// Future space from [currentOop] up to the (moving) fill point.
void scavengeFutureSpace(q32 currentOop, bool markOnTenure);
// Scans future space from the scan pointer when the fill point moved; answers
// whether it did.
bool scanFutureSpaceIfMoved(bool markOnTenure);
// The referrer's class and first [numRefs] slots; whether it still refers
// into new space.  A perm referrer whose referent was tenured enters the
// old remembered table.
bool scavengeReferentsOf(oop referrer, q32 numRefs, bool markOnTenure);
bool scavengeReferentsOfAlt(oop referrer, q32 numRefs, bool tenureReferents, bool markOnTenure, bool *forwardedPtr);

// The remembered table by index: entries [0, rtCount()), the weak partition
// [0, rtStrongX()).  Indices survive growth of the table; pointers do not.
inline memUIndex rtCount() { return (rt.firstFreeSlot - rt.firstSlot) / 4; }
inline memUIndex rtStrongX() { return (rt.firstStrongSlot - rt.firstSlot) / 4; }
inline oop &rtEntry(memUIndex x) { return hostPtrTo<oop>(rt.firstSlot)[x]; }
// Clears the entry's flag and moves the last entry into its place.
void rtRemoveEntry(memUIndex x);
// Swaps the entry with the first strong one and grows the weak partition.
void rtMoveToWeak(memUIndex x);
void scavengeRt(memUIndex currentRtEntryX, bool marksAlreadyScavenged);

// Fatal when a perm object cannot enter the old remembered table.
void registerInOldRtOrDie(oop o);

// The ephemeron and weak-pointer passes (driver steps 12 to 15 and 17).
void ephemeronsWithSurvivingKeys(memUIndex *rtFirstUnscavengedX);
void ephemeronsWithUnreachedKeys(memUIndex *rtFirstUnscavengedX);
void triggerEphemerons();
void updateWeakPtrs();

}  // namespace scav
