// The mouse animations: the tracking rules alone, the primitives' argument
// checks and starting rectangles without a display (tracking then ends at
// once), and on a real X server (Xvfb in CI) drags and rubber bands driven
// by XTest from a second thread while the primitive holds the main one,
// with the feedback read back from the screen.
#include "ext/exGuiAnimation.h"
#include "ext/guiFixture.h"
#include "ext/xTester.h"
#include "plat/x11Win.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

TEST(GuiAnimationRules, WhichEventsEndTracking) {
  struct Case {
    int kind, eventButton, tracked;
    bool whileDown, goesOn;
  } cases[] = {
      {animButtonDown, 2, 1, false, true},   // a right press while the left is tracked
      {animButtonDown, 1, 1, false, false},  // the left press ends it
      {animDragged, 1, 1, false, false},
      {animButtonUp, 1, 1, false, true},     // a release goes on
      {animButtonUp, 1, 1, true, false},     // ... unless tracking while down
      {animButtonDown, 1, 1, true, true},
      {animButtonDown, 3, 0, false, false},  // tracking 0: any button counts
      {animButtonUp, 2, 0, true, false},
      {animButtonDown, 0, 0, false, true},   // a wheel click never counts
      {animMoved, 0, 0, false, true},
      {animDragged, 3, 2, true, true},
  };
  for (const Case &c : cases)
    EXPECT_EQ(animationContinues(c.kind, c.eventButton, c.tracked, c.whileDown), c.goesOn)
        << "kind " << c.kind << " button " << c.eventButton << " tracked " << c.tracked;
}

TEST(GuiAnimationRules, GridSnappingAndPhases) {
  struct Snap {
    double position, quantum, phase, want;
  } snaps[] = {
      {12, 4, 1, 13}, {14, 4, 1, 13}, {15, 4, 1, 13}, {16, 4, 1, 17}, {14.5, 4, 1, 13.5},
      {-5, 4, 1, -3},  // towards zero: -4 plus the phase
      {37, 0, 3, 3},   // quantum 0 pins the coordinate at the phase
      {37, 1, 0, 37},
  };
  for (const Snap &s : snaps)
    EXPECT_EQ(snapToGrid(s.position, s.quantum, s.phase), s.want) << s.position << " on " << s.quantum;
  EXPECT_EQ(reducedGridPhase(10, 4), 2);
  EXPECT_EQ(reducedGridPhase(3, 4), 3);
  EXPECT_EQ(reducedGridPhase(-1, 4), -1);
  EXPECT_EQ(reducedGridPhase(5, 0), 5);
}

// ---- Without a display -------------------------------------------------------------------

class GuiAnimation : public GuiFixture {
protected:
  void SetUp() override {
    GuiFixture::SetUp();
    wsClose();  // no display: tracking ends at once at the pointer's (0, 0)
  }
  std::vector<oop> dragArgs(oop shape) {
    // shape, line width, hot spot, grid phase, grid spacing, bounds, button, is-down
    return {shape, nil(), I(0), I(0), I(0), I(0), I(1), I(1), nil(), nil(), nil(), nil(), I(1), F()};
  }
  std::vector<oop> resizeArgs(int ox, int oy, int w, int h, int minW, int minH, int incX, int incY,
                              std::vector<oop> bounds) {
    std::vector<oop> a = {I(ox), I(oy), I(w), I(h), I(minW), I(minH), nil(), I(incX), I(incY)};
    a.insert(a.end(), bounds.begin(), bounds.end());
    a.push_back(I(0));
    a.push_back(F());
    return a;
  }
  std::vector<oop> bounds(int x, int y, int w, int h) { return {I(x), I(y), I(w), I(h)}; }
  static std::pair<int, int> pointOf(oop p) { return {int(oopIntVal(objSlot(p, 0))), int(oopIntVal(objSlot(p, 1)))}; }
  // The two answered Points, which must be equal.
  std::pair<int, int> answered(const PrimOutcome &r) {
    EXPECT_FALSE(r.failed);
    if (r.failed) return {-99999, -99999};
    EXPECT_EQ(objOopDataSlots(r.answer), 2u);
    EXPECT_EQ(pointOf(objSlot(r.answer, 0)), pointOf(objSlot(r.answer, 1)));
    return pointOf(objSlot(r.answer, 1));
  }
};

