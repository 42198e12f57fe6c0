// The animation primitives.  Each call builds one animation, runs it to
// its end inside the primitive and answers; while it runs no Smalltalk
// code runs, and the pointer's events are the animation's alone (every
// other event stays queued for the next input synchronisation).
#include "ext/exGuiAnimation.h"

#include "ext/exGui.h"
#include "ext/exGuiContext.h"
#include "ext/exGuiSurface.h"
#include "mman/mmAlloc.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "mman/mmTypes.h"
#include "plat/x11Track.h"
#include "plat/x11Win.h"
#include "stack/primCall.h"
#include "tran/nmPrimTable.h"

#include <algorithm>
#include <atomic>
#include <cairo.h>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

// Three primitives turn their arguments into an Animation and run it: dragging and rubber-banding
// go through track, while the timed display draws once and sleeps. track reads the pointer, snaps
// it to the grid and hands the Animation to a draw function, and animationContinues judges from
// each event whether to go on. The picture must be made before the shape is drawn, and the quantum
// set before the phase. Dragging and resizing answer the last and current points. Event kinds pass
// from the window layer unconverted, so the two enumerations must agree in value.
static_assert(int(animButtonDown) == wsTrackDown && int(animButtonUp) == wsTrackUp && int(animMoved) == wsTrackMoved &&
              int(animDragged) == wsTrackDragged);

namespace {

// Atomic because animationRunning may be called from another thread. track and displayShape set it
// after their first draw call, so a watcher that sees true knows the shape has been drawn.
std::atomic<bool> running{false};

struct AnimPoint {
  double x = 0, y = 0;
  // Exact comparison is enough: track only asks whether the snapped position differs from the one
  // it drew last.
  bool operator==(const AnimPoint &) const = default;
};

// Carries one animation from its primitive through tracking to the answer. The drawable in mask is
// borrowed, but the picture is owned and destroyed with the struct, so an Animation must not be
// copied once makePicture has run; newAnimation returns it by value while picture is still null.
struct Animation {
  GuiSurface *mask = nullptr;  // the drawable shown, or null for a polyline
  std::vector<IntPoint> points;
  int count = -1;              // vertices of the polyline; negative draws nothing
  int lineWidth = 1;
  // start is the fixed corner of a rubber band or the place of a timed display. current is the
  // newest pointer position and last the one drawn most recently; the two are equal when track
  // returns.
  AnimPoint start, last, current;
  AnimPoint hotspot, quantum = {1, 1}, phase, minimumSize;
  int button = 0;
  bool whileDown = false;
  // The shape's picture, made once: its top-left pixel lies at the shape's
  // origin plus (pictureX, pictureY).
  cairo_surface_t *picture = nullptr;
  int pictureX = 0, pictureY = 0;
  ~Animation() {
    if (picture) cairo_surface_destroy(picture);
  }
};

// The x and y of monitor 0 convert between the window system's coordinates and the animation's:
// subtracted when the pointer is read, added when something is shown.
WsRect mainScreen() { return wsMonitor(0); }

// The pointer in main-screen coordinates; (0, 0) without a display.
AnimPoint pointerPosition() {
  int x = 0, y = 0;
  unsigned buttons;
  if (!wsPointer(&x, &y, &buttons)) return {};
  WsRect m = mainScreen();
  return {double(x - m.x), double(y - m.y)};
}

// Each axis snaps on its own. With quantum 10 and phase 3 a pointer at 47 gives 47 - 7 + 3 = 43,
// and one at 42 also gives 43, so the snapped point may lie beyond the pointer.
AnimPoint currentMousePoint(const Animation &a) {
  AnimPoint p = pointerPosition();
  return {snapToGrid(p.x, a.quantum.x, a.phase.x), snapToGrid(p.y, a.quantum.y, a.phase.y)};
}

// The quantum must already be in place, since the phase is reduced by it.
void setGridPhase(Animation *a, AnimPoint phase) {
  a->phase = {reducedGridPhase(phase.x, a->quantum.x), reducedGridPhase(phase.y, a->quantum.y)};
}

// All three positions begin at the raw pointer, so the first picture of a drag may lie off the
// grid until the loop updates it.
Animation newAnimation(int button, bool whileDown, AnimPoint phase, AnimPoint hotspot, AnimPoint quantum) {
  Animation a;
  a.start = a.last = a.current = pointerPosition();
  a.button = button;
  a.whileDown = whileDown;
  a.hotspot = hotspot;
  a.quantum = quantum;
  setGridPhase(&a, phase);
  return a;
}

// ---- Feedback ----------------------------------------------------------------------------

// A polyline from the shape's origin through its vertices, black, with the
// pixel coverage of the drawing primitives (strokes through pixel centres,
// both end pixels lit).
cairo_surface_t *polylinePicture(const Animation &a, int *left, int *top) {
  // An empty array, or an object that is no array of points, yields no picture; drawShape then
  // shows nothing while the animation runs its course.
  if (a.count <= 0) return nullptr;
  // The bounds start at (0, 0) because the path begins at the origin, which is not among the
  // points.
  int minX = 0, minY = 0, maxX = 0, maxY = 0;
  for (const IntPoint &p : a.points) {
    minX = std::min(minX, p.x), maxX = std::max(maxX, p.x);
    minY = std::min(minY, p.y), maxY = std::max(maxY, p.y);
  }
  // Half the line's width on each side plus a spare pixel. For width 1 and the single vertex (10,
  // 0) the margin is 1, left is -1 and the picture is 10 + 1 + 2 = 13 pixels wide.
  int margin = a.lineWidth / 2 + 1;
  *left = minX - margin;
  *top = minY - margin;
  long width = long(maxX) - minX + 1 + 2 * margin, height = long(maxY) - minY + 1 + 2 * margin;
  if (width > maxSurfaceSide || height > maxSurfaceSide) return nullptr;
  cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(width), int(height));
  cairo_t *cr = cairo_create(s);
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  cairo_set_line_width(cr, a.lineWidth);
  // A butt end would stop at the centre of the end pixel; the square cap reaches half a width
  // further and covers it.
  if (a.lineWidth <= 1) cairo_set_line_cap(cr, CAIRO_LINE_CAP_SQUARE);
  cairo_set_source_rgb(cr, 0, 0, 0);
  // Puts the origin at the centre of its pixel: with left = -1 it lands at x = 1.5, the middle of
  // pixel 1.
  cairo_translate(cr, 0.5 - *left, 0.5 - *top);
  cairo_move_to(cr, 0, 0);
  for (const IntPoint &p : a.points) cairo_line_to(cr, p.x, p.y);
  cairo_stroke(cr);
  cairo_destroy(cr);
  return s;
}

