// Checks of single objects and of the whole object memory.  Each answers
// true when everything holds; otherwise it reports the first broken rule
// through assertFail (when assertions are on) and answers false.  Checks
// never change anything; the fast flavour answers true without checking.
#pragma once
#include "mman/mmTypes.h"

// A plausible non-immediate oop: low bits 00, at or above the lowest
// new-space address and outside the stack zone.
bool couldBeObj(oop ooop);
// An oop in the allocated part of a new-space area or in an object table.
bool probablyObj(oop ooop);
// An immediate, or an oop that addresses an allocated entry of its space.
bool objIsAlive(oop ooop);
// A SmallInteger or Character, or an object its space's checker accepts.
bool objOk(oop obj);
// Every field valid; for a marked old object while the incremental
// collector marks, also the marking invariant.
bool objDataOk(oop o);
bool objDataOkShouldBeMarked(oop objOop, bool referentsShouldBeMarked);
// Every space passes its checker; with [fullSearch] all run, else the run
// stops at the first failure.
bool objectMemoryOk(bool fullSearch);
