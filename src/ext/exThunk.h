// Callback thunks (primitives 386-388, 1068, 1079): C function pointers
// whose calls become messages to the image's callback receiver, or to the
// block of a bound callback.
#pragma once
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmTypes.h"

#include <vector>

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
// A callback object (CCallback: address type run block kinds index) keeps
// in this slot the index its thunk's calls name it by.
constexpr q32 callbackIndexSlot = 5;
// The address of the live thunk of each index (at index - 1), 0 for none.
extern std::vector<q32> liveThunkAddresses;
// Whether [o], a pointer object, is a callback object whose thunk was
// destroyed: its address ([address], or slot 0's) is 0, as free leaves
// it, or names no live thunk, as a copy of a freed callback's does.  Every
// pointer argument asks: an object of fewer slots than a callback's (by
// its header's size field alone), and a callback whose index names its
// live thunk, are answered in line.
bool isFreedCallbackOtherwise(oop o, ulonglong address);
inline bool isFreedCallbackAt(oop o, ulonglong address) {
  if (objSizeField(o) <= 4 * callbackIndexSlot) return false;
  oop index = objSlot(o, callbackIndexSlot);
  if (oopIsInt(index) && address != 0 && q32(oopIntVal(index) - 1) < liveThunkAddresses.size() &&
      liveThunkAddresses[size_t(oopIntVal(index) - 1)] == address)
    return false;
  return isFreedCallbackOtherwise(o, address);
}
bool isFreedCallback(oop o);
