// The engine's fatal reports and its orderly exit: each report goes
// through the error report, which ends the process; vmExit dumps the
// stacks when asked, stops the timer and closes the windows first, once
// (and is the exit of a terminating signal's ending on the Smalltalk
// thread, plat/unxSignal).
#include "stack/fatal.h"

#include "ext/exError.h"
#include "plat/lnxExit.h"
#include "plat/unxGui.h"
#include "plat/unxSignal.h"
#include "plat/unxTime.h"
#include "stack/dumps.h"
#include "stack/settings.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

void reportAllocFailure(const char *what, const char *file, int line) {
  char message[440];
  if (what && *what)
    snprintf(message, sizeof message, "Allocation failure for %s", what);
  else
    snprintf(message, sizeof message, "Allocation failure");
  doReportError(message, 533504, file, line);
  abort();  // a fatal report has ended the engine already
}

void doPanic(const char *file, int line) {
  doReportError("the native code generator reached a state it cannot handle", 0x60400, file, line);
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
// A terminating signal that ends the engine on the Smalltalk thread leaves
// through it too.
[[maybe_unused]] static const bool signalsEndInOrder = (setOrderlyExit(vmExit), true);

// Writes [text] of [bytes] on descriptor 2 and ends with status 1.
[[noreturn]] static void endWithLine(const char *text, size_t bytes) {
  ssize_t written = write(2, text, bytes);
  (void)written;
  vmExit(1);
}

void endWithinErrorReport() {
  static const char line[] = "Error: an error was raised while an error was being reported\n";
  endWithLine(line, sizeof line - 1);
}

void endOutOfMemory() {
  static const char line[] = "Error: out of memory\n";
  endWithLine(line, sizeof line - 1);
}
