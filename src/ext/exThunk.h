// Callback thunks (primitives 386-388, 1068): C function pointers whose calls
// become messages to the image's callback receiver.
#pragma once
#include "mman/mmTypes.h"

// Sends the callback message for a call of a thunk: the thunk's index (the
// SmallInteger primitive 1068 answers for its address) and the argument
// object (or nil); answers the image's answer, or 0 when the message could
// not be sent.  Null until the messages from C
// are installed; every call of a thunk then answers all bits set.
typedef oop (*ThunkCallbackSend)(oop thunkIndex, oop arguments);
extern ThunkCallbackSend thunkCallbackSend;

void initCallbackPrimitives();
