// A stand-in GUI library for the loader's tests: its initGUI replaces the
// system-ready hook through the table it is handed and answers what
// FAKE_GUI_ANSWER says (true unless it is "0").  Built without an entry when
// FAKE_GUI_NO_ENTRY is defined.  With FAKE_GUI_INPUT it also creates the
// input queue, as a real GUI does, which registers primitives 913-915: that
// calls back into the engine, so the engine must export its symbols.
#include "plat/unxGui.h"
#ifdef FAKE_GUI_INPUT
#include "ext/exEvents.h"
#endif

#include <cstdlib>
#include <cstring>

#ifndef FAKE_GUI_NO_ENTRY
namespace {
void systemReady() {}
}  // namespace

extern "C" int initGUI(const GuiHookEntry *entries, int numEntries) {
  for (int i = 0; i < numEntries; ++i)
    if (strcmp(entries[i].name, "pdInformSystemReady") == 0)
      *static_cast<void (**)()>(entries[i].address) = systemReady;
#ifdef FAKE_GUI_INPUT
  initInput();
#endif
  const char *answer = getenv("FAKE_GUI_ANSWER");
  return !(answer && strcmp(answer, "0") == 0);
}
#else
extern "C" int notTheEntry() { return 0; }
#endif
