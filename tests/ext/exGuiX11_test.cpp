// The GUI on a real X server (Xvfb in CI): windows created, mapped, drawn
// through their display lists and read back from the screen; events
// injected with XTest and read from the input queue; screens; the
// clipboard with xclip as the other client.  Skipped when no display can
// be reached.  Every wait has a deadline.
#include "ext/guiFixture.h"
#include "ext/xTester.h"
#include "plat/x11Win.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <cairo.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

class GuiX11 : public GuiFixture {
protected:
  oop display = 0;
  Display *tester = nullptr;  // a second client that injects input
  std::vector<oop> windows;
  void SetUp() override {
    GuiFixture::SetUp();
    const char *why = nullptr;
    if (!(tester = openTester(why))) GTEST_SKIP() << why;
    display = openDisplay();
    pump();
    drain();
  }
  void TearDown() override {
    closeWindows(windows);
    if (tester) {
      XTestFakeKeyEvent(tester, XKeysymToKeycode(tester, XK_Control_L), False, 0);
      XTestFakeKeyEvent(tester, XKeysymToKeycode(tester, XK_Shift_L), False, 0);
      XTestFakeButtonEvent(tester, 1, False, 0);
      XCloseDisplay(tester);
      tester = nullptr;
      pump();
    }
    // The engine's connection goes too: a later test's forked child would
    // otherwise inherit it (and use it, or break it for this process).
    wsClose();
    GuiFixture::TearDown();
  }
  oop newWindow(int x, int y, int w, int h, int type = 2) {
    PrimOutcome made = call(906, nil(), {point(x, y), point(w, h), nil(), nil(), I(type), nil()});
    EXPECT_FALSE(made.failed);
    oop win = array({made.answer});
    windows.push_back(win);
    return win;
  }
  static q32 xidOf(oop win) {
    q32 w;
    memcpy(&w, objBytePtr(objSlot(win, 0)), 4);
    return w;
  }
  void pump() {
    if (tester) XSync(tester, False);
    wsSync();
    pdSynchronizeInputGUI();
  }
  // Pumps until [want] says the events so far are enough, for at most 3 s.
  std::vector<Event> collect(const std::function<bool(const std::vector<Event> &)> &want) {
    std::vector<Event> all;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < deadline) {
      pump();
      for (const Event &e : drain()) all.push_back(e);
      if (want(all)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return all;
  }
  // Waits until the window is viewable at its place.
  void waitMapped(oop win) {
    Window w = Window(xidOf(win));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    XWindowAttributes a;
    while (std::chrono::steady_clock::now() < deadline) {
      pump();
      if (XGetWindowAttributes(tester, w, &a) && a.map_state == IsViewable) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pump();
  }
  // Gives [win] the keyboard focus (the window manager may hand it
  // elsewhere after a map), waiting at most 3 s.
  void focus(oop win) {
    Window w = Window(xidOf(win));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    Window now;
    int revert;
    do {
      XSetInputFocus(tester, w, RevertToParent, CurrentTime);
      XSync(tester, False);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      XGetInputFocus(tester, &now, &revert);
    } while (now != w && std::chrono::steady_clock::now() < deadline);
    pump();
    drain();
  }
  void moveTo(int x, int y) {
    XTestFakeMotionEvent(tester, -1, x, y, 0);
    XSync(tester, False);
  }
  void button(int b, bool down) {
    XTestFakeButtonEvent(tester, unsigned(b), down, 0);
    XSync(tester, False);
  }
  void keysym(KeySym k, bool down) {
    XTestFakeKeyEvent(tester, XKeysymToKeycode(tester, k), down, 0);
    XSync(tester, False);
  }
  // What xclip reads from the clipboard (at most 20 s); our event loop
  // answers its requests meanwhile.
  std::string xclipOutput() {
    std::string out;
    std::atomic<bool> done{false};
    std::thread reader([&] {
      FILE *p = popen("timeout 20 xclip -selection clipboard -o 2>/dev/null", "r");
      char buf[4096];
      size_t n;
      while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      if (p) pclose(p);
      done = true;
    });
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(21);
         !done && std::chrono::steady_clock::now() < deadline;) {
      pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    reader.join();
    return out;
  }
  // Saves a failing capture for a look at it.
  static void savePng(const std::vector<q8> &xrgb, int w, int h, const char *name) {
    cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    q8 *d = cairo_image_surface_get_data(s);
    int stride = cairo_image_surface_get_stride(s);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const q8 *p = &xrgb[size_t(4 * (y * w + x))];
        reinterpret_cast<uint32_t *>(d + y * stride)[x] = uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
      }
    cairo_surface_mark_dirty(s);
    std::string path = std::string(ENGINE_BINARY_DIR) + "/" + name + ".png";
    cairo_surface_write_to_png(s, path.c_str());
    cairo_surface_destroy(s);
    ADD_FAILURE() << "capture saved as " << path;
  }
};

TEST_F(GuiX11, AnImagePutIntoAWindowReachesTheScreen) {
  oop win = newWindow(100, 120, 40, 30);
  ASSERT_FALSE(callPrimitive(944, win, {}).failed);
  waitMapped(win);
  // A 8 x 4 picture of distinct pixels, placed at (5, 6) through the display list.
  std::vector<q8> px(8 * 4 * 4);
  for (size_t i = 0; i < 32; ++i) {
    px[4 * i + 1] = q8(i * 7);
    px[4 * i + 2] = q8(255 - i);
    px[4 * i + 3] = q8(i * 3 + 1);
  }
  ASSERT_FALSE(callPrimitive(993, graphicsContext(win), {imageObject(px, 8, 4, 32), point(5, 6)}).failed);
  pump();
  auto readScreen = [&](int x, int y) {
    oop buffer = bytes(8 * 4 * 4);
    PrimOutcome r = call(1103, display, {I(x), I(y), I(8), I(4), buffer, I(1)});
    EXPECT_FALSE(r.failed);
    EXPECT_EQ(objSlot(r.answer, 1), nil());
    const q8 *b = objBytePtr(buffer);
    return std::vector<q8>(b, b + 128);
  };
  std::vector<q8> got;
  for (int attempt = 0; attempt < 50; ++attempt) {
    got = readScreen(105, 126);
    if (got == px) break;
    pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (got != px) savePng(got, 8, 4, "gui-capture-window");
  // The window's own read-back (the backing) agrees.
  oop buffer = bytes(8 * 4 * 4);
  ASSERT_FALSE(call(1100, win, {I(5), I(6), I(8), I(4), buffer, I(1)}).failed);
  EXPECT_EQ(memcmp(objBytePtr(buffer), px.data(), px.size()), 0);
  // 1103's bounds.
  WsRect m = wsMonitor(0);
  EXPECT_EQ(call(1103, display, {I(m.width - 7), I(0), I(8), I(1), bytes(32), I(1)}).error,
            entry(primErrBadArgument));
  EXPECT_EQ(call(1103, display, {I(0), I(0), I(8), I(1), bytes(31), I(1)}).error, entry(primErrBadArgument));
}

TEST_F(GuiX11, WindowsAnswerTheirGeometryWithTheVirtualTitleBar) {
  oop titled = newWindow(200, 150, 60, 40, 2), bare = newWindow(400, 300, 30, 20, 7);
  for (oop w : {titled, bare}) ASSERT_FALSE(callPrimitive(944, w, {}).failed);
  waitMapped(titled);
  waitMapped(bare);
  std::vector<Event> all = collect([](const std::vector<Event> &) { return false; });
  std::vector<Event> exposes = ofType(all, evExpose);
  ASSERT_GE(exposes.size(), 2u);
  EXPECT_EQ(exposes[0].window, xidOf(titled));
  EXPECT_EQ(exposes[0].data[3], 40 + 22) << "the map's expose covers the whole frame";
  PrimOutcome dims = callPrimitive(942, bare, {});
  ASSERT_FALSE(dims.failed);
  EXPECT_EQ(objSlot(dims.answer, 2), I(30));
  EXPECT_EQ(objSlot(dims.answer, 3), I(20));
  EXPECT_EQ(objSlot(dims.answer, 5), F());
  // Resizing reports the content size, then an expose of it; the configure's
  // y is the top of the virtual frame.
  ASSERT_FALSE(callPrimitive(943, bare, {point(410, 310), point(50, 25)}).failed);
  all = collect([](const std::vector<Event> &got) { return !ofType(got, evExpose).empty(); });
  std::vector<Event> conf = ofType(all, evConfigure);
  ASSERT_FALSE(conf.empty());
  EXPECT_EQ(std::vector<int32_t>(conf.back().data, conf.back().data + 4), (std::vector<int32_t>{410, 310, 50, 25}));
  ASSERT_FALSE(ofType(all, evExpose).empty());
  EXPECT_EQ(ofType(all, evExpose)[0].data[3], 25);
  dims = callPrimitive(942, titled, {});
  WsRect c = wsContentRect(xidOf(titled));
  EXPECT_EQ(objSlot(dims.answer, 1), I(c.y)) << "y is the content's top";
  // Stacking order and the window at a point agree on the integers.
  PrimOutcome order = callPrimitive(955, display, {});
  ASSERT_FALSE(order.failed);
  ASSERT_EQ(objOopDataSlots(order.answer), 2u);
  PrimOutcome at = callPrimitive(1111, display, {I(415), I(315)});
  EXPECT_EQ(at.answer, objSlot(order.answer, 1) == oopFromInt(oopInt(xidOf(bare))) ? objSlot(order.answer, 1)
                                                                                   : objSlot(order.answer, 0));
  EXPECT_EQ(at.answer, oopFromInt(oopInt(xidOf(bare))));
  EXPECT_EQ(callPrimitive(941, bare, {}).answer, at.answer);
  EXPECT_EQ(callPrimitive(1111, display, {I(1270), I(1010)}).answer, nil());
  ASSERT_FALSE(callPrimitive(948, bare, {}).failed);
  pump();
  EXPECT_EQ(objOopDataSlots(callPrimitive(955, display, {}).answer), 1u) << "hidden windows are left out";
  // Bad arguments.
  EXPECT_EQ(call(906, nil(), {point(0, 0), point(1, 1), nil(), nil(), I(8), nil()}).error,
            entry(primErrBadArgument));
  EXPECT_EQ(call(906, nil(), {point(0, 0), point(1, 1), nil(), nil(), I(-1), nil()}).error,
            entry(primErrBadArgument));
  EXPECT_EQ(callPrimitive(907, titled, {nil(), I(50), nil(), nil()}).error, entry(primErrBadArgument));
  EXPECT_EQ(callPrimitive(942, array({bytes(4)}), {}).error, entry(primErrBadReceiver));
}

TEST_F(GuiX11, ScreensAndTheirDimensions) {
  PrimOutcome screens = callPrimitive(947, display, {});
  ASSERT_FALSE(screens.failed);
  ASSERT_GE(objOopDataSlots(screens.answer), 1u);
  WsRect m = wsMonitor(0);
  oop first = objSlot(screens.answer, 0);
  EXPECT_EQ(objSlot(first, 0), I(0));
  EXPECT_EQ(objSlot(first, 1), I(0));
  EXPECT_EQ(objSlot(first, 2), I(m.width));
  EXPECT_EQ(objSlot(first, 3), I(m.height));
  EXPECT_FALSE(callPrimitive(1105, display, {}).failed);
  EXPECT_FALSE(callPrimitive(946, display, {}).failed);
}

TEST_F(GuiX11, InjectedInputReachesTheQueue) {
  oop win = newWindow(300, 200, 120, 80), other = newWindow(500, 200, 120, 80, 7);
  ASSERT_FALSE(callPrimitive(944, other, {}).failed);
  ASSERT_FALSE(callPrimitive(944, win, {}).failed);
  waitMapped(win);
  waitMapped(other);
  focus(win);
  moveTo(310, 215);
  keysym(XK_Control_L, true);
  button(1, true);
  keysym(XK_Control_L, false);
  button(1, false);
  std::vector<Event> all = collect([](const std::vector<Event> &got) { return !ofType(got, evButtonUp).empty(); });
  std::vector<Event> downs = ofType(all, evButtonDown), ups = ofType(all, evButtonUp);
  ASSERT_EQ(downs.size(), 1u);
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(downs[0].data[4], 3) << "control-click is button 3";
  EXPECT_EQ(ups[0].data[4], 3) << "and its release too, after control went up";
  EXPECT_EQ(downs[0].data[0], 10);
  EXPECT_EQ(downs[0].data[1], 15);

  button(4, true);
  button(4, false);
  button(5, true);
  button(5, false);
  all = collect([](const std::vector<Event> &got) { return ofType(got, evWheel).size() >= 2; });
  std::vector<Event> wheel = ofType(all, evWheel);
  ASSERT_EQ(wheel.size(), 2u);
  EXPECT_EQ(wheel[0].datum0, I(-1));
  EXPECT_EQ(wheel[1].datum0, I(1));

  focus(win);
  keysym(XK_Shift_L, true);
  keysym(XK_Shift_L, false);
  keysym(XK_BackSpace, true);
  keysym(XK_BackSpace, false);
  keysym(XK_Delete, true);
  keysym(XK_Delete, false);
  keysym(XK_Control_L, true);
  keysym(XK_h, true);
  keysym(XK_h, false);
  keysym(XK_Control_L, false);
  all = collect([](const std::vector<Event> &got) { return ofType(got, evKeyDown).size() >= 6; });
  std::vector<oop> pressed;
  for (const Event &e : ofType(all, evKeyDown)) pressed.push_back(e.datum0);
  std::vector<oop> want = {I(0x2000F), oopFromChar(8), oopFromChar(127), I(0x20011), oopFromChar(127)};
  ASSERT_GE(pressed.size(), 5u);
  EXPECT_EQ(std::vector<oop>(pressed.begin(), pressed.begin() + 5), want)
      << "shift, BS from the delete key, forward delete, control, DEL from ctrl-H";

  // A drag from one window over the other is reported to the other.
  moveTo(320, 220);
  button(1, true);
  moveTo(530, 240);
  all = collect([&](const std::vector<Event> &got) {
    for (const Event &e : ofType(got, evMotion))
      if (e.window == xidOf(other)) return true;
    return false;
  });
  button(1, false);
  bool retargeted = false;
  for (const Event &e : ofType(all, evMotion))
    if (e.window == xidOf(other)) {
      retargeted = true;
      EXPECT_EQ(e.data[0], 30);
      EXPECT_EQ(e.data[1], 40);
      EXPECT_EQ(e.data[4] & 1, 1);
    }
  EXPECT_TRUE(retargeted);
  collect([](const std::vector<Event> &got) { return !ofType(got, evButtonUp).empty(); });

  // The close box (the window manager's WM_DELETE_WINDOW) queues a close event;
  // the window stays.
  XEvent close = {};
  close.xclient.type = ClientMessage;
  close.xclient.window = Window(xidOf(win));
  close.xclient.message_type = XInternAtom(tester, "WM_PROTOCOLS", False);
  close.xclient.format = 32;
  close.xclient.data.l[0] = long(XInternAtom(tester, "WM_DELETE_WINDOW", False));
  XSendEvent(tester, Window(xidOf(win)), False, 0, &close);
  all = collect([](const std::vector<Event> &got) { return !ofType(got, evClose).empty(); });
  ASSERT_EQ(ofType(all, evClose).size(), 1u);
  EXPECT_EQ(ofType(all, evClose)[0].window, xidOf(win));
  EXPECT_FALSE(callPrimitive(942, win, {}).failed) << "the window is still open";
}

TEST_F(GuiX11, NonAsciiKeysReleaseWithTheCharacterTheyPressed) {
  struct Case {
    KeySym sym;
    uint16_t unit;
  } cases[] = {{XK_eacute, 0xE9}, {XK_EuroSign, 0x20AC}, {XK_Cyrillic_zhe, 0x436}, {0x100263A, 0x263A}};
  // Keys of their own: key codes the server's layout leaves without symbols.
  int minCode, maxCode, perCode;
  XDisplayKeycodes(tester, &minCode, &maxCode);
  KeySym *map = XGetKeyboardMapping(tester, KeyCode(minCode), maxCode - minCode + 1, &perCode);
  std::vector<KeyCode> codes;
  for (int code = maxCode; code >= minCode && codes.size() < std::size(cases); --code) {
    bool unused = true;
    for (int i = 0; i < perCode; ++i) unused = unused && map[(code - minCode) * perCode + i] == NoSymbol;
    if (unused) codes.push_back(KeyCode(code));
  }
  XFree(map);
  if (codes.size() < std::size(cases)) GTEST_SKIP() << "no free key codes";
  for (size_t i = 0; i < codes.size(); ++i) XChangeKeyboardMapping(tester, codes[i], 1, &cases[i].sym, 1);
  XSync(tester, False);

  oop win = newWindow(300, 200, 120, 80);
  ASSERT_FALSE(callPrimitive(944, win, {}).failed);
  waitMapped(win);
  focus(win);
  moveTo(310, 215);
  for (KeyCode code : codes) {
    XTestFakeKeyEvent(tester, code, True, 0);
    XTestFakeKeyEvent(tester, code, False, 0);
  }
  XSync(tester, False);
  std::vector<Event> all = collect([&](const std::vector<Event> &got) { return ofType(got, evKeyUp).size() >= codes.size(); });
  KeySym none = NoSymbol;
  for (KeyCode code : codes) XChangeKeyboardMapping(tester, code, 1, &none, 1);
  XSync(tester, False);
  std::vector<Event> downs = ofType(all, evKeyDown), ups = ofType(all, evKeyUp);
  ASSERT_EQ(downs.size(), codes.size());
  ASSERT_EQ(ups.size(), codes.size());
  for (size_t i = 0; i < codes.size(); ++i) {
    EXPECT_EQ(downs[i].datum0, oopFromChar(cases[i].unit)) << "press of U+" << std::hex << cases[i].unit;
    EXPECT_EQ(ups[i].datum0, oopFromChar(cases[i].unit)) << "release of U+" << std::hex << cases[i].unit;
    // A press comes as inserted text, which has no place and no key code
    // (slots 3 to 6 and 11); its release has both.
    EXPECT_EQ(std::vector<int>(downs[i].data, downs[i].data + 4), std::vector<int>({0, 0, 0, 0})) << "press " << i;
    EXPECT_EQ(downs[i].datum1, I(0)) << "press " << i;
    EXPECT_EQ(ups[i].datum1, I(codes[i])) << "release " << i;
    EXPECT_EQ(std::vector<int>(ups[i].data, ups[i].data + 4), std::vector<int>({10, 15, 310, 215})) << "release " << i;
  }
}

TEST_F(GuiX11, TheClipboardWithAnotherClient) {
  if (system("command -v xclip >/dev/null 2>&1") != 0) GTEST_SKIP() << "no xclip";
  auto put = [&](const std::string &s) { return callPrimitive(911, display, {str(s), nil()}); };
  auto get = [&]() { return callPrimitive(910, display, {nil()}); };
  // Our own text, read back; then xclip reads what we own.
  ASSERT_FALSE(put("caf\xE9").failed);
  EXPECT_EQ(text(get().answer), "caf\xE9");
  EXPECT_EQ(xclipOutput(), "caf\xC3\xA9");
  // A euro sign from xclip: refused in Latin-1, its UTF-8 bytes after the switch.
  ASSERT_EQ(system("printf '\\342\\202\\254 5' | timeout 5 xclip -selection clipboard -loops 2 >/dev/null 2>&1 &"), 0);
  // Wait (at most 5 s) until xclip has taken the clipboard from us.
  PrimOutcome latin = get();
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       latin.answer != nil() && std::chrono::steady_clock::now() < deadline; latin = get()) {
    pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(latin.answer, nil());
  enableUTF8PasteBuffer();
  EXPECT_EQ(text(get().answer), "\xE2\x82\xAC 5");
  // Bytes that are no UTF-8 fail and leave the clipboard as it was.
  ASSERT_FALSE(put("ok \xE2\x82\xAC").failed);
  EXPECT_EQ(put("bad \xFF").error, entry(primErrBadArgument));
  EXPECT_EQ(text(get().answer), "ok \xE2\x82\xAC");
  pasteEncoding = 5;
}

TEST_F(GuiX11, ALargeClipboardTextIsServedInPieces) {
  if (system("command -v xclip >/dev/null 2>&1") != 0) GTEST_SKIP() << "no xclip";
  // More than the largest request the server takes (16 MiB with big
  // requests), so xclip can only receive it in pieces.  Set through the
  // window layer: the test heap holds no object this large.
  std::string text;
  for (int i = 0; text.size() < (17u << 20); ++i) text += "line " + std::to_string(i) + "\n";
  wsSetClipboard(text);
  std::string got = xclipOutput();
  EXPECT_EQ(got.size(), text.size());
  EXPECT_TRUE(got == text) << "the pieces arrive in order, none lost";
  text.resize(300000);
  wsSetClipboard(text);
  EXPECT_EQ(xclipOutput(), text) << "a smaller text, once more in pieces";
}

// A server of its own, killed under a window: the first primitive that
// shows the window must fail, though Xlib has not noticed the loss yet.
class GuiServerLoss : public GuiFixture {};

// Starts Xvfb on a free display; answers its process id (0 when it cannot
// start) and sets DISPLAY to it.
pid_t startOwnServer() {
  int ends[2];
  if (pipe(ends) != 0) return 0;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(ends[1], 3);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "320x240x24", "-nolisten", "tcp", nullptr);
    _exit(127);
  }
  close(ends[1]);
  // The server writes the number and its newline apart, and dies if the
  // pipe is closed between the two: read up to the newline.
  std::string number;
  pollfd p = {ends[0], POLLIN, 0};
  char c;
  while (pid > 0 && number.find('\n') == std::string::npos && number.size() < 16 && poll(&p, 1, 20000) == 1 &&
         read(ends[0], &c, 1) == 1)
    number += c;
  if (!number.empty() && number.back() == '\n') {
    close(ends[0]);
    number.pop_back();
    setenv("DISPLAY", (":" + number).c_str(), 1);
    return pid;
  }
  close(ends[0]);
  if (pid > 0) kill(pid, SIGKILL);
  return 0;
}

TEST_F(GuiServerLoss, MappingAWindowOnAServerThatWentFails) {
  if (system("command -v Xvfb >/dev/null 2>&1") != 0) GTEST_SKIP() << "no Xvfb";
  EXPECT_EQ(inChild([&]() -> std::string {
              signal(SIGPIPE, SIG_IGN);
              pid_t server = startOwnServer();
              if (!server) return "Xvfb did not start";
              PrimOutcome opened = callPrimitive(960, nil(), {nil()});
              if (opened.failed) return "960 failed";
              PrimOutcome made = call(906, nil(), {point(10, 10), point(40, 30), nil(), nil(), I(7), nil()});
              if (made.failed) return "906 failed";
              oop win = array({made.answer});
              kill(server, SIGKILL);
              waitpid(server, nullptr, 0);
              PrimOutcome mapped = callPrimitive(944, win, {});
              if (!mapped.failed) return "944 answered success with the server gone";
              if (mapped.error != entry(primErrBadReceiver)) return "944 failed with another entry";
              return "";
            }),
            "");
}

}  // namespace
