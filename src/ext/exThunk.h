// Callback thunks (primitives 386-388, 1068, 1079): C function pointers
// whose calls become messages to the image's callback receiver, or to the
// block of a bound callback.
#pragma once
#include "mman/mmTypes.h"

// Sends the callback message for a call of a thunk: the thunk's index (the
// SmallInteger primitive 1068 answers for its address) and the argument
// object (or nil); answers the image's answer, or 0 when the message could
// not be sent.  Null until the messages from C
// are installed; every call of a thunk then answers all bits set.
typedef oop (*ThunkCallbackSend)(oop thunkIndex, oop arguments);
extern ThunkCallbackSend thunkCallbackSend;
// Sends [selector] to [receiver] with the [count] arguments at [args] for
// a call of a thunk on the Smalltalk thread; answers as ThunkCallbackSend
// does.
typedef oop (*ThunkBlockSend)(oop receiver, oop selector, const oop *args, int count);
extern ThunkBlockSend thunkBlockSend;

void initCallbackPrimitives();
// Whether [o] is a callback object (CCallback) whose thunk was destroyed:
// its address is 0 (free sets it so) or names no live thunk, as a copy of
// a freed callback's does.
bool isFreedCallback(oop o);
