// The hooks through which the engine reaches the window system.  Each holds
// the engine's own default until a GUI's initGUI replaces it; without a GUI
// the engine runs headless on the defaults.
#pragma once
#include "mman/mmTypes.h"

// Hook variables that bracket long computations; the defaults do nothing.
extern void (*pdStartLongComp)(int milliseconds);
extern void (*pdFinishLongComp)();
// Window-termination, herald and system-ready hooks; the defaults do nothing.
extern void (*pdTerminateWindow)();
extern void (*pdHeraldScreen)(const char *herald);
extern void (*pdInformSystemReady)();
// The bell; the default rings the controlling terminal's.
extern void (*pdRingBell)(void *screen);
void pdRingBellNOGUI(void *ignored);

// The input synchronisation (request 0) and the scheduler's idle wait; a GUI
// replaces them with its own, which call the defaults signal_userfds and
// waitForIO.
extern void (*pdSynchronizeInput)();
extern void (*pdBlockUntilEvent)();
// The platform string encoding: the name and, or null for the identity,
// 256 character codes.  The default answers "ISO8859L1" and null.
extern void (*pdStringEncoding)(const char **name, const q16 **map);
void pdStringEncodingNOGUI(const char **name, const q16 **map);

// The size in bytes of the GUI's host event record, which the input queue
// copies with every event.
int pdSizeOfEvent();

// The hook table handed to initGUI: the address of each hook variable (of
// the function itself for "pdSizeOfEvent", which no GUI replaces) under its
// name.
struct GuiHookEntry {
  void *address;
  const char *name;
};
constexpr int guiHookCount = 10;
extern const GuiHookEntry initFunctions[guiHookCount];

// Registers the GUI primitives' placeholders, or loads the GUI at once when
// the command line asks for it (defined with the loader, ext/exGuiLoad.cpp).
void reserveOrLoadGUIPrimitives();
