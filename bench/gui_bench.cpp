// The GUI's input synchronisation with 0 and 100 queued X events, and a
// 512 x 512 pixmap put and read back against memcpy of the same bytes.
// The synchronisation needs an X display (Xvfb); without one it is skipped.
//
// Drawing through the primitives into a 1024 x 768 pixmap (10,000 1-pixel
// lines, 10,000 small rectangle fills, 1,000 short strings) and the width
// of a 100-character string, each beside the same cairo and pango calls
// made directly; items are operations, so the two report time per
// operation.  The lines and fills once more into a window's backing of
// the same size, through its display list (queued, then replayed, as the
// input synchronisation replays it; no X server is involved).  The
// primitives run on a small hand-laid heap of their own.
#include "ext/exGui.h"
#include "ext/exGuiFonts.h"
#include "ext/exGuiSurface.h"
#include "handLaidObjects.h"
#include "mman/mmObj.h"
#include "mman/mmRegistry.h"
#include "plat/lnxArena.h"
#include "plat/x11Win.h"
#include "support/testZone.h"
#include "tran/nmPrimTable.h"

#include <X11/Xlib.h>
#include <benchmark/benchmark.h>
#include <cairo.h>
#include <pango/pangocairo.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Two X connections take part: the engine's own, opened by wsOpen, and sender, a second client
// that plays the part of the input source. The events therefore travel through the server. When
// either connection cannot be opened, ready stays false and window stays null, so a caller tests
// ready before it calls queue.
struct SyncSetup {
  Display *sender = nullptr;
  GuiSurface *window = nullptr;
  bool ready = false;
  SyncSetup() {
    if (!wsOpen() || !(sender = XOpenDisplay(nullptr))) return;
    window = newSurface(surfWindow, 64, 64);
    window->xid = wsCreateWindow(10, 10, 64, 64, false, true);
    registerWindow(window);
    wsMapWindow(window->xid);
    wsSync();
    // One untimed synchronisation, so that events from creating and mapping the window are not
    // left for the first measured call.
    pdSynchronizeInputGUI();
    ready = true;
  }
  // Sends n pointer motions across the 64-pixel window and returns once the server has handled
  // them. x wraps at 64 to stay inside: i = 99 gives x = 35 and, with the window asked for at 10,
  // a root x of 45.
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
      // With a mask given, the server delivers the event to the clients that selected pointer
      // motion on this window.
      XSendEvent(sender, Window(window->xid), False, PointerMotionMask, &e);
    }
    // The order matters: the sender's round trip makes sure the server has processed every send
    // before the engine's connection is synchronised. The other way round, the timed call could
    // meet fewer than n events.
    XSync(sender, False);
    wsSync();
  }
};

// Built on first use and shared by both argument values; a failed set-up is not tried again.
SyncSetup &syncSetup() {
  static SyncSetup s;
  return s;
}

// Queueing runs with the clock stopped, so only the synchronisation is measured. The run with 0
// events gives the base cost to subtract from the run with 100.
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
    // Creating and releasing the surface fall inside the timed part, so the figure includes them
    // as well as the two copies.
    GuiSurface *s = newSurfaceFromData(surfPixmap, side, side, in.data());
    surfaceContents(s, 0, 0, side, side, out.data(), out.size());
    releaseSurface(s);
    benchmark::DoNotOptimize(out.data());
  }
  // Doubled because the bytes go in and come out: 512 * 512 * 4 is 1 MB each way, 2 MB an
  // iteration. The memcpy benchmark counts the same way, which keeps the two rates comparable.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()) * 2);
}
BENCHMARK(BM_PixmapPutAndReadBack);

void BM_MemcpySameBytes(benchmark::State &state) {
  std::vector<q8> in(size_t(side) * side * 4, 0x5A), mid(in.size()), out(in.size());
  for (auto _ : state) {
    memcpy(mid.data(), in.data(), in.size());
    // Makes the compiler treat mid as read and changed here, so it cannot merge the two copies
    // into one.
    benchmark::ClobberMemory();
    memcpy(out.data(), mid.data(), mid.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()) * 2);
}
BENCHMARK(BM_MemcpySameBytes);

// ---- Drawing ----------------------------------------------------------------------------

constexpr int pixW = 1024, pixH = 768, lines = 10000, rects = 10000, strings = 1000;
const char *const benchFont = "DejaVu_Sans 12 0.3572 0 0.5";

