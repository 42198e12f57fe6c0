// Raster surfaces on cairo image surfaces, their handle tables and the
// windows' display lists.  cairo keeps pixels as native-endian words; the
// conversions here turn them into the byte layouts Smalltalk sees.
#include "ext/exGuiSurface.h"

#include "ext/exGuiContext.h"
#include "mman/mmAlloc.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "plat/x11Win.h"

#include <algorithm>
#include <cstring>
#include <map>

// The bits per pixel of the format Smalltalk sees, not of cairo's image: a bit mask answers 1
// though its image holds a byte per pixel. Windows and print jobs answer 0, so fillFromData has no
// row size for them.
int stBitsPerPixel(const GuiSurface *s) {
  switch (s->kind) {
  case surfPixmap: return 32;
  case surfMask: return 8;
  case surfBitMask: return 1;
  default: return 0;
  }
}

bool surfaceIsMask(const GuiSurface *s) { return s->kind == surfMask || s->kind == surfBitMask; }

// Builds the picture pixel by pixel into a fresh image that the caller must destroy. A window's
// queued drawing is not replayed here, so the picture shows the backing as it was last replayed.
cairo_surface_t *surfacePicture(const GuiSurface *s) {
  if (s->kind == surfPrint || !s->image) return nullptr;
  cairo_surface_t *out = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, s->width, s->height);
  // cairo may hold drawing back, so an image is flushed before its bytes are read directly and
  // marked dirty after they are written directly.
  cairo_surface_flush(s->image);
  const q8 *src = cairo_image_surface_get_data(s->image);
  int srcStride = cairo_image_surface_get_stride(s->image), stride = cairo_image_surface_get_stride(out);
  q8 *dst = cairo_image_surface_get_data(out);
  for (int y = 0; y < s->height; ++y)
    for (int x = 0; x < s->width; ++x) {
      const q8 *row = src + long(y) * srcStride;
      q32 v;
      // RGB24 leaves the top byte undefined, so it is masked off and replaced by full alpha.
      if (s->kind == surfPixmap || s->kind == surfWindow) v = 0xFF000000u | (reinterpret_cast<const q32 *>(row)[x] & 0xFFFFFF);
      else if (s->kind == surfMask) v = 0xFF000000u | q32(row[x]) * 0x010101u;
      else v = row[x] ? 0xFF000000u : 0;
      reinterpret_cast<q32 *>(dst + long(y) * stride)[x] = v;
    }
  cairo_surface_mark_dirty(out);
  return out;
}

namespace {

cairo_format_t formatOf(SurfaceKind kind) { return kind == surfMask || kind == surfBitMask ? CAIRO_FORMAT_A8 : CAIRO_FORMAT_RGB24; }

inline q32 readBigEndian(const q8 *p) { return q32(p[0]) << 24 | q32(p[1]) << 16 | q32(p[2]) << 8 | p[3]; }
inline void writeBigEndian(q8 *p, q32 v) {
  p[0] = q8(v >> 24);
  p[1] = q8(v >> 16);
  p[2] = q8(v >> 8);
  p[3] = q8(v);
}

// Expects [data] to hold height rows of stBytesPerRow bytes. cairo's stride can differ from that
// row size, so source and destination rows are located separately.
void fillFromData(GuiSurface *s, const q8 *data) {
  cairo_surface_flush(s->image);
  q8 *pixels = cairo_image_surface_get_data(s->image);
  int stride = cairo_image_surface_get_stride(s->image);
  size_t srcRow = stBytesPerRow(stBitsPerPixel(s), s->width);
  for (int y = 0; y < s->height; ++y) {
    const q8 *src = data + size_t(y) * srcRow;
    q8 *dst = pixels + long(y) * stride;
    switch (s->kind) {
    case surfPixmap:
      // The first byte of each group of four is dropped: the bytes 00 12 34 56 become the native
      // word 0x123456.
      for (int x = 0; x < s->width; ++x) reinterpret_cast<q32 *>(dst)[x] = readBigEndian(src + 4 * x) & 0xFFFFFF;
      break;
    case surfMask:
      memcpy(dst, src, size_t(s->width));
      break;
    case surfBitMask:
      // The leftmost pixel is the top bit of its byte: x = 10 reads bit 5 of src[1]. A set bit
      // becomes full coverage, 0xFF, since the image is A8.
      for (int x = 0; x < s->width; ++x) dst[x] = (src[x >> 3] >> (7 - (x & 7))) & 1 ? 0xFF : 0;
      break;
    default:
      break;
    }
  }
  cairo_surface_mark_dirty(s->image);
}

}  // namespace

