// Enumeration primitives (instances, owners, all objects; one at a time or
// all at once) and the criteria they hand to the object-memory searches.
#pragma once
#include "mman/mmTypes.h"

// Objects tested per millisecond by the last measuring all-instances scan.
extern q32 allInstancesCallsPerMillisecond;
// The speed of [tested] objects in [elapsedMicros], truncated and clamped to
// 32 bits; [previous] when the elapsed time measures nothing.
q32 scanSpeed(q32 tested, ulonglong elapsedMicros, q32 previous);

// Criteria: (criterion, candidate) -> whether the candidate qualifies.
bool objIsInstanceOf(oop cls, oop obj);
// Also counts hybrid contexts whose tag names [cls].
bool objIsInstanceOfContextClass(oop cls, oop obj);
// [classes] is an Array; tags are resolved through the registry.
bool objIsInstanceOfAny(oop classes, oop obj);
bool objIsActive(oop ignored, oop obj);
// [obj] holds [ooop] in a body word (the class word does not count); a
// hybrid context is read as its live frame has it.
bool oopInObj(oop ooop, oop obj);
// As oopInObj, but an ephemeron's key and a weak object's indexed slots do
// not count.
bool strongOopInObj(oop ooop, oop obj);

oop someInstance(oop cls);                                        // 77
oop nextInstance(oop rcvr);                                       // 78
oop firstOwner(oop rcvr);                                         // 197
oop ownerAfter(oop rcvr, oop lastOwner);                          // 198
oop someObject(oop rcvr);                                         // 530
oop nextObject(oop rcvr);                                         // 531
oop allInstancesWeakly(oop cls, oop weakContainer);               // 402
oop allOwnersWeakly(oop rcvr, oop weakContainer);                 // 403
oop allObjectsWeakly(oop rcvr, oop weakContainer);                // 404
oop allStrongOwnersWeakly(oop rcvr, oop weakContainer);           // 408
oop allInstancesOfAnyWeakly(oop rcvr, oop classes, oop weakContainer);  // 440

void initEnumerationPrims();
