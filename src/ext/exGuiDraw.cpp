// Lines, polylines, polygons, rectangles, borders, arcs and wedges: the
// graphics primitives on the image's graphics-context objects.  Each one
// makes a drawing record of its geometry and context, drawn at once on
// pixmaps, masks and print jobs and queued on windows; and the drawing of
// every kind of record.
#include "ext/exGui.h"
#include "ext/exGuiContext.h"
#include "ext/exGuiSurface.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "mman/mmTypes.h"
#include "prim/prUserApi.h"
#include "stack/primCall.h"
#include "tran/nmPrimTable.h"

#include <algorithm>
#include <cairo.h>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

namespace {

// Strokes run through pixel centres.
constexpr double centre = 0.5;

// A 1-wide line lights both of its end pixels: square caps, whatever the
// style says (a butt cap would leave the last pixel out).
void lineCapsForCoverage(const GcState &gc, cairo_t *cr) {
  if (gc.lineWidth <= 1) cairo_set_line_cap(cr, CAIRO_LINE_CAP_SQUARE);
}

// Queues a shape of numbers alone.
void drawShape(const GcState &gc, DrawKind kind, std::initializer_list<double> numbers) {
  DrawRecord &r = queueDrawing(gc.surface, gc, kind).records.back();
  std::copy(numbers.begin(), numbers.end(), r.a);
  finishDrawing(gc.surface);
}

// Queues a shape of points.
template <typename Points, typename XY>
void drawPath(const GcState &gc, DrawKind kind, const Points &points, XY xy) {
  DrawList &list = queueDrawing(gc.surface, gc, kind);
  DrawRecord &r = list.records.back();
  r.first = int(list.coords.size() / 2);
  r.count = int(points.size());
  for (const auto &p : points) {
    auto [x, y] = xy(p);
    list.coords.push_back(x);
    list.coords.push_back(y);
  }
  finishDrawing(gc.surface);
}

// The path through a record's points.
void tracePoints(const DrawList &list, const DrawRecord &r, cairo_t *cr) {
  const double *p = list.coords.data() + 2 * size_t(r.first);
  cairo_move_to(cr, p[0], p[1]);
  for (int i = 1; i < r.count; ++i) cairo_line_to(cr, p[2 * i], p[2 * i + 1]);
}

// ---- Argument unpacking ------------------------------------------------------------------

oop failWith(int entry, int numArgs) { FAIL_PRIM(entry, numArgs); }

// An angle in degrees: a SmallInteger, a Float (32-bit body) or a Double;
// infinities and NaNs are refused.
bool unpackAngle(oop angle, double *out) {
  if (oopIsInt(angle)) {
    *out = double(oopIntVal(angle));
    return true;
  }
  if (!oopIsObj(angle) || objHasPtrs(angle)) return false;
  if (isKindOf(angle, sysOop(floatClassX)) && objByteDataSize(angle) >= 4) {
    float f;
    memcpy(&f, objBytePtr(angle), 4);
    *out = f;
  } else if (isKindOf(angle, sysOop(doubleClassX)) && objByteDataSize(angle) >= 8) {
    memcpy(out, objBytePtr(angle), 8);
  } else {
    return false;
  }
  return std::isfinite(*out);
}

}  // namespace

// The start and sweep of an arc in degrees, normalised (a positive sweep of
// at most one turn, a start of magnitude below one turn) and in radians.
void adjustStartAndSweepAngles(double *start, double *sweep) {
  if (*sweep < 0) {
    *start += *sweep;
    *sweep = -*sweep;
  }
  *start = std::fmod(*start, 360.0);
  if (*sweep >= 360) *sweep = 360;
  *start = *start * 3.141592653589793 / 180;
  *sweep = *sweep * 3.141592653589793 / 180;
}

