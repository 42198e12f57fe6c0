// The GUI's input synchronisation with 0 and 100 queued X events, and a
// 512 x 512 pixmap put and read back against memcpy of the same bytes.
// The synchronisation needs an X display (Xvfb); without one it is skipped.
#include "ext/exGui.h"
#include "ext/exGuiSurface.h"
#include "plat/x11Win.h"

#include <X11/Xlib.h>
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

struct SyncSetup {
  Display *sender = nullptr;
  guiSurface *window = nullptr;
  bool ready = false;
  SyncSetup() {
    if (!wsOpen() || !(sender = XOpenDisplay(nullptr))) return;
    window = newSurface(surfWindow, 64, 64);
    window->xid = wsCreateWindow(10, 10, 64, 64, false, true);
    registerWindow(window);
    wsMapWindow(window->xid);
    wsSync();
    pdSynchronizeInputGUI();
    ready = true;
  }
  void queue(int n) {
    for (int i = 0; i < n; ++i) {
      XEvent e = {};
      e.xmotion.type = MotionNotify;
      e.xmotion.window = Window(window->xid);
      e.xmotion.x = i % 64;
      e.xmotion.y = 5;
      e.xmotion.x_root = 10 + i % 64;
      e.xmotion.y_root = 15;
      e.xmotion.same_screen = True;
      XSendEvent(sender, Window(window->xid), False, PointerMotionMask, &e);
    }
    XSync(sender, False);
    wsSync();
  }
};

SyncSetup &syncSetup() {
  static SyncSetup s;
  return s;
}

void BM_InputSync(benchmark::State &state) {
  SyncSetup &s = syncSetup();
  if (!s.ready) {
    state.SkipWithError("no X display");
    return;
  }
  int queued = int(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    s.queue(queued);
    state.ResumeTiming();
    pdSynchronizeInputGUI();
  }
}
BENCHMARK(BM_InputSync)->Arg(0)->Arg(100);

constexpr int side = 512;

void BM_PixmapPutAndReadBack(benchmark::State &state) {
  std::vector<q8> in(size_t(side) * side * 4, 0x5A), out(in.size());
  for (auto _ : state) {
    guiSurface *s = newSurfaceFromData(surfPixmap, side, side, in.data());
    surfaceContents(s, 0, 0, side, side, out.data(), out.size());
    releaseSurface(s);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()) * 2);
}
BENCHMARK(BM_PixmapPutAndReadBack);

void BM_MemcpySameBytes(benchmark::State &state) {
  std::vector<q8> in(size_t(side) * side * 4, 0x5A), mid(in.size()), out(in.size());
  for (auto _ : state) {
    memcpy(mid.data(), in.data(), in.size());
    benchmark::ClobberMemory();
    memcpy(out.data(), mid.data(), mid.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()) * 2);
}
BENCHMARK(BM_MemcpySameBytes);

}  // namespace