GuiSurface *newSurface(SurfaceKind kind, int width, int height) {
  width = std::max(width, 0);
  height = std::max(height, 0);
  // Both limits are checked before cairo is asked: 8192 x 8192 is exactly 1 << 26 pixels and
  // passes, 8193 x 8192 is refused although each side is within its limit.
  if (width > maxSurfaceSide || height > maxSurfaceSide || longlong(width) * height > maxSurfacePixels) return nullptr;
  cairo_surface_t *image = cairo_image_surface_create(formatOf(kind), width, height);
  // cairo answers an error surface rather than null on failure, so the status has to be asked for,
  // and the error surface is still given back.
  if (cairo_surface_status(image) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(image);
    return nullptr;
  }
  GuiSurface *s = new GuiSurface;
  s->kind = kind;
  s->width = width;
  s->height = height;
  s->image = image;
  return s;
}

GuiSurface *newSurfaceFromData(SurfaceKind kind, int width, int height, const q8 *data) {
  GuiSurface *s = newSurface(kind, width, height);
  if (s) fillFromData(s, data);
  return s;
}

void releaseSurface(GuiSurface *s) {
  if (!s) return;
  cairo_surface_destroy(s->image);
  delete s;
}

// An A8 image stores only alpha, so for a mask the pixel value decides between alpha 1 and 0 and
// its colour plays no part. For the others 0xFF8000 gives red 1.0, green about 0.5 and blue 0.
void setSourcePixel(const GuiSurface *s, cairo_t *cr, q32 pixel) {
  if (surfaceIsMask(s)) {
    cairo_set_source_rgba(cr, 0, 0, 0, pixel ? 1.0 : 0.0);
    return;
  }
  cairo_set_source_rgb(cr, ((pixel >> 16) & 0xFF) / 255.0, ((pixel >> 8) & 0xFF) / 255.0, (pixel & 0xFF) / 255.0);
}

// Callers size their buffer with this, and surfaceContents checks against it. A 100 x 50 mask
// takes 16 bytes a row, 800 in all, whatever rectangle is passed; a 10 x 5 rectangle of a pixmap
// takes 200.
size_t surfaceContentsSize(const GuiSurface *s, int width, int height) {
  if (surfaceIsMask(s)) return stBytesPerRow(1, s->width) * size_t(s->height);
  return stBytesPerRow(32, std::max(width, 0)) * size_t(std::max(height, 0));
}

bool surfaceContents(GuiSurface *s, int x, int y, int width, int height, q8 *out, size_t outBytes) {
  if (s->kind == surfPrint || outBytes < surfaceContentsSize(s, width, height)) return false;
  // Brings the backing up to date first, so that drawing still queued on the window is included in
  // what is read.
  if (s->kind == surfWindow) replayDisplayList(s);
  cairo_surface_flush(s->image);
  const q8 *pixels = cairo_image_surface_get_data(s->image);
  int stride = cairo_image_surface_get_stride(s->image);
  if (surfaceIsMask(s)) {
    size_t dstRow = stBytesPerRow(1, s->width);
    for (int row = 0; row < s->height; ++row) {
      const q8 *src = pixels + long(row) * stride;
      q8 *dst = out + size_t(row) * dstRow;
      for (int col = 0; col < s->width; ++col) {
        q8 bit = q8(0x80 >> (col & 7));
        // Sets or clears one bit at a time, so the padding bits at the end of a row keep whatever
        // the buffer held.
        if (src[col]) dst[col >> 3] |= bit; else dst[col >> 3] &= q8(~bit);
      }
    }
    return true;
  }
  // Pixels outside the surface read as black.
  for (int row = 0; row < height; ++row) {
    q8 *dst = out + size_t(row) * size_t(width) * 4;
    int sy = y + row;
    for (int col = 0; col < width; ++col) {
      int sx = x + col;
      q32 v = 0;
      if (sx >= 0 && sy >= 0 && sx < s->width && sy < s->height)
        v = reinterpret_cast<const q32 *>(pixels + long(sy) * stride)[sx] & 0xFFFFFF;
      writeBigEndian(dst + 4 * col, v);
    }
  }
  return true;
}

void DrawList::clear() {
  clearRecords();
  contexts.clear();
}

// Records point into these pools by index, so the pools are emptied together with them. Emptying
// the pictures also gives up this list's share in them.
void DrawList::clearRecords() {
  records.clear();
  coords.clear();
  text.clear();
  pictures.clear();
}

