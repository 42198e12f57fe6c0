// The engine's fatal reports and its orderly exit: each report goes
// through the error report, which ends the process; vmExit dumps the
// stacks when asked, stops the timer and closes the windows first, once.
#include "stack/fatal.h"

#include "ext/exError.h"
#include "plat/lnxExit.h"
#include "plat/unxGui.h"
#include "plat/unxTime.h"
#include "stack/dumps.h"
#include "stack/settings.h"

#include <cstdio>
#include <cstdlib>

void reportAllocFailure(const char *what, const char *file, int line) {
  char detail[400], message[440];
  if (what && *what)
    snprintf(detail, sizeof detail, "for %s", what);
  else
    snprintf(detail, sizeof detail, "in module %s, line %d", file, line);
  snprintf(message, sizeof message, "Allocation failure %s", detail);
  doReportError(message, 533504, file, line);
  abort();  // a fatal report has ended the engine already
}

void doPanic(const char *file, int line) {
  char message[400];
  snprintf(message, sizeof message, "in file %s, line %d", file, line);
  doReportError(message, 0x60400, file, line);
  abort();
}

static bool exiting = false;

void vmExit(int status) {
  if (!exiting) {
    exiting = true;
    if (settings().dumpStackOnExit) dumpAllToFileWithChars(1, 1, "Dump on vmExit:\n");
    pdTerminateTimer();
    if (pdTerminateWindow) pdTerminateWindow();
  }
  pdExit(status);
}
