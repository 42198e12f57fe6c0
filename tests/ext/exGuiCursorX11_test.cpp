// Cursors on a real X server: 904 composes a picture and a mask, 707 shows
// the cursor on our windows, and the server's own image of the current
// cursor (XFixes) holds the ARGB the composition promises.  Skipped when no
// display can be reached.
#include "ext/guiFixture.h"
#include "plat/x11Win.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <chrono>
#include <thread>
#include <vector>

namespace {

class GuiCursor : public GuiFixture {
protected:
  oop display = 0;
  Display *tester = nullptr;
  void SetUp() override {
    GuiFixture::SetUp();
    const char *d = getenv("DISPLAY");
    if (!d || !*d || !(tester = XOpenDisplay(nullptr))) GTEST_SKIP() << "no X display reachable";
    int ev, er;
    if (!XFixesQueryExtension(tester, &ev, &er)) GTEST_SKIP() << "no XFixes";
    PrimOutcome opened = callPrimitive(960, nil(), {nil()});
    ASSERT_FALSE(opened.failed);
    display = array({opened.answer});
  }
  void TearDown() override {
    if (tester) XCloseDisplay(tester);
    tester = nullptr;
    GuiFixture::TearDown();
  }
  oop bitImage(std::initializer_list<q8> rows, int width) {
    std::vector<q8> bits;
    for (q8 r : rows) bits.insert(bits.end(), {r, 0, 0, 0});
    return imageObject(bits, width, int(rows.size()), 1);
  }
};

TEST_F(GuiCursor, APictureOverWhiteKeptWhereTheMaskIsSet) {
  PrimOutcome made = call(906, nil(), {point(100, 100), point(80, 60), nil(), nil(), I(2), nil()});
  ASSERT_FALSE(made.failed);
  oop window = array({made.answer});
  ASSERT_FALSE(callPrimitive(944, window, {}).failed);
  // Picture 1010..., mask 1100...: black, white, then transparent.
  oop picture = bitImage({0xA0, 0xA0}, 4), mask = bitImage({0xC0, 0xC0}, 4);
  PrimOutcome cursor = call(904, display, {picture, mask, I(1), I(0), bytes(12), bytes(12)});
  ASSERT_FALSE(cursor.failed);
  oop cursorObject = array({nil(), cursor.answer});
  ASSERT_EQ(callPrimitive(707, cursorObject, {}).answer, cursorObject);

  q32 xid;
  memcpy(&xid, objBytePtr(objSlot(window, 0)), 4);
  std::vector<unsigned long> want = {0xFF000000, 0xFFFFFFFF, 0, 0, 0xFF000000, 0xFFFFFFFF, 0, 0};
  std::vector<unsigned long> got;
  int hotX = -1;
  // The server shows the cursor of the window under the pointer: other GUI
  // tests of a parallel run move the pointer and open windows too, so
  // raise ours and put the pointer back each time.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    XRaiseWindow(tester, Window(xid));
    XWarpPointer(tester, None, Window(xid), 0, 0, 0, 0, 20, 20);
    XSync(tester, False);
    wsSync();
    pdSynchronizeInputGUI();
    XFixesCursorImage *image = XFixesGetCursorImage(tester);
    if (image) {
      if (image->width == 4 && image->height == 2) {
        got.clear();
        for (int i = 0; i < 8; ++i) got.push_back(image->pixels[i] & 0xFFFFFFFFul);  // 32-bit values in longs
        hotX = image->xhot;
      }
      XFree(image);
    }
    if (got == want) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(hotX, 1);

  // 708 frees it and empties the handle; both then leave the handle alone.
  ASSERT_EQ(callPrimitive(708, cursorObject, {}).answer, cursorObject);
  q32 word;
  memcpy(&word, objBytePtr(cursor.answer), 4);
  EXPECT_EQ(word, 0u);
  EXPECT_EQ(callPrimitive(708, cursorObject, {}).answer, cursorObject);
  EXPECT_EQ(callPrimitive(707, array({nil(), bytes(4)}), {}).failed, false) << "an empty handle";
  EXPECT_EQ(callPrimitive(707, nil(), {}).failed, false);
  callPrimitive(940, window, {});
}

TEST_F(GuiCursor, CreationChecksItsArguments) {
  oop picture = bitImage({0xA0}, 4), mask = bitImage({0xC0}, 4);
  struct Case {
    const char *what;
    oop rcvr;
    std::vector<oop> args;
    int entry;
  } cases[] = {
      {"no screen", array({bytes(4)}), {picture, mask, I(0), I(0), bytes(12), bytes(12)}, primErrBadReceiver},
      {"hot spot nil", display, {picture, mask, nil(), I(0), bytes(12), bytes(12)}, primErrBadArgument},
      {"colour of 11 bytes", display, {picture, mask, I(0), I(0), bytes(11), bytes(12)}, primErrBadArgument},
      {"colour of 13 bytes", display, {picture, mask, I(0), I(0), bytes(12), bytes(13)}, primErrBadArgument},
      {"16 bits per pixel", display, {imageObject(std::vector<q8>(8), 4, 1, 16), mask, I(0), I(0), bytes(12), bytes(12)},
       primErrNoMemory},
      {"bits shorter than the rows", display, {imageObject(std::vector<q8>(4), 4, 2, 1), mask, I(0), I(0), bytes(12), bytes(12)},
       primErrNoMemory},
      {"mask not an image", display, {picture, nil(), I(0), I(0), bytes(12), bytes(12)}, primErrNoMemory},
  };
  for (const Case &c : cases) {
    PrimOutcome r = call(904, c.rcvr, c.args);
    EXPECT_TRUE(r.failed) << c.what;
    EXPECT_EQ(r.error, entry(c.entry)) << c.what;
  }
}

}  // namespace
