// Fonts on fontconfig and pango, and the font primitives.  A font is a
// pango description of one installed face, found from the image's
// description by a weight search over its family's faces; sizes are in
// pixels (points at 72 per inch).  Handles hold ids of the font table, so
// an unloaded font's id names nothing: text drawn and widths asked with it
// fail.  Text reaches pango as UTF-8, a lone surrogate as U+FFFD, a NUL
// as nothing.
#include "ext/exGuiFonts.h"

#include "ext/exGui.h"
#include "ext/exGuiSurface.h"
#include "mman/mmAlloc.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "prim/prUserApi.h"
#include "prim/prUtf8.h"
#include "stack/primCall.h"
#include "tran/nmPrimTable.h"

#include <algorithm>
#include <cairo.h>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fontconfig/fontconfig.h>
#include <glib-object.h>
#include <glib.h>
#include <pango/pango.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>
#include <strings.h>
#include <unordered_map>

struct GuiFont {
  PangoFontDescription *desc = nullptr;  // one face, absolute size in pixels
  float size = 0, weight = 0, ascent = 0, descent = 0;
  // Widths already shaped, by UTF-16 unit: the image asks for the same
  // characters again and again, and each shaping costs microseconds.
  mutable std::unordered_map<q16, int> widths;
  ~GuiFont() {
    if (desc) pango_font_description_free(desc);
  }
};

namespace {

PangoFontMap *fontMap = nullptr;
PangoContext *measureContext = nullptr, *drawContext = nullptr;

PangoFontMap *theFontMap() {
  if (!fontMap) fontMap = pango_cairo_font_map_new();
  return fontMap;
}

PangoContext *theMeasureContext() {
  if (!measureContext) measureContext = pango_font_map_create_context(theFontMap());
  return measureContext;
}

PangoContext *theDrawContext() {
  if (!drawContext) drawContext = pango_font_map_create_context(theFontMap());
  return drawContext;
}

// The 1..14 weight scale of descriptions as pango weights: 5 regular,
// 9 bold; the steps between named weights have no face of their own.
const int pangoWeights[15] = {400, 100, 200, 300, 350, 400, 500, 550, 600, 700, 750, 800, 900, 950, 1000};

// The generic names pango lists beside the installed families.
bool isGenericFamily(const char *name) {
  for (const char *generic : {"Sans", "Serif", "Monospace", "System-ui"})
    if (strcasecmp(name, generic) == 0) return true;
  return false;
}

std::vector<PangoFontFamily *> families() {
  PangoFontFamily **list = nullptr;
  int n = 0;
  pango_font_map_list_families(theFontMap(), &list, &n);
  std::vector<PangoFontFamily *> out;
  for (int i = 0; i < n; ++i)
    if (!isGenericFamily(pango_font_family_get_name(list[i]))) out.push_back(list[i]);
  g_free(list);
  std::sort(out.begin(), out.end(), [](PangoFontFamily *a, PangoFontFamily *b) {
    return strcmp(pango_font_family_get_name(a), pango_font_family_get_name(b)) < 0;
  });
  return out;
}

std::vector<PangoFontFace *> facesOf(PangoFontFamily *family) {
  PangoFontFace **list = nullptr;
  int n = 0;
  pango_font_family_list_faces(family, &list, &n);
  std::vector<PangoFontFace *> out;  // installed faces only, none made up by slanting
  for (int i = 0; i < n; ++i)
    if (!pango_font_face_is_synthesized(list[i])) out.push_back(list[i]);
  g_free(list);
  return out;
}

PangoFontFamily *familyNamed(const char *name) {
  for (PangoFontFamily *f : families())
    if (strcasecmp(pango_font_family_get_name(f), name) == 0) return f;
  return nullptr;
}

enum WidthTrait { widthNormal, widthCondensed, widthExpanded };

bool faceMatches(PangoFontDescription *d, int weight, bool italic, WidthTrait width) {
  if (pango_font_description_get_weight(d) != weight) return false;
  bool slanted = pango_font_description_get_style(d) != PANGO_STYLE_NORMAL;
  if (slanted != italic) return false;
  PangoStretch s = pango_font_description_get_stretch(d);
  switch (width) {
  case widthCondensed: return s < PANGO_STRETCH_NORMAL;
  case widthExpanded: return s > PANGO_STRETCH_NORMAL;
  default: return s == PANGO_STRETCH_NORMAL;
  }
}

// The family's face of exactly this weight and these traits, or null.
PangoFontDescription *faceFor(PangoFontFamily *family, int weight, bool italic, WidthTrait width) {
  if (!family) return nullptr;
  for (PangoFontFace *face : facesOf(family)) {
    PangoFontDescription *d = pango_font_face_describe(face);
    if (faceMatches(d, weight, italic, width)) return d;
    pango_font_description_free(d);
  }
  return nullptr;
}

// A full font name ("DejaVu Sans Bold"): the face its words describe, when
// its family is installed.
PangoFontDescription *faceByFullName(const char *name) {
  PangoFontDescription *wanted = pango_font_description_from_string(name);
  const char *familyName = pango_font_description_get_family(wanted);
  PangoFontDescription *found = nullptr;
  if (familyName && familyNamed(familyName)) {
    PangoFont *font = pango_font_map_load_font(theFontMap(), theMeasureContext(), wanted);
    if (font) {
      found = pango_font_describe(font);
      g_object_unref(font);
    }
  }
  pango_font_description_free(wanted);
  return found;
}

void measureMetrics(GuiFont *f) {
  PangoFont *font = pango_font_map_load_font(theFontMap(), theMeasureContext(), f->desc);
  if (!font) return;
  PangoFontMetrics *m = pango_font_get_metrics(font, nullptr);
  float ascent = float(pango_font_metrics_get_ascent(m)) / PANGO_SCALE;
  float descent = float(pango_font_metrics_get_descent(m)) / PANGO_SCALE;
  float height = float(pango_font_metrics_get_height(m)) / PANGO_SCALE;
  if (height <= 0) height = ascent + descent;
  // The descent is the descender's magnitude plus half a pixel; ascent and
  // descent together make the line height.
  f->descent = 0.5f + descent;
  f->ascent = height - f->descent;
  pango_font_metrics_unref(m);
  g_object_unref(font);
}

// A cursor over a font description: a word, then numbers read with
// from_chars, which knows no locale (a decimal comma in the user's locale
// must not stop "0.357" at its point).
struct DescriptionReader {
  const char *p, *end;
  void skipSpace() {
    while (p < end && isspace((unsigned char)*p)) ++p;
  }
  bool word(char *out, size_t room) {
    skipSpace();
    size_t n = 0;
    while (p < end && !isspace((unsigned char)*p) && n + 1 < room) out[n++] = *p++;
    out[n] = 0;
    return n > 0;
  }
  template <typename T> bool number(T *out) {
    skipSpace();
    if (p < end && *p == '+') ++p;
    auto [stop, error] = std::from_chars(p, end, *out);
    p = stop;
    return error == std::errc();
  }
};

PangoLayout *measureLayout(const GuiFont *f) {
  PangoLayout *layout = pango_layout_new(theMeasureContext());
  pango_layout_set_font_description(layout, f->desc);
  return layout;
}

}  // namespace