// Objects laid out by hand in an arena block: enough of a heap for the
// drawing primitives, which read their arguments and allocate nothing.
struct DrawHeap {
  // Bump allocation: next is where the following object goes, end is the upper limit of the block.
  // Nothing is freed singly.
  q32 next = 0, end = 0;
  oop nil = 0, registry = 0, pointClass = 0, gcClass = 0, bytesClass = 0;
  oop gc = 0, windowGc = 0, text = 0, map = 0, extent = 0;
  std::vector<oop> points;
  GuiSurface *pixmap = nullptr, *window = nullptr;
  // Room for one set of saved globals, so enter and leave must pair and not nest: a second enter
  // would save this heap's own values over the previous ones.
  q32 savedRegistry = 0, savedNewBoundary = 0, savedPermBoundary = 0;
  oop savedRegistryOop = 0;
  primFn2 line = nullptr, rect = nullptr;
  oop (*show)(oop, oop, oop, oop, oop, oop) = nullptr;

  oop obj(oop cls, q32 bytes, bool ptrs, oop fill) { return handLaidObject(&next, cls, bytes, ptrs, fill); }
  // Wraps a raw 32-bit word in a 4-byte object without pointers, the form in which the drawables
  // and the font are stored below.
  oop handle(q32 word) {
    oop h = obj(bytesClass, 4, false, 0);
    memcpy(objBytePtr(h), &word, 4);
    return h;
  }
  DrawHeap() {
    next = arenaMap(1 << 20, arenaRW);
    end = next + (1 << 20);
    nil = obj(0, 0, true, 0);
    registry = obj(0, 4 * numGuaranteedIndices, true, nil);
    objSetSlotNoCheck(registry, nilOopX, nil);
    pointClass = obj(nil, 16, true, nil);
    gcClass = obj(nil, 16, true, nil);
    bytesClass = obj(nil, 16, true, nil);
    objSetSlotNoCheck(registry, pointClassX, pointClass);
    // nil and the point class are in the registry by now. The rest of the set-up runs with the
    // engine's globals on this heap, until the leave at the end.
    enter();
    pixmap = newSurface(surfPixmap, pixW, pixH);
    oop drawable = obj(nil, 4, true, handle(registerHandle(handlePixmap, pixmap)));
    // The shared_ptr itself is on the C++ heap because the handle table is given its address and
    // the handle outlives this constructor.
    auto held = new std::shared_ptr<GuiFont>(openFont(benchFont));
    gc = obj(gcClass, 4 * 14, true, oopFromInt(0));
    objSetSlotNoCheck(gc, 0, drawable);
    objSetSlotNoCheck(gc, 3, nil);  // no clip
    for (q32 slot : {5u, 6u, 7u}) objSetSlotNoCheck(gc, slot, oopFromInt(1));
    // A font that did not open leaves a handle word of 0 here.
    objSetSlotNoCheck(gc, 8, handle(*held ? registerHandle(handleFont, held) : 0));
    objSetSlotNoCheck(gc, 9, oopFromInt(0xFFFFFF));
    // A window known by an XID of its own: drawing on it is queued.
    window = newSurface(surfWindow, pixW, pixH);
    window->xid = 0x00BE0001;
    registerWindow(window);
    windowGc = obj(gcClass, 4 * 14, true, oopFromInt(0));
    // The window's context copies the pixmap's slot by slot and then replaces slot 0, so the two
    // differ only in what they draw on.
    for (q32 slot = 0; slot < 14; ++slot) objSetSlotNoCheck(windowGc, slot, objSlot(gc, slot));
    objSetSlotNoCheck(windowGc, 0, obj(nil, 4, true, handle(window->xid)));
    for (int i = 0; i < 256; ++i) {
      oop p = obj(pointClass, 8, true, nil);
      // x stays within 0..1003 and y within 12..759, so an 8 x 6 rectangle placed at a point ends
      // by 1011 and 765, inside the pixmap. For example, i = 30 gives 1110 % 1004 = 106 and 1590 %
      // 748 + 12 = 106.
      objSetSlotNoCheck(p, 0, oopFromInt((i * 37) % (pixW - 20)));
      objSetSlotNoCheck(p, 1, oopFromInt((i * 53) % (pixH - 20) + 12));
      points.push_back(p);
    }
    // Both slots start as 8 and the second becomes 6, an extent of 8 x 6.
    extent = obj(pointClass, 8, true, oopFromInt(8));
    objSetSlotNoCheck(extent, 1, oopFromInt(6));
    text = obj(bytesClass, 8, false, 0);
    memcpy(objBytePtr(text), "Engine 1", 8);
    map = obj(bytesClass, 512, false, 0);
    // An identity map: 256 two-byte entries in the host's byte order, entry i holding i.
    for (q16 i = 0; i < 256; ++i) memcpy(objBytePtr(map) + 2 * i, &i, 2);
    // The functions, kept: another benchmark may lay the table out afresh.
    if (!getPrimEntry(988)->proc) {
      setUpTestZone();
      initPrimitiveTable();
      initWindowPrimitives();
    }
    line = reinterpret_cast<primFn2>(uintptr_t(getPrimEntry(985)->proc));
    rect = reinterpret_cast<primFn2>(uintptr_t(getPrimEntry(988)->proc));
    show = reinterpret_cast<oop (*)(oop, oop, oop, oop, oop, oop)>(uintptr_t(getPrimEntry(957)->proc));
    leave();
  }
  // The heap's globals while a benchmark of this file runs; the previous
  // ones come back afterwards.
  void enter() {
    savedRegistryOop = sysOopRegistryOop;
    savedRegistry = sysOopRegistry;
    savedNewBoundary = oldNewSpaceBoundary;
    savedPermBoundary = oldPermSpaceBoundary;
    // The whole block lies below end, so a comparison with either boundary comes out the same for
    // each object of this heap.
    oldNewSpaceBoundary = oldPermSpaceBoundary = end;
    sysOopRegistryOop = registry;
    // The registry's oop and the address of its slots are kept in two globals, which must change
    // together.
    sysOopRegistry = objDataPtr(registry);
  }
  void leave() {
    sysOopRegistryOop = savedRegistryOop;
    sysOopRegistry = savedRegistry;
    oldNewSpaceBoundary = savedNewBoundary;
    oldPermSpaceBoundary = savedPermBoundary;
  }
  // The mask wraps the index over the 256 points, so i + 1 may run past the end: point(10000) is
  // point 16.
  oop point(int i) const { return points[size_t(i) & 255]; }
};

