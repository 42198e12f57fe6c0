// Window primitives and the window layer of the input synchronisation.  A
// window's handle holds its XID; the image works in content coordinates,
// with the virtual title bar of titled windows above the content.
#include "ext/exEvents.h"
#include "ext/exGui.h"
#include "ext/exGuiEvents.h"
#include "ext/exGuiSurface.h"
#include "mman/mmAlloc.h"
#include "mman/mmInteger.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "mman/mmTypes.h"
#include "plat/x11Win.h"
#include "prim/prUserApi.h"
#include "stack/primCall.h"
#include "tran/nmPrimTable.h"

#include <algorithm>
#include <cairo.h>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int maxWindowType = 7;
// Lies above the 16 bits that hold the type: 0x20003 asks for type 3, created iconified.
constexpr oopInt iconicTypeBit = 0x20000;

bool isPopupOrMenu(int type) { return type == 0 || type == 6; }
// Types 5 and 7 are neither titled nor popup or menu, so they get no title bar but are still
// treated as transient when mapped.
bool isTitled(int type) { return type >= 1 && type <= 4; }

}  // namespace

// A Point (or an instance of a subclass) with SmallInteger coordinates.
bool unpackPointOop(oop p, int *x, int *y) {
  // The tests run from the cheapest to the most specific, and the slots are read only once the
  // object is known to have two of them. On failure the outputs are left untouched.
  if (!oopIsObj(p) || !objHasPtrs(p) || objOopDataSlots(p) < 2 || !isKindOf(p, sysOop(pointClassX))) return false;
  oop ox = objSlot(p, 0), oy = objSlot(p, 1);
  if (!oopIsInt(ox) || !oopIsInt(oy)) return false;
  *x = oopIntVal(ox);
  *y = oopIntVal(oy);
  return true;
}