// A drawable's picture with its transparency: an 8-bit mask shows its
// coverage in black and the screen elsewhere, like a bit mask.
cairo_surface_t *drawablePicture(GuiSurface *s) {
  // Drawing still waiting in the window's display list has to reach its pixels before they are
  // taken as the picture.
  if (s->kind == surfWindow) replayDisplayList(s);
  if (s->kind != surfMask || !s->image) return surfacePicture(s);
  cairo_surface_t *out = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, s->width, s->height);
  cairo_t *cr = cairo_create(out);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_mask_surface(cr, s->image, 0, 0);
  cairo_destroy(cr);
  return out;
}

// Call it once per animation, as a second call would lose the first picture without destroying it.
// Only a polyline sets pictureX and pictureY; a drawable begins right at the shape's origin.
void makePicture(Animation *a) {
  if (a->mask) {
    a->picture = drawablePicture(a->mask);
  } else {
    a->picture = polylinePicture(*a, &a->pictureX, &a->pictureY);
  }
}

// The hotspot is the shape's point held under the pointer, hence subtracted: current x 100,
// hotspot 8 and pictureX -1 put the picture's left edge at 91 on the main screen.
void drawShape(const Animation &a) {
  if (!a.picture) return;
  WsRect m = mainScreen();
  int x = int(std::floor(a.current.x - a.hotspot.x)), y = int(std::floor(a.current.y - a.hotspot.y));
  wsShowPicture(m.x + x + a.pictureX, m.y + y + a.pictureY, a.picture);
}

// Takes start and last in either order, so the band can be pulled past its fixed corner: start x
// 50 and last x 30 give x 30 and width 20. track stores last before it draws, which keeps the band
// current.
void drawResizeRectangle(const Animation &a) {
  WsRect m = mainScreen();
  double x = std::min(a.start.x, a.last.x), y = std::min(a.start.y, a.last.y);
  wsShowOutline(m.x + int(std::floor(x)), m.y + int(std::floor(y)), int(std::fabs(a.last.x - a.start.x)),
                int(std::fabs(a.last.y - a.start.y)));
}