bool fontPrefixMatches(const char *name, const char *pattern) {
  size_t prefix = strcspn(pattern, "*");
  return strncasecmp(name, pattern, prefix) == 0;
}

std::shared_ptr<GuiFont> openFont(const char *description) {
  char familyWord[256] = {};
  long long size = 0;
  int italicFlag = 0;
  float fraction = 0, width = 0;
  DescriptionReader in{description, description + strlen(description)};
  if (!in.word(familyWord, sizeof familyWord) || !in.number(&size) || !in.number(&fraction) ||
      !in.number(&italicFlag) || !in.number(&width))
    return nullptr;
  // Past this, pango's sizes (in 1/1024ths, in an int) and FreeType's
  // metrics overflow.
  if (size < 1 || size > maxFontSize) return nullptr;
  for (char *c = familyWord; *c; ++c)
    if (*c == '_') *c = ' ';
  bool italic = italicFlag != 0;
  WidthTrait trait = width < 0.3f ? widthCondensed : width > 0.7f ? widthExpanded : widthNormal;
  PangoFontFamily *family = familyNamed(familyWord);
  // The weight search: heavier from the start up to 13, then lighter.
  float start = fraction * 14;
  if (!(start >= 1)) start = 1;
  start = std::min(start, 14.0f);
  float w = start;
  bool heavier = true;
  PangoFontDescription *desc = nullptr;
  for (;;) {
    desc = faceFor(family, pangoWeights[int(w)], italic, trait);
    if (desc) break;
    w += heavier ? 1 : -1;
    if (heavier && w >= 14) {
      heavier = false;
      w = start - 1;
    }
    if (w <= 1) break;
  }
  if (!desc) desc = faceByFullName(familyWord);
  if (!desc) return nullptr;
  auto font = std::make_shared<GuiFont>();
  pango_font_description_set_absolute_size(desc, double(size) * PANGO_SCALE);
  font->desc = desc;
  font->size = float(size);
  font->weight = w;
  measureMetrics(font.get());
  return font;
}

