// The drawing state of one drawing request, built from the image's
// graphics-context object (slots: 0 medium, 1-4 clip, 5-7 line style,
// 8 font, 9 paint, 10-11 offset, 12-13 pattern phase), and what every
// drawing operation does with it on cairo.
//
// Pixel coverage, whatever cairo's own rasterisation: a rectangle (x, y,
// w, h) fills the pixels x..x+w-1, y..y+h-1; a line between integer points
// lights the pixels of that segment, both ends included; a 1-wide border of
// (x, y, w, h) lights x..x+w, y..y+h.  Strokes therefore run through pixel
// centres, fills along pixel edges.
#pragma once
#include "ext/exGuiSurface.h"
#include "mman/mmTypes.h"

#include <cairo.h>
#include <memory>
#include <utility>
#include <vector>

struct GuiFont;

enum PaintKind : int { paintNone, paintPixel, paintPattern };

// Which groups of the graphics-context object a primitive reads.
enum GcFields : q32 {
  gcMedium = 1,
  gcClip = 2,
  gcLineStyle = 4,
  gcFont = 8,
  gcPaint = 16,
  gcOffset = 32,
  gcShapeFields = gcMedium | gcClip | gcLineStyle | gcPaint | gcOffset,  // 55
  gcTextFields = gcMedium | gcClip | gcFont | gcPaint | gcOffset,        // 59
};

struct GcState {
  GuiSurface *surface = nullptr;
  bool clipped = false;  // a clip replaces the surface's whole area
  int clipX = 0, clipY = 0, clipWidth = 0, clipHeight = 0;
  bool hasLineStyle = false;
  int lineWidth = 1, capStyle = 0, joinStyle = 0;  // codes 1 butt/miter, 2 round, 3 square/bevel
  PaintKind paintKind = paintNone;
  q32 paint = 0;                              // the pixel value (also the text colour)
  std::shared_ptr<cairo_surface_t> pattern;   // paintPattern: the pattern's own image
  int phaseX = 0, phaseY = 0;
  bool fontSet = false;
  std::shared_ptr<GuiFont> font;              // null for a stale font handle: text draws nothing
  int offsetX = 0, offsetY = 0;               // the context's origin on its surface
};

// Builds the state from [gc] reading the groups of [fieldMask]; false when
// the object does not describe a usable context (no surface, a group's
// slots of the wrong kind).
bool allocGraphicsContext(oop gc, q32 fieldMask, GcState *out);

// Whether two states draw alike (one context serves both in a list).
bool sameContext(const GcState &a, const GcState &b);

// Sets up [cr] for the state on [dst]: clip, antialiasing (off unless a
// font is set), paint (a pattern wins over a pixel value), line style.
void installContext(const GcState &gc, GuiSurface *dst, cairo_t *cr);
// The clip alone.
void applyClip(const GcState &gc, cairo_t *cr);
// The paint alone (no paint: black, full coverage on masks).
void installPaint(const GcState &gc, GuiSurface *dst, cairo_t *cr);

// An Array (or a class that behaves like one) of Points with SmallInteger
// coordinates, as integer pairs.  Answers the count, or -1.
struct IntPoint {
  int x, y;
};
int collectPointArray(oop array, std::vector<IntPoint> *points);

// The vertices of a polygonal ellipse arc (the arc and wedge primitives):
// in the box (x, y, w, h), from [start] over [sweep] radians.  An arc of
// very many vertices is bounded by [visible] when given (see exGuiDraw.cpp).
struct ArcBox {
  double minX, minY, maxX, maxY;
};
std::vector<std::pair<double, double>> ellipseArcPoints(double x, double y, double w, double h, double start,
                                                        double sweep, bool wedge, const ArcBox *visible);

// The drawing of records, by family: shapes (exGuiDraw), text
// (exGuiFonts), pictures and copies (exGuiImages); the context is installed.
void performText(const GcState &gc, GuiSurface *dst, const DrawList &list, const DrawRecord &r, cairo_t *cr);
void performTransfer(const GcState &gc, GuiSurface *dst, const DrawList &list, const DrawRecord &r, cairo_t *cr);
