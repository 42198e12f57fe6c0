// The GUI without a window system: off-screen surfaces and their byte
// layouts, the handle tables, the event translation on synthesized events
// (keys, buttons, modifiers, wheel, input methods), the Edit menu model,
// host colours and documents.  Nothing here needs a display.
#include "ext/guiFixture.h"
#include "plat/x11Win.h"

#include <cstdlib>

namespace {

// Gives each test one registered window surface with no real window behind it. The helpers build
// events addressed to that surface, the tests pass them to dispatchWsEvent or call a primitive,
// and drain() then hands over and empties what was queued.
class GuiLogic : public GuiFixture {
protected:
  GuiSurface *fakeWindow = nullptr;
  void SetUp() override {
    GuiFixture::SetUp();
    fakeWindow = newSurface(surfWindow, 10, 10);
    // ev() copies this id into its events and the composition test passes it directly, so it is
    // set before registerWindow sees the surface.
    fakeWindow->xid = 0x1234;
    fakeWindow->winType = 2;
    registerWindow(fakeWindow);
  }
  void TearDown() override {
    // Undoes SetUp in reverse: the window leaves the registry before its surface is released, so
    // the registry is not left pointing at a dead surface, and the base fixture goes last.
    forgetWindow(fakeWindow);
    releaseSurface(fakeWindow);
    GuiFixture::TearDown();
  }
  // Starts from an all-zero event, so button, delta, text length and root coordinates are 0 unless
  // a test sets them. The position 3, 4 differs from the root coordinates the wheel cases use,
  // which lets them tell the two apart.
  WsEvent ev(int kind, unsigned mods = 0) {
    WsEvent e = {};
    e.kind = kind;
    e.window = fakeWindow->xid;
    e.modifiers = mods;
    e.x = 3;
    e.y = 4;
    return e;
  }
  // Appends the UTF-16 units one by one, relying on ev() having zeroed textLength. The loop has no
  // length check, so the list must fit the event's text array.
  WsEvent key(int kind, std::initializer_list<uint16_t> text, unsigned mods = 0, unsigned code = 22) {
    WsEvent e = ev(kind, mods);
    for (uint16_t u : text) e.text[e.textLength++] = u;
    e.keycode = code;
    return e;
  }
  // The characters of the queued key presses.
  std::vector<oop> pressedCharacters() {
    std::vector<oop> out;
    // Draining takes the whole queue, so releases and other events skipped here are gone for the
    // caller too.
    for (const Event &e : drain())
      if (e.type == evKeyDown) out.push_back(e.datum0);
    return out;
  }
};

// ---- Surfaces and their byte layouts -------------------------------------------------

TEST_F(GuiLogic, SurfacesKeepTheSmalltalkByteLayouts) {
  // A 3-pixel pixmap row is 12 bytes of x,R,G,B; reading it back gives the
  // same bytes with the unused byte cleared.
  std::vector<q8> rgb = {0x7F, 0x12, 0x34, 0x56, 0, 0xFF, 0, 0, 0, 0, 0, 0xFF};
  GuiSurface *p = newSurfaceFromData(surfPixmap, 3, 1, rgb.data());
  // The 0xEE filling shows that the unused byte is actually written as 0 and not merely left
  // alone.
  std::vector<q8> back(12, 0xEE);
  ASSERT_TRUE(surfaceContents(p, 0, 0, 3, 1, back.data(), back.size()));
  std::vector<q8> want = rgb;
  // Of the three pixels, only the first came in with a non-zero unused byte (0x7F), so this is the
  // one byte that differs from the input.
  want[0] = 0;
  EXPECT_EQ(back, want);
  EXPECT_FALSE(surfaceContents(p, 0, 0, 3, 1, back.data(), 11)) << "one byte short";
  releaseSurface(p);

  // Bit masks of width 33 have rows of 8 bytes; all-set and all-clear data
  // read back unchanged, and the padding bits are left as they were.
  for (q8 fill : {q8(0x00), q8(0xFF)}) {
    std::vector<q8> bits(16, 0);
    for (int row = 0; row < 2; ++row) {
      for (int i = 0; i < 4; ++i) bits[size_t(row * 8 + i)] = fill;
      // 33 bits are four full bytes plus one bit, so in the fifth byte only the top bit belongs to
      // the mask; the row is then padded to 8 bytes.
      bits[size_t(row * 8 + 4)] = fill & 0x80;
    }
    GuiSurface *m = newSurfaceFromData(surfBitMask, 33, 2, bits.data());
    std::vector<q8> out(16, 0x55);
    // 5, 5 lies outside a 33 x 2 mask, yet all 16 bytes are still filled in: for a mask the whole
    // surface is read.
    ASSERT_TRUE(surfaceContents(m, 5, 5, 1, 1, out.data(), out.size())) << "the rectangle is ignored";
    for (int row = 0; row < 2; ++row) {
      for (int i = 0; i < 4; ++i) EXPECT_EQ(out[size_t(row * 8 + i)], fill);
      // With fill 0xFF the byte becomes 0x80 | 0x55 = 0xD5, with fill 0 it stays 0x55. The seven
      // low bits come from the caller's buffer.
      EXPECT_EQ(out[size_t(row * 8 + 4)], q8((fill & 0x80) | (0x55 & 0x7F))) << "padding kept";
    }
    releaseSurface(m);
  }

  // An 8-bit mask of width 5 reads with rows of 8 bytes; a non-zero sample covers.
  std::vector<q8> grey = {0, 9, 0, 255, 1, 0, 0, 0};
  GuiSurface *g = newSurfaceFromData(surfMask, 5, 1, grey.data());
  // Samples go in as one byte each but come back as one bit each, so five pixels need a single
  // 4-byte row. Starting from zero keeps the padding bits 0 and lets the whole first byte be
  // compared.
  std::vector<q8> gbits(4, 0);
  ASSERT_TRUE(surfaceContents(g, 0, 0, 0, 0, gbits.data(), gbits.size()));
  // The five samples 0, 9, 0, 255, 1 give the bits 0, 1, 0, 1, 1 from the top; the last three grey
  // bytes are row padding.
  EXPECT_EQ(gbits[0], 0x58);  // 01011...
  releaseSurface(g);
}

TEST_F(GuiLogic, PixelValuesBecomeColours) {
  GuiSurface *p = newSurface(surfPixmap, 2, 1), *m = newSurface(surfMask, 3, 1);
  // Fills the single pixel at column x of row 0, with the colour that setSourcePixel derives from
  // the pixel value and the kind of surface.
  auto paint = [](GuiSurface *s, int x, q32 pixel) {
    cairo_t *cr = cairo_create(s->image);
    setSourcePixel(s, cr, pixel);
    cairo_rectangle(cr, x, 0, 1, 1);
    cairo_fill(cr);
    cairo_destroy(cr);
  };
  paint(p, 0, 0x00123456);
  // Same colour as the pixel before but another top byte; both must read back as 0, 0x12, 0x34,
  // 0x56.
  paint(p, 1, 0x1F123456);
  std::vector<q8> out(8);
  ASSERT_TRUE(surfaceContents(p, 0, 0, 2, 1, out.data(), out.size()));
  EXPECT_EQ(out, (std::vector<q8>{0, 0x12, 0x34, 0x56, 0, 0x12, 0x34, 0x56})) << "the alpha byte is ignored";
  paint(m, 0, 1);
  paint(m, 1, 0xFFFFFFFF);
  paint(m, 2, 0);
  std::vector<q8> bits(4);
  ASSERT_TRUE(surfaceContents(m, 0, 0, 0, 0, bits.data(), bits.size()));
  // Pixels 1 and 0xFFFFFFFF cover and 0 does not, giving the bits 1, 1, 0 = 0xC0. The 0xE0 mask
  // leaves out the padding beyond the three columns.
  EXPECT_EQ(bits[0] & 0xE0, 0xC0);
  releaseSurface(p);
  releaseSurface(m);
}

// ---- Pixmap primitives and handles -----------------------------------------------------

TEST_F(GuiLogic, PixmapHandlesAreCheckedAndDieWithTheirPixmap) {
  PrimOutcome empty = callPrimitive(900, nil(), {point(0, 0)});
  ASSERT_FALSE(empty.failed) << "a 0 x 0 pixmap is allowed";
  EXPECT_TRUE(isTableId(handleWord(empty.answer)));
  EXPECT_EQ(callPrimitive(900, nil(), {point(-1, 5)}).error, entry(primErrBadArgument));
  EXPECT_EQ(callPrimitive(901, nil(), {I(3)}).error, entry(primErrBadArgument));

  PrimOutcome made = callPrimitive(900, nil(), {point(4, 2)});
  ASSERT_FALSE(made.failed);
  oop pixmap = drawable(made.answer);
  // The id has to be saved now, because destroying the pixmap overwrites the handle with 0 and the
  // stale copy below is built from this number.
  q32 id = handleWord(made.answer);
  ASSERT_FALSE(callPrimitive(971, pixmap, {}).failed);
  EXPECT_EQ(handleWord(made.answer), 0u) << "destroy zeroes the handle";
  EXPECT_EQ(callPrimitive(971, pixmap, {}).error, entry(primErrBadReceiver)) << "second destroy";
  // A copy of the old id (stale) and forged ids are refused, even once the slot is reused.
  ASSERT_FALSE(callPrimitive(900, nil(), {point(1, 1)}).failed);
  // Three handles that look well formed but name no live pixmap: the destroyed pixmap's id, an id
  // 7 above it, and a number that did not come from the pixmap primitive.
  oop stale = bytes(4), forged = bytes(4), windowish = bytes(4);
  memcpy(objBytePtr(stale), &id, 4);
  q32 forgedId = id + 7, xid = 0x00400001;
  memcpy(objBytePtr(forged), &forgedId, 4);
  memcpy(objBytePtr(windowish), &xid, 4);
  oop buffer = bytes(64);
  for (oop h : {stale, forged, windowish})
    EXPECT_EQ(call(1100, drawable(h), {I(0), I(0), I(1), I(1), buffer, I(1)}).error, entry(primErrBadArgument));
  // The same stale handle is a bad receiver when destroying but a bad argument when reading back,
  // so the two primitives report it differently.
  EXPECT_EQ(callPrimitive(971, drawable(stale), {}).error, entry(primErrBadReceiver));
}

TEST_F(GuiLogic, ReadBackChecksItsArguments) {
  PrimOutcome made = callPrimitive(900, nil(), {point(3, 2)});
  ASSERT_FALSE(made.failed);
  oop pixmap = drawable(made.answer);
  // A 3 x 2 pixmap at 4 bytes a pixel needs 24 bytes, so the second buffer has 23.
  oop exact = bytes(3 * 2 * 4), shortBy1 = bytes(3 * 2 * 4 - 1);
  PrimOutcome ok = call(1100, pixmap, {I(0), I(0), I(3), I(2), exact, I(1)});
  ASSERT_FALSE(ok.failed);
  // Success answers a two-slot array, here an empty array and nil.
  EXPECT_EQ(objOopDataSlots(ok.answer), 2u);
  EXPECT_EQ(objOopDataSlots(objSlot(ok.answer, 0)), 0u);
  EXPECT_EQ(objSlot(ok.answer, 1), nil());
  struct Case {
    const char *what;
    // Aggregate initialisation keeps the arrays behind these lists alive as long as bad itself.
    // Giving Case a constructor would end that and leave the lists dangling before the loop reads
    // them.
    std::initializer_list<oop> args;
  } bad[] = {
      {"buffer one byte short", {I(0), I(0), I(3), I(2), shortBy1, I(1)}},
      {"start index past the room", {I(0), I(0), I(3), I(2), exact, I(2)}},
      {"start index 0", {I(0), I(0), I(1), I(1), exact, I(0)}},
      {"negative x", {I(-1), I(0), I(1), I(1), exact, I(1)}},
      {"negative height", {I(0), I(0), I(1), I(-1), exact, I(1)}},
      {"pointer buffer", {I(0), I(0), I(1), I(1), array({nil()}), I(1)}},
      {"float-like x", {nil(), I(0), I(1), I(1), exact, I(1)}},
  };
  // Each row spoils one argument of an otherwise valid call. The start index counts from 1: at 1
  // the 24 bytes just fit, at 2 only 23 remain. The refusals go through 1101, while the good call
  // above used 1100.
  for (const Case &c : bad) EXPECT_EQ(call(1101, pixmap, c.args).error, entry(primErrBadArgument)) << c.what;
}

TEST_F(GuiLogic, ImagesDrawnIntoAPixmapReadBackAtTheirOffset) {
  PrimOutcome made = callPrimitive(900, nil(), {point(4, 4)});
  ASSERT_FALSE(made.failed);
  oop gc = graphicsContext(drawable(made.answer));
  // Slot 10 shifts x: with 1 here, an image placed at 1, 2 lands at 2, 2.
  objSetSlotNoCheck(gc, 10, I(1));  // the context's own offset adds to the argument's
  std::vector<q8> px = {0, 0xAA, 0xBB, 0xCC, 0, 0x11, 0x22, 0x33};
  ASSERT_FALSE(callPrimitive(993, gc, {imageObject(px, 2, 1, 32), point(1, 2)}).failed);
  oop buffer = bytes(4 * 4 * 4);
  ASSERT_FALSE(call(1100, drawable(made.answer), {I(0), I(0), I(4), I(4), buffer, I(1)}).failed);
  const q8 *b = objBytePtr(buffer);
  // Pixel 2, 2 of a 4-wide pixmap is number 2 * 4 + 2 = 10, so its bytes start at 40. The two
  // image pixels fill the rest of that row.
  EXPECT_EQ(memcmp(b + (2 * 4 + 2) * 4, px.data(), 8), 0);
  EXPECT_EQ(b[(2 * 4 + 1) * 4 + 1], 0) << "left of the image stays black";
  // A 1-bit image in two colours, and the image objects refused.
  std::vector<q8> bits = {0x80, 0, 0, 0};
  // The x of -1 and the context's offset of 1 cancel out, so the image starts at column 0. The set
  // bit takes the first colour (red) and the clear bit the second (green).
  ASSERT_FALSE(callPrimitive(998, gc, {imageObject(bits, 2, 1, 1), I(0xFF0000), I(0x00FF00), point(-1, 0)}).failed);
  ASSERT_FALSE(call(1100, drawable(made.answer), {I(0), I(0), I(2), I(1), buffer, I(1)}).failed);
  EXPECT_EQ(std::vector<q8>(b, b + 8), (std::vector<q8>{0, 0xFF, 0, 0, 0, 0, 0xFF, 0}));
  // An image object holds bits, width, height, depth and bits per pixel in that order. A 2 x 1
  // image at 32 bits needs 8 bytes, which is why 4 are too short.
  struct Case {
    const char *what;
    oop image;
  } unusable[] = {
      {"16 bits per pixel", imageObject(std::vector<q8>(8), 2, 1, 16)},
      {"bits too short", imageObject(std::vector<q8>(4), 2, 1, 32)},
      {"bits with pointers", array({array({}), I(1), I(1), I(24), I(32)})},
      {"width not an integer", array({bytes(4), nil(), I(1), I(24), I(32)})},
  };
  for (const Case &c : unusable) EXPECT_EQ(callPrimitive(993, gc, {c.image, point(0, 0)}).error, entry(primErrBadArgument)) << c.what;
}

TEST_F(GuiLogic, CopiesBetweenPixmapsAndThroughMasks) {
  oop a = drawable(callPrimitive(900, nil(), {point(4, 1)}).answer);
  oop b = drawable(callPrimitive(900, nil(), {point(4, 1)}).answer);
  std::vector<q8> px = {0, 1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0, 10, 11, 12};
  ASSERT_FALSE(callPrimitive(993, graphicsContext(a), {imageObject(px, 4, 1, 32), point(0, 0)}).failed);
  // A copy of zero width succeeds, answers an empty array and leaves the target as it was.
  PrimOutcome none = callPrimitive(994, graphicsContext(b), {point(0, 1), graphicsContext(a), point(0, 0), point(0, 0)});
  ASSERT_FALSE(none.failed);
  EXPECT_EQ(objOopDataSlots(none.answer), 0u);
  // The arguments are extent, source context, source origin and target origin; the receiver is the
  // target. Columns 1 and 2 of a therefore arrive in columns 2 and 3 of b, and the first two stay
  // black.
  ASSERT_FALSE(callPrimitive(994, graphicsContext(b), {point(2, 1), graphicsContext(a), point(1, 0), point(2, 0)}).failed);
  oop buffer = bytes(16);
  ASSERT_FALSE(call(1100, b, {I(0), I(0), I(4), I(1), buffer, I(1)}).failed);
  const q8 *r = objBytePtr(buffer);
  EXPECT_EQ(std::vector<q8>(r, r + 16), (std::vector<q8>{0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 5, 6, 0, 7, 8, 9}));
  EXPECT_EQ(callPrimitive(994, graphicsContext(b), {point(1, 1), I(0), point(0, 0), point(0, 0)}).error,
            entry(primErrBadArgument));
  // Here the target's own drawable is unusable, so the receiver is blamed and not an argument.
  EXPECT_EQ(callPrimitive(994, graphicsContext(array({bytes(4)})), {point(1, 1), graphicsContext(a), point(0, 0), point(0, 0)}).error,
            entry(primErrBadReceiver));
}

// ---- Event translation ---------------------------------------------------------------

TEST_F(GuiLogic, ButtonsModifiersAndTheWheel) {
  // Control-click is button 3, and its release is 3 even after control went up.
  dispatchWsEvent([&] { WsEvent e = ev(wsButtonDown, wsModControl); e.button = 1; return e; }());
  // This release carries no modifiers, so button 3 can only come from what was remembered at the
  // press. Without that the image would see button 3 go down and button 1 come up.
  dispatchWsEvent([&] { WsEvent e = ev(wsButtonUp); e.button = 1; return e; }());
  dispatchWsEvent([&] { WsEvent e = ev(wsButtonDown, wsModFunction); e.button = 1; return e; }());
  dispatchWsEvent([&] { WsEvent e = ev(wsButtonUp); e.button = 1; return e; }());
  std::vector<Event> got = drain();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].type, evButtonDown);
  EXPECT_EQ(got[0].data[4], 3);
  // The first datum joins the modifier bits with a button bit: 4 for button 3, and 2 for button 2
  // in the function-click below.
  EXPECT_EQ(got[0].datum0, I(metaControl | 4));
  EXPECT_EQ(got[1].type, evButtonUp);
  EXPECT_EQ(got[1].data[4], 3);
  EXPECT_EQ(got[2].data[4], 2);
  EXPECT_EQ(got[2].datum0, I(metaFunction | 2));
  EXPECT_EQ(got[3].data[4], 2);
  EXPECT_EQ(pressedMouseButtons, 0);
  EXPECT_EQ(got[0].window, fakeWindow->xid);

  // Shift alone: a press and a release of 16r2000F; caps lock 16r20012.
  dispatchWsEvent(ev(wsModifiers, wsModShift));
  // Modifier events carry the full current state, and key events come from comparing it with the
  // previous one. Dropping to 0 therefore releases shift, and repeating 0 yields nothing.
  dispatchWsEvent(ev(wsModifiers, 0));
  dispatchWsEvent(ev(wsModifiers, 0));  // no change: nothing
  dispatchWsEvent(ev(wsModifiers, wsModCapsLock));
  got = drain();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].type, evKeyDown);
  EXPECT_EQ(got[0].datum0, I(0x2000F));
  EXPECT_EQ(got[1].type, evKeyUp);
  EXPECT_EQ(got[1].datum0, I(0x2000F));
  EXPECT_EQ(got[2].datum0, I(0x20012));

  // The sign is turned round and the amount becomes whole steps: 2.6 gives -3 and 0.5 already
  // counts as one step, while 0.05 is too small to queue anything.
  struct Wheel {
    double delta;
    int queued;  // 99: nothing
  } wheels[] = {{0.05, 99}, {0.5, -1}, {-0.5, 1}, {2.6, -3}, {-1.0, 1}};
  for (const Wheel &w : wheels) {
    WsEvent e = ev(wsWheel);
    e.delta = w.delta;
    // Chosen unlike the 3, 4 that ev() sets, so the check on data[0] shows which coordinates were
    // used.
    e.rootX = 50;
    e.rootY = 60;
    dispatchWsEvent(e);
    got = drain();
    if (w.queued == 99) {
      EXPECT_TRUE(got.empty()) << w.delta;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << w.delta;
    EXPECT_EQ(got[0].type, evWheel);
    EXPECT_EQ(got[0].datum0, I(w.queued)) << w.delta;
    EXPECT_EQ(got[0].data[0], 50) << "wheel events carry screen coordinates";
  }
}

