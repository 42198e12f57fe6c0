// The probes of placeholderProbes.h, set into the engine's seams before any
// test runs.
#include "support/placeholderProbes.h"

#include "mman/mmIncGC.h"
#include "stack/contexts.h"
#include "tran/tAlloc.h"
#include "mman/mmIncMark.h"

q32 incMarkObjCalls = 0;
q32 stabilizeThisContextCalls = 0;
int stabilizeThisContextAnswer = 1;
q32 edenThresholdChanges = 0;

namespace {

const bool seamsSet = [] {
  incMarkObjSeam = [](oop) { ++incMarkObjCalls; };
  stabilizeThisContextSeam = [](oop) {
    ++stabilizeThisContextCalls;
    return stabilizeThisContextAnswer;
  };
  edenThresholdChangedSeam = [] { ++edenThresholdChanges; };
  return true;
}();

}  // namespace
