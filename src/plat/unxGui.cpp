// The default hooks: no GUI is loaded.
#include "plat/unxGui.h"

#include "plat/unxIO.h"

#include <cstdio>

namespace {

void noop() {}
void noLongComp(int) {}
void noHeraldScreen(const char *) {}

constexpr int sizeOfEventMemento = 40;

}  // namespace

HOST_PRIVATE void (*pdStartLongComp)(int) = noLongComp;
HOST_PRIVATE void (*pdFinishLongComp)() = noop;
HOST_PRIVATE void (*pdTerminateWindow)() = noop;
HOST_PRIVATE void (*pdHeraldScreen)(const char *) = noHeraldScreen;
HOST_PRIVATE void (*pdInformSystemReady)() = noop;
HOST_PRIVATE void (*pdRingBell)(void *) = pdRingBellNOGUI;
HOST_PRIVATE void (*pdSynchronizeInput)() = signal_userfds;
HOST_PRIVATE void (*pdBlockUntilEvent)() = waitForIO;
HOST_PRIVATE void (*pdStringEncoding)(const char **, const q16 **) = pdStringEncodingNOGUI;

void pdRingBellNOGUI(void *) {
  FILE *tty = fopen("/dev/tty", "a");
  if (!tty) return;
  fputc('\a', tty);
  fflush(tty);
  fclose(tty);
}

void pdStringEncodingNOGUI(const char **name, const q16 **map) {
  *name = "ISO8859L1";
  *map = nullptr;
}

int pdSizeOfEvent() { return sizeOfEventMemento; }

const GuiHookEntry initFunctions[guiHookCount] = {
    {reinterpret_cast<void *>(&pdBlockUntilEvent), "pdBlockUntilEvent"},
    {reinterpret_cast<void *>(&pdFinishLongComp), "pdFinishLongComp"},
    {reinterpret_cast<void *>(&pdHeraldScreen), "pdHeraldScreen"},
    {reinterpret_cast<void *>(&pdInformSystemReady), "pdInformSystemReady"},
    {reinterpret_cast<void *>(&pdRingBell), "pdRingBell"},
    {reinterpret_cast<void *>(&pdSizeOfEvent), "pdSizeOfEvent"},
    {reinterpret_cast<void *>(&pdStartLongComp), "pdStartLongComp"},
    {reinterpret_cast<void *>(&pdStringEncoding), "pdStringEncoding"},
    {reinterpret_cast<void *>(&pdSynchronizeInput), "pdSynchronizeInput"},
    {reinterpret_cast<void *>(&pdTerminateWindow), "pdTerminateWindow"},
};