TEST_F(GuiLogic, KeysInTheDefaultMode) {
  // Backspace and DEL change places on their way to the image, while forward delete arrives as 127
  // directly. U+F750 still queues a press, with 0 as its character.
  struct Case {
    const char *what;
    WsEvent event;
    oop character;
  } cases[] = {
      {"the delete key (DEL) reaches the image as BS", key(wsKeyDown, {127}), oopFromChar(8)},
      {"ctrl-H (BS) reaches it as DEL", key(wsKeyDown, {8}, wsModControl), oopFromChar(127)},
      {"forward delete is the Character 127", key(wsKeyDown, {0xF728}), oopFromChar(127)},
      {"up arrow", key(wsKeyDown, {0xF700}), I(0x20004)},
      {"F3", key(wsKeyDown, {0xF706}), I(0x20022)},
      {"U+F750", key(wsKeyDown, {0xF750}), I(0)},
      {"a plain letter", key(wsKeyDown, {'a'}), oopFromChar('a')},
  };
  for (const Case &c : cases) {
    dispatchWsEvent(c.event);
    std::vector<Event> got = drain();
    ASSERT_EQ(got.size(), 1u) << c.what;
    EXPECT_EQ(got[0].datum0, c.character) << c.what;
    EXPECT_EQ(got[0].datum1, I(0)) << c.what << ": committed text has key code 0";
  }
  // Key code 38 differs from the helper's default of 22, so the value found in the release must
  // come from this event.
  dispatchWsEvent(key(wsKeyUp, {'a'}, 0, 38));
  std::vector<Event> up = drain();
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].type, evKeyUp);
  EXPECT_EQ(up[0].datum1, I(38)) << "releases keep the hardware key code";
  dispatchWsEvent(key(wsKeyDown, {}));
  EXPECT_TRUE(drain().empty()) << "a key without text";

  // With the image in charge and no dispatching, a key is one plain press.
  initST_IME(nullptr);
  dispatchWsEvent(key(wsKeyDown, {'b'}, 0, 56));
  std::vector<Event> plain = drain();
  ASSERT_EQ(plain.size(), 1u);
  // The press now keeps its hardware key code, where the default mode above reported 0.
  EXPECT_EQ(plain[0].datum1, I(56));
  EXPECT_EQ(pasteEncoding, 4) << "taking over input methods switches the clipboard to UTF-8";
}

