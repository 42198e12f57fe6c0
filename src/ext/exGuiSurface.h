// Raster surfaces: off-screen pixmaps and masks, and the backing of every
// window, all cairo image surfaces.  Off-screen surfaces draw at once; a
// window queues drawing on its display list, which is replayed into its
// backing at each input synchronisation, on Expose and on resize, and then
// copied to the screen.  Smalltalk names surfaces by 32-bit handles: a
// window by its XID, everything else by an id from a per-kind handle table
// (index plus generation), so a stale or forged handle is refused rather
// than followed.
#pragma once
#include "mman/mmTypes.h"

#include <cairo.h>
#include <cstddef>
#include <memory>
#include <vector>

enum SurfaceKind : int { surfPixmap = 1, surfMask = 2, surfBitMask = 3, surfWindow = 4, surfPrint = 5 };

struct GcState;
struct GuiSurface;

// A drawing operation as a plain record: what it draws, the context it was
// drawn in (an index into its list's contexts) and its numbers; points and
// text lie in its list's pools, pictures in the list's pictures.
enum DrawKind : int {
  opLine,        // a[0..3]: the ends
  opPolyline,    // the points
  opPolygon,     // the points
  opRectangle,   // a[0..3]: x, y, width, height (a fill)
  opBorder,      // a[0..3]: x, y, width, height
  opArc,         // the points of the polygonal arc
  opWedge,       // the points, the centre first
  opText,        // the UTF-16 units; a[0..1]: the baseline's start
  opPicture,     // picture at a[0..1]; a mask in fore and back when twoColour
  opCopy,        // picture's a[0..1] to a[2..3], a[4] x a[5] of it
  opMaskedCopy,  // picture's a[0..1] to a[2..3] through mask
};
struct DrawRecord {
  DrawKind kind;
  int context = 0;
  int first = 0, count = 0;  // points (x, y pairs) in coords, or units in text
  double a[6] = {};
  int picture = -1, mask = -1;
  q32 fore = 0, back = 0;
  bool twoColour = false;
};
struct DrawList {
  std::vector<DrawRecord> records;  // oldest first
  std::vector<std::shared_ptr<const GcState>> contexts;
  std::vector<double> coords;
  std::vector<q16> text;
  std::vector<std::shared_ptr<GuiSurface>> pictures;
  size_t size() const { return records.size(); }
  bool empty() const { return records.empty(); }
  void clear();
  void clearRecords();  // the contexts kept
};

struct GuiSurface {
  SurfaceKind kind;
  int width = 0, height = 0;        // pixels; a window's content size
  cairo_surface_t *image = nullptr;  // pixmaps, windows: RGB24; masks: A8 (coverage); print jobs: a PDF page while they run
  // Windows only.
  q32 xid = 0;
  int winType = 0;
  q32 background = 0xFFFFFF;        // 0xRRGGBB
  DrawList displayList;
  bool needsShow = false;           // the backing changed since it was last shown
  bool iconic = false;              // drawing is dropped meanwhile
  int minWidth = 1, minHeight = 1, maxWidth = 0x7FFF, maxHeight = 0x7FFF;
};

// Pixel formats at the Smalltalk boundary (bytes, rows padded to 4 bytes):
// pixmaps 32 bits x,R,G,B most significant first; masks 8-bit grey; bit
// masks 1 bit per pixel, most significant bit first.
constexpr size_t stBytesPerRow(int bitsPerPixel, int width) {
  return size_t((q32(bitsPerPixel) * q32(width) + 31) / 32) * 4;
}
int stBitsPerPixel(const GuiSurface *s);
bool surfaceIsMask(const GuiSurface *s);
// A new ARGB32 image of a surface's picture with its own transparency:
// pixmaps and windows opaque, 8-bit masks opaque grey, bit masks black
// where set and clear elsewhere.  Null for a print job.
cairo_surface_t *surfacePicture(const GuiSurface *s);

// The largest surface made: cairo's own side limit, and 64 Mi pixels in all.
constexpr int maxSurfaceSide = 32767;
constexpr longlong maxSurfacePixels = longlong(1) << 26;

// Creation: a blank surface (a pixmap black, a mask clear), or one filled
// from Smalltalk pixel data of stBytesPerRow x height bytes.  Sizes below 0
// count as 0.  Null when the image cannot be made.
GuiSurface *newSurface(SurfaceKind kind, int width, int height);
GuiSurface *newSurfaceFromData(SurfaceKind kind, int width, int height, const q8 *data);
void releaseSurface(GuiSurface *s);

// Colours: a pixel value 0xAARRGGBB as cairo paint.  Pixmaps and windows
// take red, green and blue (alpha always 1); masks any non-zero value as
// covered (opaque) and zero as clear.
void setSourcePixel(const GuiSurface *s, cairo_t *cr, q32 pixel);

// Copies pixels out in the Smalltalk format: for a pixmap or window the
// rectangle (negative sizes take 0 pixels), rows of width x 4 bytes; for a
// mask the whole mask as 1-bit rows (the rectangle is ignored).  [out]
// holds [outBytes]; false when they do not fit, the buffer then untouched.
size_t surfaceContentsSize(const GuiSurface *s, int width, int height);
bool surfaceContents(GuiSurface *s, int x, int y, int width, int height, q8 *out, size_t outBytes);

// Drawing: queueDrawing begins an operation of [kind] in [gc] on [s] and
// answers the list its record (the list's last) and data go to: a
// window's display list, or a scratch list for an off-screen surface or
// an iconified window.  finishDrawing then draws it at once (off-screen),
// drops it (iconified) or leaves it queued (windows).
DrawList &queueDrawing(GuiSurface *s, const GcState &gc, DrawKind kind);
void finishDrawing(GuiSurface *s);
// A picture for the list's records, kept alive while the list holds it;
// answers its index.
int keepPicture(DrawList &list, std::shared_ptr<GuiSurface> picture);
// Performs one record (its context installed) and the whole list in order.
void performRecord(GuiSurface *dst, const DrawList &list, const DrawRecord &r, cairo_t *cr);
// Replays a window's display list into its backing.
void replayDisplayList(GuiSurface *w);
// The number of queued operations after which a window replays at once,
// so that a window nobody looks at keeps a bounded list.
constexpr size_t maxDisplayList = 4096;

// ---- Handles -------------------------------------------------------------------------

enum HandleKind : int { handleDisplay = 1, handlePixmap = 2, handleMask = 3, handleFont = 4, handleCursor = 5, handlePrintJob = 6 };
// A new id for [object] (0 when the table is full).  Ids have bit 31 set,
// which no XID has.
q32 registerHandle(HandleKind kind, void *object);
void *lookupHandle(HandleKind kind, q32 id);
void forgetHandle(HandleKind kind, q32 id);
// Forgets every id of [kind] (the objects themselves are the caller's).
void forgetAllHandles(HandleKind kind);
constexpr bool isTableId(q32 id) { return (id & 0x80000000u) != 0; }

// Windows by XID; none while the display's connection is lost.
void registerWindow(GuiSurface *w);
void forgetWindow(GuiSurface *w);
GuiSurface *windowForXid(q32 xid);
// Every window, in creation order.
std::vector<GuiSurface *> allWindows();

// The surface a Smalltalk drawable (an object whose slot 0 is a byte object
// of at least 4 bytes holding a handle) names, or null.
GuiSurface *unpackDrawable(oop drawable);
// The word of a drawable's handle object, and zeroing it (destroy).
bool drawableHandleWord(oop drawable, q32 *word);
void clearDrawableHandle(oop drawable);
// A new 4-byte handle object holding [word], or 0.
oop newHandleObject(q32 word);