// ---- The loops ---------------------------------------------------------------------------

// Tracks the pointer until an event ends it, redrawing whenever the
// snapped position moves.  The drag waits for events; the rubber band
// polls the pointer.  Without the pointer grab tracking ends at once with
// the current point.
void track(Animation *a, bool polls, void (*draw)(const Animation &)) {
  if (!wsGrabPointer()) {
    a->last = a->current = currentMousePoint(*a);
    return;
  }
  draw(*a);
  running = true;
  // Losing the display ends the loop as well, since no button event could then do it.
  for (bool animated = true; animated && wsIsOpen();) {
    WsTrackEvent e;
    // A round without an event sleeps briefly to avoid spinning, then still reads the pointer
    // below; that is how the polling mode follows it.
    if (wsNextPointerEvent(&e, !polls)) animated = animationContinues(e.kind, e.button, a->button, a->whileDown);
    else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Read after the ending event too, so the answer holds the pointer's place at the end and not
    // that of the round before.
    a->current = currentMousePoint(*a);
    if (a->current == a->last) continue;
    a->last = a->current;
    draw(*a);
  }
  running = false;
  // Hides both kinds of feedback because track does not know which one draw put up.
  wsHidePicture();
  wsHideOutline();
  wsUngrabPointer();
}

void drag(Animation *a) {
  makePicture(a);
  track(a, false, drawShape);
}

void rubberbandRectangle(Animation *a) {
  // The band opens at the corner worked out by primResizeRectangle; the first polling round then
  // moves it to the snapped pointer.
  a->current = a->last;
  track(a, true, drawResizeRectangle);
}

void displayShape(Animation *a, longlong milliseconds) {
  // drawShape places the picture by current, which nothing has set so far.
  a->current = a->start;
  makePicture(a);
  drawShape(*a);
  // Without this the drawing requests could sit in the client's buffer throughout the sleep.
  wsSync();
  running = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  running = false;
  wsHidePicture();
}

// ---- Arguments and answers ---------------------------------------------------------------

oop failWith(int entry, int numArgs) { FAIL_PRIM(entry, numArgs); }

bool isBoolean(oop o) { return o == sysOop(trueOopX) || o == sysOop(falseOopX); }

// A line width: nil is 1.
bool unpackLineWidth(oop width, longlong *out) {
  // Negative widths pass here and are left to the callers: 936 refuses them, 935 does so for
  // polylines, and 937 has unpackShape raise them to 1.
  if (width == sysOop(nilOopX)) *out = 1;
  else if (oopIsInt(width)) *out = oopIntVal(width);
  else return false;
  return true;
}

bool allSmallIntegers(std::initializer_list<oop> values) {
  for (oop v : values)
    if (!oopIsInt(v)) return false;
  return true;
}

// The shape of 935 and 937: a drawable, else the vertices of a polyline
// (a negative count when the object is neither).
void unpackShape(oop shape, longlong lineWidth, Animation *a) {
  if ((a->mask = unpackDrawable(shape))) return;
  a->count = collectPointArray(shape, &a->points);
  a->lineWidth = int(std::clamp<longlong>(lineWidth, 1, 1024));
}

oop newPoint(AnimPoint p) {
  oop point = allocSmallObjInline(sysOop(pointClassX), 8, hasPtrsBit, nilOop());
  if (point == nonOop) return nonOop;
  objStoreSlot(point, 0, oopFromInt(oopInt(std::trunc(p.x))));
  objStoreSlot(point, 1, oopFromInt(oopInt(std::trunc(p.y))));
  return point;
}

// {lastPoint. currentPoint}; 0 for want of memory.
oop finalPoints(const Animation &a) {
  oop answer = allocVSObj(sysOop(arrayClassX), 2);
  // Each allocation runs only if the one before succeeded, so testing the last result covers all
  // three.
  oop last = answer ? newPoint(a.last) : nonOop;
  oop current = last ? newPoint(a.current) : nonOop;
  if (!current) return 0;
  objStoreSlot(answer, 0, last);
  objStoreSlot(answer, 1, current);
  return answer;
}