DrawHeap &drawHeap() {
  static DrawHeap h;
  return h;
}

// The member initialiser runs before the constructor's body. On first use the heap is thus fully
// built, including its own enter and leave, before this enter saves the globals.
struct Entered {
  DrawHeap &h = drawHeap();
  Entered() { h.enter(); }
  ~Entered() { h.leave(); }
};

// A cairo context on an image surface of the pixmap's size, set up as the
// primitives set theirs: white, 1 wide, no antialiasing.
struct DirectCairo {
  // Declared before cr, whose initialiser uses it; members are initialised in order of
  // declaration.
  cairo_surface_t *surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, pixW, pixH);
  cairo_t *cr = cairo_create(surface);
  DirectCairo() {
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    cairo_set_line_width(cr, 1);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_SQUARE);
    cairo_set_source_rgb(cr, 1, 1, 1);
  }
  ~DirectCairo() {
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
  }
  // The same formulas as the heap's points, but without the wrap, so callers mask the index with
  // 255 first. Unmasked, x(300) would be 56 where point(300) has 624.
  static int x(int i) { return (i * 37) % (pixW - 20); }
  static int y(int i) { return (i * 53) % (pixH - 20) + 12; }
};

void BM_PrimLines(benchmark::State &state) {
  Entered e;
  for (auto _ : state)
    for (int i = 0; i < lines; ++i) e.h.line(e.h.gc, e.h.point(i), e.h.point(i + 1));
  state.SetItemsProcessed(int64_t(state.iterations()) * lines);
}
BENCHMARK(BM_PrimLines)->Unit(benchmark::kMillisecond);

void BM_CairoLines(benchmark::State &state) {
  DirectCairo d;
  for (auto _ : state)
    for (int i = 0; i < lines; ++i) {
      cairo_move_to(d.cr, DirectCairo::x(i & 255) + 0.5, DirectCairo::y(i & 255) + 0.5);
      cairo_line_to(d.cr, DirectCairo::x((i + 1) & 255) + 0.5, DirectCairo::y((i + 1) & 255) + 0.5);
      // Stroking clears the path, so each line is drawn by itself, as one primitive call does.
      cairo_stroke(d.cr);
    }
  state.SetItemsProcessed(int64_t(state.iterations()) * lines);
}
BENCHMARK(BM_CairoLines)->Unit(benchmark::kMillisecond);

void BM_PrimLinesWindow(benchmark::State &state) {
  Entered e;
  for (auto _ : state) {
    for (int i = 0; i < lines; ++i) e.h.line(e.h.windowGc, e.h.point(i), e.h.point(i + 1));
    // Replayed inside the timed loop: the figure is queueing plus drawing, and no iteration leaves
    // its lines for the next.
    replayDisplayList(e.h.window);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * lines);
}
BENCHMARK(BM_PrimLinesWindow)->Unit(benchmark::kMillisecond);

void BM_PrimRectangleFills(benchmark::State &state) {
  Entered e;
  for (auto _ : state)
    for (int i = 0; i < rects; ++i) e.h.rect(e.h.gc, e.h.point(i), e.h.extent);
  state.SetItemsProcessed(int64_t(state.iterations()) * rects);
}
BENCHMARK(BM_PrimRectangleFills)->Unit(benchmark::kMillisecond);

