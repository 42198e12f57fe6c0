// Weak stand-ins for services that other areas own (see the header).  They
// do the least that the start-up and the error report need.
#include "ext/exErrorProvisional.h"
#include <cstring>

// Gives each service a weak definition, which the linker passes over when an ordinary one is
// linked, so a program links with or without the owner of that service.
#define PROVISIONAL __attribute__((weak))

PROVISIONAL bool stderrReady = false;

// Used only where the ordinary pdPrint of exError.cpp is not linked; detail text is dropped until
// stderrReady is set.
PROVISIONAL void pdPrint(bool detail, bool nl, const char *str) {
  FILE *f = detail ? stderr : stdout;
  if (detail && !stderrReady) return;
  fprintf(f, nl ? "%s\n" : "%s", str);
  fflush(f);
}

PROVISIONAL const char *pdErrorString(int code) {
  const char *s = strerror(code);
  return s ? s : "unknown platform error";
}

PROVISIONAL void pdTerminateTimer() {}
// This and the next are variables holding function pointers, not functions; null stands for no
// routine.
PROVISIONAL void (*pdTerminateWindow)() = nullptr;
PROVISIONAL void (*pdHeraldScreen)(const char *) = nullptr;

PROVISIONAL const char *versionString = flavourAssert
    ? "Tessaray(R) 7.6 Feb 28 2008\n[ thapi ephemerons immutability assert ]"
    : "Tessaray(R) 7.6 Feb 28 2008\n[ thapi ephemerons immutability debug assert ]";

PROVISIONAL void dumpAllToFileWithChars(int, int, const char *) {}
PROVISIONAL int dassertsOn = 0;
PROVISIONAL bool dumpOnAssertFail = false;
PROVISIONAL bool dumpAndExitOnAssertFail = false;

PROVISIONAL q32 tDebug = 0;
PROVISIONAL int enableTP = 1;
PROVISIONAL int enableTFP = 1;
PROVISIONAL int hasTransFloatPrims = 0;
PROVISIONAL bool allowLinking = true;
PROVISIONAL bool IEEEInfNaN = false;

