// The GUI's entry, its hooks and its input synchronisation.  The heartbeat
// thread only posts request 0; every window-system call is made on the
// Smalltalk thread while that request is served, never in a signal handler.
#include "ext/exGui.h"

#include "ext/exEvents.h"
#include "ext/exGuiEvents.h"
#include "mman/mmImageFile.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "plat/unxIO.h"
#include "prim/prCApi.h"
#include "prim/prUserApi.h"
#include "stack/primCall.h"
#include "stack/requests.h"
#include "stack/settings.h"
#include "tran/nmPrimTable.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <thread>
#include <unistd.h>

MainScreenInfo MainScreen;

namespace {

std::atomic<bool> heartIsStill{true};
char heraldString[200];
constexpr q32 noDisplay = 0;

void pdBlockUntilEventGUI() { waitForIO(); }
void pdFinishLongCompGUI() {}
void pdStartLongCompGUI(int) {}
void pdTerminateWindowGUI() {}
void pdRingBellGUI(void *) { wsBell(); }
void pdStringEncodingGUI(const char **name, const q16 **map) {
  *name = "ISO8859L1";
  *map = nullptr;
}

void pdHeraldScreenGUI(const char *herald) {
  strncpy(heraldString, herald, sizeof heraldString - 1);
  heraldString[sizeof heraldString - 1] = 0;
  if (wsOpen()) wsShowSplash(heraldString);
}

void pdTearDownHerald() { wsCloseSplash(); }

struct KnownHook {
  const char *name;
  void *function;
};
const KnownHook knownHooks[] = {
    {"pdBlockUntilEvent", reinterpret_cast<void *>(pdBlockUntilEventGUI)},
    {"pdFinishLongComp", reinterpret_cast<void *>(pdFinishLongCompGUI)},
    {"pdHeraldScreen", reinterpret_cast<void *>(pdHeraldScreenGUI)},
    {"pdInformSystemReady", reinterpret_cast<void *>(pdTearDownHerald)},
    {"pdRingBell", reinterpret_cast<void *>(pdRingBellGUI)},
    {"pdStartLongComp", reinterpret_cast<void *>(pdStartLongCompGUI)},
    {"pdStringEncoding", reinterpret_cast<void *>(pdStringEncodingGUI)},
    {"pdSynchronizeInput", reinterpret_cast<void *>(pdSynchronizeInputGUI)},
    {"pdTerminateWindow", reinterpret_cast<void *>(pdTerminateWindowGUI)},
};

// Set to stop the heartbeat; the thread clears heartBeating as it ends.
std::atomic<bool> heartShouldStop{false}, heartBeating{false};
// The X connection the heartbeat watches (-1: none); set on the Smalltalk
// thread whenever the display is opened or forgotten.
std::atomic<int> watchedFd{-1};

// Sleeps one beat, or less when the X connection has something to read: a
// key pressed is then looked up within milliseconds, before another client
// can map its key code to another symbol (as typing tools do between
// keys).  After an early post it waits a little before watching again, so
// input that the Smalltalk thread has not read yet posts no storm.
void waitOneBeat() {
  constexpr int beatMs = 50, spacingMs = 2;
  int fd = watchedFd.load();
  if (fd < 0) {
    usleep(beatMs * 1000);
    return;
  }
  pollfd p = {fd, POLLIN, 0};
  auto start = std::chrono::steady_clock::now();
  int n = poll(&p, 1, beatMs);
  if (n > 0 && !(p.revents & POLLNVAL)) {
    usleep(spacingMs * 1000);
    return;
  }
  auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  if (spent.count() < beatMs) usleep(useconds_t((beatMs - spent.count()) * 1000));
}

void heartbeat() {
  while (!heartShouldStop.load()) {
    waitOneBeat();
    if (!heartShouldStop.load()) asyncSetRequest(0, reinterpret_cast<void *>(2), false);
  }
  heartBeating = false;
}

void initializeHostSupervisorSynchronization() {
  bool still = true;
  if (!heartIsStill.compare_exchange_strong(still, false)) return;
  heartShouldStop = false;
  heartBeating = true;
  // The thread starts with the engine's asynchronous signals blocked, so
  // that they always reach the Smalltalk thread: a timer signal taken by
  // the heartbeat would be served late, and found missing meanwhile.
  sigset_t asynchronous, saved;
  sigemptyset(&asynchronous);
  for (int sig : {SIGALRM, SIGIO, SIGCHLD, SIGURG, SIGTERM}) sigaddset(&asynchronous, sig);
  pthread_sigmask(SIG_BLOCK, &asynchronous, &saved);
  std::thread(heartbeat).detach();
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

void initGUIPrimitives() {
  initIOPrimitives();
  initDisplayPrimitives();
  initWindowPrimitives();
}

// ---- 705 and 960 -----------------------------------------------------------------------

oop ringBell(oop receiver) {
  if (!oopIsObj(receiver) || !objHasPtrs(receiver) || objOopDataSlots(receiver) < 1) FAIL_PRIM(primErrGeneral, 0);
  oop slot = objSlot(receiver, 0);
  if (!oopIsObj(slot) || objHasPtrs(slot)) FAIL_PRIM(primErrGeneral, 0);
  q32 word = 0;
  if (objByteDataSize(slot) >= 4) memcpy(&word, objBytePtr(slot), 4);
  pdRingBell(reinterpret_cast<void *>(uintptr_t(word)));
  return receiver;
}

q32 pdInitWindow() {
  if (wsConnectionLost()) forgetLostDisplay();
  if (!wsOpen()) return noDisplay;
  if (!MainScreen.displayId) MainScreen.displayId = registerHandle(handleDisplay, &MainScreen);
  MainScreen.frameHeight = wsMonitor(0).height;
  initializeMainScreen();
  // Windows are painted and input read while the program computes or
  // waits, whether or not it ever asks for input.
  watchedFd = wsConnectionFd();
  initializeHostSupervisorSynchronization();
  return MainScreen.displayId;
}

oop openDisplay(oop, oop name) {
  char buffer[256];
  if (name != sysOop(nilOopX) && !copyToCString(name, buffer, 255)) FAIL_PRIM(primErrBadArgument, 1);
  q32 id = pdInitWindow();
  if (id == noDisplay) FAIL_PRIM(primErrGeneral, 1);
  oop accessor = newHandleObject(id);
  if (!accessor) FAIL_PRIM(primErrNoMemory, 1);
  return accessor;
}

}  // namespace

bool heartbeatRunning() { return !heartIsStill.load(); }

void stopHeartbeat() {
  if (heartIsStill.load()) return;
  heartShouldStop = true;
  while (heartBeating.load()) usleep(1000);
  heartIsStill = true;
}

bool guiDisplayOpen() { return MainScreen.displayId != 0 && wsIsOpen(); }

void initializeMainScreen() {
  static bool initialized;
  if (initialized) return;
  initialized = true;
  MainScreen.numberOfComponents = 3;
  MainScreen.bitsPerSample = 8;
  MainScreen.bitsPerPixel = 32;
  MainScreen.pixelDepth = 24;
  MainScreen.colorMask = (1u << MainScreen.bitsPerSample) - 1;
}

q32 screenFromOop(oop displayObject) {
  if (!oopIsObj(displayObject) || !objHasPtrs(displayObject) || objOopDataSlots(displayObject) < 1) return 0;
  oop slot = objSlot(displayObject, 0);
  if (!oopIsObj(slot) || objHasPtrs(slot) || objByteDataSize(slot) < 4) return 0;
  q32 word;
  memcpy(&word, objBytePtr(slot), 4);
  return word && lookupHandle(handleDisplay, word) && guiDisplayOpen() ? word : 0;
}

int titleBarHeight(int winType) { return winType >= 1 && winType <= 4 ? 22 : 0; }

void pdSynchronizeInputGUI() {
  if (heartIsStill.load()) initializeHostSupervisorSynchronization();
  if (wsConnectionLost()) forgetLostDisplay();
  watchedFd = wsConnectionFd();
  if (wsIsOpen()) {
    WsEvent e;
    while (wsNextEvent(&e)) {
      windowLayerEvent(e);
      dispatchWsEvent(e);
    }
    showChangedWindows();
  }
  signal_userfds();
  // An idle engine wakes as soon as the server sends more (the watch ends
  // at each wake-up, so it is renewed after each drain).
  if (watchedFd >= 0) watchDescriptor(watchedFd, READ_DIRECTION);
}

void initDisplayPrimitives() {
  addCPrimitive(705, ringBell, 0);
  addCPrimitive(960, openDisplay, 1);
}

void initWindowPrimitives() {
  initMacXWindowSystemPrims();
  initGuiEventPrimitives();
  initMacXGCPrims();
  initMacXImagePrims();
  initMacXFontPrims();
  initMacXCanvasPrims();
  initMacXAnimationPrims();
  initMacXCursPrims();
  initMacXDisplayPrims();
  initMacXPrintingPrims();
  initMacXInputManager();
}

extern "C" int initGUI(const GuiHookEntry *entries, int numEntries) {
  for (int i = numEntries - 1; i >= 0; --i) {
    for (const KnownHook &hook : knownHooks) {
      if (strcmp(entries[i].name, hook.name) != 0) continue;
      *static_cast<void **>(entries[i].address) = hook.function;
      break;
    }
  }
  if (settings().showHerald) pdHeraldScreen(viHeraldString[0] ? viHeraldString : versionString);
  initGUIPrimitives();
  initInput();
  return 1;
}