float fontAscent(const GuiFont &f) { return f.ascent; }
float fontDescent(const GuiFont &f) { return f.descent; }
float fontWeightReached(const GuiFont &f) { return f.weight; }
std::string fontFaceName(const GuiFont &f) {
  PangoFontDescription *d = pango_font_description_copy(f.desc);
  pango_font_description_unset_fields(d, PANGO_FONT_MASK_SIZE);
  char *whole = pango_font_description_to_string(d);
  std::string out = whole;
  g_free(whole);
  pango_font_description_free(d);
  return out;
}

int characterWidth(const GuiFont &f, q32 code) {
  q16 unit = q16(code & 0xFFFF);
  if (auto known = f.widths.find(unit); known != f.widths.end()) return known->second;
  std::string utf8 = utf8OfUtf16(&unit, 1);
  PangoLayout *layout = measureLayout(&f);
  pango_layout_set_text(layout, utf8.data(), int(utf8.size()));
  PangoRectangle logical;
  pango_layout_get_extents(layout, nullptr, &logical);
  g_object_unref(layout);
  int width = int(std::round(float(logical.width) / PANGO_SCALE));
  f.widths.emplace(unit, width);
  return width;
}

std::vector<std::pair<std::string, std::string>> listFaces(const char *familyPattern) {
  std::vector<std::pair<std::string, std::string>> out;
  for (PangoFontFamily *family : families()) {
    const char *name = pango_font_family_get_name(family);
    if (!fontPrefixMatches(name, familyPattern)) continue;
    for (PangoFontFace *face : facesOf(family)) out.emplace_back(name, pango_font_face_get_face_name(face));
  }
  return out;
}

void useFontConfigFile(const char *path) {
  FcConfig *config = FcConfigCreate();
  FcConfigParseAndLoad(config, reinterpret_cast<const FcChar8 *>(path), FcTrue);
  FcConfigBuildFonts(config);
  for (PangoContext **c : {&measureContext, &drawContext}) {
    if (*c) g_object_unref(*c);
    *c = nullptr;
  }
  if (fontMap) g_object_unref(fontMap);
  fontMap = pango_cairo_font_map_new();
  pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(fontMap), config);
  FcConfigDestroy(config);
}

std::shared_ptr<GuiFont> lookupFont(q32 id) {
  auto *p = static_cast<std::shared_ptr<GuiFont> *>(lookupHandle(handleFont, id));
  return p ? *p : nullptr;
}

// Draws UTF-16 text with its baseline at (x, y) in the context's font and
// in its pixel value (also when the paint is a pattern or absent).
void drawText(const GcState &gc, std::vector<q16> units, double x, double y) {
  if (!gc.font) return;
  DrawList &list = queueDrawing(gc.surface, gc, opText);
  DrawRecord &r = list.records.back();
  r.first = int(list.text.size());
  r.count = int(units.size());
  r.a[0] = x;
  r.a[1] = y;
  list.text.insert(list.text.end(), units.begin(), units.end());
  finishDrawing(gc.surface);
}

void performText(const GcState &gc, GuiSurface *dst, const DrawList &list, const DrawRecord &r, cairo_t *cr) {
  setSourcePixel(dst, cr, gc.paint);
  std::string utf8 = utf8OfUtf16(list.text.data() + r.first, size_t(r.count));
  // Pango ends the text at a NUL: the unit 0 draws nothing, and what
  // follows it is drawn.
  utf8.erase(std::remove(utf8.begin(), utf8.end(), '\0'), utf8.end());
  PangoContext *context = theDrawContext();
  pango_cairo_update_context(cr, context);
  PangoLayout *layout = pango_layout_new(context);
  pango_layout_set_font_description(layout, gc.font->desc);
  pango_layout_set_text(layout, utf8.data(), int(utf8.size()));
  double baseline = double(pango_layout_get_baseline(layout)) / PANGO_SCALE;
  cairo_move_to(cr, r.a[0], r.a[1] - baseline);
  pango_cairo_show_layout(cr, layout);
  g_object_unref(layout);
}