// ---- 935 -------------------------------------------------------------------------------

oop primDragShape(oop, oop shape, oop lineWidth, oop hotX, oop hotY, oop phaseX, oop phaseY, oop spacingX,
                  oop spacingY, oop, oop, oop, oop, oop button, oop isDown) {
  // Counts the arguments without the receiver and must match the number registered in
  // initMacXAnimationPrims.
  constexpr int n = 14;
  longlong width;
  if (!unpackLineWidth(lineWidth, &width)) return failWith(primErrBadArgument, n);
  if (!allSmallIntegers({phaseX, phaseY, hotX, hotY, button}) || !isBoolean(isDown))
    return failWith(primErrBadArgument, n);
  if (!allSmallIntegers({spacingX, spacingY})) return failWith(primErrBadArgument, n);
  // Spacing 0 becomes 1, movement by single pixels; passed on as 0 it would pin the axis at its
  // phase.
  auto spacing = [](oop s) { return oopIntVal(s) ? double(oopIntVal(s)) : 1.0; };
  Animation a = newAnimation(int(oopIntVal(button)), isDown == sysOop(trueOopX),
                             {double(oopIntVal(phaseX)), double(oopIntVal(phaseY))},
                             {double(oopIntVal(hotX)), double(oopIntVal(hotY))}, {spacing(spacingX), spacing(spacingY)});
  if (!unpackDrawable(shape) && width < 0) return failWith(primErrBadArgument, n);
  unpackShape(shape, width, &a);
  drag(&a);
  oop answer = finalPoints(a);
  return answer ? answer : failWith(primErrBadArgument, n);
}

// ---- 936 -------------------------------------------------------------------------------

// The grid phase of a rubber band's corner coordinate for [increment]:
// the coordinate modulo the increment, in 0 .. increment - 1.
longlong cornerPhase(longlong corner, longlong increment) {
  if (increment <= 0) return corner;
  // Lifts a negative corner to zero or above first: -7 with increment 5 becomes -7 + 2 * 5 = 3,
  // and -10 becomes 5, which the remainder turns into 0.
  if (corner < 0) corner += (-corner / increment + 1) * increment;
  return corner % increment;
}

struct Bounds {
  longlong minX, minY, maxX, maxY;
};

bool calculateBounds(oop originX, oop originY, oop width, oop height, Bounds *out) {
  // A nil x origin alone selects the whole main screen; the other three values are then not looked
  // at.
  if (originX == sysOop(nilOopX)) {
    WsRect m = mainScreen();
    *out = {0, 0, m.width, m.height};
    return true;
  }
  if (!allSmallIntegers({originX, originY, width, height})) return false;
  out->minX = oopIntVal(originX);
  out->minY = oopIntVal(originY);
  out->maxX = out->minX + oopIntVal(width);
  out->maxY = out->minY + oopIntVal(height);
  return true;
}

longlong placeCorner(longlong c, longlong low, longlong high) { return c <= low ? low : std::min(c, high); }

