// Libraries loaded at run time through the system's dynamic loader.  A
// handle is an Array of two slots: (0, 0) for the running program (named
// by nil; an empty name is refused, not taken for it), whose
// global symbol space every library loaded with it joins, or (library,
// library) for a library that primitive 330 opened.  Only handles that 330
// answered are ever closed, each as often as it was opened.
//
// A library keeps the shared objects its first opening loaded (itself and
// what it needed that was not loaded yet), and the call roads count the
// calls under way in each object's code.  A close that finds a call under
// way in one of them leaves the library loaded, closed to the program, and
// unloads it once the last such call has returned: C code that a callback
// or another process closed its library under returns into its own code,
// never into unmapped memory or another library mapped in its place.
#include "ext/exDynLoad.h"

#include "ext/exCTypes.h"
#include "ext/exCall.h"
#include "ext/exThreadPool.h"
#include "mman/mmAlloc.h"
#include "mman/mmInteger.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "prim/prUserApi.h"
#include "stack/primCall.h"
#include "tran/nmPrimTable.h"

#include <algorithm>
#include <cstdint>
#include <dlfcn.h>
#include <iterator>
#include <link.h>
#include <map>
#include <string>
#include <unistd.h>

std::vector<LoadedCode *> loadedCode;
int closesWaiting = 0;

namespace {

// A library primitive 330 opened: how often the program has it open, how
// many of its closes wait for calls to end, and the objects of its code.
struct OpenLibrary {
  int opens = 0;
  int closesWaiting = 0;
  std::vector<LoadedCode *> code;
};
std::map<ulonglong, OpenLibrary> openLibraries;

// ---- The objects of the loaded code ---------------------------------------------

// A shared object loaded now: its load bias and the span of its loadable
// segments.
struct Span {
  uintptr_t bias, low, high;
};

// The shared objects loaded now; the program itself (no name) is left out.
std::vector<Span> loadedSpans() {
  std::vector<Span> spans;
  dl_iterate_phdr(
      [](dl_phdr_info *info, size_t, void *data) {
        if (!info->dlpi_name || !info->dlpi_name[0]) return 0;
        uintptr_t low = UINTPTR_MAX, high = 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr) &p = info->dlpi_phdr[i];
          if (p.p_type != PT_LOAD) continue;
          low = std::min<uintptr_t>(low, info->dlpi_addr + p.p_vaddr);
          high = std::max<uintptr_t>(high, info->dlpi_addr + p.p_vaddr + p.p_memsz);
        }
        if (low < high) static_cast<std::vector<Span> *>(data)->push_back({info->dlpi_addr, low, high});
        return 0;
      },
      &spans);
  return spans;
}

bool holdsSpan(const std::vector<Span> &spans, uintptr_t low) {
  return std::any_of(spans.begin(), spans.end(), [&](const Span &s) { return s.low == low; });
}

// The code object of [s], made when none is known.
LoadedCode *codeOf(const Span &s) {
  for (LoadedCode *c : loadedCode)
    if (c->low == s.low) return c;
  auto *c = new LoadedCode;
  c->low = s.low;
  c->high = s.high;
  loadedCode.push_back(c);
  return c;
}

// The code of [library], opened for the first time: the objects that were
// not loaded before it ([before]) and its own.
std::vector<LoadedCode *> codeOfNewLibrary(void *library, const std::vector<Span> &before) {
  link_map *own = nullptr;
  if (dlinfo(library, RTLD_DI_LINKMAP, &own) != 0) own = nullptr;
  std::vector<LoadedCode *> code;
  for (const Span &s : loadedSpans())
    if (!holdsSpan(before, s.low) || (own && s.bias == own->l_addr)) code.push_back(codeOf(s));
  return code;
}

// Whether a call runs in the code of [library].
bool runsCode(const OpenLibrary &library) {
  return std::any_of(library.code.begin(), library.code.end(), [](const LoadedCode *c) {
    return c->calls > 0 || c->threadedCalls.load(std::memory_order_acquire) > 0;
  });
}

// Forgets the code objects the loader has unloaded.  One still counted (an
// object another library's close took along, which no library of its own
// kept) stays known, so that the calls holding it end against live memory.
void forgetUnloadedCode() {
  std::vector<Span> spans = loadedSpans();
  auto gone = [&](LoadedCode *c) {
    if (holdsSpan(spans, c->low) || c->calls > 0 || c->threadedCalls.load(std::memory_order_acquire) > 0)
      return false;
    for (auto &entry : openLibraries) {
      auto &code = entry.second.code;
      code.erase(std::remove(code.begin(), code.end(), c), code.end());
    }
    delete c;
    return true;
  };
  loadedCode.erase(std::remove_if(loadedCode.begin(), loadedCode.end(), gone), loadedCode.end());
}

