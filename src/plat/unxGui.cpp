// The default hooks: no GUI is loaded, so each does nothing.
#include "plat/unxGui.h"

#include "plat/unxIO.h"

static void noLongComp(int) {}
static void noFinishLongComp() {}
static void noTerminateWindow() {}
static void noHeraldScreen(const char *) {}
void (*pdStartLongComp)(int) = noLongComp;
void (*pdFinishLongComp)() = noFinishLongComp;
void (*pdTerminateWindow)() = noTerminateWindow;
void (*pdHeraldScreen)(const char *) = noHeraldScreen;

static void noGuiEncoding(const char **name, const q16 **map) {
  *name = "ISO8859L1";
  *map = nullptr;
}
void (*pdSynchronizeInput)() = signal_userfds;
void (*pdBlockUntilEvent)() = waitForIO;
void (*pdStringEncoding)(const char **, const q16 **) = noGuiEncoding;

void reserveOrLoadGUIPrimitives() {}
