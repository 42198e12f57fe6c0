// Placeholders of the collectors' services until the collectors exist:
// nothing is ever collected, the incremental collector rests.
#include "prim/prGc.h"
#include "mman/mmObj.h"

char currentIncGCState = 'r';
oop objBeingIncMarked = 0;
bool incMarkOverflow = false;
bool scavengeInProgress = false;

q32 numScavenges, numIncGCs, numGCs, numGlobalGCs;
q32 numMarkStackOverflows, numWeakObjectListOverflows;
q32 incGCMarkCount, incGCMarkBytes, incGCWeakCount, incGCWeakBytes;
q32 incGCWeakNilCount, incGCWeakNilBytes;
q32 incMarkObjCalls;

void incMarkObj(oop object) {
  ++incMarkObjCalls;
  objSetMarked(object);
}

// A new object needs no preparation. The mark step comes before the registration, so an answer of
// 0 can leave the mark call already made and counted.
int validateOldObj(oop ooop) {
  if (objIsNew(ooop)) return 1;
  if (currentIncGCState == 'm' && objIsMarked(ooop)) incMarkObj(ooop);
  if (objIsPerm(ooop) && !registerInOldRt(ooop)) return 0;
  return 1;
}

void blowAwayIncGC() { currentIncGCState = 'r'; }
bool flushEden() { return false; }
bool scavengeTenuringEveryone() { return false; }
bool scavengeTenuringInstancesOf(oop) { return false; }
bool scavengeTenuringOwnersOf(oop) { return false; }

static q32 tenureThreshold;
q32 getTenureThreshold() { return tenureThreshold; }
q32 initScavenger(q32 bytesInPreferredThreshold) {
  // Kept in units of four bytes, rounded down: 1023 bytes give 255 here, which getTenureThreshold
  // answers, while this call answers 1020.
  tenureThreshold = bytesInPreferredThreshold / 4;
  return tenureThreshold * 4;
}

bool objHasValidWeaknessProperties(oop ooop) {
  oop tag = objClassTag(ooop);
  // A tag that is an index passes before the flags are looked at.
  if (classTagIsIndex(tag)) return true;
  if (objIsGCSpecial(ooop)) {
    CHECK_OK(objHasPtrs(ooop));
    if (objIsEphemeronNotWeak(ooop)) CHECK_OK(classIsEphemeron(tag));
    else CHECK_OK(classIsWeak(tag));
  } else {
    CHECK_OK(!objIsEphemeronNotWeak(ooop));
    CHECK_OK(!classIsWeak(tag));
  }
  return true;
}

bool oopOnIncMarkStack(oop) { return false; }
bool oopOnIncEphemeronStack(oop) { return false; }

void initBecomePrims() {}
void initFinalizationPrims() {}
void initGarbagePrims() {}
void initScavengePrims() {}