TEST_F(GuiLogic, CompositionsInBothModes) {
  const uint16_t three[] = {'k', 'a', 'n'}, two[] = {0x304B, 0x3093};
  q32 w = fakeWindow->xid;
  viewSetMarkedText(w, three, 3, 3, 0);
  viewSetMarkedText(w, two, 2, 2, 0);
  viewInsertText(w, two, 2, 0);
  std::vector<oop> typed = pressedCharacters();
  // Each new composition first erases the old one with one backspace per character: three typed,
  // three erased, two typed, two erased, then the two committed characters, twelve presses in all.
  std::vector<oop> want = {oopFromChar('k'), oopFromChar('a'), oopFromChar('n'), oopFromChar(8), oopFromChar(8),
                           oopFromChar(8), oopFromChar(0x304B), oopFromChar(0x3093), oopFromChar(8), oopFromChar(8),
                           oopFromChar(0x304B), oopFromChar(0x3093)};
  EXPECT_EQ(typed, want);
  viewUnmarkText(w);
  EXPECT_TRUE(drain().empty()) << "no marked text: nothing to erase";

  initST_IME(nullptr);
  // Puts the image's composition state at a known point, nothing marked and the selection at 10,
  // so that the numbers below can be traced.
  current_im_state.markStart = notFound;
  current_im_state.selectStart = 10;
  const uint16_t five[] = {1, 2, 3, 4, 5};
  viewSetMarkedText(w, five, 5, 2, 1);
  std::vector<Event> got = drain();
  // One event opens the composition, with the start 10 and the selection 2, 1. The text follows
  // four units to an event, so five units take two with -1 filling the spare places, and a last
  // event closes it.
  ASSERT_EQ(got.size(), 4u);
  for (const Event &e : got) EXPECT_EQ(e.type, evInputMethod);
  EXPECT_EQ(std::vector<int32_t>(got[0].data, got[0].data + 4), (std::vector<int32_t>{2, 10, 2, 1}));
  EXPECT_EQ(std::vector<int32_t>(got[1].data, got[1].data + 5), (std::vector<int32_t>{3, 1, 2, 3, 4}));
  EXPECT_EQ(std::vector<int32_t>(got[2].data, got[2].data + 5), (std::vector<int32_t>{3, 5, -1, -1, -1}));
  EXPECT_EQ(got[3].data[0], 4);
  // The old start 10 plus the selection offset 2 within the marked text.
  EXPECT_EQ(current_im_state.selectStart, 12);
  // In this mode unmarking queues one event of kind 1 and no backspaces, and clears the mark.
  viewUnmarkText(w);
  got = drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data[0], 1);
  EXPECT_EQ(current_im_state.markStart, notFound);
}