namespace {

// ---- Listing -------------------------------------------------------------------------------

oop failWith(int entry, int numArgs) { FAIL_PRIM(entry, numArgs); }

// The family pattern of a font pattern: its third dash-separated field.
std::string familyPatternOf(const std::string &pattern) {
  std::vector<std::string> fields(1);
  for (char c : pattern) {
    if (c == '-') fields.emplace_back();
    else fields.back() += c;
  }
  return fields.size() > 2 ? fields[2] : "";
}

oop listFontsMatching(const char *familyPattern) {
  auto faces = listFaces(familyPattern);
  oop answer = allocVSObj(sysOop(arrayClassX), q32(faces.size()));
  if (!answer) return 0;
  for (size_t i = 0; i < faces.size(); ++i) {
    std::string family = faces[i].first.substr(0, 100), style = faces[i].second.substr(0, 98);
    std::replace(family.begin(), family.end(), ' ', '_');
    std::string name = family + "-" + style;
    oop s = STStringWithSize(name.data(), q32(name.size()));
    if (!s) break;
    objStoreSlot(answer, q32(i), s);
  }
  return answer;
}

oop primListFonts(oop) {
  oop answer = listFontsMatching("");
  if (!answer) return failWith(primErrNoMemory, 0);
  return answer;
}

oop primListFontsMatchingString(oop, oop pattern) {
  char buffer[256];
  if (!copyToCString(pattern, buffer, 255)) return failWith(primErrNoMemory, 1);
  oop answer = listFontsMatching(familyPatternOf(buffer).c_str());
  if (!answer) return failWith(primErrNoMemory, 1);
  return answer;
}

// ---- Opening, widths, unloading --------------------------------------------------------------

oop primNewOpenFont(oop, oop description) {
  char buffer[256];
  if (!copyToCString(description, buffer, 255)) return failWith(primErrBadArgument, 1);
  oop result = allocVSObj(sysOop(arrayClassX), 3);
  if (!result) return failWith(primErrNoMemory, 1);
  std::shared_ptr<GuiFont> font = openFont(buffer);
  if (!font) return failWith(primErrNoMemory, 1);
  auto *held = new std::shared_ptr<GuiFont>(font);
  q32 id = registerHandle(handleFont, held);
  oop handle = id ? newHandleObject(id) : 0;
  if (!handle) {
    forgetHandle(handleFont, id);
    delete held;
    return failWith(primErrNoMemory, 1);
  }
  objStoreSlot(result, 0, handle);
  objStoreSlot(result, 1, oopFromInt(oopInt(font->ascent)));
  objStoreSlot(result, 2, oopFromInt(oopInt(font->descent + 0.5f)));
  return result;
}

bool fontHandleId(oop fontObject, q32 *id) { return drawableHandleWord(fontObject, id); }

// The widths go into an Array (or an instance of a subclass) that a
// program's stores may change, never into an object the engine reads.
oop primGetFontWidths(oop rcvr, oop startChar, oop widthArray) {
  if (!oopIsInt(startChar) || oopIntVal(startChar) < 0 || !oopIsObj(widthArray) || !objHasPtrs(widthArray) ||
      !isKindOf(widthArray, sysOop(arrayClassX)) || objIsImmutable(widthArray))
    return failWith(primErrBadArgument, 2);
  q32 id;
  std::shared_ptr<GuiFont> font = fontHandleId(rcvr, &id) ? lookupFont(id) : nullptr;
  if (!font) return failWith(primErrBadReceiver, 2);
  q32 start = q32(oopIntVal(startChar));
  for (q32 i = 0, n = objOopDataSlots(widthArray); i < n; ++i)
    objSetSlotNoCheck(widthArray, i, oopFromInt(characterWidth(*font, start + i)));
  return rcvr;
}

oop primUnloadFont(oop rcvr) {
  q32 id;
  if (!fontHandleId(rcvr, &id) || id == 0) return failWith(primErrBadReceiver, 0);
  auto *held = static_cast<std::shared_ptr<GuiFont> *>(lookupHandle(handleFont, id));
  if (!held) return failWith(primErrBadReceiver, 0);
  forgetHandle(handleFont, id);
  delete held;
  objStoreSlot(rcvr, 0, sysOop(nilOopX));
  return rcvr;
}

// ---- Text ------------------------------------------------------------------------------------

bool isByteObject(oop o) { return oopIsObj(o) && !objHasPtrs(o); }

// The range [start, end] (1-based, inclusive) of a string of [length] units.
bool unpackRange(oop start, oop end, size_t length, size_t *first, size_t *count) {
  if (!oopIsInt(start) || !oopIsInt(end)) return false;
  oopInt s = oopIntVal(start), e = oopIntVal(end);
  if (s < 1 || e < s || size_t(e) > length) return false;
  *first = size_t(s - 1);
  *count = size_t(e - s + 1);
  return true;
}

q16 unitAt(oop twoByteString, size_t i) {
  q16 u;
  memcpy(&u, objBytePtr(twoByteString) + 2 * i, 2);
  return u;
}

q16 mapEntry(oop map, q32 index) {
  q16 u;
  memcpy(&u, objBytePtr(map) + 2 * index, 2);
  return u;
}

bool isCharacterMap(oop map) { return isByteObject(map) && objByteDataSize(map) >= 512; }

// A context whose font slot holds a handle of an unloaded font would draw
// nothing: the primitive fails rather than answer as if it had drawn.
oop showText(oop rcvr, const std::vector<q16> &units, int x, int y, int numArgs) {
  GcState gc;
  if (!allocGraphicsContext(rcvr, gcTextFields, &gc)) return rcvr;
  if (!gc.font) return failWith(primErrBadReceiver, numArgs);
  drawText(gc, units, gc.offsetX + x, gc.offsetY + y + 0.5);
  return rcvr;
}

oop primDisplayMappedString(oop rcvr, oop string, oop start, oop end, oop position, oop map) {
  int x, y;
  size_t first, count;
  if (!isByteObject(string) || !unpackPointOop(position, &x, &y) || !isCharacterMap(map) ||
      !unpackRange(start, end, objByteDataSize(string), &first, &count))
    return failWith(primErrBadArgument, 5);
  std::vector<q16> units(count);
  for (size_t i = 0; i < count; ++i) units[i] = mapEntry(map, objBytePtr(string)[first + i]);
  return showText(rcvr, units, x, y, 5);
}

oop primDisplayTwoByteString(oop rcvr, oop string, oop start, oop end, oop position, oop maps) {
  int x, y;
  size_t first, count;
  bool mapsUsable = oopIsObj(maps) && objHasPtrs(maps) && isKindOf(maps, sysOop(arrayClassX)) &&
                    objOopDataSlots(maps) >= 256;
  if (!isByteObject(string) || !unpackPointOop(position, &x, &y) || !mapsUsable ||
      !unpackRange(start, end, objByteDataSize(string) / 2, &first, &count))
    return failWith(primErrBadArgument, 5);
  std::vector<q16> units(count);
  for (size_t i = 0; i < count; ++i) {
    q16 c = unitAt(string, first + i);
    oop map = objSlot(maps, c >> 8);
    if (!isCharacterMap(map)) return failWith(primErrBadArgument, 5);
    units[i] = mapEntry(map, c & 0xFF);
  }
  return showText(rcvr, units, x, y, 5);
}

oop primDisplayWideChars(oop rcvr, oop string, oop start, oop end, oop position) {
  int x, y;
  size_t first, count;
  if (!isByteObject(string) || !unpackPointOop(position, &x, &y) ||
      !unpackRange(start, end, objByteDataSize(string) / 2, &first, &count))
    return failWith(primErrBadArgument, 4);
  std::vector<q16> units(count);
  for (size_t i = 0; i < count; ++i) units[i] = unitAt(string, first + i);
  return showText(rcvr, units, x, y, 4);
}

oop primDisplayCharacter(oop rcvr, oop charIndex, oop position) {
  int x, y;
  if (!oopIsInt(charIndex) || !unpackPointOop(position, &x, &y)) return failWith(primErrBadArgument, 2);
  oopInt code = oopIntVal(charIndex);
  if (code < 0 || code > 0xFFFF) return failWith(primErrBadArgument, 2);
  return showText(rcvr, {q16(code)}, x, y, 2);
}

}  // namespace

void initMacXFontPrims() {
  addCPrimitive(977, primListFonts, 0);
  addCPrimitive(978, primListFontsMatchingString, 1);
  addCPrimitive(908, primNewOpenFont, 1);
  addCPrimitive(916, primGetFontWidths, 2);
  addCPrimitive(980, primUnloadFont, 0);
  addCPrimitive(957, primDisplayMappedString, 5);
  addCPrimitive(974, primDisplayTwoByteString, 5);
  addCPrimitive(975, primDisplayWideChars, 4);
  addCPrimitive(976, primDisplayCharacter, 2);
  addCPrimitive(1201, primListFonts, 0);
  addCPrimitive(1214, primNewOpenFont, 1);
  addCPrimitive(1220, primDisplayMappedString, 5);
  addCPrimitive(1221, primDisplayCharacter, 2);
  addCPrimitive(1223, primDisplayWideChars, 4);
}