namespace {

using ArcPoint = std::pair<double, double>;
constexpr double twoPi = 6.283185307179586;

// An arc of more vertices than this is followed vertex by vertex only
// where it can show.
constexpr double maxPlainArcVertices = 65536;

bool contains(const ArcBox &b, ArcPoint p) {
  return p.first >= b.minX && p.first <= b.maxX && p.second >= b.minY && p.second <= b.maxY;
}
ArcPoint clamped(const ArcBox &b, ArcPoint p) {
  return {std::clamp(p.first, b.minX, b.maxX), std::clamp(p.second, b.minY, b.maxY)};
}

// The angles in [from, to] where the ellipse crosses a line of the box's
// edges, with both ends, in order: between two of them the arc stays in
// one cell of the grid the four lines make.
std::vector<double> boxCrossings(double cx, double cy, double rx, double ry, const ArcBox &box, double from, double to) {
  std::vector<double> out = {from, to};
  auto addEveryTurn = [&](double a) {
    for (double t = a + twoPi * std::floor((from - a) / twoPi); t < to; t += twoPi)
      if (t > from) out.push_back(t);
  };
  for (double edge : {box.minX, box.maxX})
    if (double c = (edge - cx) / rx; std::fabs(c) <= 1) {
      addEveryTurn(std::acos(c));
      addEveryTurn(-std::acos(c));
    }
  for (double edge : {box.minY, box.maxY})
    if (double s = (edge - cy) / ry; std::fabs(s) <= 1) {
      addEveryTurn(std::asin(s));
      addEveryTurn(twoPi / 2 - std::asin(s));
    }
  std::sort(out.begin(), out.end());
  return out;
}

// Appends, clamped to the box, the points where the segment from [a] to
// [b] crosses a line of the box's edges (its ends excluded), in order.
void appendClampedCrossings(ArcPoint a, ArcPoint b, const ArcBox &box, std::vector<ArcPoint> *points) {
  std::vector<double> ts;
  double dx = b.first - a.first, dy = b.second - a.second;
  for (double edge : {box.minX, box.maxX})
    if (dx != 0) ts.push_back((edge - a.first) / dx);
  for (double edge : {box.minY, box.maxY})
    if (dy != 0) ts.push_back((edge - a.second) / dy);
  std::sort(ts.begin(), ts.end());
  for (double t : ts)
    if (t > 0 && t < 1) points->push_back(clamped(box, {a.first + t * dx, a.second + t * dy}));
}

}  // namespace

