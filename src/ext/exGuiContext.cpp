// The graphics-context builder and the cairo set-up every drawing
// operation shares.
#include "ext/exGuiContext.h"

#include "ext/exGuiFonts.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "prim/prUserApi.h"
#include "tran/nmLookup.h"

#include <algorithm>
#include <cstring>

namespace {

// Turns a graphics-context object into a GcState and applies that state to a cairo context.
// allocGraphicsContext checks the object's shape and slot count once, then runs the unpack
// functions the mask asks for; they rely on that check when they read slots, and one that answers
// false stops the build. installContext later sets clip, antialiasing, paint and line style from
// the state alone, without going back to the object. collectPointArray stands apart and converts
// arrays of points for callers.
bool allInts(std::initializer_list<oop> values) {
  for (oop v : values)
    if (!oopIsInt(v)) return false;
  return true;
}

bool unpackClip(oop gc, GcState *out) {
  oop width = objSlot(gc, 3);
  if (width == sysOop(nilOopX)) return true;  // the whole surface
  oop x = objSlot(gc, 1), y = objSlot(gc, 2), height = objSlot(gc, 4);
  if (!allInts({x, y, width, height})) return false;
  out->clipped = true;
  out->clipX = oopIntVal(x);
  out->clipY = oopIntVal(y);
  // A negative extent becomes 0, an empty clip that lets nothing through, where cairo would take
  // it as a rectangle reaching the other way.
  out->clipWidth = std::max<oopInt>(oopIntVal(width), 0);
  out->clipHeight = std::max<oopInt>(oopIntVal(height), 0);
  return true;
}

bool unpackLineStyles(oop gc, GcState *out) {
  oop width = objSlot(gc, 5), cap = objSlot(gc, 6), join = objSlot(gc, 7);
  if (!allInts({width, cap, join})) return false;
  oopInt w = oopIntVal(width), c = oopIntVal(cap), j = oopIntVal(join);
  // Codes outside 1 to 3 fail the whole context; width 0 is accepted and later drawn as 1.
  if (w < 0 || c < 1 || c > 3 || j < 1 || j > 3) return false;
  out->hasLineStyle = true;
  out->lineWidth = int(std::min<oopInt>(w, 0xFFFF));
  out->capStyle = int(c);
  out->joinStyle = int(j);
  return true;
}

bool unpackFont(oop gc, GcState *out) {
  oop handle = objSlot(gc, 8);
  // The handle must be a byte object holding at least the 4 bytes copied below.
  if (!oopIsObj(handle) || objHasPtrs(handle) || objByteDataSize(handle) < 4) return false;
  q32 id;
  memcpy(&id, objBytePtr(handle), 4);
  out->fontSet = true;
  out->font = lookupFont(id);
  return true;
}

// A pixel value, a pattern drawable, or (anything else) no paint.
bool unpackPaint(oop gc, GcState *out) {
  oop paint = objSlot(gc, 9);
  if (oopIsInt(paint)) {
    out->paintKind = paintPixel;
    out->paint = q32(oopIntVal(paint));
    return true;
  }
  // Objects with two slots or fewer count as no paint and succeed; a larger one must unpack as a
  // drawable or the context fails.
  if (!oopIsObj(paint) || !objHasPtrs(paint) || objOopDataSlots(paint) <= 2) return true;
  GuiSurface *pattern = unpackDrawable(paint);
  oop px = objSlot(gc, 12), py = objSlot(gc, 13);
  if (!pattern || !allInts({px, py})) return false;
  out->paintKind = paintPattern;
  // Takes a cairo reference of its own, so the pattern's image stays alive as long as some state
  // uses it, even if the drawable is freed meanwhile.
  out->pattern = std::shared_ptr<cairo_surface_t>(cairo_surface_reference(pattern->image), cairo_surface_destroy);
  out->phaseX = oopIntVal(px);
  out->phaseY = oopIntVal(py);
  return true;
}

bool unpackOffset(oop gc, GcState *out) {
  oop x = objSlot(gc, 10), y = objSlot(gc, 11);
  if (!allInts({x, y})) return false;
  out->offsetX = oopIntVal(x);
  out->offsetY = oopIntVal(y);
  return true;
}

}  // namespace

// The medium is read whatever the mask says. Groups not asked for keep the defaults of a fresh
// GcState, and after a false answer the state may be half filled.
bool allocGraphicsContext(oop gc, q32 mask, GcState *out) {
  if (!oopIsObj(gc) || !objHasPtrs(gc) || objOopDataSlots(gc) < 14) return false;
  *out = {};
  out->surface = unpackDrawable(objSlot(gc, 0));
  if (!out->surface) return false;
  if ((mask & gcClip) && !unpackClip(gc, out)) return false;
  if ((mask & gcLineStyle) && !unpackLineStyles(gc, out)) return false;
  if ((mask & gcFont) && !unpackFont(gc, out)) return false;
  if ((mask & gcPaint) && !unpackPaint(gc, out)) return false;
  if ((mask & gcOffset) && !unpackOffset(gc, out)) return false;
  return true;
}

