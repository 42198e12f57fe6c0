// Pixmap, mask and image primitives.  Pixmaps and masks are cairo image
// surfaces named by handle-table ids; image objects are copied into a
// temporary surface at once, so only the placing of the copy is deferred.
#include "ext/exGui.h"
#include "ext/exGuiContext.h"
#include "ext/exGuiSurface.h"
#include "mman/mmAlloc.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "mman/mmTypes.h"
#include "plat/x11Win.h"
#include "stack/primCall.h"
#include "tran/nmPrimTable.h"

#include <algorithm>
#include <cairo.h>
#include <cstring>
#include <memory>
#include <vector>

// Turns Smalltalk image and drawable objects into cairo surfaces, and queues their placing on a
// graphics context's surface. A drawing primitive checks its arguments, copies the source pixels
// at once, then appends a record to the target's draw list; performTransfer later paints from that
// record. The list shares ownership of the copies, so changing or destroying the source afterwards
// does not alter a queued picture. Reading back goes the other way, writing pixels straight into a
// byte object of the image.
GuiSurface *allocSurfaceFromImageOop(oop image) {
  if (!oopIsObj(image) || !objHasPtrs(image) || objOopDataSlots(image) < 5) return nullptr;
  oop bits = objSlot(image, 0);
  oop w = objSlot(image, 1), h = objSlot(image, 2), depth = objSlot(image, 3), bpp = objSlot(image, 4);
  if (!oopIsInt(w) || !oopIsInt(h) || !oopIsInt(depth) || !oopIsInt(bpp)) return nullptr;
  if (!oopIsObj(bits) || objHasPtrs(bits)) return nullptr;
  oopInt width = oopIntVal(w), height = oopIntVal(h), bitsPerPixel = oopIntVal(bpp);
  // The sum is widened first so that two large values cannot overflow. Depth has no other use
  // here; the bits per pixel alone choose the surface kind.
  if (longlong(bitsPerPixel) + oopIntVal(depth) > 9999999) return nullptr;
  if (width < 0 || height < 0) return nullptr;
  SurfaceKind kind;
  switch (bitsPerPixel) {
  case 1: kind = surfBitMask; break;
  case 8: kind = surfMask; break;
  case 32: kind = surfPixmap; break;
  default: return nullptr;
  }
  // newSurfaceFromData receives a bare pointer and no length, so this is where a short bytes
  // object must be stopped. A longer one passes, and a height of zero needs no bytes.
  if (objByteDataSize(bits) < stBytesPerRow(bitsPerPixel, width) * size_t(height)) return nullptr;
  return newSurfaceFromData(kind, width, height, objBytePtr(bits));
}