namespace {

// All off-screen surfaces and iconified windows share this one list, so an operation must be
// finished with finishDrawing before the next begins: queueDrawing empties its records.
DrawList scratch;  // an off-screen operation on its way to its surface

// Performs the list on [cr] in order; each run of records in the same
// context installs it once, and each record's own changes end with it.
void performList(GuiSurface *dst, const DrawList &list, cairo_t *cr) {
  if (list.records.size() == 1) {  // an off-screen operation: [cr] ends with it
    installContext(*list.contexts[size_t(list.records[0].context)], dst, cr);
    performRecord(dst, list, list.records[0], cr);
    return;
  }
  int installed = -1;
  for (const DrawRecord &r : list.records) {
    // For records in contexts 0, 0, 1, context 0 is installed once for the first two, then undone
    // by the restore before context 1 goes in.
    if (r.context != installed) {
      if (installed >= 0) cairo_restore(cr);
      cairo_save(cr);
      installContext(*list.contexts[size_t(r.context)], dst, cr);
      installed = r.context;
    }
    cairo_save(cr);
    performRecord(dst, list, r, cr);
    cairo_restore(cr);
  }
  if (installed >= 0) cairo_restore(cr);
}

void performNow(GuiSurface *s, DrawList &list) {
  cairo_t *cr = cairo_create(s->image);
  performList(s, list, cr);
  cairo_destroy(cr);
}

}  // namespace

// The caller fills in the record and pools of the answered list, then calls finishDrawing on the
// same surface.
DrawList &queueDrawing(GuiSurface *s, const GcState &gc, DrawKind kind) {
  bool queued = s->kind == surfWindow && !s->iconic;
  DrawList &list = queued ? s->displayList : scratch;
  // The scratch list keeps its last context: an off-screen surface drawn
  // on again in the same context reuses it.
  if (!queued) list.clearRecords();
  // Only the latest context is compared, so drawing in A, B, A on a window stores three contexts,
  // while a run in A shares one. The scratch list drops its old context first, so its record's
  // index is 0.
  if (list.contexts.empty() || !sameContext(*list.contexts.back(), gc)) {
    if (!queued) list.contexts.clear();
    list.contexts.push_back(std::make_shared<const GcState>(gc));
  }
  DrawRecord r;
  r.kind = kind;
  r.context = int(list.contexts.size() - 1);
  list.records.push_back(r);
  return list;
}

void finishDrawing(GuiSurface *s) {
  // Must choose the list by the same test as queueDrawing, or a record would be left in the wrong
  // one.
  if (s->kind == surfWindow && !s->iconic) {
    if (s->displayList.size() >= maxDisplayList) replayDisplayList(s);
    return;
  }
  // An iconified window's record is not performed, just cleared from the scratch list.
  if (s->kind != surfWindow) performNow(s, scratch);
  scratch.clearRecords();
}

int keepPicture(DrawList &list, std::shared_ptr<GuiSurface> picture) {
  list.pictures.push_back(std::move(picture));
  return int(list.pictures.size() - 1);
}

// An empty list returns before needsShow is touched, so a window without new drawing is not copied
// to the screen on this account. Clearing afterwards drops contexts and pictures too, so nothing
// is drawn twice.
void replayDisplayList(GuiSurface *w) {
  if (w->displayList.empty()) return;
  performNow(w, w->displayList);
  w->displayList.clear();
  w->needsShow = true;
}

// ---- Handles -------------------------------------------------------------------------

namespace {

// A null object marks a free slot. The generation goes up each time the slot is given up, which is
// what makes old ids stop matching.
struct HandleSlot {
  void *object = nullptr;
  q32 generation = 0;
};
// Kinds run from 1 to 6 and index the tables directly, so entry 0 stays unused. A new HandleKind
// needs this raised.
constexpr int kindCount = 7;
// The index has 16 bits in an id and counts from 1, hence at most 0xFFFF slots per kind.
constexpr q32 maxSlots = 0xFFFF;
std::vector<HandleSlot> tables[kindCount];
std::vector<q32> freeSlots[kindCount];
std::map<q32, GuiSurface *> windowsByXid;
std::vector<GuiSurface *> windowOrder;

// Bit 31 is the tag, then 7 bits of kind, 8 of generation and 16 of index: kind 2, generation 1,
// index 5 gives 0x82010005.
q32 makeId(HandleKind kind, q32 index, q32 generation) {
  return 0x80000000u | q32(kind) << 24 | (generation & 0xFF) << 16 | index;
}

}  // namespace

