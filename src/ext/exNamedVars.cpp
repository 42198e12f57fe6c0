// The table of named engine variables, filled at start-up.
#include "ext/exNamedVars.h"

#include "ext/exError.h"
#include "mman/mmObj.h"
#include "prim/prUserApi.h"
#include "stack/primCall.h"
#include "tran/nmLookup.h"

#include <cstdlib>
#include <cstring>

bool acceptQuitEvents;

static registeredNamedObject namedObjects[maxRegisteredNamedObjects];
static int namedObjectCount;

void addRegisteredNamedObject(const registeredNamedObject &record) {
  if (namedObjectCount >= maxRegisteredNamedObjects) {
    reportErrorHere("RegisteredObjectTable overflow", 0x400);
    return;
  }
  namedObjects[namedObjectCount++] = record;
}

registeredNamedObject *findRegisteredNamedObject(const char *name) {
  for (int i = 0; i < namedObjectCount; ++i)
    if (strcmp(namedObjects[i].name, name) == 0) return &namedObjects[i];
  return nullptr;
}

int registeredNamedObjectCount() { return namedObjectCount; }

// The engine's boolean variables are C++ bools.
oop regBoolean(oop value, registeredNamedObject *record) {
  if (value != trueOop() && value != falseOop()) return primErrorEntry(primErrInappropriate);
  *static_cast<bool *>(record->address) = value == trueOop();
  return 0;
}

namespace {

// The characters of a byte or two-byte string (by class or basic access
// class), or -1 for anything else.
longlong stringLength(oop value) {
  if (!oopIsObj(value) || objHasPtrs(value)) return -1;
  oop cls = objClass(value), access = basicAccessClass(cls, 0);
  auto is = [&](int slot) { return cls == sysOop(slot) || access == sysOop(slot); };
  if (is(byteStringClassX)) return objDataSize(value);
  if (is(twoByteStringClassX)) return objDataSize(value) / 2;
  return -1;
}

}  // namespace

oop regStringOrNil(oop value, registeredNamedObject *record) {
  if (value == nilOop()) {
    if (record->tag > 0) std::memset(record->address, 0, 4);
    else *static_cast<char **>(record->address) = nullptr;
    return 0;
  }
  longlong length = stringLength(value);
  if (length < 0) return primErrorEntry(primErrInappropriate);
  if (record->tag > 0) {
    if (length >= record->tag) return primErrorEntry(primErrBadArgument);
    copyToCString(value, static_cast<char *>(record->address), q32(record->tag - 1));
    return 0;
  }
  // The previous copy may still be in use by whoever read it: it is kept.
  char *copy = static_cast<char *>(std::malloc(size_t(length) + 1));
  if (!copy) return primErrorEntry(primErrNoCMemory);
  copyToCString(value, copy, q32(length));
  *static_cast<char **>(record->address) = copy;
  return 0;
}

oop regSemaphoreOrNil(oop value, registeredNamedObject *) {
  if (value == nilOop()) return 0;
  if (oopIsObj(value) && objClass(value) == sysOop(semaphoreClassX)) return 0;
  return primErrorEntry(primErrInappropriate);
}

void initEnvironmentPrimitives() {}
