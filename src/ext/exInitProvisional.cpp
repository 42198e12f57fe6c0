// Weak stand-ins for services owned by `startup` (see the header).
#include "ext/exInitProvisional.h"

#include <cstdio>
#include <cstdlib>

// Fallback option values plus an error reporter that records, prints and, for a fatal status,
// exits; a strong definition of the same name replaces each at link time.
#define WEAK __attribute__((weak))

WEAK int zemErrorStatus = 0;
WEAK q32 zemOptions = 0;
WEAK const char *imageFilename = nullptr;
WEAK const char *desiredLoadPolicyName = nullptr;
WEAK bool IEEEInfNaN = false;
WEAK bool showHerald = true;
WEAK bool reportVersionOnly = false;
WEAK const char *versionString = "engine";

WEAK void doReportError(const char *eSubtext, int errStat, const char *file, int linenum) {
  zemErrorStatus = errStat;
  printf("%s\n%s%s\n", versionString, (errStat & 0x400) ? "Fatal error: " : "Error: ", eSubtext ? eSubtext : "");
  // Bit 0x20000 in the status suppresses the source position.
  if (file && linenum && !(errStat & 0x20000)) printf("%s %d\n", file, linenum);
  fflush(stdout);
  if (errStat & 0x400) vmExit(errStat);
}

WEAK void vmExit(int status) {
  fflush(stdout);
  // A parent sees only the low eight bits, so 0x400 would read as success; it becomes 1, as does a
  // plain 0.
  exit((status & 0xff) == 0 ? 1 : status);
}
