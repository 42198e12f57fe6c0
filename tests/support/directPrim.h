// Calls a primitive function with more arguments than callPrimitive takes,
// the way the primitive glue does: uncommitted, with the last two arguments
// in the register-argument fields and no failure address.
#pragma once
#include "stack/primCall.h"

template <class... Args> PrimOutcome callDirect(oop (*prim)(oop, Args...), oop receiver, Args... args) {
  oop all[] = {args...};
  constexpr size_t n = sizeof...(Args);
  static_assert(n >= 2);
  PrimitiveState saved = primFields();
  primFailed = false;
  primFields().primRcvr = receiver;
  primFields().primFailAddr = 0;
  primFields().primRegArg[0] = all[n - 2];
  primFields().primRegArg[1] = all[n - 1];
  oop answer = prim(receiver, args...);
  oop error = primFields().primError;
  primFields() = saved;
  if (primFailed) return {true, nonOop, error};
  return {false, answer, nonOop};
}