// Compares every field of GcState, so a new field belongs here too. Patterns and fonts compare by
// pointer: two states that took the same pattern image match although each holds its own
// reference.
bool sameContext(const GcState &a, const GcState &b) {
  return a.surface == b.surface && a.clipped == b.clipped && a.clipX == b.clipX && a.clipY == b.clipY &&
         a.clipWidth == b.clipWidth && a.clipHeight == b.clipHeight && a.hasLineStyle == b.hasLineStyle &&
         a.lineWidth == b.lineWidth && a.capStyle == b.capStyle && a.joinStyle == b.joinStyle &&
         a.paintKind == b.paintKind && a.paint == b.paint && a.pattern == b.pattern && a.phaseX == b.phaseX &&
         a.phaseY == b.phaseY && a.fontSet == b.fontSet && a.font == b.font && a.offsetX == b.offsetX &&
         a.offsetY == b.offsetY;
}

void applyClip(const GcState &gc, cairo_t *cr) {
  // cairo_clip only intersects with the clip in force, so an earlier one must go first or the area
  // could only shrink.
  cairo_reset_clip(cr);
  if (!gc.clipped) return;
  cairo_rectangle(cr, gc.clipX, gc.clipY, gc.clipWidth, gc.clipHeight);
  cairo_clip(cr);
}

void installPaint(const GcState &gc, GuiSurface *dst, cairo_t *cr) {
  if (gc.paintKind == paintPattern) {
    cairo_pattern_t *p = cairo_pattern_create_for_surface(gc.pattern.get());
    cairo_pattern_set_extend(p, CAIRO_EXTEND_REPEAT);
    cairo_pattern_set_filter(p, CAIRO_FILTER_NEAREST);
    // The pattern's pixel (0, 0) lies at the phase.
    cairo_matrix_t m;
    // A pattern's matrix maps from drawing to pattern coordinates, hence the minus signs: with
    // phase 3, x = 3 reads the pattern's pixel 0.
    cairo_matrix_init_translate(&m, -gc.phaseX, -gc.phaseY);
    cairo_pattern_set_matrix(p, &m);
    cairo_set_source(cr, p);
    // The context holds its own reference after cairo_set_source.
    cairo_pattern_destroy(p);
    return;
  }
  if (gc.paintKind == paintPixel) {
    setSourcePixel(dst, cr, gc.paint);
    return;
  }
  cairo_set_source_rgb(cr, 0, 0, 0);
}

void installContext(const GcState &gc, GuiSurface *dst, cairo_t *cr) {
  applyClip(gc, cr);
  // Shapes need whole pixels; text may have smooth edges.
  cairo_set_antialias(cr, gc.fontSet ? CAIRO_ANTIALIAS_DEFAULT : CAIRO_ANTIALIAS_NONE);
  installPaint(gc, dst, cr);
  // Entry 0 serves a state whose line style was not read, giving butt caps and miter joins.
  static const cairo_line_cap_t caps[4] = {CAIRO_LINE_CAP_BUTT, CAIRO_LINE_CAP_BUTT, CAIRO_LINE_CAP_ROUND,
                                           CAIRO_LINE_CAP_SQUARE};
  static const cairo_line_join_t joins[4] = {CAIRO_LINE_JOIN_MITER, CAIRO_LINE_JOIN_MITER, CAIRO_LINE_JOIN_ROUND,
                                             CAIRO_LINE_JOIN_BEVEL};
  // A cairo stroke of width 0 would draw nothing.
  cairo_set_line_width(cr, std::max(gc.lineWidth, 1));
  cairo_set_line_cap(cr, caps[gc.capStyle & 3]);
  cairo_set_line_join(cr, joins[gc.joinStyle & 3]);
}

// After -1 the vector may still hold the points read before the bad one, so callers must go by the
// answer, not by the vector's size.
int collectPointArray(oop array, std::vector<IntPoint> *points) {
  points->clear();
  if (!oopIsObj(array) || !objHasPtrs(array)) return -1;
  oop cls = objClass(array), arrayClass = sysOop(arrayClassX);
  if (cls != arrayClass && basicAccessClass(cls, false) != arrayClass) return -1;
  q32 count = objOopDataSlots(array);
  points->reserve(count);
  for (q32 i = 0; i < count; ++i) {
    oop p = objSlot(array, i);
    if (!oopIsObj(p) || !objHasPtrs(p) || objOopDataSlots(p) < 2 || !isKindOf(p, sysOop(pointClassX))) return -1;
    oop x = objSlot(p, 0), y = objSlot(p, 1);
    if (!allInts({x, y})) return -1;
    points->push_back({int(oopIntVal(x)), int(oopIntVal(y))});
  }
  return int(count);
}