// ---- Menus, colours, documents ---------------------------------------------------------

TEST_F(GuiLogic, TheEditMenuAndItsTakeOver) {
  keyWindow = fakeWindow->xid;
  ASSERT_TRUE(chooseMenuItem(14));
  std::vector<Event> copy = drain();
  ASSERT_EQ(copy.size(), 2u);
  EXPECT_EQ(copy[0].type, evKeyDown);
  EXPECT_EQ(copy[1].type, evKeyUp);
  // Control-C is the character 3, so by default the item acts as if the user had typed the
  // shortcut, press and release.
  EXPECT_EQ(copy[0].datum0, oopFromChar(3));
  EXPECT_EQ(copy[0].data[4], metaControl);

  // True takes the item over, false disables it and nil gives it back. The answers checked below
  // tell whether the item was enabled before the call.
  auto activate = [&](int tag, oop state) { return callPrimitive(778, nil(), {I(tag), state}); };
  EXPECT_EQ(activate(12, nil()).answer, F()) << "giving back an item never taken over answers its state";
  EXPECT_EQ(activate(14, T()).answer, T());
  // A repeated take-over must not save the taken-over action as the original one, or giving the
  // item back at the end could not restore the control-C keystroke.
  EXPECT_EQ(activate(14, T()).answer, T()) << "taken over twice";
  ASSERT_TRUE(chooseMenuItem(14));
  std::vector<Event> menu = drain();
  ASSERT_EQ(menu.size(), 1u);
  EXPECT_EQ(menu[0].type, evMenu);
  EXPECT_EQ(menu[0].datum0, I(14));
  EXPECT_EQ(activate(14, F()).answer, T());
  EXPECT_FALSE(chooseMenuItem(14)) << "disabled";
  EXPECT_EQ(activate(14, T()).answer, F());
  EXPECT_TRUE(chooseMenuItem(14));
  EXPECT_EQ(drain().at(0).type, evMenu) << "taken over again after a disable";
  // Nil brings back the saved keystroke even though the item has been taken over, disabled and
  // taken over again in between.
  ASSERT_FALSE(activate(14, nil()).failed);
  ASSERT_TRUE(chooseMenuItem(14));
  EXPECT_EQ(drain().at(0).datum0, oopFromChar(3)) << "given back: the action from before the first take-over";

  // Items 5 and 10 are refused for their place in the menu with an index error, whereas a wrongly
  // typed state or tag is a bad argument.
  EXPECT_EQ(activate(5, T()).error, entry(primErrIndexOutOfBounds)) << "an item of a sub-submenu";
  EXPECT_EQ(activate(10, T()).error, entry(primErrIndexOutOfBounds)) << "a top-level item";
  EXPECT_EQ(activate(14, I(1)).error, entry(primErrBadArgument));
  EXPECT_EQ(callPrimitive(778, nil(), {nil(), T()}).error, entry(primErrBadArgument));
}

