// The C side of the user-primitive glue: gathers the receiver and the
// arguments of a user primitive and calls its function, which ends through
// UPReturn or UPFailPrimitive; a function that simply returns fails the
// primitive with -14.  Called from native code (nativeUPrimGlue) the
// function's ending re-enters native code itself, with no landing set per
// call; called from C (CrtUPrimGlue0..Many) it comes back to the caller.
#include "mman/mmTypes.h"
#include "prim/prCApi.h"
#include "prim/prUserApi.h"
#include "stack/rtRoutines.h"
#include "stack/rtStack.h"
#include "stack/stackZone.h"
#include "tran/nmPrimTable.h"

#include <cstddef>
#include <cstdint>
#include <utility>

namespace {

// Word [k] of the Smalltalk stack as the glue left it (word 0: the pushed r9).
oop stackedWord(int k) { return stackWord(page()->sp + 4 * q32(k)); }

// User functions take pointer-sized handles, each an oop zero-extended.
template <std::size_t... i> void callWithHandles(q32 function, const oop *handles, std::index_sequence<i...>) {
  reinterpret_cast<void (*)(decltype(i, static_cast<void *>(nullptr))...)>(uintptr_t(function))(
      reinterpret_cast<void *>(uintptr_t(handles[i]))...);
}

// Whose landing the function's ending goes to: native code's or the C caller's.
enum class Caller { native, c };

// Runs [body], which never returns, as a user primitive of [caller].
template <Caller caller, class Body> oop runFor(Body body) {
  if constexpr (caller == Caller::native) runNativeUserPrimitive(body);
  else return runUserPrimitive(body);
}

// Calls [function] with the [n] + 1 handles at [handles] (receiver first).
template <Caller caller, int n> oop runUserFunction(q32 function, const oop *handles) {
  return runFor<caller>([&]() -> oop {
    callWithHandles(function, handles, std::make_index_sequence<n + 1>());
    UPFailPrimitive(-14);
  });
}

template <Caller caller, std::size_t... n>
oop runUserFunctionOf(int count, q32 function, const oop *handles, std::index_sequence<n...>) {
  oop answer = nonOop;
  ((count == int(n) ? (answer = runUserFunction<caller, int(n)>(function, handles), true) : false) || ...);
  return answer;
}

[[noreturn]] oop failWith(int errorValue) { UPFailPrimitive(errorValue); }

// The receiver and the arguments but the last two come from the Smalltalk
// stack: the receiver is word numArgs - 1, argument numArgs - 2 word 1.
template <Caller caller> oop glueMany(q32 function, oop argNL, oop argL, int numArgs) {
  if (numArgs > MAXARGSUSERPRIMITIVE) return runFor<caller>([] { return failWith(-13); });
  if (numArgs < 4) return runFor<caller>([] { return failWith(-14); });
  oop h[MAXARGSUSERPRIMITIVE + 1];
  h[0] = stackedWord(numArgs - 1);
  for (int k = 1; k <= numArgs - 2; ++k) h[k] = stackedWord(numArgs - 1 - k);
  h[numArgs - 1] = argNL;
  h[numArgs] = argL;
  return runUserFunctionOf<caller>(numArgs, function, h, std::make_index_sequence<MAXARGSUSERPRIMITIVE + 1>());
}

// The glue of a primitive of [n] arguments (4: four or more): the receiver
// and the two register arguments; the first of three comes from the stack.
template <Caller caller> oop glue(int n, q32 function, oop receiver, oop a1, oop a2, int numArgs) {
  switch (n) {
  case 0: {
    oop h[] = {receiver};
    return runUserFunction<caller, 0>(function, h);
  }
  case 1: {
    oop h[] = {receiver, a1};
    return runUserFunction<caller, 1>(function, h);
  }
  case 2: {
    oop h[] = {receiver, a1, a2};
    return runUserFunction<caller, 2>(function, h);
  }
  case 3: {
    oop h[] = {receiver, stackedWord(1), a1, a2};
    return runUserFunction<caller, 3>(function, h);
  }
  default: return glueMany<caller>(function, a1, a2, numArgs);
  }
}

}  // namespace

void nativeUPrimGlue(int n, q32 function, oop receiver, oop arg1, oop arg2, int numArgs) {
  glue<Caller::native>(n, function, receiver, arg1, arg2, numArgs);
  __builtin_unreachable();
}

oop CrtUPrimGlue0(q32 function, oop receiver) { return glue<Caller::c>(0, function, receiver, 0, 0, 0); }

oop CrtUPrimGlue1(q32 function, oop receiver, oop arg1) { return glue<Caller::c>(1, function, receiver, arg1, 0, 1); }

oop CrtUPrimGlue2(q32 function, oop receiver, oop arg1, oop arg2) {
  return glue<Caller::c>(2, function, receiver, arg1, arg2, 2);
}

oop CrtUPrimGlue3(q32 function, oop receiver, oop arg2, oop arg3) {
  return glue<Caller::c>(3, function, receiver, arg2, arg3, 3);
}

oop CrtUPrimGlueMany(q32 function, oop argNL, oop argL, int numArgs) {
  return glue<Caller::c>(4, function, 0, argNL, argL, numArgs);
}
