// What the two C API families share: handles, the plausibility test and
// the two ways of reporting a failure.  Each operation is written once as a
// core that answers a QVerrorCodeID (QVerrorNone: done); the qv wrapper
// records the code and answers 0, the UP wrapper fails the running user
// primitive with the code's negative twin.
#pragma once
#include "mman/mmTypes.h"
#include "prim/prCApi.h"

#include <cstdint>

// A handle carries an oop zero-extended; anything above 32 bits is no oop.
inline oop handleOop(const void *h) { return q32(uintptr_t(h)); }
inline void *oopHandle(oop o) { return reinterpret_cast<void *>(uintptr_t(o)); }

// An immediate, or an aligned oop outside the stack zone that names an
// allocated part of new space or an object-table entry.  Accepts every live
// object; never reads an entry.
bool plausibleHandle(const void *h);

// The calling thread's own: a refusal off the Smalltalk thread races with
// nothing.
extern thread_local QVerrorCodeID qvErrorCode;

// Entries that end, make objects, store, signal or send refuse a call from
// another thread: true (the thread's code set to QVerrorWrongThread) when
// the caller is not the Smalltalk thread.
bool refusedOffThread();
// An ending called off the Smalltalk thread, which cannot return: the
// thread's threaded call fails (through the hook the call-out layer sets),
// else the thread ends.
[[noreturn]] void refuseEndingOffThread();
extern void (*leaveCallOffThread)();
// Non-zero while the UP family tests its handles (UnsafeUPaddPrimitive clears it).
extern unsigned _upKeyInc;

// The UP code of a qv code: -1, -3, -4, -7, -10, -16.
int upCodeOf(QVerrorCodeID e);

// Records [e] and answers the zero of the operation's answer type.
template <class T = QVoop> T qvFailed(QVerrorCodeID e) {
  qvErrorCode = e;
  return T();
}

// Fails the running user primitive with [e]'s code, calling the error
// handler first, except for the store-check failure, which skips it.
[[noreturn]] void upFailed(QVerrorCodeID e);
inline void upCheck(QVerrorCodeID e) {
  if (e != QVerrorNone) upFailed(e);
}
// The oop of a UP argument: implausible handles fail with -3 while the
// family checks them.
inline oop upArg(const void *h) {
  if (_upKeyInc != 0 && !plausibleHandle(h)) upFailed(QVerrorNonOop);
  return handleOop(h);
}

// The store check that reports instead of dying: false (nothing stored)
// when a remembered table cannot take the receiver.
bool storeChecked(oop target, q32 slot, oop value);