// The vertices of the polygonal ellipse arc in the box (x, y, w, h) from
// [start] over [sweep] radians, y down (angles grow clockwise on the
// screen); a wedge begins at the centre.  An arc of very many vertices (a
// huge ellipse) is bounded by [visible] when given: its path is then the
// arc's pressed onto the box's edges wherever it runs outside, so that
// well inside the box it covers what the whole arc would, and where it
// runs outside its vertices are few.
std::vector<std::pair<double, double>> ellipseArcPoints(double x, double y, double w, double h, double start,
                                                        double sweep, bool wedge, const ArcBox *visible) {
  float rx = std::max(1.5f, float(std::fabs(w * 0.5) - 1.1 + 0.1));
  float ry = std::max(1.5f, float(std::fabs(h * 0.5) - 1.1 + 0.1));
  float cx = float(x + w * 0.5), cy = float(y + h * 0.5);
  double step = twoPi / double(rx + ry);
  double limit = start + sweep + step;
  auto at = [&](double t) { return ArcPoint(double(float(cx + rx * std::cos(t))), double(float(cy + ry * std::sin(t)))); };
  std::vector<ArcPoint> points;
  if (!visible || (sweep + step) / step <= maxPlainArcVertices) {
    if (wedge) points.emplace_back(cx, cy);
    points.push_back(at(start));
    for (double t = start; t < limit; t += step) points.push_back(at(t));
    points.push_back(at(limit));
    return points;
  }
  const ArcBox &box = *visible;
  ArcPoint centrePoint(cx, cy);
  if (wedge) {
    points.push_back(clamped(box, centrePoint));
    appendClampedCrossings(centrePoint, at(start), box, &points);
  }
  points.push_back(clamped(box, at(start)));
  // The vertices are at start + k * step, k = 0 .. count - 1.
  auto count = (long long)(std::ceil((limit - start) / step));
  while (count > 0 && start + double(count - 1) * step >= limit) --count;
  std::vector<double> crossings = boxCrossings(cx, cy, rx, ry, box, start, limit);
  for (size_t i = 0; i + 1 < crossings.size(); ++i) {
    auto first = std::max(0LL, (long long)(std::ceil((crossings[i] - start) / step)));
    auto end = std::min(count, (long long)(std::ceil((crossings[i + 1] - start) / step)));
    if (first >= end) continue;
    if (contains(box, at((crossings[i] + crossings[i + 1]) / 2))) {
      for (long long k = first; k < end; ++k) points.push_back(clamped(box, at(start + double(k) * step)));
      continue;
    }
    // Outside, within one cell: pressed onto one edge or corner, the
    // stretch is its two ends.
    points.push_back(clamped(box, at(start + double(first) * step)));
    if (end - 1 > first) points.push_back(clamped(box, at(start + double(end - 1) * step)));
  }
  points.push_back(clamped(box, at(limit)));
  if (wedge) appendClampedCrossings(at(limit), centrePoint, box, &points);
  return points;
}
namespace {

// ---- The primitives ----------------------------------------------------------------------

oop primDisplayLine(oop rcvr, oop startPoint, oop endPoint) {
  int x0, y0, x1, y1;
  if (!unpackPointOop(startPoint, &x0, &y0) || !unpackPointOop(endPoint, &x1, &y1)) return failWith(primErrBadArgument, 2);
  GcState gc;
  if (!allocGraphicsContext(rcvr, gcShapeFields, &gc)) return failWith(primErrBadReceiver, 2);
  double ox = gc.offsetX + centre, oy = gc.offsetY + centre;
  drawShape(gc, opLine, {x0 + ox, y0 + oy, x1 + ox, y1 + oy});
  return rcvr;
}

oop displayPoints(oop rcvr, oop pointArray, oop offsetPoint, bool polygon) {
  int dx, dy;
  if (!unpackPointOop(offsetPoint, &dx, &dy)) return failWith(primErrBadArgument, 2);
  GcState gc;
  if (!allocGraphicsContext(rcvr, gcShapeFields, &gc)) return failWith(primErrBadReceiver, 2);
  std::vector<IntPoint> points;
  int count = collectPointArray(pointArray, &points);
  if (count < 0) return failWith(primErrBadArgument, 2);
  if (count == 0) return rcvr;
  // Polygons fill along pixel edges, polylines stroke through centres.
  double ox = gc.offsetX + dx + (polygon ? 0 : centre), oy = gc.offsetY + dy + (polygon ? 0 : centre);
  drawPath(gc, polygon ? opPolygon : opPolyline, points,
           [ox, oy](const IntPoint &p) { return std::make_pair(p.x + ox, p.y + oy); });
  return rcvr;
}

oop primDisplayPolyLine(oop rcvr, oop pointArray, oop offsetPoint) { return displayPoints(rcvr, pointArray, offsetPoint, false); }
oop primDisplayPolygon(oop rcvr, oop pointArray, oop offsetPoint) { return displayPoints(rcvr, pointArray, offsetPoint, true); }

oop primDisplayRectangle(oop rcvr, oop origin, oop extent) {
  int x, y, w, h;
  if (!unpackPointOop(origin, &x, &y) || !unpackPointOop(extent, &w, &h)) return failWith(primErrBadReceiver, 2);
  if (w == 0 || h == 0) return rcvr;
  GcState gc;
  if (!allocGraphicsContext(rcvr, gcShapeFields, &gc)) return rcvr;
  drawShape(gc, opRectangle, {double(x + gc.offsetX), double(y + gc.offsetY), double(w), double(h)});
  return rcvr;
}

oop primDisplayRectangularBorder(oop rcvr, oop origin, oop extent) {
  int x, y, w, h;
  if (!unpackPointOop(origin, &x, &y) || !unpackPointOop(extent, &w, &h)) return failWith(primErrBadArgument, 2);
  GcState gc;
  if (!allocGraphicsContext(rcvr, gcShapeFields, &gc)) return failWith(primErrBadReceiver, 2);
  drawShape(gc, opBorder, {x + gc.offsetX + centre, y + gc.offsetY + centre, double(w), double(h)});
  return rcvr;
}

oop displayArc(oop rcvr, oop origin, oop extent, oop startAngle, oop sweepAngle, bool filled) {
  int x, y, w, h;
  double start, sweep;
  if (!unpackPointOop(origin, &x, &y) || !unpackPointOop(extent, &w, &h)) return failWith(primErrBadArgument, 4);
  if (!unpackAngle(startAngle, &start) || !unpackAngle(sweepAngle, &sweep)) return failWith(primErrBadArgument, 4);
  adjustStartAndSweepAngles(&start, &sweep);
  GcState gc;
  if (!allocGraphicsContext(rcvr, gcShapeFields, &gc)) return failWith(primErrBadReceiver, 4);
  // Where the arc can show: the surface (any size a window may grow to),
  // widened past everything a stroke and its miter joins reach and past
  // the few pixels a chord of the arc spans.
  bool window = gc.surface->kind == surfWindow;
  double margin = 6.0 * std::max(gc.lineWidth, 1) + 16;
  ArcBox visible = {-margin, -margin, (window ? maxSurfaceSide : gc.surface->width) + margin,
                    (window ? maxSurfaceSide : gc.surface->height) + margin};
  auto points = ellipseArcPoints(x + gc.offsetX + centre, y + gc.offsetY + centre, w, h, start, sweep, filled, &visible);
  drawPath(gc, filled ? opWedge : opArc, points, [](const std::pair<double, double> &p) { return p; });
  return rcvr;
}

oop primDisplayArc(oop rcvr, oop origin, oop extent, oop start, oop sweep) { return displayArc(rcvr, origin, extent, start, sweep, false); }
oop primDisplayWedge(oop rcvr, oop origin, oop extent, oop start, oop sweep) { return displayArc(rcvr, origin, extent, start, sweep, true); }

oop primIdentifierString(oop) {
  oop answer = STStringWithSize("MacOSX", 6);
  if (!answer) return failWith(primErrGeneral, 0);
  return answer;
}

}  // namespace