TEST_F(GuiAnimation, BadArgumentsFailWithEntry3) {
  oop polyline = array({point(3, 4)});
  struct Case {
    const char *what;
    q32 primitive;
    std::function<std::vector<oop>()> args;
  } cases[] = {
      {"935 line width", 935, [&] { auto a = dragArgs(polyline); a[1] = str("1"); return a; }},
      {"935 negative line width, polyline", 935, [&] { auto a = dragArgs(polyline); a[1] = I(-1); return a; }},
      {"935 hot spot", 935, [&] { auto a = dragArgs(polyline); a[3] = nil(); return a; }},
      {"935 grid phase", 935, [&] { auto a = dragArgs(polyline); a[4] = nil(); return a; }},
      {"935 grid spacing", 935, [&] { auto a = dragArgs(polyline); a[7] = nil(); return a; }},
      {"935 button", 935, [&] { auto a = dragArgs(polyline); a[12] = nil(); return a; }},
      {"935 is-down flag", 935, [&] { auto a = dragArgs(polyline); a[13] = I(1); return a; }},
      {"936 origin", 936, [&] { auto a = resizeArgs(0, 0, 10, 10, 1, 1, 0, 0, bounds(0, 0, 99, 99)); a[0] = nil(); return a; }},
      {"936 size", 936, [&] { auto a = resizeArgs(0, 0, 10, 10, 1, 1, 0, 0, bounds(0, 0, 99, 99)); a[3] = nil(); return a; }},
      {"936 negative line width", 936, [&] { auto a = resizeArgs(0, 0, 10, 10, 1, 1, 0, 0, bounds(0, 0, 99, 99)); a[6] = I(-2); return a; }},
      {"936 increment", 936, [&] { return resizeArgs(0, 0, 10, 10, 1, 1, 0, -1, bounds(0, 0, 99, 99)); }},
      {"936 increment not an integer", 936, [&] { auto a = resizeArgs(0, 0, 10, 10, 1, 1, 0, 0, bounds(0, 0, 99, 99)); a[7] = nil(); return a; }},
      {"936 bounds not integers", 936, [&] { return resizeArgs(0, 0, 10, 10, 1, 1, 0, 0, {I(0), nil(), I(99), I(99)}); }},
      {"936 corner held below the minimum", 936, [&] { return resizeArgs(1200, 0, 200, 10, 81, 1, 0, 0, bounds(0, 0, 1280, 1024)); }},
      {"936 outside 16 bits", 936, [&] { return resizeArgs(40000, 0, 100, 10, 1, 1, 0, 0, bounds(0, 0, 100000, 100000)); }},
      {"937 position", 937, [&] { return std::vector<oop>{polyline, nil(), nil(), I(0), I(10)}; }},
      {"937 milliseconds", 937, [&] { return std::vector<oop>{polyline, nil(), I(0), I(0), str("10")}; }},
      {"937 negative milliseconds", 937, [&] { return std::vector<oop>{polyline, nil(), I(0), I(0), I(-1)}; }},
      {"937 line width", 937, [&] { return std::vector<oop>{polyline, T(), I(0), I(0), I(10)}; }},
  };
  for (const Case &c : cases) {
    PrimOutcome r = call(c.primitive, nil(), c.args());
    EXPECT_TRUE(r.failed) << c.what;
    EXPECT_EQ(r.error, entry(primErrBadArgument)) << c.what;
  }
}

