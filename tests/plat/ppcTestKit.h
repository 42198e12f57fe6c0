// A small machine for processor tests: code and data regions in the arena, a
// glue entry that stops the run, and a fault hook that records instead of
// exiting.
#pragma once
#include "plat/lnxArena.h"
#include "plat/ppcCpu.h"
#include "plat/ppcDecoded.h"
#include "plat/ppcFlush.h"
#include "plat/ppcJit.h"
#include "plat/unxSignal.h"
#include "tran/tPpcEncode.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <vector>

// Sets the block translator for one test and puts it back after; by
// default every block is translated the first time it is reached.
struct PpcTranslation {
  bool wasOn = ppcJitEnabled();
  int wasThreshold = ppcJitThreshold();
  explicit PpcTranslation(bool on, int threshold = 1) {
    ppcJitSetEnabled(on);
    ppcJitSetThreshold(threshold);
  }
  ~PpcTranslation() {
    ppcJitSetEnabled(wasOn);
    ppcJitSetThreshold(wasThreshold);
  }
};

// Installs the engine's fault handlers for one test, which a host fault in
// PowerPC code then reports as the processor's, and puts the old ones back
// after.
struct PpcHostFaults {
  struct sigaction was[3] = {};
  static constexpr int signals[3] = {SIGSEGV, SIGBUS, SIGILL};
  PpcHostFaults() {
    for (int i = 0; i < 3; i++) sigaction(signals[i], nullptr, &was[i]);
    installFaultHandlers();
  }
  ~PpcHostFaults() {
    for (int i = 0; i < 3; i++) sigaction(signals[i], &was[i], nullptr);
  }
};

inline void ppcStopRoutine(PpcRegs &) { ppcStop(); }

// The glue address that ends a test program (blr with LR set to it).
inline q32 ppcTestStopPC() {
  static q32 pc = ppcGlueAdd(ppcStopRoutine);
  return pc;
}

inline int &ppcTestFaultCount() {
  static int n = 0;
  return n;
}
inline void ppcRecordFault(const PpcFault &) { ppcTestFaultCount()++; }

// A machine for hand-written programs, which test the processor's exact
// state, the calling rule apart: the noise in the flags the rule leaves dead
// (ENGINE_PPC_SCRAMBLE_FLAGS) is off while it lives.
struct PpcMachine {
  static constexpr q32 codeBytes = 64 * 1024, dataBytes = 128 * 1024;
  q32 code = 0, data = 0;
  PpcFaultHook savedHook;
  bool wasScrambling;

  PpcMachine() {
    ppcInit();
    wasScrambling = ppcScramblesFlags();
    ppcSetScramblesFlags(false);
    code = arenaMapCode(codeBytes, arenaRW);
    data = arenaMap(dataBytes, arenaRW);
    savedHook = ppcFaultHook;
    ppcFaultHook = ppcRecordFault;
    ppcTestFaultCount() = 0;
    memset(&ppcRegs, 0, sizeof ppcRegs);
  }
  ~PpcMachine() {
    ppcSetScramblesFlags(wasScrambling);
    ppcFaultHook = savedHook;
    ppcDropDecoded(code, code + codeBytes);
    arenaUnmap(code, codeBytes);
    arenaUnmap(data, dataBytes);
  }
  q32 *codeWords() { return hostPtrTo<q32>(code); }
  q32 *dataWords() { return hostPtrTo<q32>(data); }

  // Puts [words] at [at] (an offset into the code region) and flushes them.
  q32 load(const std::vector<q32> &words, q32 at = 0) {
    memcpy(hostPtr(code + at), words.data(), words.size() * 4);
    pdFlushICache(hostPtr(code + at), hostPtr(code + at + q32(words.size()) * 4));
    return code + at;
  }
  // Runs from [pc] with LR at the stop entry; answers the number of faults.
  int runAt(q32 pc) {
    int before = ppcTestFaultCount();
    ppcRegs.pc = pc;
    ppcRegs.lr = ppcTestStopPC();
    ppcRun();
    return ppcTestFaultCount() - before;
  }
  int run(const std::vector<q32> &words) { return runAt(load(words)); }
};

// The host's mappings, from the kernel's map.
struct PpcHostMapping {
  uintptr_t from, to;
  char perms[5];
};
inline std::vector<PpcHostMapping> ppcHostMappings() {
  std::vector<PpcHostMapping> all;
  FILE *maps = fopen("/proc/self/maps", "r");
  if (!maps) return all;
  char line[512];
  PpcHostMapping m;
  while (fgets(line, sizeof line, maps))
    if (sscanf(line, "%lx-%lx %4s", &m.from, &m.to, m.perms) == 3) all.push_back(m);
  fclose(maps);
  return all;
}

// The NATIVE_WRITABLE globals, and the writable parts of the program's own
// image (its data and bss, the processor's state, whatever else it holds),
// which lies below 4 GiB.
extern "C" char __executable_start[], _end[], __start_ppc_writable[], __stop_ppc_writable[];
inline std::vector<PpcHostMapping> ppcWritableImage() {
  std::vector<PpcHostMapping> image;
  const uintptr_t from = uintptr_t(__executable_start), to = uintptr_t(_end);
  for (PpcHostMapping m : ppcHostMappings()) {
    if (m.perms[1] != 'w' || m.to <= from || m.from >= to) continue;
    m.from = std::max(m.from, from);
    image.push_back(m);
  }
  return image;
}

// A word of the host's memory read and written as it is: the sanitizer's
// redzones between globals do not stop it.
__attribute__((no_sanitize("address"))) inline q32 ppcPeek(q32 at) { return *hostPtrTo<volatile q32>(at); }
__attribute__((no_sanitize("address"))) inline uintptr_t ppcPeekHost(q32 at) {
  return *hostPtrTo<volatile uintptr_t>(at);
}
__attribute__((no_sanitize("address"))) inline void ppcPoke(q32 at, q32 value) { *hostPtrTo<volatile q32>(at) = value; }
