// Libraries loaded at run time through the system's dynamic loader.  A
// handle is an Array of two slots: (0, 0) for the running program (named
// by nil; an empty name is refused, not taken for it), whose
// global symbol space every library loaded with it joins, or (library,
// library) for a library that primitive 330 opened.  Only handles that 330
// answered are ever closed, each as often as it was opened.
#include "ext/exDynLoad.h"

#include "ext/exCTypes.h"
#include "ext/exCall.h"
#include "mman/mmAlloc.h"
#include "mman/mmInteger.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "mman/mmTypes.h"
#include "prim/prUserApi.h"
#include "stack/primCall.h"
#include "tran/nmPrimTable.h"

#include <cstdint>
#include <dlfcn.h>
#include <map>
#include <string>
#include <unistd.h>

namespace {

// Libraries opened by primitive 330 and how often each is open.
std::map<ulonglong, int> openLibraries;

constexpr q32 maxNameLength = 1023;

#define FAIL_WITH_MESSAGE(text, numA) FAIL_PRIM_CODE(failureSaying(text), numA)

// Why [path] did not load, in the loader's own words (which name the
// path, a missing dependency or an undefined symbol).
std::string loadFailure(const char *path) {
  const char *why = dlerror();
  if (why) return why;
  return std::string(path) + (access(path, R_OK) != 0 ? ": cannot be read" : ": not a library the loader takes");
}

// The two slots of a handle; false when [h] is not an Array of two slots
// whose slots convert to addresses.
bool handleSlots(oop h, ulonglong *library, ulonglong *module) {
  if (!oopIsObj(h) || objClass(h) != sysOop(arrayClassX) || objOopDataSlots(h) != 2) return false;
  return cAddressArg(objSlot(h, 0), library) && cAddressArg(objSlot(h, 1), module);
}

// Primitive 330.
oop primLoadLibrary(oop, oop oModuleName) {
  char path[maxNameLength + 1] = "";
  if (oModuleName != nilOop() && !copyToCString(oModuleName, path, maxNameLength)) FAIL_PRIM(primErrBadArgument, 1);
  if (oModuleName != nilOop() && !path[0]) FAIL_WITH_MESSAGE("an empty library name", 1);
  oop handle = allocVSObj(sysOop(arrayClassX), 2);
  if (handle == nonOop) FAIL_PRIM(primErrNoMemory, 1);
  objSetSlotNoCheck(handle, 0, oopFromInt(0));
  objSetSlotNoCheck(handle, 1, oopFromInt(0));
  if (!path[0]) return handle;
  void *library = dlopen(path, RTLD_NOW | RTLD_GLOBAL);
  if (!library) FAIL_WITH_MESSAGE(loadFailure(path).c_str(), 1);
  ulonglong address = reinterpret_cast<uintptr_t>(library);
  oop value = cUnsignedToOop(address);
  if (!value) {
    dlclose(library);
    FAIL_PRIM(primErrNoMemory, 1);
  }
  ++openLibraries[address];
  objStoreSlot(handle, 0, value);
  objStoreSlot(handle, 1, value);
  return handle;
}

// Primitive 331.
oop primUnloadLibrary(oop receiver, oop ohLibrary) {
  ulonglong library, module;
  if (!handleSlots(ohLibrary, &library, &module)) FAIL_PRIM(primErrBadArgument, 1);
  // A bound call goes straight to its address: none outlives a close, so
  // that the functions of the closed library are refused at their next call.
  if (library == 0 && module == 0) {
    forgetCallBindings();
    return receiver;
  }
  auto open = openLibraries.find(module);
  if (library != module || open == openLibraries.end()) FAIL_PRIM(primErrBadArgument, 1);
  if (dlclose(reinterpret_cast<void *>(uintptr_t(module))) != 0) FAIL_WITH_MESSAGE("could not unload module", 1);
  if (--open->second == 0) openLibraries.erase(open);
  forgetCallBindings();
  return receiver;
}

// The name as given first, then without one leading underscore.
void *lookUp(void *library, const char *name) {
  dlerror();
  void *address = dlsym(library, name);
  if (!address && name[0] == '_' && name[1]) address = dlsym(library, name + 1);
  return address;
}

// Primitive 332.
oop primMapExternalName(oop, oop oName, oop ohLibrary) {
  char name[maxNameLength + 1];
  ulonglong library, module;
  if (!copyToCString(oName, name, maxNameLength) || !name[0] || !handleSlots(ohLibrary, &library, &module))
    FAIL_PRIM(primErrBadArgument, 2);
  void *scope = RTLD_DEFAULT;
  if (library != 0 || module != 0) {
    if (library != module || !openLibraries.count(module)) FAIL_PRIM(primErrBadArgument, 2);
    scope = reinterpret_cast<void *>(uintptr_t(module));
  }
  void *address = lookUp(scope, name);
  if (!address) FAIL_WITH_MESSAGE("could not find symbol", 2);
  oop answer = cUnsignedToOop(reinterpret_cast<uintptr_t>(address));
  if (!answer) FAIL_PRIM(primErrNoMemory, 2);
  return answer;
}

}  // namespace

void initDynamicLoadPrimitives() {
  addCPrimitive(330, primLoadLibrary, 1);
  addCPrimitive(331, primUnloadLibrary, 1);
  addCPrimitive(332, primMapExternalName, 2);
}
