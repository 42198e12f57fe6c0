// The C side of the user-primitive glue: gathers the receiver and the
// arguments of a user primitive and calls its function, which ends through
// UPReturn or UPFailPrimitive; a function that simply returns fails the
// primitive with -14.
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

// Calls [function] with the [n] + 1 handles at [handles] (receiver first).
template <int n> oop runUserFunction(q32 function, const oop *handles) {
  return runUserPrimitive([&]() -> oop {
    callWithHandles(function, handles, std::make_index_sequence<n + 1>());
    UPFailPrimitive(-14);
  });
}

template <std::size_t... n>
oop runUserFunctionOf(int count, q32 function, const oop *handles, std::index_sequence<n...>) {
  oop answer = nonOop;
  ((count == int(n) ? (answer = runUserFunction<int(n)>(function, handles), true) : false) || ...);
  return answer;
}

[[noreturn]] oop failWith(int errorValue) { UPFailPrimitive(errorValue); }

}  // namespace

oop CrtUPrimGlue0(q32 function, oop receiver) {
  oop h[] = {receiver};
  return runUserFunction<0>(function, h);
}

oop CrtUPrimGlue1(q32 function, oop receiver, oop arg1) {
  oop h[] = {receiver, arg1};
  return runUserFunction<1>(function, h);
}

oop CrtUPrimGlue2(q32 function, oop receiver, oop arg1, oop arg2) {
  oop h[] = {receiver, arg1, arg2};
  return runUserFunction<2>(function, h);
}

// The first argument is the word the caller pushed last.
oop CrtUPrimGlue3(q32 function, oop receiver, oop arg2, oop arg3) {
  oop h[] = {receiver, stackedWord(1), arg2, arg3};
  return runUserFunction<3>(function, h);
}

// The receiver and the arguments but the last two come from the Smalltalk
// stack: the receiver is word numArgs - 1, argument numArgs - 2 word 1.
oop CrtUPrimGlueMany(q32 function, oop argNL, oop argL, int numArgs) {
  if (numArgs > MAXARGSUSERPRIMITIVE) return runUserPrimitive([] { return failWith(-13); });
  if (numArgs < 4) return runUserPrimitive([] { return failWith(-14); });
  oop h[MAXARGSUSERPRIMITIVE + 1];
  h[0] = stackedWord(numArgs - 1);
  for (int k = 1; k <= numArgs - 2; ++k) h[k] = stackedWord(numArgs - 1 - k);
  h[numArgs - 1] = argNL;
  h[numArgs] = argL;
  return runUserFunctionOf(numArgs, function, h, std::make_index_sequence<MAXARGSUSERPRIMITIVE + 1>());
}