// Closes [library] once with the loader; false when the loader refuses.
// A bound call goes straight to its address: none outlives a close, so
// that the functions of the closed library are refused at their next call.
bool closeWithLoader(ulonglong library) {
  bool closed = dlclose(reinterpret_cast<void *>(uintptr_t(library))) == 0;
  forgetCallBindings();
  forgetUnloadedCode();
  return closed;
}

// Unloads what closes wait for whose calls have all ended, a cancelled
// worker's among them: a worker cancelled inside a call (its process was
// terminated) holds its call's code until its record is reclaimed, which
// nothing else asks for once the worker has gone.
void unloadEndedCalls() {
  if (closesWaiting == 0) return;
  if (threadPool.initialized) {
    lockThreadList();
    reclaimEndedRecords();
    unlockThreadList();
  }
  unloadFinishedLibraries();
}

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
  // A library closed under a call that has since ended is loaded anew.
  unloadEndedCalls();
  std::vector<Span> before = loadedSpans();
  void *library = dlopen(path, RTLD_NOW | RTLD_GLOBAL);
  if (!library) FAIL_WITH_MESSAGE(loadFailure(path).c_str(), 1);
  ulonglong address = reinterpret_cast<uintptr_t>(library);
  oop value = cUnsignedToOop(address);
  if (!value) {
    dlclose(library);
    FAIL_PRIM(primErrNoMemory, 1);
  }
  OpenLibrary &opened = openLibraries[address];
  if (opened.opens == 0 && opened.closesWaiting == 0) opened.code = codeOfNewLibrary(library, before);
  ++opened.opens;
  objStoreSlot(handle, 0, value);
  objStoreSlot(handle, 1, value);
  return handle;
}

// Primitive 331.  A library in whose code a call runs stays loaded until
// the call has returned; its functions are closed to the program at once.
oop primUnloadLibrary(oop receiver, oop ohLibrary) {
  ulonglong library, module;
  if (!handleSlots(ohLibrary, &library, &module)) FAIL_PRIM(primErrBadArgument, 1);
  unloadEndedCalls();
  if (library == 0 && module == 0) {
    forgetCallBindings();
    return receiver;
  }
  auto open = openLibraries.find(module);
  if (library != module || open == openLibraries.end() || open->second.opens == 0) FAIL_PRIM(primErrBadArgument, 1);
  OpenLibrary &lib = open->second;
  if (runsCode(lib)) {
    forgetCallBindings();
    --lib.opens;
    ++lib.closesWaiting;
    ++closesWaiting;
    return receiver;
  }
  if (!closeWithLoader(module)) FAIL_WITH_MESSAGE("could not unload module", 1);
  if (--lib.opens == 0 && lib.closesWaiting == 0) openLibraries.erase(open);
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
    auto open = openLibraries.find(module);
    if (library != module || open == openLibraries.end() || open->second.opens == 0) FAIL_PRIM(primErrBadArgument, 2);
    scope = reinterpret_cast<void *>(uintptr_t(module));
  }
  void *address = lookUp(scope, name);
  if (!address) FAIL_WITH_MESSAGE("could not find symbol", 2);
  oop answer = cUnsignedToOop(reinterpret_cast<uintptr_t>(address));
  if (!answer) FAIL_PRIM(primErrNoMemory, 2);
  return answer;
}

}  // namespace

void unloadFinishedLibraries() {
  // A library's clean-up may call back, and the callback call out again.
  static bool unloading = false;
  if (unloading || closesWaiting == 0) return;
  unloading = true;
  for (auto it = openLibraries.begin(); it != openLibraries.end();) {
    OpenLibrary &lib = it->second;
    if (lib.closesWaiting == 0 || runsCode(lib)) {
      ++it;
      continue;
    }
    for (; lib.closesWaiting > 0; --lib.closesWaiting, --closesWaiting) closeWithLoader(it->first);
    it = lib.opens == 0 ? openLibraries.erase(it) : std::next(it);
  }
  unloading = false;
}

LoadedCode *holdCodeForThreadedCall(ulonglong function) {
  LoadedCode *code = loadedCodeAt(function);
  if (code) code->threadedCalls.fetch_add(1, std::memory_order_relaxed);
  return code;
}

void releaseCodeOfThreadedCall(LoadedCode *code) {
  if (code) code->threadedCalls.fetch_sub(1, std::memory_order_release);
}

void initDynamicLoadPrimitives() {
  addCPrimitive(330, primLoadLibrary, 1);
  addCPrimitive(331, primUnloadLibrary, 1);
  addCPrimitive(332, primMapExternalName, 2);
}
