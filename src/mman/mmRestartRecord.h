// What a start of a saved image makes again before any of its Smalltalk
// runs, so that it starts as its first start left it whatever method saved
// it: the registrations the image made through primitives (the classes,
// selectors, Semaphores and processes the engine keeps in run-time registry
// slots, which every start empties), each kept as the last call of its
// kind, and the count of immutable bits cleared, which the string hint
// checks against.  The record is an Array in a private registry slot, so a
// snapshot saves it with the registry and no program sees it; the next
// start finds it among the slots it loaded and calls the primitives again
// with what they were given, in the order their kinds were first kept.
#pragma once
#include "mman/mmTypes.h"

#include <initializer_list>

// The kinds of registration kept, in the order of mmKeptRegistrations.def;
// a named Semaphore's key is keptNamedSemaphore plus its variable's index.
enum KeptRegistration : int {
#define KEPT(name, primitive, arguments) kept_##name,
#include "mman/mmKeptRegistrations.def"
#undef KEPT
  keptKinds
};
constexpr int keptNamedSemaphore = kept_namedSemaphore;
// The named variables a key can stand for: the named-variable table's.
constexpr int keptNamedVariables = 32;
// The version of the list a record was kept by.
constexpr int restartRecordVersion = 1;

// Keeps [receiver] and [arguments] (at most three) as the call a restart
// makes again for [key], in place of the one kept before.  When no record can be had (no
// room) nothing is kept: the registration then lasts this run only.
void keepRegistration(int key, oop receiver, std::initializer_list<oop> arguments);
// Whether a call is kept under [key] in this run.
bool registrationKept(int key);

// What is kept as the snapshot finds it rather than at every call (the
// timer): each keeper keeps its registration when the image is saved.
typedef void (*RestartKeeper)();
void addRestartKeeper(RestartKeeper keeper);
// The snapshot, before it writes the image: the keepers keep theirs, and
// the record takes the count of cleared immutable bits, past which the
// restarted count starts.
void keepForSnapshot();

// Start-up, after the primitives are registered and before the loaded
// run-time slots are forgotten: takes this run's record slot and answers
// the saved run's record (nil when the image holds none, as one stc wrote
// does); with one, the count of cleared immutable bits goes on past the
// saved count.
oop takeRestartRecord();

// Calls [again] with each call kept in [record] whose primitive and
// argument count are those of its kind, in the order they were first kept.
typedef void (*RegistrationAgain)(int primitive, oop receiver, const oop *arguments, int count);
void forEachKeptRegistration(oop record, RegistrationAgain again);