TEST_F(GuiAnimation, RubberBandsStartAtTheirPlacedCorner) {
  // With both increments 0 the corner does not follow the pointer, so the
  // answer is the starting corner; with increment 8 the pointer's 0 snaps
  // to the corner's phase.
  struct Case {
    const char *what;
    std::vector<oop> args;
    std::pair<int, int> want;
  } cases[] = {
      {"as given", resizeArgs(10, 20, 30, 40, 1, 1, 0, 0, bounds(0, 0, 500, 500)), {40, 60}},
      {"below the minimum size", resizeArgs(10, 10, 5, 20, 30, 5, 0, 0, bounds(0, 0, 1000, 1000)), {40, 30}},
      {"held inside the bounds", resizeArgs(1200, 0, 200, 10, 80, 1, 0, 0, bounds(0, 0, 1280, 1024)), {1280, 10}},
      {"phase of an increment", resizeArgs(60, 50, 40, 50, 1, 1, 0, 8, bounds(0, 0, 500, 500)), {100, 4}},
      {"phase of a negative corner", resizeArgs(-50, -20, 47, 30, 1, 1, 8, 0, bounds(-99, -99, 500, 500)), {5, 10}},
  };
  for (const Case &c : cases) EXPECT_EQ(answered(call(936, nil(), c.args)), c.want) << c.what;
}

TEST_F(GuiAnimation, DragsAnswerThePointerAndDisplaysWait) {
  // Spacing 0 snaps as spacing 1; a drawable ignores the line width; a shape
  // that is neither still answers the points.
  PrimOutcome pixmap = callPrimitive(900, nil(), {point(4, 4)});
  ASSERT_FALSE(pixmap.failed);
  auto a = dragArgs(array({point(1, 1)}));
  a[6] = I(0);
  EXPECT_EQ(answered(call(935, nil(), a)), std::make_pair(0, 0));
  a = dragArgs(drawable(pixmap.answer));
  a[1] = I(-5);
  a[4] = I(3);
  a[6] = I(5);
  EXPECT_EQ(answered(call(935, nil(), a)), std::make_pair(3, 0));
  EXPECT_EQ(answered(call(935, nil(), dragArgs(I(7)))), std::make_pair(0, 0));

  oop rcvr = array({});
  auto started = Clock::now();
  PrimOutcome shown = call(937, rcvr, {str("no shape"), nil(), I(10), I(10), I(60)});
  EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(60));
  EXPECT_FALSE(shown.failed);
  EXPECT_EQ(shown.answer, rcvr);
}

// ---- On an X server -------------------------------------------------------------------------