oop primResizeRectangle(oop, oop originX, oop originY, oop initialWidth, oop initialHeight, oop minWidth,
                        oop minHeight, oop lineWidth, oop incrementX, oop incrementY, oop boundsX, oop boundsY,
                        oop boundsWidth, oop boundsHeight, oop button, oop isDown) {
  constexpr int n = 15;
  longlong line;
  if (!allSmallIntegers({initialWidth, initialHeight, minWidth, minHeight, button}) || !isBoolean(isDown) ||
      !unpackLineWidth(lineWidth, &line) || line < 0)
    return failWith(primErrBadArgument, n);
  if (!allSmallIntegers({originX, originY, incrementX, incrementY})) return failWith(primErrBadArgument, n);
  longlong minW = oopIntVal(minWidth), minH = oopIntVal(minHeight);
  longlong ox = oopIntVal(originX), oy = oopIntVal(originY);
  longlong incX = oopIntVal(incrementX), incY = oopIntVal(incrementY);
  if (incX < 0 || incY < 0) return failWith(primErrBadArgument, n);
  Bounds b;
  if (!calculateBounds(boundsX, boundsY, boundsWidth, boundsHeight, &b)) return failWith(primErrBadArgument, n);
  // The larger of initial and minimum size sets the free corner, which the bounds then limit:
  // origin 100, initial 50 and minimum 20 give 150, cut to 120 by a right bound of 120. The
  // remaining width of 20 still passes the check below; a minimum of 30 would fail.
  longlong cx = placeCorner(ox + std::max<longlong>(oopIntVal(initialWidth), minW), b.minX, b.maxX);
  longlong cy = placeCorner(oy + std::max<longlong>(oopIntVal(initialHeight), minH), b.minY, b.maxY);
  longlong width = cx - ox, height = cy - oy;
  if (width < minW || height < minH) return failWith(primErrBadArgument, n);
  // Taking the phase from the corner makes the corner a grid point: corner 57 with increment 10
  // gives phase 7, so a pointer at 57 stays at 57 and one at 63 snaps to 67.
  longlong px = cornerPhase(cx, incX), py = cornerPhase(cy, incY);
  // Negative minimum sizes let a negative width or height get this far; the rectangle is then
  // turned round, origin 100 and width -30 becoming left 70 and width 30.
  longlong left = std::min(ox, ox + width), top = std::min(oy, oy + height);
  width = std::llabs(width);
  height = std::llabs(height);
  if (width < minW || height < minH) return failWith(primErrBadArgument, n);
  // X carries positions as signed and sizes as unsigned 16-bit numbers.
  if (left < -32768 || left > 32767 || top < -32768 || top > 32767 || width > 65535 || height > 65535)
    return failWith(primErrBadArgument, n);
  Animation a = newAnimation(int(oopIntVal(button)), isDown == sysOop(trueOopX), {double(px), double(py)}, {},
                             {double(incX), double(incY)});
  a.lineWidth = int(std::min<longlong>(line, 1024));
  a.minimumSize = {double(minW), double(minH)};
  // Replaces the pointer position newAnimation stored; tracking leaves start alone from here on.
  a.start = {double(left), double(top)};
  a.last = {double(left + width), double(top + height)};
  rubberbandRectangle(&a);
  oop answer = finalPoints(a);
  return answer ? answer : failWith(primErrBadArgument, n);
}

// ---- 937 -------------------------------------------------------------------------------

oop primDisplayShape(oop rcvr, oop shape, oop lineWidth, oop x, oop y, oop milliseconds) {
  constexpr int n = 5;
  if (!allSmallIntegers({x, y, milliseconds}) || oopIntVal(milliseconds) < 0) return failWith(primErrBadArgument, n);
  longlong width;
  if (!unpackLineWidth(lineWidth, &width)) return failWith(primErrBadArgument, n);
  Animation a;
  a.start = {double(oopIntVal(x)), double(oopIntVal(y))};
  unpackShape(shape, width, &a);
  displayShape(&a, oopIntVal(milliseconds));
  return rcvr;
}

}  // namespace

bool animationContinues(int kind, int eventButton, int trackedButton, bool whileDown) {
  bool counts = eventButton != 0 && (trackedButton == 0 || trackedButton == eventButton);
  // Events of other buttons never end tracking: while button 1 is tracked, releasing button 2
  // changes nothing.
  if (!counts) return true;
  switch (kind) {
  case animButtonDown:
  case animDragged: return whileDown;
  case animButtonUp: return !whileDown;
  default: return true;
  }
}

double snapToGrid(double position, double quantum, double phase) {
  longlong whole = longlong(std::trunc(position)), q = longlong(std::trunc(quantum));
  // With quantum 10 and phase 3, 47.5 has remainder 7 and gives 43.5. Quantum 0 skips the division
  // and removes the whole part, leaving the phase plus any fraction.
  longlong r = q ? whole % q : whole;
  return position - double(r) + phase;
}

double reducedGridPhase(double phase, double quantum) {
  longlong q = longlong(std::trunc(quantum));
  // Phase 23 with quantum 10 becomes 3, while -4 stays -4. The test of q also covers a quantum
  // such as 0.5, which truncates to 0 and cannot divide.
  if (phase >= quantum && q != 0) return double(longlong(std::trunc(phase)) % q);
  return phase;
}

bool animationRunning() { return running.load(); }

void initMacXAnimationPrims() {
  addCPrimitive(935, primDragShape, 14);
  addCPrimitive(936, primResizeRectangle, 15);
  addCPrimitive(937, primDisplayShape, 5);
}
