// Process exit and debugger trap on Linux.
#include "plat/lnxExit.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Leaves through exit, so atexit handlers still run, and raises the trap only after reading the
// tracer's process id from /proc.
void pdExit(int status) {
  fflush(stdout);
  exit(status);
}

bool debuggerAttached() {
  FILE *f = fopen("/proc/self/status", "r");
  if (!f) return false;
  char line[256];
  bool attached = false;
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, "TracerPid:", 10) == 0) {
      // strtol skips the whitespace after the colon; an id of 0 means untraced.
      attached = strtol(line + 10, nullptr, 10) != 0;
      break;
    }
  }
  fclose(f);
  return attached;
}

void pdInvokeDebugger() {
  if (debuggerAttached()) raise(SIGTRAP);
}

void pdInitPlatform() {}