// Takes the most recently freed slot before growing the table. The object stays the caller's, who
// must forget the id before deleting it.
q32 registerHandle(HandleKind kind, void *object) {
  std::vector<HandleSlot> &table = tables[kind];
  q32 index;
  if (!freeSlots[kind].empty()) {
    index = freeSlots[kind].back();
    freeSlots[kind].pop_back();
  } else {
    if (table.size() >= maxSlots) return 0;
    table.emplace_back();
    index = q32(table.size());  // ids count from 1, so no id is all zero below the tag
  }
  HandleSlot &slot = table[index - 1];
  slot.object = object;
  return makeId(kind, index, slot.generation);
}

void *lookupHandle(HandleKind kind, q32 id) {
  if (!isTableId(id) || (id >> 24 & 0x7F) != q32(kind)) return nullptr;
  q32 index = id & 0xFFFF;
  std::vector<HandleSlot> &table = tables[kind];
  if (index == 0 || index > table.size()) return nullptr;
  HandleSlot &slot = table[index - 1];
  // An id carries just the low 8 bits of the generation, so just those are compared.
  if (!slot.object || (slot.generation & 0xFF) != (id >> 16 & 0xFF)) return nullptr;
  return slot.object;
}

// The lookup first makes a stale or repeated id a no-op; otherwise a slot could enter the free
// list twice and be given to two objects. After 0x82000001 is forgotten, the slot's next id is
// 0x82010001.
void forgetHandle(HandleKind kind, q32 id) {
  if (!lookupHandle(kind, id)) return;
  q32 index = id & 0xFFFF;
  HandleSlot &slot = tables[kind][index - 1];
  slot.object = nullptr;
  slot.generation++;
  freeSlots[kind].push_back(index);
}

void forgetAllHandles(HandleKind kind) {
  std::vector<HandleSlot> &table = tables[kind];
  // Rebuilds each slot's current id; free slots fail the lookup in forgetHandle and are passed
  // over.
  for (size_t i = 0; i < table.size(); ++i) forgetHandle(kind, makeId(kind, q32(i + 1), table[i].generation));
}

void registerWindow(GuiSurface *w) {
  windowsByXid[w->xid] = w;
  windowOrder.push_back(w);
}

// Reads the xid from [w], so it must run before releaseSurface.
void forgetWindow(GuiSurface *w) {
  windowsByXid.erase(w->xid);
  windowOrder.erase(std::remove(windowOrder.begin(), windowOrder.end(), w), windowOrder.end());
}

GuiSurface *windowForXid(q32 xid) {
  if (wsConnectionLost()) return nullptr;
  auto it = windowsByXid.find(xid);
  return it == windowsByXid.end() ? nullptr : it->second;
}

// Answers a copy, so a caller may forget windows while walking it.
std::vector<GuiSurface *> allWindows() { return windowOrder; }

bool drawableHandleWord(oop drawable, q32 *word) {
  if (!oopIsObj(drawable) || !objHasPtrs(drawable) || objOopDataSlots(drawable) < 1) return false;
  oop handle = objSlot(drawable, 0);
  if (!oopIsObj(handle) || objHasPtrs(handle) || objByteDataSize(handle) < 4) return false;
  memcpy(word, objBytePtr(handle), 4);
  return true;
}

void clearDrawableHandle(oop drawable) {
  q32 word;
  if (drawableHandleWord(drawable, &word)) memset(objBytePtr(objSlot(drawable, 0)), 0, 4);
}

// A zeroed word names nothing, bit 31 tells table ids from XIDs, and each lookup refuses ids of
// another kind, so at most one of the three can match.
GuiSurface *unpackDrawable(oop drawable) {
  q32 word;
  if (!drawableHandleWord(drawable, &word) || word == 0) return nullptr;
  if (!isTableId(word)) return windowForXid(word);
  if (void *p = lookupHandle(handlePixmap, word)) return static_cast<GuiSurface *>(p);
  if (void *p = lookupHandle(handleMask, word)) return static_cast<GuiSurface *>(p);
  // A print job is drawn on only while it runs.
  auto *job = static_cast<GuiSurface *>(lookupHandle(handlePrintJob, word));
  return job && job->image ? job : nullptr;
}

oop newHandleObject(q32 word) {
  oop handle = allocVSObj(sysOop(byteArrayClassX), 4);
  if (!handle) return 0;
  memcpy(objBytePtr(handle), &word, 4);
  return handle;
}