TEST_F(GuiLogic, HostColoursScreenFormatsAndDocuments) {
  // Widget 0, colour 1 is the control background (white), even before any screen primitive ran.
  EXPECT_EQ(callPrimitive(1120, nil(), {I(1), I(0), I(5)}).answer, I(0xFFFFFF));
  EXPECT_EQ(callPrimitive(1120, nil(), {I(0), I(5), I(5)}).answer, I(0)) << "text is black";
  // A different last argument makes the primitive answer nil without failing; the out-of-range
  // numbers 13 and 11 in the next calls do fail.
  EXPECT_EQ(callPrimitive(1120, nil(), {I(0), I(5), I(4)}).answer, nil());
  EXPECT_EQ(callPrimitive(1120, nil(), {I(13), I(0), I(5)}).error, entry(primErrBadArgument));
  EXPECT_EQ(callPrimitive(1120, nil(), {I(0), I(11), I(5)}).error, entry(primErrBadArgument));
  PrimOutcome map = callPrimitive(996, nil(), {});
  ASSERT_FALSE(map.failed);
  EXPECT_EQ(objSlot(map.answer, 0), I(1));
  oop shifts = objSlot(map.answer, 1);
  // Shift and mask for red, green and blue in turn: 0x123456 shifted right by 16 and masked with
  // 255 gives the red 0x12, matching the pixel values used in the drawing tests.
  std::vector<oop> got, want = {I(16), I(255), I(8), I(255), I(0), I(255)};
  for (q32 i = 0; i < 6; ++i) got.push_back(objSlot(shifts, i));
  EXPECT_EQ(got, want);
  PrimOutcome depth = callPrimitive(1104, nil(), {});
  EXPECT_EQ(objSlot(depth.answer, 0), I(24));
  EXPECT_EQ(objSlot(depth.answer, 1), I(32));
  EXPECT_EQ(callPrimitive(1105, nil(), {}).error, entry(primErrBadReceiver));

  DocumentEvent("/tmp/one");
  DocumentEvent("/tmp/two");
  // Draining removes the events but not the paths. Those wait in a queue of their own, which 761
  // empties one at a time, oldest first, answering nil once none is left.
  std::vector<Event> pseudo = drain();
  ASSERT_EQ(pseudo.size(), 2u);
  EXPECT_EQ(pseudo[0].datum0, I(68));
  EXPECT_EQ(text(callPrimitive(761, nil(), {}).answer), "/tmp/one");
  EXPECT_EQ(text(callPrimitive(761, nil(), {}).answer), "/tmp/two");
  EXPECT_EQ(callPrimitive(761, nil(), {}).answer, nil());
}