void performShape(const GcState &gc, const DrawList &list, const DrawRecord &r, cairo_t *cr) {
  const double *a = r.a;
  switch (r.kind) {
  case opLine:
    if (a[0] == a[2] && a[1] == a[3]) {
      // A line of no length has no direction for its caps: its square.
      double half = std::max(gc.lineWidth, 1) * 0.5;
      cairo_rectangle(cr, a[0] - half, a[1] - half, 2 * half, 2 * half);
      cairo_fill(cr);
      return;
    }
    lineCapsForCoverage(gc, cr);
    cairo_move_to(cr, a[0], a[1]);
    cairo_line_to(cr, a[2], a[3]);
    cairo_stroke(cr);
    return;
  case opPolyline:
  case opArc:
    lineCapsForCoverage(gc, cr);
    tracePoints(list, r, cr);
    cairo_stroke(cr);
    return;
  case opPolygon:
  case opWedge:
    tracePoints(list, r, cr);
    cairo_close_path(cr);
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
    cairo_fill(cr);
    return;
  case opRectangle:
    // On a mask a fill sets coverage: a zero pixel clears.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_rectangle(cr, a[0], a[1], a[2], a[3]);
    cairo_fill(cr);
    return;
  case opBorder:
    cairo_rectangle(cr, a[0], a[1], a[2], a[3]);
    cairo_stroke(cr);
    return;
  default:
    return;
  }
}

void performRecord(GuiSurface *dst, const DrawList &list, const DrawRecord &r, cairo_t *cr) {
  const GcState &gc = *list.contexts[size_t(r.context)];
  switch (r.kind) {
  case opText: performText(gc, dst, list, r, cr); return;
  case opPicture:
  case opCopy:
  case opMaskedCopy: performTransfer(gc, dst, list, r, cr); return;
  default: performShape(gc, list, r, cr); return;
  }
}

void initMacXWindowSystemPrims() { addCPrimitive(949, primIdentifierString, 0); }

void initMacXGCPrims() {
  for (q32 base : {985u, 1225u}) {
    addCPrimitive(base, primDisplayLine, 2);
    addCPrimitive(base + 1, primDisplayPolyLine, 2);
    addCPrimitive(base + 2, primDisplayPolygon, 2);
    addCPrimitive(base + 3, primDisplayRectangle, 2);
    addCPrimitive(base + 4, primDisplayRectangularBorder, 2);
    addCPrimitive(base + 5, primDisplayArc, 4);
    addCPrimitive(base + 6, primDisplayWedge, 4);
  }
}
