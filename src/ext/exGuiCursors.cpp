// Cursors: a picture and a mask image composed into an ARGB cursor (the
// picture over white, kept where the mask is opaque), named by an id of
// the cursor table, shown on every window of ours.
#include "ext/exGui.h"
#include "ext/exGuiSurface.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmTypes.h"
#include "plat/x11Win.h"
#include "stack/primCall.h"
#include "tran/nmPrimTable.h"

#include <cairo.h>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// White, the picture atop it, then only where the mask is opaque.
std::vector<q32> composeCursor(const GuiSurface *picture, const GuiSurface *mask) {
  cairo_surface_t *image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, picture->width, picture->height);
  cairo_surface_t *p = surfacePicture(picture), *m = surfacePicture(mask);
  cairo_t *cr = cairo_create(image);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_ATOP);
  cairo_set_source_surface(cr, p, 0, 0);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_DEST_IN);
  cairo_set_source_surface(cr, m, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_flush(image);
  std::vector<q32> argb(size_t(picture->width) * size_t(picture->height));
  const q8 *data = cairo_image_surface_get_data(image);
  int stride = cairo_image_surface_get_stride(image);
  for (int y = 0; y < picture->height; ++y)
    memcpy(&argb[size_t(y) * size_t(picture->width)], data + long(y) * stride, size_t(picture->width) * 4);
  cairo_surface_destroy(image);
  cairo_surface_destroy(p);
  cairo_surface_destroy(m);
  return argb;
}

bool isColourObject(oop c) { return oopIsObj(c) && !objHasPtrs(c) && objByteDataSize(c) == 12; }

oop createCursor(oop rcvr, oop picture, oop mask, oop hotX, oop hotY, oop back, oop fore) {
  if (!screenFromOop(rcvr)) FAIL_PRIM(primErrBadReceiver, 6);
  if (!oopIsInt(hotX) || !oopIsInt(hotY) || !isColourObject(back) || !isColourObject(fore))
    FAIL_PRIM(primErrBadArgument, 6);
  oop handle = newHandleObject(0);
  if (!handle) FAIL_PRIM(primErrNoMemory, 6);
  GuiSurface *p = allocSurfaceFromImageOop(picture);
  GuiSurface *m = p ? allocSurfaceFromImageOop(mask) : nullptr;
  if (!m) {
    releaseSurface(p);
    FAIL_PRIM(primErrNoMemory, 6);
  }
  std::vector<q32> argb = composeCursor(p, m);
  q32 cursor = wsCreateCursor(argb.data(), p->width, p->height, int(oopIntVal(hotX)), int(oopIntVal(hotY)));
  releaseSurface(p);
  releaseSurface(m);
  // An empty picture, or one the server refuses, makes an empty cursor.
  q32 id = cursor ? registerHandle(handleCursor, reinterpret_cast<void *>(uintptr_t(cursor))) : 0;
  memcpy(objBytePtr(handle), &id, 4);
  return handle;
}

// The X cursor of a cursor object's handle (slot 1), or 0.
q32 cursorOf(oop cursorObject, q32 *id) {
  *id = 0;
  if (!oopIsObj(cursorObject) || !objHasPtrs(cursorObject) || objOopDataSlots(cursorObject) < 2) return 0;
  oop handle = objSlot(cursorObject, 1);
  if (!oopIsObj(handle) || objHasPtrs(handle) || objByteDataSize(handle) < 4) return 0;
  memcpy(id, objBytePtr(handle), 4);
  return q32(reinterpret_cast<uintptr_t>(lookupHandle(handleCursor, *id)));
}

oop showCursorResource(oop rcvr) {
  q32 id;
  if (q32 cursor = cursorOf(rcvr, &id)) wsShowCursor(cursor);
  return rcvr;
}

oop freeCursorResource(oop rcvr) {
  q32 id;
  if (q32 cursor = cursorOf(rcvr, &id)) {
    wsFreeCursor(cursor);
    forgetHandle(handleCursor, id);
    memset(objBytePtr(objSlot(rcvr, 1)), 0, 4);
  }
  return rcvr;
}

}  // namespace

void initMacXCursPrims() {
  addCPrimitive(707, showCursorResource, 0);
  addCPrimitive(708, freeCursorResource, 0);
  addCPrimitive(904, createCursor, 6);
}
