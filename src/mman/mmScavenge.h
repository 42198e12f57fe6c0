// The generation scavenger: it empties eden and moves the survivors of new
// space into the empty survivor space (futureSpace) or, by tenuring, into
// old space.  Roots are the stack zone, the remembered table and the
// finalization queue; weak objects and ephemerons are delayed and settled
// after the copy.  The entry points differ only in their tenuring criterion,
// whether the scavenge is forced, and whether weakness is honoured.
#pragma once
#include "mman/mmTypes.h"

// Scavenges run, read by the memory usage report.
extern q32 numScavenges;
// Debug aid: the scavenge number at which to stop in the debugger (0: never).
extern q32 breakAtScavenge;

// ---- Entry points -----------------------------------------------------------

// A tenuring criterion: whether the new object being evacuated goes to old
// space.
typedef bool (*tenureCriterion)(oop objOop);

// The one scavenge routine.  Answers false, having done nothing, when not
// [attemptTheScavenge] and old space could not absorb new space; otherwise
// scavenges and answers true.  A [specialScavenge] treats weak references as
// strong and never activates an ephemeron.
bool generationScavenger(tenureCriterion additionalTenureFunc, bool attemptTheScavenge, bool specialScavenge);

// The service of the scavenge request: always scavenges (reference-count
// tenuring while the remembered table asked to shrink).
void scavengeNewSpace();
// A scavenge that empties eden, weak references kept; false when refused.
bool flushEden();
// Tenures every survivor; true when past space is empty afterwards.
bool flushNewSpace();
// Special scavenges tenuring everything, the instances of a class (or of a
// hybrid context tag), the owners of an object, or two given objects.
bool scavengeTenuringEveryone();
bool scavengeTenuringInstancesOf(oop classTag);
bool scavengeTenuringOwnersOf(oop o);
bool scavengeTenuringTheseObjs(oop oop1, oop oop2);

// The object [o] names once the scavenge in progress has copied the
// survivors: its copy when it is a new object that survived, nonOop when it
// did not, [o] itself when it is no new object.
oop scavengedOop(oop o);

// ---- Tenuring policy ----------------------------------------------------------

// Whether old space has no contiguous room for everything new space holds.
bool oldSpaceTooFull();
// The address in past space below which survivors are tenured by age.
q32 badTimesTenureAge();

bool tenureEveryone(oop objOop);
bool tenureAccordingToClass(oop objOop);
bool tenureAccordingToOwnership(oop objOop);
bool tenureDesignatedObjs(oop objOop);
bool tenureLargeSpaceObjects(oop objOop);
bool tenureAccordingToReferenceCount(oop objOop);

// Counts references from the remembered table into new space (in the
// borrowed flag bits of the new objects) and picks the count at which
// objects are tenured; answers that threshold as an encoded flag word.
oopUInt referenceCountRt();

// ---- Evacuation -------------------------------------------------------------

// Evacuates the new object [oldOop] (in eden or past space, not yet
// forwarded) to future space or old space and forwards it.
void copyAndForward(oop oldOop, bool markOnTenure, bool objShouldBeTenured);
// Called for a word outside the heap that names a new object, during the
// native-method update of a scavenge: follows the forwarding (true), leaves
// a future-space object alone (true), or answers false for a dead object.
bool updateNewObjRef(oop *refPtr);

// ---- Scavenge semaphore and thresholds ----------------------------------------

// Signals the scavenge semaphore, when one is installed.
void scavengeOccurredResponse();

// Primitives 308 and 309.
oop setThresholds(oop receiver, oop thresholds);
oop defaultThresholds(oop receiver);
// Registers the scavenger's primitives.
void initScavengePrims();

// ---- Diagnostics of the scavenger's ephemeron list ---------------------------
bool ephemeronListIsOk();
bool headOnTailOfEphemeronList();
bool forwardedObjOnEphemeronList(oop anEphemeron);
