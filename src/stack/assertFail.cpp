// The assertion report shared by every subsystem.  It stands on the ground:
// what follows a report (the stack dumps, the bail-out, the debugger) comes
// through assertAftermathHook, which the stack dumps set.
#include "mman/mmTypes.h"
#include "stack/flavour.h"

#include <cstdio>

int assertsOn = 1;
int dassertsOn = 0;
bool dumpOnAssertFail = false;
bool dumpAndExitOnAssertFail = false;
HOST_PRIVATE void (*assertReportHook)(const char *report) = nullptr;
HOST_PRIVATE void (*assertAftermathHook)(const char *report) = nullptr;

static bool isPathSeparator(char c) { return c == '/' || c == '\\' || c == ':'; }

const char *assertFileTail(const char *path) {
  if (path == nullptr) return "";
  const char *end = path;
  while (*end) ++end;
  const char *last = nullptr;
  for (const char *p = end - 1; p > path; --p)
    if (isPathSeparator(*p)) { last = p; break; }
  if (last == nullptr) return path;
  for (const char *p = last - 1; p > path; --p)
    if (isPathSeparator(*p)) return p + 1;
  return path;
}

int assertFail(const char *expression, const char *file, int line) {
  char message[4096];
  snprintf(message, sizeof message, "Assert fail @ %d in %s\t%s\n", line,
           assertFileTail(file), expression ? expression : "");
  // Standard output is the program's own, in every flavour.
  fputs(message, stderr);
  fflush(stderr);
  if (assertReportHook) assertReportHook(message);
  if (assertAftermathHook) assertAftermathHook(message);
  return 0;
}