TEST_F(GuiLogic, WithoutADisplayTheGuiFailsCleanly) {
  // Expectations are replaced by strings: the body returns a label for the first check that goes
  // wrong and an empty string if all hold. Running in a child keeps the missing DISPLAY and the
  // started heartbeat away from the other tests.
  EXPECT_EQ(inChild([&]() -> std::string {
              unsetenv("DISPLAY");
              if (!callPrimitive(960, nil(), {nil()}).failed) return "960 answered without a display";
              if (call(906, nil(), {point(0, 0), point(10, 10), nil(), nil(), I(2), nil()}).error !=
                  entry(primErrBadArgument))
                return "906";
              if (callPrimitive(947, nil(), {}).error != entry(primErrGeneral)) return "947";
              if (callPrimitive(910, screen, {nil()}).error != entry(primErrBadReceiver)) return "910";
              if (callPrimitive(705, array({nil()}), {}).error != entry(primErrGeneral)) return "705 on nil";
              if (callPrimitive(705, array({I(1)}), {}).error != entry(primErrGeneral)) return "705 on 1";
              // Has to run before the heartbeat check, as this call is what starts the heartbeat,
              // and it must cope without a display.
              pdSynchronizeInputGUI();
              if (!heartbeatRunning()) return "the first synchronisation starts the heartbeat";
              // Off-screen pixmaps need no display.
              if (callPrimitive(900, nil(), {point(2, 2)}).failed) return "900";
              return "";
            }),
            "");
}