void BM_PrimRectangleFillsWindow(benchmark::State &state) {
  Entered e;
  for (auto _ : state) {
    for (int i = 0; i < rects; ++i) e.h.rect(e.h.windowGc, e.h.point(i), e.h.extent);
    replayDisplayList(e.h.window);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * rects);
}
BENCHMARK(BM_PrimRectangleFillsWindow)->Unit(benchmark::kMillisecond);

void BM_CairoRectangleFills(benchmark::State &state) {
  DirectCairo d;
  for (auto _ : state)
    for (int i = 0; i < rects; ++i) {
      // The size repeats the heap's extent and must change with it. Without the half, the edges
      // fall on pixel boundaries and the fill covers 48 whole pixels.
      cairo_rectangle(d.cr, DirectCairo::x(i & 255), DirectCairo::y(i & 255), 8, 6);
      cairo_fill(d.cr);
    }
  state.SetItemsProcessed(int64_t(state.iterations()) * rects);
}
BENCHMARK(BM_CairoRectangleFills)->Unit(benchmark::kMillisecond);

void BM_PrimStrings(benchmark::State &state) {
  Entered e;
  for (auto _ : state)
    for (int i = 0; i < strings; ++i)
      e.h.show(e.h.gc, e.h.text, oopFromInt(1), oopFromInt(8), e.h.point(i), e.h.map);
  state.SetItemsProcessed(int64_t(state.iterations()) * strings);
}
BENCHMARK(BM_PrimStrings)->Unit(benchmark::kMillisecond);

void BM_PangoStrings(benchmark::State &state) {
  DirectCairo d;
  cairo_set_antialias(d.cr, CAIRO_ANTIALIAS_DEFAULT);
  PangoFontDescription *font = pango_font_description_from_string("DejaVu Sans 12px");
  for (auto _ : state)
    for (int i = 0; i < strings; ++i) {
      // A new layout for each string, so its creation and shaping count in the figure; the font
      // description is parsed once, outside the loop.
      PangoLayout *layout = pango_cairo_create_layout(d.cr);
      pango_layout_set_font_description(layout, font);
      pango_layout_set_text(layout, "Engine 1", 8);
      // Pango takes the current point as the top left corner of the layout, not as the baseline.
      cairo_move_to(d.cr, DirectCairo::x(i & 255), DirectCairo::y(i & 255));
      pango_cairo_show_layout(d.cr, layout);
      g_object_unref(layout);
    }
  pango_font_description_free(font);
  state.SetItemsProcessed(int64_t(state.iterations()) * strings);
}
BENCHMARK(BM_PangoStrings)->Unit(benchmark::kMillisecond);

const std::string hundred = [] {
  std::string s;
  while (s.size() < 100) s += "The quick brown fox jumps. ";
  // The phrase has 27 characters, so four copies make 108, cut here to 100.
  return s.substr(0, 100);
}();

// The image measures text from the widths of its characters (916).
void BM_FontWidthOf100Characters(benchmark::State &state) {
  std::shared_ptr<GuiFont> font = openFont(benchFont);
  if (!font) {
    state.SkipWithError("no DejaVu Sans");
    return;
  }
  for (auto _ : state) {
    int width = 0;
    // The cast to an unsigned byte keeps a character above 127 from turning into a huge code where
    // char is signed. The sum takes each character alone, while pango shapes the whole string.
    for (char c : hundred) width += characterWidth(*font, q32(uint8_t(c)));
    benchmark::DoNotOptimize(width);
  }
  // One item is the whole string, not one character; the pango figure counts alike.
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_FontWidthOf100Characters);

void BM_PangoWidthOf100Characters(benchmark::State &state) {
  // Nothing is drawn, so one pixel is enough; the layout only needs a context to measure in.
  cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1);
  cairo_t *cr = cairo_create(s);
  PangoLayout *layout = pango_cairo_create_layout(cr);
  PangoFontDescription *font = pango_font_description_from_string("DejaVu Sans 12px");
  pango_layout_set_font_description(layout, font);
  for (auto _ : state) {
    // Setting the text again discards the layout's computed lines. Without it, later iterations
    // would only read back a cached size.
    pango_layout_set_text(layout, hundred.data(), int(hundred.size()));
    int width, height;
    pango_layout_get_pixel_size(layout, &width, &height);
    benchmark::DoNotOptimize(width);
  }
  pango_font_description_free(font);
  g_object_unref(layout);
  cairo_destroy(cr);
  cairo_surface_destroy(s);
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_PangoWidthOf100Characters);

}  // namespace
