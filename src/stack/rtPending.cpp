// Stand-ins for the run-time routines that are not built yet, so that every
// glue stub has a routine to call.  Each is a weak definition: the real one
// replaces it at link time as long as its object file is linked for some
// other symbol too; delete the stand-in when its routine lands.  Reaching one is a fatal report naming it.
#include "stack/rtRoutines.h"
#include "ext/exError.h"
#include "stack/primCall.h"
#include "stack/sends.h"
#include <cstdio>
#include <cstdlib>

namespace {
[[noreturn]] void notBuilt(const char *routine) {
  char message[160];
  snprintf(message, sizeof message, "run-time routine %s is not available", routine);
  doReportError(message, 0x60400, __FILE__, __LINE__);
  abort();
}
}  // namespace

#define PENDING __attribute__((weak))
// User primitives of up to two arguments take their receiver and arguments
// as function primitives do.
PENDING oop CrtUPrimGlue0(q32 function, oop receiver) {
  return reinterpret_cast<oop (*)(oop)>(uintptr_t(function))(receiver);
}
PENDING oop CrtUPrimGlue1(q32 function, oop receiver, oop arg1) {
  return reinterpret_cast<oop (*)(oop, oop)>(uintptr_t(function))(receiver, arg1);
}
PENDING oop CrtUPrimGlue2(q32 function, oop receiver, oop arg1, oop arg2) {
  return reinterpret_cast<oop (*)(oop, oop, oop)>(uintptr_t(function))(receiver, arg1, arg2);
}
PENDING oop CrtUPrimGlue3(q32, oop, oop, oop) { notBuilt("CrtUPrimGlue3"); }
PENDING oop CrtUPrimGlueMany(q32, oop, oop, int) { notBuilt("CrtUPrimGlueMany"); }
#undef PENDING
