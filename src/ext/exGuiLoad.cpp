// The GUI loader: the placeholder primitives, the search for the library
// file and the once-only initialisation.  The library is read and bound
// through the small layer at the top of this file, in the steps the loader
// reports on: the file is opened as a loadable image, linked with all its
// symbols bound at once, and searched for its entry.
#include "ext/exGuiLoad.h"

#include "ext/exError.h"
#include "plat/lnxArena.h"
#include "plat/unxSignal.h"
#include "prim/prUserApi.h"
#include "stack/flavour.h"
#include "stack/primCall.h"
#include "stack/rtRoutines.h"
#include "stack/settings.h"
#include "tran/nmLookup.h"
#include "tran/nmPrimTable.h"
#include "tran/nmQueries.h"
#include "tran/nmZone.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>

InitGuiProc initGUILink() { return linkedInitGUI; }

namespace {

enum GuiState { guiNotLoaded = 0, guiInitFailed = 1, guiInitialised = 2 };
int guiLibLoaded = guiNotLoaded;
void *guiLib;

constexpr size_t guiPathSize = 1025;
constexpr char guiSuffix[] = "gui.so";

// ---- Binding a library ---------------------------------------------------------------

constexpr int imageOk = 1;

// Whether [path] can be read as a library: imageOk, else the errno.
int createObjectFileImage(const char *path) {
  int fd;
  do {
    errno = 0;
    fd = open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  close(fd);
  return imageOk;
}

void *linkModule(const char *path) { return dlopen(path, RTLD_NOW | RTLD_GLOBAL); }
void *lookupSymbolInModule(void *module, const char *name) { return dlsym(module, name); }

// ---- The search ----------------------------------------------------------------------

// The library next to the executable's real path, or false when that path
// cannot be read or the name would not fit its buffer.
bool libraryNextToExecutable(std::string *path) {
  char exe[guiPathSize];
  ssize_t n;
  do {
    errno = 0;
    n = readlink("/proc/self/exe", exe, sizeof exe);
  } while (n < 0 && (errno == EAGAIN || errno == EINTR));
  if (n < 0 || size_t(n) + strlen(guiSuffix) >= guiPathSize) return false;
  *path = std::string(exe, size_t(n)) + guiSuffix;
  return true;
}

// The library's path: only the -guilib file or the file next to the
// executable, never one found in the working directory or on PATH.
bool guiLibraryPath(std::string *path) {
  if (settings().guiLibraryFilename[0]) {
    *path = settings().guiLibraryFilename;
    return true;
  }
  return libraryNextToExecutable(path);
}

}  // namespace

InitGuiProc loadGUILibrary() {
  std::string path;
  if (!guiLibraryPath(&path)) {
    fprintf(stderr, "couldn't open %s; error %d\n", guiSuffix, ENAMETOOLONG);
    return nullptr;
  }
  int status = createObjectFileImage(path.c_str());
  if (status != imageOk) {
    fprintf(stderr, "couldn't open %s; error %d\n", path.c_str(), status);
    return nullptr;
  }
  void *module = linkModule(path.c_str());
  if (!module) {
    fprintf(stderr, "couldn't open %s; NSLinkModule failed\n", path.c_str());
    return nullptr;
  }
  guiLib = module;
  void *entry = lookupSymbolInModule(module, "_initGUI");
  if (!entry) entry = lookupSymbolInModule(module, "initGUI");
  if (!entry) {
    fprintf(stderr, "no %s in %s\n", "initGUI", guiSuffix);
    return nullptr;
  }
  // The GUI registers its primitives by address, which the primitive table
  // keeps in 32 bits: a library the loader put higher cannot serve.
  if (!isLowAddress(entry)) {
    fprintf(stderr, "couldn't open %s; loaded above 4 GiB\n", path.c_str());
    return nullptr;
  }
  return reinterpret_cast<InitGuiProc>(entry);
}

oop loadAndInitGUILibrary() {
  if (guiLibLoaded == guiNotLoaded) {
    pdBeginCritical();
    InitGuiProc entry = guiSubsystemLinked ? initGUILink() : loadGUILibrary();
    if (!entry) {
      pdEndCritical();
      return primErrorEntry(primErrOsError);
    }
    {
      PrimTableOpen open;  // for the GUI's registrations
      guiLibLoaded = entry(initFunctions, guiHookCount) ? guiInitialised : guiInitFailed;
    }
    pdEndCritical();
  }
  return guiLibLoaded == guiInitFailed ? primErrorEntry(primErrGuiInit) : 0;
}

namespace {

// The number of the primitive being run, from the native method whose
// prologue called it; -1 when it was called from C.
int runningPrimitiveNumber() {
  q32 failAddr = primFields().primFailAddr;
  if (failAddr == 0) return -1;
  q32 nm = nmethFromPrimReturn(failAddr);
  return nm ? getPrimitiveNumber(oop(nmAt(nm)->ms)) : -1;
}

}  // namespace

oop primLoadGUIPrimOrFail(oop receiver, int numArgs, q32) {
  int number = runningPrimitiveNumber();
  commitPrimitive(receiver);
  oop error = loadAndInitGUILibrary();
  if (error) return failPrimitive(error, numArgs, __FILE__, __LINE__);
  if (number < 0) FAIL_PRIM(primErrGeneral, numArgs);
  const primTableEntry *entry = getPrimEntry(q32(number));
  vmAssert(entry->ptype == primTypeC || entry->ptype == primTypeVarArgC);
  if (entry->proc == q32(reinterpret_cast<uintptr_t>(primLoadGUIPrimOrFail))) FAIL_PRIM(primErrGeneral, numArgs);
  // A method may declare a GUI primitive with any count; a fixed-count
  // primitive given another would read garbage for its arguments.
  if (entry->ptype == primTypeC && entry->numArgs != numArgs) FAIL_PRIM(primErrWrongArgCount, numArgs);
  return CrtCarefulCallPrim(q32(reinterpret_cast<uintptr_t>(entry)));
}

oop primIdentifierStringNullVersion(oop) {
  oop answer = STStringWithSize("nil", 3);
  if (!answer) FAIL_PRIM(primErrGeneral, 0);
  return answer;
}

void reserveOrLoadGUIPrimitives() {
  if (!settings().loadGUIOnStartup) {
    addVarArgCPrimitiveForRange(700, 709, primLoadGUIPrimOrFail);
    addVarArgCPrimitiveForRange(900, 999, primLoadGUIPrimOrFail);
    addCPrimitive(949, primIdentifierStringNullVersion, 0);
    return;
  }
  if (loadAndInitGUILibrary() != 0) reportErrorHere("failed to load GUI library", 0x1B400);
}
