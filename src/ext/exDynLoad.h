// The primitives that load C libraries and look up their symbols (330-332),
// and the count of the calls running in each library's code, without which
// a library closed while its own code runs would be unloaded under it.
#pragma once
#include "mman/mmTypes.h"

#include <atomic>
#include <cstdint>
#include <vector>

void initDynamicLoadPrimitives();

// The code of one shared object that primitive 330 loaded (the library
// itself or one loaded with it): the span of its loaded segments and the
// calls into it under way.  A close unloads a library only once none of
// its objects has a call under way; until then it stays where it is, its
// functions closed to the program (the kernel's CLibrary refuses them).
struct LoadedCode {
  uintptr_t low = 0, high = 0;
  // Synchronous calls, on the Smalltalk thread alone: counted plainly.
  int calls = 0;
  // Threaded calls, which the Smalltalk thread takes and any thread may
  // give back.
  std::atomic<int> threadedCalls{0};
};

// Every object of the libraries loaded at run time, the Smalltalk thread's.
extern std::vector<LoadedCode *> loadedCode;
// How many closes wait for calls to end.
extern int closesWaiting;

// The loaded code that holds [address], null for any other address (the
// engine and the libraries it started with, code the program did not
// load).  Every call asks
// it: inline, a walk of a handful of spans.
inline LoadedCode *loadedCodeAt(ulonglong address) {
  for (LoadedCode *c : loadedCode)
    if (address - c->low < c->high - c->low) return c;
  return nullptr;
}

// Unloads the closed libraries whose code no call runs any more (the
// Smalltalk thread's).
void unloadFinishedLibraries();

// A synchronous call into [code] (null: none of ours) under way for as
// long as this lives.
class CallIntoCode {
public:
  explicit CallIntoCode(LoadedCode *code) : code(code) {
    if (code) ++code->calls;
  }
  ~CallIntoCode() {
    if (code && --code->calls == 0 && closesWaiting) unloadFinishedLibraries();
  }
  CallIntoCode(const CallIntoCode &) = delete;
  CallIntoCode &operator=(const CallIntoCode &) = delete;

private:
  LoadedCode *code;
};

// A threaded call holding [code] from the Smalltalk thread, where it is
// prepared, until it is freed (on any thread); null for none of ours.
LoadedCode *holdCodeForThreadedCall(ulonglong function);
void releaseCodeOfThreadedCall(LoadedCode *code);
