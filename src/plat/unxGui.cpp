// The default hooks: no GUI is loaded, so each does nothing.
#include "plat/unxGui.h"

static void noLongComp(int) {}
static void noFinishLongComp() {}
static void noTerminateWindow() {}
static void noHeraldScreen(const char *) {}
void (*pdStartLongComp)(int) = noLongComp;
void (*pdFinishLongComp)() = noFinishLongComp;
void (*pdTerminateWindow)() = noTerminateWindow;
void (*pdHeraldScreen)(const char *) = noHeraldScreen;

void reserveOrLoadGUIPrimitives() {}