namespace {

using SurfacePtr = std::shared_ptr<GuiSurface>;
// The last holder, a primitive or a draw list, releases the surface through releaseSurface instead
// of delete. Wrap a raw surface only once: a second call would start a separate count and release
// it twice.
SurfacePtr shared(GuiSurface *s) { return SurfacePtr(s, releaseSurface); }

// ---- 900, 901, 971 -----------------------------------------------------------------------

oop newOffscreen(oop extent, SurfaceKind kind, HandleKind handleKind, int failEntry) {
  int w, h;
  if (!unpackPointOop(extent, &w, &h) || w < 0 || h < 0) FAIL_PRIM(primErrBadArgument, 1);
  GuiSurface *s = newSurface(kind, w, h);
  // The caller picks the error: a pixmap that cannot be made reports primErrNoMemory, a mask
  // primErrBadArgument.
  if (!s) FAIL_PRIM(failEntry, 1);
  q32 id = registerHandle(handleKind, s);
  oop handle = id ? newHandleObject(id) : 0;
  // Covers both a full registration failure (id 0) and a handle object that could not be
  // allocated. The surface has no other owner yet, so it must be released here, after its id is
  // withdrawn.
  if (!handle) {
    forgetHandle(handleKind, id);
    releaseSurface(s);
    FAIL_PRIM(primErrNoMemory, 1);
  }
  return handle;
}

oop primNewPixmap(oop, oop extent) { return newOffscreen(extent, surfPixmap, handlePixmap, primErrNoMemory); }
oop primNewMask(oop, oop extent) { return newOffscreen(extent, surfMask, handleMask, primErrBadArgument); }

oop primDestroyPixmap(oop rcvr) {
  q32 id;
  if (!drawableHandleWord(rcvr, &id)) FAIL_PRIM(primErrBadReceiver, 0);
  // One primitive destroys both sorts: an id not found among the pixmaps is looked up among the
  // masks.
  HandleKind kind = lookupHandle(handlePixmap, id) ? handlePixmap : handleMask;
  GuiSurface *s = static_cast<GuiSurface *>(lookupHandle(kind, id));
  if (!s) FAIL_PRIM(primErrBadReceiver, 0);
  // The id leaves the table before the surface goes, so a lookup cannot return a released pointer.
  // The receiver's own word is cleared last, since it was needed to find the surface.
  forgetHandle(kind, id);
  releaseSurface(s);
  clearDrawableHandle(rcvr);
  return rcvr;
}

// Places [src] at [x], [y] on the context's surface: a colour picture as
// it stands, a mask or bit mask painted in [fore] where it covers and in
// [back] elsewhere (when [twoColour]).
void placeImage(const GcState &gc, SurfacePtr src, int x, int y, bool twoColour, q32 fore, q32 back) {
  DrawList &list = queueDrawing(gc.surface, gc, opPicture);
  DrawRecord &r = list.records.back();
  // The record stores an index into the list's pictures, and the list takes over this reference;
  // performTransfer finds the surface again by that index.
  r.picture = keepPicture(list, std::move(src));
  r.a[0] = x;
  r.a[1] = y;
  r.twoColour = twoColour;
  r.fore = fore;
  r.back = back;
  finishDrawing(gc.surface);
}

oop primDisplayImage(oop rcvr, oop image, oop offset) {
  int ox, oy;
  if (!unpackPointOop(offset, &ox, &oy)) FAIL_PRIM(primErrBadArgument, 2);
  GuiSurface *src = allocSurfaceFromImageOop(image);
  if (!src) FAIL_PRIM(primErrBadArgument, 2);
  // Held from here on, so the failing return below releases the surface too.
  SurfacePtr keep = shared(src);
  GcState gc;
  if (!allocGraphicsContext(rcvr, 35, &gc)) FAIL_PRIM(primErrNoMemory, 2);
  // With twoColour false, performTransfer ignores the two colour values: a 1- or 8-bit image shows
  // in the context's paint and leaves uncovered pixels alone.
  placeImage(gc, keep, ox + gc.offsetX, oy + gc.offsetY, false, 0xFFFFFF, 0);
  return rcvr;
}

oop primDisplayMonoImage(oop rcvr, oop image, oop fore, oop back, oop offset) {
  int ox, oy;
  if (!unpackPointOop(offset, &ox, &oy) || !oopIsInt(fore) || !oopIsInt(back)) FAIL_PRIM(primErrBadArgument, 4);
  GuiSurface *src = allocSurfaceFromImageOop(image);
  if (!src) FAIL_PRIM(primErrBadArgument, 4);
  SurfacePtr keep = shared(src);
  GcState gc;
  if (!allocGraphicsContext(rcvr, 33, &gc)) FAIL_PRIM(primErrNoMemory, 4);
  // A colour image shows as it stands; a mask in the two colours.
  placeImage(gc, keep, ox + gc.offsetX, oy + gc.offsetY, true, q32(oopIntVal(fore)), q32(oopIntVal(back)));
  return rcvr;
}

oop primDisplayMask(oop rcvr, oop maskDrawable, oop offset) {
  GuiSurface *mask = unpackDrawable(maskDrawable);
  int ox, oy;
  if (!mask || !surfaceIsMask(mask) || !unpackPointOop(offset, &ox, &oy)) FAIL_PRIM(primErrBadArgument, 2);
  GcState gc;
  if (!allocGraphicsContext(rcvr, 49, &gc)) FAIL_PRIM(primErrNoMemory, 2);
  // The mask is copied now; only the placing waits.
  GuiSurface *copy = newSurface(surfMask, mask->width, mask->height);
  if (!copy) FAIL_PRIM(primErrNoMemory, 2);
  cairo_t *cr = cairo_create(copy->image);
  cairo_set_source_surface(cr, mask->image, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  placeImage(gc, shared(copy), ox + gc.offsetX, oy + gc.offsetY, false, 0, 0);
  return rcvr;
}

// A snapshot of a context's surface (a window's pending drawing replayed).
SurfacePtr snapshotOf(GuiSurface *s) {
  if (s->kind == surfPrint) return nullptr;  // a page cannot be read back
  // Drawing still queued for the window must reach its image first, or the copy would miss it.
  if (s->kind == surfWindow) replayDisplayList(s);
  // A window's copy becomes a pixmap; other kinds keep theirs, so the copy of a mask still counts
  // as a mask.
  GuiSurface *copy = newSurface(s->kind == surfWindow ? surfPixmap : s->kind, s->width, s->height);
  if (!copy) return nullptr;
  cairo_t *cr = cairo_create(copy->image);
  // SOURCE replaces the new surface's pixels, alpha included, where the default operator would
  // blend with what is there.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(cr, s->image, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  return shared(copy);
}

oop emptyArrayOrFail(int numArgs) {
  oop a = allocVSObj(sysOop(arrayClassX), 0);
  if (!a) FAIL_PRIM(primErrNoMemory, numArgs);
  return a;
}

oop primCopyRectangularArea(oop rcvr, oop extent, oop srcGc, oop srcOrigin, oop dstOrigin) {
  int ex, ey, sx, sy, dx, dy;
  if (!unpackPointOop(srcOrigin, &sx, &sy) || !unpackPointOop(dstOrigin, &dx, &dy) || !unpackPointOop(extent, &ex, &ey))
    FAIL_PRIM(primErrBadArgument, 4);
  GcState src, dst;
  if (!allocGraphicsContext(srcGc, 33, &src)) FAIL_PRIM(primErrBadArgument, 4);
  if (!allocGraphicsContext(rcvr, 51, &dst)) FAIL_PRIM(primErrBadReceiver, 4);
  // A zero or negative extent copies nothing and still succeeds with the empty Array.
  if (ex > 0 && ey > 0) {
    // The snapshot lets source and target be the same surface: moving an area down by 5 pixels
    // reads the pixels as they were, not rows the copy has already overwritten.
    SurfacePtr copy = snapshotOf(src.surface);
    if (!copy) FAIL_PRIM(primErrBadReceiver, 4);
    int fromX = sx + src.offsetX, fromY = sy + src.offsetY, toX = dx + dst.offsetX, toY = dy + dst.offsetY;
    DrawList &list = queueDrawing(dst.surface, dst, opCopy);
    DrawRecord &r = list.records.back();
    r.picture = keepPicture(list, std::move(copy));
    r.a[0] = fromX;
    r.a[1] = fromY;
    r.a[2] = toX;
    r.a[3] = toY;
    r.a[4] = ex;
    r.a[5] = ey;
    finishDrawing(dst.surface);
  }
  return emptyArrayOrFail(4);
}

oop primCopyMaskedArea(oop rcvr, oop maskDrawable, oop srcGc, oop srcOrigin, oop dstOrigin) {
  int sx, sy, dx, dy;
  if (!unpackPointOop(srcOrigin, &sx, &sy) || !unpackPointOop(dstOrigin, &dx, &dy)) FAIL_PRIM(primErrBadArgument, 4);
  GuiSurface *mask = unpackDrawable(maskDrawable);
  if (!mask || !surfaceIsMask(mask)) FAIL_PRIM(primErrBadArgument, 4);
  GcState src, dst;
  if (!allocGraphicsContext(srcGc, 33, &src)) FAIL_PRIM(primErrBadArgument, 4);
  if (!allocGraphicsContext(rcvr, 51, &dst)) FAIL_PRIM(primErrBadReceiver, 4);
  // No extent is passed: the mask's own size bounds the copy. A print surface yields no snapshot,
  // so it fails as a source.
  SurfacePtr copy = snapshotOf(src.surface), maskCopy = snapshotOf(mask);
  if (!copy || !maskCopy) FAIL_PRIM(primErrBadReceiver, 4);
  int fromX = sx + src.offsetX, fromY = sy + src.offsetY, toX = dx + dst.offsetX, toY = dy + dst.offsetY;
  DrawList &list = queueDrawing(dst.surface, dst, opMaskedCopy);
  DrawRecord &r = list.records.back();
  r.picture = keepPicture(list, std::move(copy));
  r.mask = keepPicture(list, std::move(maskCopy));
  r.a[0] = fromX;
  r.a[1] = fromY;
  r.a[2] = toX;
  r.a[3] = toY;
  finishDrawing(dst.surface);
  return emptyArrayOrFail(4);
}

// ---- Read-back ---------------------------------------------------------------------------

// {an empty Array, colourMap}, or 0.
oop readBackAnswer(oop colourMap) {
  oop empty = allocVSObj(sysOop(arrayClassX), 0);
  if (!empty) return 0;
  oop answer = allocVSObj(sysOop(arrayClassX), 2);
  if (!answer) return 0;
  objStoreSlot(answer, 0, empty);
  objStoreSlot(answer, 1, colourMap);
  return answer;
}

struct ReadArgs {
  int x, y, width, height;
  q8 *buffer;
  size_t available;  // bytes from the start index to the end of the buffer
};

bool unpackReadArgs(oop x, oop y, oop w, oop h, oop buffer, oop start, ReadArgs *out) {
  if (!oopIsInt(x) || !oopIsInt(y) || !oopIsInt(w) || !oopIsInt(h) || !oopIsInt(start)) return false;
  if (!oopIsObj(buffer) || objHasPtrs(buffer)) return false;
  *out = {oopIntVal(x), oopIntVal(y), oopIntVal(w), oopIntVal(h), nullptr, 0};
  oopInt first = oopIntVal(start);
  if (out->x < 0 || out->y < 0 || out->width < 0 || out->height < 0 || first < 1) return false;
  size_t size = objByteDataSize(buffer);
  // The start index is 1-based and may lie just past the end: with 100 bytes, 101 passes with
  // nothing available, which suits only an empty rectangle, and 102 fails.
  if (size_t(first - 1) > size) return false;
  // This points into the Smalltalk object itself, not a copy. Both readers finish writing through
  // it before they allocate their answer.
  out->buffer = objBytePtr(buffer) + (first - 1);
  out->available = size - size_t(first - 1);
  return true;
}

oop primContentsInto(oop rcvr, oop x, oop y, oop w, oop h, oop buffer, oop start) {
  ReadArgs a;
  if (!unpackReadArgs(x, y, w, h, buffer, start, &a)) FAIL_PRIM(primErrBadArgument, 6);
  GuiSurface *s = unpackDrawable(rcvr);
  if (!s) FAIL_PRIM(primErrBadArgument, 6);
  if (!surfaceContents(s, a.x, a.y, a.width, a.height, a.buffer, a.available)) FAIL_PRIM(primErrBadArgument, 6);
  oop answer = readBackAnswer(sysOop(nilOopX));
  if (!answer) FAIL_PRIM(primErrNoMemory, 6);
  return answer;
}

oop primScreenContentsInto(oop rcvr, oop x, oop y, oop w, oop h, oop buffer, oop start) {
  ReadArgs a;
  if (!unpackReadArgs(x, y, w, h, buffer, start, &a) || !screenFromOop(rcvr)) FAIL_PRIM(primErrBadArgument, 6);
  WsRect screen = wsMonitor(0);
  // Unpacking has already refused negative values, so only the far edges need checking. The sums
  // are widened because x plus width can pass the range of an int.
  if (longlong(a.x) + a.width > screen.width || longlong(a.y) + a.height > screen.height)
    FAIL_PRIM(primErrBadArgument, 6);
  size_t row = size_t(a.width) * 4;
  // Rows are packed without padding: 100 by 50 pixels need 50 rows of 400 bytes, 20000 from the
  // start index on.
  if (a.available < row * size_t(a.height)) FAIL_PRIM(primErrBadArgument, 6);
  // Changed windows are shown and the connection synced before the read, so that it can take in
  // what the image has just drawn.
  showChangedWindows();
  wsSync();
  std::vector<uint32_t> words(size_t(a.width) * size_t(a.height));
  if (!words.empty() && wsReadScreen(screen.x + a.x, screen.y + a.y, a.width, a.height, words.data(), int(row))) {
    // 4-byte pixels reach Smalltalk as bytes x,R,G,B.
    for (size_t i = 0; i < words.size(); ++i) {
      // Shifting the word gives the same byte order on any host: 0xFF102030 is stored as 0, 0x10,
      // 0x20, 0x30, its top byte dropped.
      uint32_t v = words[i];
      q8 *p = a.buffer + 4 * i;
      p[0] = 0;
      p[1] = q8(v >> 16);
      p[2] = q8(v >> 8);
      p[3] = q8(v);
    }
  }
  oop answer = readBackAnswer(sysOop(nilOopX));
  if (!answer) FAIL_PRIM(primErrNoMemory, 6);
  return answer;
}

}  // namespace

void performTransfer(const GcState &gc, GuiSurface *dst, const DrawList &list, const DrawRecord &r, cairo_t *cr) {
  const GuiSurface *src = list.pictures[size_t(r.picture)].get();
  const double *a = r.a;
  // The clips set below intersect with this one, so a transfer stays inside both. Clip, source and
  // operator are left changed on cr, with nothing restored here.
  applyClip(gc, cr);
  switch (r.kind) {
  case opPicture:
    // A colour picture as it stands; a mask in the context's paint, or in
    // the two colours.
    cairo_rectangle(cr, a[0], a[1], src->width, src->height);
    // cairo_paint fills the whole clip, so without this the background colour would spread beyond
    // the picture.
    cairo_clip(cr);
    if (!surfaceIsMask(src)) {
      cairo_set_source_surface(cr, src->image, a[0], a[1]);
      cairo_paint(cr);
      return;
    }
    if (r.twoColour) {
      // The background covers the full rectangle, then the foreground goes over it through the
      // mask: coverage 0 leaves the background, full coverage shows the foreground, and values
      // between mix the two.
      setSourcePixel(dst, cr, r.back);
      cairo_paint(cr);
      setSourcePixel(dst, cr, r.fore);
    } else {
      installPaint(gc, dst, cr);
    }
    cairo_mask_surface(cr, src->image, a[0], a[1]);
    return;
  case opCopy:
    cairo_rectangle(cr, a[2], a[3], a[4], a[5]);
    cairo_clip(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    // The source's origin is shifted so that its pixel at a[0] lands on a[2]: copying from x 10 to
    // x 50 puts the origin at 40.
    cairo_set_source_surface(cr, src->image, a[2] - a[0], a[3] - a[1]);
    cairo_paint(cr);
    return;
  case opMaskedCopy:
    cairo_set_source_surface(cr, src->image, a[2] - a[0], a[3] - a[1]);
    // Beyond the mask's edges coverage is zero, so no rectangle has to be clipped here as it is
    // for opCopy.
    cairo_mask_surface(cr, list.pictures[size_t(r.mask)]->image, a[2], a[3]);
    return;
  default:
    return;
  }
}

void initMacXImagePrims() {
  // The last number counts the arguments without the receiver. It has to agree with the function's
  // parameters and with the count its FAIL_PRIM calls give.
  addCPrimitive(900, primNewPixmap, 1);
  addCPrimitive(901, primNewMask, 1);
  addCPrimitive(971, primDestroyPixmap, 0);
  addCPrimitive(992, primDisplayMask, 2);
  addCPrimitive(993, primDisplayImage, 2);
  addCPrimitive(994, primCopyRectangularArea, 4);
  addCPrimitive(995, primCopyMaskedArea, 4);
  addCPrimitive(998, primDisplayMonoImage, 4);
  addCPrimitive(1100, primContentsInto, 6);
  addCPrimitive(1101, primContentsInto, 6);
  addCPrimitive(1102, primContentsInto, 6);
  addCPrimitive(1103, primScreenContentsInto, 6);
}
