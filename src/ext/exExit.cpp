// vmExit and the leave primitives.
#include "ext/exExit.h"
#include "ext/exErrorProvisional.h"
#include "ext/exOptions.h"
#include "plat/lnxExit.h"

static bool exiting = false;

void vmExit(int status) {
  if (!exiting) {
    exiting = true;
    if (dumpStackOnExit) dumpAllToFileWithChars(1, 1, "Dump on vmExit:\n");
    pdTerminateTimer();
    if (pdTerminateWindow) pdTerminateWindow();
  }
  pdExit(status);
}

void initLeavePrimitives() {}
