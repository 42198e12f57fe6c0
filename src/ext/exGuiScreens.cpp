// Screens and display primitives, the internal menu model with its Edit
// menu, and the clipboard.  Host colours come from a fixed palette, the
// fifteen roles' values in hostPalette below.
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
#include "prim/prCApi.h"
#include "prim/prUserApi.h"
#include "stack/primCall.h"
#include "tran/nmPrimTable.h"

#include <string>
#include <vector>

namespace {

// ---- Screens -----------------------------------------------------------------------------

oop primScreenFlush(oop rcvr) {
  showChangedWindows();
  wsSync();
  return rcvr;
}

// Builds an Array of small integers, or answers 0 when the allocation fails; callers inside other
// primitives turn that 0 into their own failure with the right argument count.
oop smallIntArray(std::initializer_list<int> values) {
  oop a = allocVSObj(sysOop(arrayClassX), q32(values.size()));
  if (!a) return 0;
  q32 i = 0;
  // The unchecked store is enough here because each value is an immediate integer; slots that take
  // a real object go through objStoreSlot instead.
  for (int v : values) objSetSlotNoCheck(a, i++, oopFromInt(v));
  return a;
}

// Answers one {left, bottom, right, top} array per monitor, the primary first. With a 1920x1080
// primary at (0,0) and a 1280x1024 monitor at (1920,0), the second gets x = 1920 and y = 1080 -
// 1024 = 56, hence {1920, 56, 3200, 1080}. Fails when no window system is open or it reports no
// monitor.
oop primGetScreenDimensions(oop) {
  int n = wsIsOpen() ? wsMonitorCount() : 0;
  if (n < 1) FAIL_PRIM(primErrGeneral, 0);
  oop all = allocVSObj(sysOop(arrayClassX), q32(n));
  if (!all) FAIL_PRIM(primErrNoMemory, 0);
  WsRect primary = wsMonitor(0);
  for (int i = 0; i < n; ++i) {
    WsRect m = wsMonitor(i);
    // Bottom-left origin on the primary monitor, y upwards.
    int x = m.x - primary.x, y = primary.height - (m.y - primary.y + m.height);
    oop r = smallIntArray({x, y, x + m.width, y + m.height});
    if (!r) FAIL_PRIM(primErrNoMemory, 0);
    objStoreSlot(all, q32(i), r);
  }
  return all;
}

// Answers the X ids of the windows that are both mapped and not iconic, in the order
// wsSortByStacking leaves them. With no such window the answer is an empty Array, not a failure.
oop primQueryStackingOrder(oop rcvr) {
  if (!screenFromOop(rcvr)) FAIL_PRIM(primErrBadArgument, 0);
  std::vector<q32> visible;
  for (GuiSurface *w : allWindows())
    if (wsIsMapped(w->xid) && !w->iconic) visible.push_back(w->xid);
  // Sorts the ids in place, so this has to come before they are copied into the Array.
  wsSortByStacking(visible.data(), int(visible.size()));
  oop a = allocVSObj(sysOop(arrayClassX), q32(visible.size()));
  if (!a) FAIL_PRIM(primErrNoMemory, 0);
  for (size_t i = 0; i < visible.size(); ++i) {
    // Making the integer object can itself fail, so each id is checked before it is stored.
    oop id = cUnsignedToOop(visible[i]);
    if (!id) FAIL_PRIM(primErrNoMemory, 0);
    objStoreSlot(a, q32(i), id);
  }
  return a;
}

// x and y count from the primary monitor's corner and are not flipped, unlike the bottom-left
// coordinates primGetScreenDimensions answers. A point over no window answers nil; only bad
// arguments or lack of memory fail.
oop primWindowAtPoint(oop rcvr, oop x, oop y) {
  if (!oopIsInt(x) || !oopIsInt(y) || !screenFromOop(rcvr)) FAIL_PRIM(primErrBadArgument, 2);
  WsRect primary = wsMonitor(0);
  GuiSurface *w = windowAtPoint(primary.x + oopIntVal(x), primary.y + oopIntVal(y));
  if (!w) return sysOop(nilOopX);
  oop answer = cUnsignedToOop(w->xid);
  if (!answer) FAIL_PRIM(primErrNoMemory, 2);
  return answer;
}

// {1, {2b, m, b, m, 0, m}}: the shifts and masks of red, green and blue.
oop decomposedColormap(int b) {
  // With b = 8, m is 255 and the answer is {1, {16, 255, 8, 255, 0, 255}}.
  int m = (1 << b) - 1;
  oop shifts = smallIntArray({2 * b, m, b, m, 0, m});
  oop answer = shifts ? allocVSObj(sysOop(arrayClassX), 2) : 0;
  if (!answer) return 0;
  objSetSlotNoCheck(answer, 0, oopFromInt(1));
  objStoreSlot(answer, 1, shifts);
  return answer;
}

oop primDeviceColormap(oop) {
  // MainScreen's fields are filled by this call, so it must precede any read of them.
  initializeMainScreen();
  oop answer = decomposedColormap(int(MainScreen.bitsPerSample));
  if (!answer) FAIL_PRIM(primErrNoMemory, 0);
  return answer;
}

oop primDeviceCoveragePalette(oop) { return oopFromInt(1); }

oop primColorScreenDepthAndBitsPerPixel(oop) {
  initializeMainScreen();
  oop a = smallIntArray({int(MainScreen.pixelDepth), int(MainScreen.bitsPerPixel)});
  if (!a) FAIL_PRIM(primErrNoMemory, 0);
  return a;
}

oop primCoverageScreenDepthAndBitsPerPixel(oop rcvr) {
  if (!screenFromOop(rcvr)) FAIL_PRIM(primErrBadReceiver, 0);
  oop a = smallIntArray({1, 1});
  if (!a) FAIL_PRIM(primErrNoMemory, 0);
  return a;
}

// Host colour codes by widget kind (rows) and colour number (columns).
constexpr unsigned char colorCodes[11][13] = {
    {1, 2, 5, 4, 6, 2, 6, 2, 1, 7, 8, 1, 9},        {1, 2, 5, 4, 6, 2, 6, 2, 1, 7, 8, 1, 9},
    {10, 2, 11, 4, 6, 2, 6, 2, 10, 7, 8, 10, 9},    {10, 2, 11, 4, 6, 2, 6, 2, 10, 7, 8, 10, 9},
    {1, 2, 5, 4, 6, 2, 6, 2, 1, 7, 8, 1, 9},        {15, 2, 12, 13, 6, 2, 6, 2, 12, 7, 8, 12, 9},
    {14, 2, 5, 4, 6, 2, 6, 2, 14, 7, 8, 14, 9},     {14, 2, 5, 4, 6, 2, 6, 2, 14, 7, 8, 14, 9},
    {14, 2, 5, 4, 6, 2, 6, 2, 14, 7, 8, 14, 9},     {15, 2, 12, 13, 6, 2, 6, 2, 12, 7, 8, 12, 9},
    {15, 2, 12, 13, 6, 2, 6, 2, 12, 7, 8, 12, 9},
};

// The fifteen host colour roles, 0xRRGGBB: 1 control, 2 control background,
// 3 selected control, 4 selected text background, 5 selected text,
// 6 disabled control text, 7 highlight, 8 control shadow, 9 grid, 10 knob,
// 11 selected knob, 12 selected menu item text, 13 selected menu item,
// 14 scroll bar, 15 text.
constexpr q32 hostPalette[16] = {0,        0xECECEC, 0xFFFFFF, 0xB5D5FF, 0xB5D5FF, 0x000000, 0x808080, 0xFFFFFF,
                                 0x808080, 0xCCCCCC, 0x8E8E8E, 0x5C5C5C, 0xFFFFFF, 0x3875D7, 0xAAAAAA, 0x000000};

// Two table steps: widget kind and colour number pick a role code, and the code picks an RGB
// value, which is then scaled to the screen's sample depth. Widget 0 with colour 0 gives code 1,
// 0xECECEC. Numbers outside the tables fail, while any look other than 5 answers nil.
oop primHostColors(oop, oop colour, oop widget, oop look) {
  if (!oopIsInt(colour) || !oopIsInt(widget) || !oopIsInt(look)) FAIL_PRIM(primErrBadArgument, 3);
  oopInt c = oopIntVal(colour), w = oopIntVal(widget);
  if (c < 0 || c > 12 || w < 0 || w > 10) FAIL_PRIM(primErrBadArgument, 3);
  if (oopIntVal(look) != 5) return sysOop(nilOopX);
  int code = colorCodes[w][c];
  // Entry 0 of hostPalette is only a filler that lets the codes count from 1, so a code of 0 must
  // not reach it.
  if (code < 1 || code > 15) return sysOop(nilOopX);
  // Before any screen primitive the colour fields would be empty; fill them first.
  initializeMainScreen();
  q32 rgb = hostPalette[code], m = MainScreen.colorMask, b = MainScreen.bitsPerSample;
  // Scales each 8-bit component to the range 0 to m, rounding down, before the three are packed b
  // bits apart. For 0xECECEC with m = 31 and b = 5 each becomes 236 * 31 / 255 = 28, and the
  // packed result is 29596.
  q32 r = (rgb >> 16 & 0xFF) * m / 255, g = (rgb >> 8 & 0xFF) * m / 255, bl = (rgb & 0xFF) * m / 255;
  return oopFromInt(oopInt(((r << b) | g) << b | bl));
}

// ---- The menu model ----------------------------------------------------------------------

enum MenuAction : int { actNone, actOwn, actUndo, actCut, actCopy, actPaste, actMenuEvent };

struct MenuItem {
  int tag;
  MenuAction action;
  bool enabled;
  std::vector<MenuItem> submenu;
};

// What an item was before primActivateMenuItem turned it into an event sender. It is matched to
// its item by tag, not by pointer.
struct SavedItem {
  int tag;
  MenuAction action;
  bool enabled;
};

// Replaced as a whole by resetMenuModel, so a pointer from findInSubmenus must not be kept across
// a reset.
std::vector<MenuItem> mainMenu;
// Holds at most one record per tag. Records stay after a restore and go only when the model is
// reset.
std::vector<SavedItem> savedMenuState;
constexpr size_t savedMenuCapacity = 100;

// Every Edit item starts disabled with actOwn; initEditMenu must run afterwards to give the
// working ones their actions.
std::vector<MenuItem> buildMainMenu() {
  MenuItem file = {1, actNone, true, {{2, actOwn, true, {}}, {3, actOwn, true, {}},
                                      {4, actOwn, true, {{5, actOwn, true, {}}}}}};
  MenuItem edit = {10, actNone, true, {{11, actOwn, false, {}}, {12, actOwn, false, {}}, {13, actOwn, false, {}},
                                       {14, actOwn, false, {}}, {15, actOwn, false, {}}, {16, actOwn, false, {}}}};
  return {file, edit};
}

// Looks only at the direct items of the top menus. The top menus themselves (tags 1 and 10) and
// the nested item 5 are not found and answer null.
MenuItem *findInSubmenus(int tag) {
  for (MenuItem &top : mainMenu)
    for (MenuItem &item : top.submenu)
      if (item.tag == tag) return &item;
  return nullptr;
}

// Enables tags 11, 13, 14 and 15 with their editing actions; 12 and 16 stay as they were built.
void initEditMenu() {
  for (MenuItem &top : mainMenu) {
    if (top.tag != 10) continue;
    for (MenuItem &item : top.submenu) {
      MenuAction a = item.tag == 11 ? actUndo : item.tag == 13 ? actCut : item.tag == 14 ? actCopy
                   : item.tag == 15 ? actPaste : actNone;
      if (a == actNone) continue;
      item.action = a;
      item.enabled = true;
    }
  }
}

// True makes the item send menu events, false only disables it, and nil puts back the saved state.
// The answer is whether the item was enabled before the call.
oop primActivateMenuItem(oop, oop tag, oop state) {
  oop nil = sysOop(nilOopX), t = sysOop(trueOopX), f = sysOop(falseOopX);
  if (!oopIsInt(tag) || (state != nil && state != t && state != f)) FAIL_PRIM(primErrBadArgument, 2);
  MenuItem *item = findInSubmenus(oopIntVal(tag));
  if (!item) FAIL_PRIM(primErrIndexOutOfBounds, 2);
  size_t i = 0;
  while (i < savedMenuState.size() && savedMenuState[i].tag != item->tag) ++i;
  // Read before the branches below change the flag.
  oop answer = boolOop(item->enabled);
  if (state == nil) {
    // Without a record nil changes nothing, so an item that was merely disabled by false stays
    // disabled.
    if (i < savedMenuState.size()) {
      item->action = savedMenuState[i].action;
      item->enabled = savedMenuState[i].enabled;
    }
  } else if (state == t) {
    // A tag already recorded has i below the capacity, so only a new tag can fail here, and it
    // does so before the item is touched.
    if (i >= savedMenuCapacity) FAIL_PRIM(primErrNoMemory, 2);
    // Saved only the first time: a second true would otherwise record actMenuEvent as the state to
    // go back to.
    if (i == savedMenuState.size()) savedMenuState.push_back({item->tag, item->action, item->enabled});
    item->action = actMenuEvent;
    item->enabled = true;
  } else {
    item->enabled = false;
  }
  return answer;
}

// ---- Clipboard and pointer ---------------------------------------------------------------

bool typeOk(oop type) { return type == sysOop(nilOopX) || oopIsInt(type); }

// UTF-8 to Latin-1; false when a character lies outside it or the bytes
// are no UTF-8.
bool latin1FromUtf8(const std::string &in, std::string *out) {
  // On a false answer the output may hold the part converted so far, so callers must not use it.
  out->clear();
  for (size_t i = 0; i < in.size();) {
    unsigned char c = in[i];
    if (c < 0x80) {
      *out += char(c);
      ++i;
    } else if ((c & 0xE0) == 0xC0 && i + 1 < in.size() && (in[i + 1] & 0xC0) == 0x80) {
      // For example C3 A9 gives 3 << 6 | 0x29 = 0xE9.
      unsigned u = (c & 0x1F) << 6 | (in[i + 1] & 0x3F);
      // Refuses characters beyond Latin-1, such as C4 80 (0x100), and overlong forms, such as C1
      // BF (0x7F).
      if (u > 0xFF || u < 0x80) return false;
      *out += char(u);
      i += 2;
    } else {
      // Three- and four-byte sequences end here too, as they encode characters above 0xFF, along
      // with stray continuation bytes and a sequence cut off at the end.
      return false;
    }
  }
  return true;
}

// Accepts empty input. Each character is decoded in full, because its value is needed to refuse
// forms whose bit patterns look right.
bool validUtf8(const q8 *s, size_t n) {
  for (size_t i = 0; i < n;) {
    q8 c = s[i];
    size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    // A length of 0 marks a byte that cannot start a character. The bounds test must come before
    // the loop below reads the continuation bytes.
    if (!len || i + len > n) return false;
    // The mask keeps the lead byte's payload: 0x1F for two bytes, 0x0F for three, 0x07 for four.
    unsigned u = len == 1 ? c : c & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      u = u << 6 | (s[i + k] & 0x3F);
    }
    // Refuses overlong forms, surrogates and values above 0x10FFFF. E0 80 80, for instance,
    // decodes to 0, which is below the 0x800 that three bytes must reach.
    if ((len == 2 && u < 0x80) || (len == 3 && u < 0x800) || (len == 4 && (u < 0x10000 || u > 0x10FFFF)) ||
        (u >= 0xD800 && u <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

// The type is checked but does not affect the result. Text that cannot be fetched or expressed in
// the paste encoding answers nil, so the primitive fails only for bad arguments or lack of memory.
oop getSelection(oop rcvr, oop type) {
  if (!screenFromOop(rcvr)) FAIL_PRIM(primErrBadReceiver, 1);
  if (!typeOk(type)) FAIL_PRIM(primErrBadArgument, 1);
  std::string utf8, bytes;
  if (!wsGetClipboard(&utf8, 1000)) return sysOop(nilOopX);
  if (pasteEncoding == 4) {
    if (!validUtf8(reinterpret_cast<const q8 *>(utf8.data()), utf8.size())) return sysOop(nilOopX);
    bytes = utf8;
  } else if (!latin1FromUtf8(utf8, &bytes)) {
    return sysOop(nilOopX);
  }
  oop answer = STStringWithSize(bytes.data(), q32(bytes.size()));
  if (!answer) FAIL_PRIM_WITH(primErrNoMemory, oopFromInt(oopInt(bytes.size())), 1);
  return answer;
}

// The reverse of getSelection: the string's bytes are taken as UTF-8 when pasteEncoding is 4 and
// as Latin-1 otherwise, and the clipboard is always given UTF-8.
oop putSelection(oop rcvr, oop string, oop type) {
  if (!screenFromOop(rcvr)) FAIL_PRIM(primErrBadReceiver, 2);
  if (!typeOk(type)) FAIL_PRIM(primErrBadArgument, 2);
  if (!oopIsObj(string) || objHasPtrs(string) || objClass(string) != sysOop(byteStringClassX))
    FAIL_PRIM(primErrBadArgument, 2);
  const q8 *bytes = objBytePtr(string);
  size_t n = objByteDataSize(string);
  std::string utf8;
  if (pasteEncoding == 4) {
    // Decode first: bytes that are no UTF-8 leave the clipboard as it was.
    if (!validUtf8(bytes, n)) FAIL_PRIM(primErrBadArgument, 2);
    utf8.assign(reinterpret_cast<const char *>(bytes), n);
  } else {
    for (size_t i = 0; i < n; ++i) {
      if (bytes[i] < 0x80) {
        utf8 += char(bytes[i]);
      } else {
        // A Latin-1 byte from 0x80 up needs two UTF-8 bytes: E9 becomes C0 | 3 = C3 and 80 | 29 =
        // A9.
        utf8 += char(0xC0 | (bytes[i] >> 6));
        utf8 += char(0x80 | (bytes[i] & 0x3F));
      }
    }
  }
  wsSetClipboard(utf8);
  return rcvr;
}

oop cursorLocPut(oop rcvr, oop point) {
  if (!screenFromOop(rcvr)) FAIL_PRIM(primErrBadReceiver, 1);
  int x, y;
  if (!oopIsObj(point) || !objHasPtrs(point) || objClass(point) != sysOop(pointClassX) || !unpackPointOop(point, &x, &y))
    FAIL_PRIM(primErrBadArgument, 1);
  pdMoveMouse(screenFromOop(rcvr), x, y);
  return rcvr;
}

}  // namespace

// Takes a position relative to the primary monitor; the first argument is not used.
void pdMoveMouse(q32, int x, int y) {
  WsRect primary = wsMonitor(0);
  wsWarpPointer(primary.x + x, primary.y + y);
}

// True means an enabled item was found, even when its action sends nothing, as with actOwn. The
// editing actions go out as key events, while an item claimed by primActivateMenuItem reports its
// tag.
bool chooseMenuItem(int tag) {
  MenuItem *item = findInSubmenus(tag);
  if (!item || !item->enabled) return false;
  switch (item->action) {
  case actUndo: MenuKeyEvent(26); break;
  case actCut: MenuKeyEvent(24); break;
  case actCopy: MenuKeyEvent(3); break;
  case actPaste: MenuKeyEvent(22); break;
  case actMenuEvent: QVMenuEvent(tag); break;
  default: break;
  }
  return true;
}

void resetMenuModel() {
  mainMenu = buildMainMenu();
  // The records describe items of the old model; kept, they would block new ones for the same tags
  // and be restored into the new items.
  savedMenuState.clear();
  initEditMenu();
}

void initIOPrimitives() {
  // The last argument counts the primitive's arguments without the receiver and must agree with
  // the function's signature and the counts it passes to FAIL_PRIM.
  addCPrimitive(910, getSelection, 1);
  addCPrimitive(911, putSelection, 2);
  addCPrimitive(912, cursorLocPut, 1);
}

void initMacXDisplayPrims() {
  // The menu has to exist before primitive 778 can find a tag in it.
  resetMenuModel();
  addCPrimitive(946, primScreenFlush, 0);
  addCPrimitive(947, primGetScreenDimensions, 0);
  addCPrimitive(950, primScreenFlush, 0);
  addCPrimitive(955, primQueryStackingOrder, 0);
  addCPrimitive(996, primDeviceColormap, 0);
  addCPrimitive(997, primDeviceCoveragePalette, 0);
  addCPrimitive(1104, primColorScreenDepthAndBitsPerPixel, 0);
  addCPrimitive(1105, primCoverageScreenDepthAndBitsPerPixel, 0);
  addCPrimitive(1111, primWindowAtPoint, 2);
  addCPrimitive(1120, primHostColors, 3);
  addCPrimitive(778, primActivateMenuItem, 2);
}

void initMacXInputManager() {
  UPRegisterSymbolAndHandle("initST_IME", reinterpret_cast<void *>(initST_IME));
  UPRegisterSymbolAndHandle("setCursor", reinterpret_cast<void *>(setCursor));
  UPRegisterSymbolAndHandle("abandonMarkedText", reinterpret_cast<void *>(abandonMarkedText));
  UPRegisterSymbolAndHandle("dispatchToInputManager", reinterpret_cast<void *>(dispatchToInputManager));
  // Registered by the variable's address, unlike the functions around it, so that its current
  // value can be read through the handle.
  UPRegisterSymbolAndHandle("current_im_state", &current_im_state);
  UPRegisterSymbolAndHandle("enableUTF8PasteBuffer", reinterpret_cast<void *>(enableUTF8PasteBuffer));
}