TEST_F(GuiLogic, InitGuiFillsExactlyItsNineHooks) {
  EXPECT_EQ(inChild([&]() -> std::string {
              unsetenv("DISPLAY");
              void *slots[11] = {};
              // Nine of these names are to be filled. The unknown name "other" and also
              // "pdSizeOfEvent" must be left null, as the index test below spells out.
              const char *names[11] = {"pdTerminateWindow", "other", "pdSizeOfEvent", "pdRingBell",
                                       "pdStringEncoding", "pdBlockUntilEvent", "pdFinishLongComp",
                                       "pdHeraldScreen", "pdInformSystemReady", "pdStartLongComp",
                                       "pdSynchronizeInput"};
              GuiHookEntry table[11];
              // Each entry points at its slot, so initGUI writes through the table and the result
              // shows up in slots.
              for (int i = 0; i < 11; ++i) table[i] = {&slots[i], names[i]};
              if (initGUI(table, 11) != 1) return "initGUI answered false";
              for (int i = 0; i < 11; ++i) {
                bool filled = slots[i] != nullptr;
                bool known = i != 1 && i != 2;
                if (filled != known) return std::string("hook ") + names[i];
              }
              // A filled slot alone does not prove that the right function went in, so one hook is
              // compared by address.
              if (slots[10] != reinterpret_cast<void *>(pdSynchronizeInputGUI)) return "synchronisation hook";
              if (!inputQueueExists()) return "no input queue";
              return "";
            }),
            "");
}

}  // namespace
