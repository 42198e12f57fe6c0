// The start-up sequence.  Until execution (stacks, sends, the translator)
// exists, the kernel start runs as far as it is built and then reports that
// the image cannot be run yet.
#include "ext/exInit.h"

#include <cstdio>
#include <cstdlib>

q8 vm_id0 = 63, vm_id1 = 39, vm_id2 = 63;

q8 vmId3() {
  if constexpr (flavourAssert) return 0xC1;
  if constexpr (flavourFast) return 0xC4;
  return 0xC3;
}

void startSupervisor() {
  printf("engine: image loading is not built yet\n");
  fflush(stdout);
  exit(1);
}

bool loadImageHeader(const char *, bool) { return false; }
void startHerald() {}
void startKernel() { startSupervisor(); }
int initMmBefore() { return 0; }
void initMmAfter() {}
void initMmPrims() {}
void initSuper() {}
void initExternPrimitives() {}
void registerKnownIndices() {}