namespace {

// Paints the whole backing in the background colour but leaves the display list alone, so drawing
// already queued still lands on top at the next replay.
void fillBacking(GuiSurface *w) {
  cairo_t *cr = cairo_create(w->image);
  setSourcePixel(w, cr, w->background);
  cairo_paint(cr);
  cairo_destroy(cr);
  w->needsShow = true;
}

// Gives the window a backing of its new content size, keeping what fits.
void resizeBacking(GuiSurface *w, int width, int height) {
  GuiSurface *fresh = newSurface(surfWindow, width, height);
  // When no new image can be made, the window keeps its old backing and size.
  if (!fresh) return;
  cairo_t *cr = cairo_create(fresh->image);
  setSourcePixel(w, cr, w->background);
  cairo_paint(cr);
  // Outside the old image the source is transparent, so the background shows there. Going from 100
  // x 80 to 150 x 60 keeps the top left 100 x 60 and leaves 50 columns of background on the right.
  cairo_set_source_surface(cr, w->image, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  // After the swap [fresh] owns the old image, so releasing it frees that one, while the
  // GuiSurface that others point to stays the same.
  std::swap(w->image, fresh->image);
  releaseSurface(fresh);
  w->width = width;
  w->height = height;
  w->needsShow = true;
}

// Unmapped windows are left out because X does not give the focus to a window that is not
// viewable. With none mapped the focus is not touched.
void focusFrontmostWindow() {
  std::vector<q32> mapped;
  for (GuiSurface *w : allWindows())
    if (wsIsMapped(w->xid)) mapped.push_back(w->xid);
  if (mapped.empty()) return;
  wsSortByStacking(mapped.data(), int(mapped.size()));
  wsFocus(mapped.back());
}

// Declares [var] in the calling function and leaves the primitive when the receiver is not a live
// window. Both a stale handle and a pixmap or mask fail here.
#define WINDOW_OR_FAIL(var, rcvr, numArgs)                                 \
  GuiSurface *var = unpackDrawable(rcvr);                                 \
  if (!var || var->kind != surfWindow) FAIL_PRIM(primErrBadReceiver, numArgs)

// ---- 906 and 907 ----------------------------------------------------------------------

bool optionalPoint(oop p, int *x, int *y) {
  if (p == sysOop(nilOopX)) return true;
  if (!unpackPointOop(p, x, y)) return false;
  *x = std::max(*x, 1);
  *y = std::max(*y, 1);
  return true;
}

// Checks its arguments, allocates the handle object, then makes the backing and the X window. The
// window is registered only when nothing more can fail, so a failure leaves no half-made window
// behind.
oop primCreateWindowOnScreen(oop, oop origin, oop extent, oop minSize, oop maxSize, oop type, oop) {
  int ox, oy, ex, ey, minW = 0, minH = 0, maxW = 0, maxH = 0;
  bool hasMin = minSize != sysOop(nilOopX), hasMax = maxSize != sysOop(nilOopX);
  if (!unpackPointOop(origin, &ox, &oy) || !unpackPointOop(extent, &ex, &ey) || !optionalPoint(minSize, &minW, &minH) ||
      !optionalPoint(maxSize, &maxW, &maxH) || !oopIsInt(type))
    FAIL_PRIM(primErrBadArgument, 6);
  oopInt typeValue = oopIntVal(type);
  int winType = int(typeValue & 0xFFFF);
  if (winType > maxWindowType) FAIL_PRIM(primErrBadArgument, 6);
  if (!guiDisplayOpen()) FAIL_PRIM(primErrBadArgument, 6);
  // Allocated before the window exists, so running out of memory needs no window undone. It holds
  // 0 until the XID is copied in at the end.
  oop handle = newHandleObject(0);
  if (!handle) FAIL_PRIM(primErrNoMemory, 6);
  int width = std::max(ex, 1), height = std::max(ey, 1);
  // Kept to place the window after clamping: a requested height of 100 with a maximum of 80 moves
  // the top 20 down, and a height of 50 with a minimum of 80 moves it 30 up.
  int requestedHeight = height;
  if (hasMin) {
    width = std::max(width, minW);
    height = std::max(height, minH);
  }
  // Applied after the minimum, so the maximum wins when the two conflict.
  if (hasMax) {
    width = std::min(width, maxW);
    height = std::min(height, maxH);
  }
  // The content's bottom edge stays where the requested height put it.
  int top = oy + (requestedHeight - height);
  GuiSurface *w = newSurface(surfWindow, width, height);
  if (!w) FAIL_PRIM(primErrBadArgument, 6);
  w->xid = wsCreateWindow(ox, top, width, height, isTitled(winType), isPopupOrMenu(winType));
  if (!w->xid) {
    releaseSurface(w);
    FAIL_PRIM(primErrBadArgument, 6);
  }
  w->winType = winType;
  if (hasMin) {
    w->minWidth = minW;
    w->minHeight = minH;
  }
  if (hasMax) {
    w->maxWidth = maxW;
    w->maxHeight = maxH;
  }
  // When just one limit was given, the other goes out with the defaults of GuiSurface.
  if (hasMin || hasMax) wsSetSizeHints(w->xid, w->minWidth, w->minHeight, w->maxWidth, w->maxHeight);
  if (isPopupOrMenu(winType)) wsSetOpacity(w->xid, 0.9);
  // The flag makes drawing on the window be dropped and primWindowMap do nothing until
  // primExpandWindow clears it.
  if (typeValue & iconicTypeBit) {
    wsIconify(w->xid);
    w->iconic = true;
  }
  fillBacking(w);
  registerWindow(w);
  memcpy(objBytePtr(handle), &w->xid, 4);
  return handle;
}

bool optionalInt(oop o) { return o == sysOop(nilOopX) || oopIsInt(o); }

// Each pair must be wholly nil or wholly integers, and this is checked before anything changes.
// Nil or a negative value keeps the present limit: 100 and -1 as minimum change the width alone.
oop primSetMinMaxConstraints(oop rcvr, oop minW, oop minH, oop maxW, oop maxH) {
  WINDOW_OR_FAIL(w, rcvr, 4);
  oop nil = sysOop(nilOopX);
  if (!optionalInt(minW) || !optionalInt(minH) || !optionalInt(maxW) || !optionalInt(maxH) ||
      (minW == nil) != (minH == nil) || (maxW == nil) != (maxH == nil))
    FAIL_PRIM(primErrBadArgument, 4);
  auto apply = [&](oop v, int *field) {
    if (v != nil && oopIntVal(v) >= 0) *field = oopIntVal(v);
  };
  apply(minW, &w->minWidth);
  apply(minH, &w->minHeight);
  apply(maxW, &w->maxWidth);
  apply(maxH, &w->maxHeight);
  wsSetSizeHints(w->xid, w->minWidth, w->minHeight, w->maxWidth, w->maxHeight);
  return rcvr;
}

// ---- Destroy, handle, dimensions, move -------------------------------------------------

oop primDestroyWindow(oop rcvr) {
  WINDOW_OR_FAIL(w, rcvr, 0);
  if (lastTransientWindow == w) lastTransientWindow = nullptr;
  if (keyWindow == w->xid) keyWindow = 0;
  wsDestroyWindow(w->xid);
  forgetWindow(w);
  releaseSurface(w);
  clearDrawableHandle(rcvr);
  focusFrontmostWindow();
  return rcvr;
}

oop primWindowHandle(oop rcvr) {
  WINDOW_OR_FAIL(w, rcvr, 0);
  oop answer = cUnsignedToOop(w->xid);
  if (!answer) FAIL_PRIM(primErrNoMemory, 0);
  return answer;
}

// Position and size are asked of the window layer rather than taken from the backing, which
// changes size only when windowLayerEvent handles the configure event.
oop primGetDimensions(oop rcvr) {
  WINDOW_OR_FAIL(w, rcvr, 0);
  WsRect c = wsContentRect(w->xid);
  oop a = allocVSObj(sysOop(arrayClassX), 6);
  if (!a) FAIL_PRIM(primErrNoMemory, 0);
  oop values[6] = {oopFromInt(c.x), oopFromInt(c.y), oopFromInt(c.width), oopFromInt(c.height), oopFromInt(32),
                   boolOop(w->iconic)};
  for (q32 i = 0; i < 6; ++i) objStoreSlot(a, i, values[i]);
  return a;
}

// Only sends the request; the backing follows when windowLayerEvent sees the new size. An extent
// of 40000 x 0 is asked for as 32767 x 1.
oop primMoveResizeWindow(oop rcvr, oop position, oop extent) {
  WINDOW_OR_FAIL(w, rcvr, 2);
  int x, y, ex, ey;
  if (!unpackPointOop(position, &x, &y) || !unpackPointOop(extent, &ex, &ey)) FAIL_PRIM(primErrBadArgument, 2);
  // X keeps positions and sizes in 16 bits: larger ones would wrap around.
  wsMoveResize(w->xid, std::clamp(x, -32768, 32767), std::clamp(y, -32768, 32767), std::clamp(ex, 1, maxSurfaceSide),
               std::clamp(ey, 1, maxSurfaceSide));
  return rcvr;
}

// ---- Map and unmap -----------------------------------------------------------------------

oop primWindowMap(oop rcvr) {
  WINDOW_OR_FAIL(w, rcvr, 0);
  // An iconified window answers success without being mapped; primExpandWindow brings it back.
  if (w->iconic) return rcvr;
  if (!isTitled(w->winType)) {
    wsSetOpacity(w->xid, 0.95);
    // primWindowUnmap and primDestroyWindow clear this again when it still names their window, so
    // that it does not outlive it.
    lastTransientWindow = w;
  }
  // Painted before mapping, so the window starts from its background instead of what an earlier
  // showing left.
  fillBacking(w);
  wsMapWindow(w->xid);
  wsFocus(w->xid);
  wsCloseSplash();
  // Requests to a server that has gone are dropped unseen: one round trip
  // tells whether the window was really shown.
  wsSync();
  if (wsConnectionLost()) FAIL_PRIM(primErrBadReceiver, 0);
  // Reached only after the round trip has shown the connection alive, so no expose event is raised
  // for a window that was lost.
  generateExposeEvent(w->xid);
  return rcvr;
}

oop primWindowUnmap(oop rcvr) {
  WINDOW_OR_FAIL(w, rcvr, 0);
  if (!isTitled(w->winType) && lastTransientWindow == w) lastTransientWindow = nullptr;
  wsUnmapWindow(w->xid);
  return rcvr;
}

// ---- Icons and labels ----------------------------------------------------------------------

std::vector<uint32_t> argbOf(GuiSurface *pixmap, GuiSurface *mask) {
  std::vector<uint32_t> out(size_t(pixmap->width) * size_t(pixmap->height));
  cairo_surface_flush(pixmap->image);
  const q8 *p = cairo_image_surface_get_data(pixmap->image);
  int stride = cairo_image_surface_get_stride(pixmap->image);
  const q8 *m = nullptr;
  int mstride = 0;
  if (mask) {
    cairo_surface_flush(mask->image);
    m = cairo_image_surface_get_data(mask->image);
    mstride = cairo_image_surface_get_stride(mask->image);
  }
  for (int y = 0; y < pixmap->height; ++y)
    for (int x = 0; x < pixmap->width; ++x) {
      uint32_t alpha = 0xFF;
      // Pixels beyond a smaller mask become transparent. Both mask kinds hold a byte per pixel, so
      // any non-zero coverage counts as opaque.
      if (mask) alpha = x < mask->width && y < mask->height && m[long(y) * mstride + x] ? 0xFF : 0;
      uint32_t rgb = reinterpret_cast<const uint32_t *>(p + long(y) * stride)[x] & 0xFFFFFF;
      out[size_t(y) * size_t(pixmap->width) + size_t(x)] = alpha << 24 | rgb;
    }
  return out;
}

oop primSetIcon(oop rcvr, oop icon) {
  WINDOW_OR_FAIL(w, rcvr, 1);
  GuiSurface *s = unpackDrawable(icon);
  if (!s || s->kind == surfWindow) FAIL_PRIM(primErrBadReceiver, 1);
  // A mask carries no colour, so as an icon it is accepted and ignored.
  if (!surfaceIsMask(s)) {
    std::vector<uint32_t> argb = argbOf(s, nullptr);
    wsSetIcon(w->xid, argb.data(), s->width, s->height);
  }
  return rcvr;
}

oop primSetIconWMask(oop rcvr, oop pixmap, oop mask) {
  WINDOW_OR_FAIL(w, rcvr, 2);
  GuiSurface *p = unpackDrawable(pixmap), *m = unpackDrawable(mask);
  if (!p || !m || p->kind != surfPixmap || !surfaceIsMask(m)) FAIL_PRIM(primErrBadReceiver, 2);
  std::vector<uint32_t> argb = argbOf(p, m);
  wsSetIcon(w->xid, argb.data(), p->width, p->height);
  return rcvr;
}

// Stops at the first zero byte or at the object's end, so the label needs no terminator. Any
// object without pointer slots is accepted.
bool labelText(oop label, std::string *out) {
  if (!oopIsObj(label) || objHasPtrs(label)) return false;
  const char *bytes = reinterpret_cast<const char *>(objBytePtr(label));
  size_t n = objByteDataSize(label);
  out->assign(bytes, strnlen(bytes, n));
  return true;
}

oop primStoreLabels(oop rcvr, oop title, oop iconTitle) {
  WINDOW_OR_FAIL(w, rcvr, 2);
  std::string t, i;
  // Both labels are read before either is set, so a bad icon title leaves the window title as it
  // was.
  if (!labelText(title, &t) || !labelText(iconTitle, &i)) FAIL_PRIM(primErrBadArgument, 2);
  wsSetTitles(w->xid, t.c_str(), i.c_str());
  return rcvr;
}

// ---- Simple operations -----------------------------------------------------------------------

oop primRaiseWindow(oop rcvr) {
  WINDOW_OR_FAIL(w, rcvr, 0);
  wsRaise(w->xid);
  wsFocus(w->xid);
  return rcvr;
}

oop primLowerWindow(oop rcvr) {
  WINDOW_OR_FAIL(w, rcvr, 0);
  wsLower(w->xid);
  return rcvr;
}

oop primWindowBackground(oop rcvr, oop pixel) {
  GuiSurface *w = unpackDrawable(rcvr);
  if (!w || w->kind != surfWindow || !oopIsInt(pixel)) FAIL_PRIM(primErrBadReceiver, 1);
  // Takes effect when the backing is next filled or resized; pixels already there keep the old
  // colour.
  w->background = q32(oopIntVal(pixel)) & 0xFFFFFF;
  return rcvr;
}

oop primCollapseWindow(oop rcvr) {
  WINDOW_OR_FAIL(w, rcvr, 0);
  wsIconify(w->xid);
  w->iconic = true;
  // What was queued before the collapse is dropped as well; from here on queueDrawing sends new
  // records to the scratch list.
  w->displayList.clear();
  return rcvr;
}

// Drawing is queued again from here on, but nothing dropped in the meantime is brought back.
oop primExpandWindow(oop rcvr) {
  WINDOW_OR_FAIL(w, rcvr, 0);
  wsDeiconify(w->xid);
  w->iconic = false;
  return rcvr;
}

}  // namespace

// Events for windows already forgotten are ignored. The backing is resized before any event is
// raised, so the image's redrawing meets the new size.
void windowLayerEvent(const WsEvent &e) {
  GuiSurface *w = windowForXid(e.window);
  if (!w) return;
  if (e.kind == wsExpose) {
    w->needsShow = true;
  } else if (e.kind == wsConfigure) {
    WsRect c = wsContentRect(w->xid);
    // A mere move also arrives as a configure event; it keeps the backing and raises no expose
    // event.
    bool resized = c.width != w->width || c.height != w->height;
    if (resized) resizeBacking(w, c.width, c.height);
    conditionWindowEvent(w->xid, evConfigure);
    if (resized) conditionWindowEvent(w->xid, evExpose);
  }
}

// The loop walks a copy of the list, which lets it forget windows as it goes. No window is
// destroyed on the server, since the connection is gone, and handles still held by Smalltalk then
// find nothing.
void forgetLostDisplay() {
  for (GuiSurface *w : allWindows()) {
    forgetWindow(w);
    releaseSurface(w);
  }
  lastTransientWindow = nullptr;
  keyWindow = 0;
  forgetAllHandles(handleCursor);
  forgetHandle(handleDisplay, MainScreen.displayId);
  MainScreen.displayId = 0;
}

void showChangedWindows() {
  for (GuiSurface *w : allWindows()) {
    // Replayed first, because that is what sets needsShow for queued drawing.
    replayDisplayList(w);
    // The flag stays set on a skipped window, so its backing is shown once it is mapped and no
    // longer iconified.
    if (!w->needsShow || w->iconic || !wsIsMapped(w->xid)) continue;
    wsShowImage(w->xid, w->image);
    w->needsShow = false;
  }
}

// The last number is the argument count without the receiver. It has to agree with the function's
// parameters and with the count its failures pass to FAIL_PRIM.
void initMacXCanvasPrims() {
  addCPrimitive(906, primCreateWindowOnScreen, 6);
  addCPrimitive(907, primSetMinMaxConstraints, 4);
  addCPrimitive(940, primDestroyWindow, 0);
  addCPrimitive(941, primWindowHandle, 0);
  addCPrimitive(952, primStoreLabels, 2);
  addCPrimitive(942, primGetDimensions, 0);
  addCPrimitive(943, primMoveResizeWindow, 2);
  addCPrimitive(944, primWindowMap, 0);
  addCPrimitive(948, primWindowUnmap, 0);
  addCPrimitive(951, primSetIcon, 1);
  addCPrimitive(1110, primSetIconWMask, 2);
  addCPrimitive(953, primRaiseWindow, 0);
  addCPrimitive(954, primLowerWindow, 0);
  addCPrimitive(959, primWindowBackground, 1);
  addCPrimitive(962, primCollapseWindow, 0);
  addCPrimitive(963, primExpandWindow, 0);
}