class GuiAnimationX11 : public GuiAnimation {
protected:
  oop display = 0;
  Display *tester = nullptr;  // the second client: input and screen reads, from the helper thread
  std::vector<oop> windows;
  void SetUp() override {
    GuiAnimation::SetUp();
    const char *why = nullptr;
    if (!(tester = openTester(why))) GTEST_SKIP() << why;
    display = openDisplay();
  }
  void TearDown() override {
    closeWindows(windows);
    if (tester) {
      for (unsigned b : {1u, 2u, 3u}) XTestFakeButtonEvent(tester, b, False, 0);
      XCloseDisplay(tester);
      tester = nullptr;
    }
    wsClose();
    GuiAnimation::TearDown();
  }
  void pump() {
    XSync(tester, False);
    wsSync();
    pdSynchronizeInputGUI();
  }
  // A white borderless window, mapped and on the screen.
  oop whiteWindow(int x, int y, int w, int h) {
    PrimOutcome made = call(906, nil(), {point(x, y), point(w, h), nil(), nil(), I(7), nil()});
    EXPECT_FALSE(made.failed);
    oop win = array({made.answer});
    windows.push_back(win);
    EXPECT_FALSE(callPrimitive(944, win, {}).failed);
    Window xid;
    memcpy(&xid, objBytePtr(made.answer), 4);
    XWindowAttributes attrs;
    for (auto deadline = Clock::now() + std::chrono::seconds(3); Clock::now() < deadline;) {
      pump();
      if (XGetWindowAttributes(tester, xid, &attrs) && attrs.map_state == IsViewable) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pump();
    return win;
  }
  oop maskContext(oop mask) {
    oop gc = graphicsContext(drawable(mask));
    for (q32 slot : {5u, 6u, 7u, 9u}) objSetSlotNoCheck(gc, slot, I(1));
    return gc;
  }
  // Root pixels as '#' (black) and '.' (anything else), one string a row.
  std::vector<std::string> screen(int x, int y, int w, int h) {
    std::vector<std::string> rows(size_t(h), std::string(size_t(w), '?'));
    XImage *img = XGetImage(tester, DefaultRootWindow(tester), x, y, unsigned(w), unsigned(h), AllPlanes, ZPixmap);
    if (!img) return rows;
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < w; ++c) rows[size_t(r)][size_t(c)] = (XGetPixel(img, c, r) & 0xFFFFFF) == 0 ? '#' : '.';
    XDestroyImage(img);
    return rows;
  }
  // Polls the screen until it shows [want] at (x, y), for at most 3 s.
  bool screenShows(int x, int y, const std::vector<std::string> &want) {
    std::vector<std::string> seen;
    for (auto deadline = Clock::now() + std::chrono::seconds(3); Clock::now() < deadline;) {
      if ((seen = screen(x, y, int(want[0].size()), int(want.size()))) == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::string all;
    for (const std::string &row : seen) all += row + "\n";
    ADD_FAILURE() << "the screen at (" << x << ", " << y << ") shows\n" << all;
    return false;
  }
  bool waitUntilRunning() {
    for (auto deadline = Clock::now() + std::chrono::seconds(5); Clock::now() < deadline;) {
      if (animationRunning()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  void moveTo(int x, int y) {
    WsRect m = wsMonitor(0);
    XTestFakeMotionEvent(tester, -1, m.x + x, m.y + y, 0);
    XSync(tester, False);
  }
  void button(unsigned b, bool down) {
    XTestFakeButtonEvent(tester, b, down, 0);
    XSync(tester, False);
  }
  // Runs [primitive] on this thread while [input] drives it from another.
  PrimOutcome whileDriving(q32 primitive, const std::vector<oop> &args, const std::function<void()> &input) {
    std::thread driver([&] {
      if (waitUntilRunning()) input();
    });
    PrimOutcome r = call(primitive, nil(), args);
    driver.join();
    return r;
  }
};

TEST_F(GuiAnimationX11, ADraggedPolylineFollowsTheSnappedPointer) {
  whiteWindow(80, 80, 200, 200);
  // Quantum (4, 4), phase (1, 1): the pointer at (114, 115) gives (113, 113).
  auto a = dragArgs(array({point(10, 0), point(10, 10)}));
  a[4] = a[5] = I(1);
  a[6] = a[7] = I(4);
  bool drawn = false, wentOn = false;
  PrimOutcome r = whileDriving(935, a, [&] {
    moveTo(114, 115);
    // The shape: from the origin (113, 113) to (123, 113), then down.
    drawn = screenShows(112, 112, {"..............",
                                   ".###########..",
                                   "...........#..",
                                   "...........#.."});
    button(3, true);  // a right press does not end tracking of the left button
    button(3, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    wentOn = animationRunning();
    button(1, true);
  });
  EXPECT_TRUE(drawn);
  EXPECT_TRUE(wentOn);
  EXPECT_EQ(answered(r), std::make_pair(113, 113));
  EXPECT_FALSE(animationRunning());
  EXPECT_TRUE(screenShows(112, 112, {"..............", ".............."})) << "the shape is cleared";
}

TEST_F(GuiAnimationX11, ADragWhileDownEndsWhenTheButtonGoesUp) {
  // The drag starts with the button already held in our window, as a drag
  // from a view does; a 1-bit mask shows its set bits in black only.
  whiteWindow(80, 80, 200, 200);
  moveTo(100, 100);
  button(1, true);
  pump();
  PrimOutcome mask = callPrimitive(901, nil(), {point(6, 2)});
  ASSERT_FALSE(mask.failed);
  oop gc = maskContext(mask.answer);
  ASSERT_FALSE(callPrimitive(988, gc, {point(0, 0), point(3, 2)}).failed);
  auto a = dragArgs(drawable(mask.answer));
  a[2] = I(2);  // hot spot (2, 1)
  a[3] = I(1);
  a[13] = T();
  bool drawn = false;
  PrimOutcome r = whileDriving(935, a, [&] {
    moveTo(150, 160);
    drawn = screenShows(147, 158, {"........", ".###....", ".###....", "........"});
    button(1, false);
  });
  EXPECT_TRUE(drawn);
  EXPECT_EQ(answered(r), std::make_pair(150, 160));
}

TEST_F(GuiAnimationX11, ARubberBandFollowsThePointerOnItsGrid) {
  // Origin (100, 100), 50 x 40: the corner (150, 140).  Increment 0 in x
  // keeps the right edge; increment 8 in y puts the corner on 8k + 4.
  whiteWindow(80, 80, 200, 200);
  bool outlined = false;
  std::vector<oop> args = {I(100), I(100), I(50), I(40), I(10), I(10), nil(), I(0), I(8),
                           nil(),  nil(),  nil(),  nil(), I(0),  F()};
  PrimOutcome r = whileDriving(936, args, [&] {
    moveTo(173, 123);
    // The band from (100, 100) to (150, 124): its corners lit, inside clear.
    outlined = screenShows(99, 99, {"....", ".###", ".#.."}) && screenShows(148, 122, {"..#.", "..#.", "###.", "...."});
    button(2, true);  // any button ends it
  });
  EXPECT_TRUE(outlined);
  EXPECT_EQ(answered(r), std::make_pair(150, 124));
  EXPECT_TRUE(screenShows(99, 99, {"....", "....", "...."})) << "the band is cleared";
}

TEST_F(GuiAnimationX11, ATimedDisplayShowsItsShapeForItsDuration) {
  whiteWindow(80, 80, 200, 200);
  PrimOutcome mask = callPrimitive(901, nil(), {point(8, 2)});
  ASSERT_FALSE(mask.failed);
  oop gc = maskContext(mask.answer);
  ASSERT_FALSE(callPrimitive(988, gc, {point(2, 0), point(4, 2)}).failed);
  bool shown = false;
  std::thread watcher([&] {
    if (waitUntilRunning()) shown = screenShows(120, 130, {"..####..", "..####.."});
  });
  auto started = Clock::now();
  PrimOutcome r = call(937, display, {drawable(mask.answer), nil(), I(120), I(130), I(1500)});
  auto took = Clock::now() - started;
  watcher.join();
  EXPECT_FALSE(r.failed);
  EXPECT_TRUE(shown);
  EXPECT_GE(took, std::chrono::milliseconds(1500));
  bool cleared = false;
  for (auto deadline = Clock::now() + std::chrono::seconds(3); !cleared && Clock::now() < deadline;) {
    pump();
    cleared = screen(120, 130, 8, 2) == std::vector<std::string>{"........", "........"};
  }
  EXPECT_TRUE(cleared);
}

TEST_F(GuiAnimationX11, MovingTheMousePutsThePointerOnTheMainScreen) {
  WsRect m = wsMonitor(0);
  for (auto [x, y] : {std::pair{0, 0}, {30, 40}}) {
    pdMoveMouse(0, x, y);
    wsSync();
    Window r, c;
    int rx, ry, wx, wy;
    unsigned mask;
    ASSERT_TRUE(XQueryPointer(tester, DefaultRootWindow(tester), &r, &c, &rx, &ry, &wx, &wy, &mask));
    EXPECT_EQ(rx, m.x + x);
    EXPECT_EQ(ry, m.y + y);
  }
}

}  // namespace
