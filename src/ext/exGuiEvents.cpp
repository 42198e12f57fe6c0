// Event translation and the views' input behaviour.  Every handler only
// queues input events and replays drawing; none runs Smalltalk code.
#include "ext/exGuiEvents.h"

#include "ext/exEvents.h"
#include "ext/exGui.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "prim/prUserApi.h"
#include "stack/primCall.h"
#include "tran/nmPrimTable.h"

#include <cmath>
#include <cstring>

// Turns window-system events into mementos for the input queue. dispatchWsEvent drops events for
// unknown windows and hands the rest to the pointer, modifier, key, window or preedit code, whose
// events nearly all pass through queueEvent. Mementos take their time from the shared eventTime,
// so handlers that have a time store it before building one. Composed text has two paths: with
// inputManagerFound set it travels as input-method events, otherwise as plain key presses with
// backspaces that undo the provisional text.
im_state current_im_state;
int inputManagerFound;
int32_t eventTime;
// Bit 1, 2 or 4 for buttons 1, 2 and 3 as reported, after the modifier remapping in
// conditionPointer.
int32_t pressedMouseButtons;
GuiSurface *lastTransientWindow;
// 0 while no window of ours has the focus; menu events are then addressed to window 0.
q32 keyWindow;
std::vector<std::string> filesToOpen;
int pasteEncoding = 5;

namespace {

int button = 1;           // what the last left-button press was reported as
int32_t savedMetaState;   // meta bits at the last modifier change
int wasHandled;

// Indexed by the lowest changed meta bit: entry i stands for 0x100 << i, and the fifth entry
// serves changes above 0x800 alone.
constexpr int32_t keyCodes[5] = {0x2000F, 0x20011, 0x20013, 0x20015, 0x20012};

// Key values of U+F700 + i; 0 marks the Character 127 of forward delete.
constexpr int32_t fKeyMap[72] = {
    0x20004, 0x20005, 0x20002, 0x20003,
    0x20020, 0x20021, 0x20022, 0x20023, 0x20024, 0x20025, 0x20026, 0x20027, 0x20028, 0x20029, 0x2002A, 0x2002B,
    0x2002C, 0x2002D, 0x2002E, 0x2002F, 0x20030, 0x20031, 0x20032, 0x20033, 0x20034, 0x20035, 0x20036, 0x20037,
    0x20038, 0x20039, 0x2003A, 0x2003B, 0x2003C, 0x2003D, 0x2003E, 0x2003F, 0x20040, 0x20041, 0x20042,
    0x2000E, 0,       0x20001, 0x20009, 0x20008, 0x20006, 0x20007, 0x2000A, 0x2000B, 0x2000C, 0x2000D, 0x20044,
    0x20045, 0x20046, 0x20047, 0x20048, 0x2000D, 0x2000A, 0x2001A, 0x2001A, 0x2000E, 0x2001A, 0x2000E, 0x2001A,
    0x20006, 0x20007, 0x20018, 0x20018, 0x20049, 0x2004A, 0x2004B, 0x20017, 0x2004C,
};
// Pins two entries, so that an insertion or loss in the table, which would shift later keys, stops
// the build.
static_assert(fKeyMap[0x28] == 0 && fKeyMap[0x47] == 0x2004C);

// Ordinary units become Characters and function keys become integers from the table. For example
// 0xF700 gives 0x20004, 0xF728 hits the zero entry and gives Character 127, and 0xF748 to 0xF8FF,
// past the table, give integer 0.
oop characterFor(uint16_t c) {
  if (c <= 0xF6FF || c > 0xF8FF) return oopFromChar(c);
  if (c <= 0xF747) {
    int32_t v = fKeyMap[c - 0xF700];
    return v ? oopFromInt(v) : oopFromChar(127);
  }
  return oopFromInt(0);
}

// Without an input queue the event is dropped. Key events take their own call because they carry a
// character; there data[4] holds the meta bits.
void queueEvent(EventMemento &m) {
  if (!inputQueueExists()) return;
  int type = oopIntVal(m.stEventType);
  if (type == evKeyDown || type == evKeyUp) {
    extendedQueueNewAscii(nullptr, m.window, q32(m.timestamp), m.data[0], m.data[1], m.data[2], m.data[3],
                          type == evKeyDown, m.data[4], m.character, m.oopData, &m);
    return;
  }
  queueTypedEvent(nullptr, m.stEventType, m.window, q32(m.timestamp), m.data, m.oopData, &m);
}

EventMemento blankMemento(q32 xid, int type) {
  EventMemento m = {};
  m.window = xid;
  m.stEventType = oopFromInt(type);
  m.oopData = oopFromInt(0);
  m.timestamp = eventTime;
  return m;
}

WsRect contentOf(const GuiSurface *w) { return wsLastContentRect(w->xid); }

// A key press or release of [unit] for [xid]: the translated form of a
// key event of the window system.
void queueKey(q32 xid, bool down, uint16_t unit, int32_t keyCode, int32_t meta, const WsEvent *where) {
  // With no source event, as for inserted text, the four position fields stay 0.
  EventMemento m = blankMemento(xid, down ? evKeyDown : evKeyUp);
  if (where) {
    m.data[0] = where->x;
    m.data[1] = where->y;
    m.data[2] = where->rootX;
    m.data[3] = where->rootY;
  }
  m.data[4] = meta;
  m.character = characterFor(unit);
  m.oopData = oopFromInt(keyCode);
  queueEvent(m);
}

void conditionPointer(const WsEvent &e) {
  q32 xid = e.window;
  int x = e.x, y = e.y;
  if (e.kind == wsMotion) {
    // Motion is redirected to the window under the pointer, title bar included, and its
    // coordinates are recomputed from that window's content corner. With content at (100, 50),
    // root point (130, 40) becomes (30, -10). Over none of our windows, the event's own window
    // stays.
    GuiSurface *w = windowAtPoint(e.rootX, e.rootY);
    if (w && w->xid != xid) {
      WsRect c = contentOf(w);
      xid = w->xid;
      x = e.rootX - c.x;
      y = e.rootY - c.y;
    }
  }
  int32_t meta = getMetakeys(e.modifiers);
  EventMemento m = blankMemento(xid, evMotion);
  m.character = oopFromInt(0);
  m.data[0] = x;
  m.data[1] = y;
  m.data[2] = e.rootX;
  m.data[3] = e.rootY;
  switch (e.kind) {
  case wsButtonDown:
    m.stEventType = oopFromInt(evButtonDown);
    if (e.button == 1) {
      // The function modifier wins over control. The choice is remembered so that the release
      // reports the same button even if the modifier has been let go in between.
      button = (meta & metaFunction) ? 2 : (meta & metaControl) ? 3 : 1;
    }
    {
      int b = e.button == 1 ? button : e.button == 3 ? 3 : 2;
      // Button 3 maps to bit 4, not 3, so the three bits can be combined.
      int32_t bit = b == 1 ? 1 : b == 2 ? 2 : 4;
      meta |= bit;
      pressedMouseButtons |= bit;
      m.data[4] = b;
    }
    m.oopData = oopFromInt(meta);
    break;
  case wsButtonUp: {
    int b = e.button == 1 ? button : e.button == 3 ? 3 : 2;
    pressedMouseButtons &= ~(b == 1 ? 1 : b == 2 ? 2 : 4);
    m.stEventType = oopFromInt(evButtonUp);
    m.data[4] = b;
    m.oopData = oopFromInt(meta);
    break;
  }
  case wsMotion:
    m.data[4] = meta | (e.button == 1 ? 1 : e.button == 3 ? 4 : e.button == 2 ? 2 : 0);
    break;
  case wsWheel: {
    double dy = e.delta;
    // Tiny deltas are dropped, those below 1 count as a full step, and larger ones are rounded;
    // the sign is reversed throughout. So 0.05 gives nothing, 0.4 gives -1, -0.4 gives 1 and 2.6
    // gives -3.
    if (std::fabs(dy) < 0.1) return;
    m.stEventType = oopFromInt(evWheel);
    m.data[0] = e.rootX;
    m.data[1] = e.rootY;
    m.data[4] = meta;
    m.oopData = oopFromInt(std::fabs(dy) >= 1.0 ? -int32_t(std::rint(dy)) : dy < 0 ? 1 : -1);
    break;
  }
  default:
    return;
  }
  queueEvent(m);
}

void conditionModifiers(const WsEvent &e) {
  int32_t now = getMetakeys(e.modifiers);
  // The low eight bits are masked off, leaving the modifier bits. One event is queued per call,
  // for the lowest changed bit: a change of 0x200 gives i = 1 and key value 0x20011.
  int32_t changed = (savedMetaState ^ now) & int32_t(0xFFFFFF00);
  if (!changed) return;
  int i = 0;
  while (i < 4 && !(changed & (0x100 << i))) ++i;
  EventMemento m = blankMemento(e.window, now > savedMetaState ? evKeyDown : evKeyUp);
  m.data[0] = e.x;
  m.data[1] = e.y;
  m.data[2] = e.rootX;
  m.data[3] = e.rootY;
  m.data[4] = now;
  m.character = oopFromInt(keyCodes[i]);
  savedMetaState = now;
  queueEvent(m);
}

// Cocoa's key interpretation as the views see it: text and command keys
// both end as inserted text; the two delete characters swap.
void interpretKey(const WsEvent &e) {
  uint16_t c = e.text[0];
  if (c == 8) {
    uint16_t del = 127;
    viewInsertText(e.window, &del, 1, e.modifiers);
  } else if (c == 127) {
    uint16_t bs = 8;
    viewInsertText(e.window, &bs, 1, e.modifiers);
  } else {
    viewInsertText(e.window, e.text, e.textLength, e.modifiers);
  }
}

// Interpreted keys go through viewInsertText and lose their key code and position. With an input
// manager that has not asked for dispatch, the key is queued directly with both, using the first
// text unit. Keys without text are ignored, which also makes reading text[0] valid.
void keyDown(const WsEvent &e) {
  if (e.textLength == 0) return;
  eventTime = int32_t(e.time);
  if (!inputManagerFound) wasHandled = 0;
  current_im_state.modifierFlags = int32_t(e.modifiers);
  if (!inputManagerFound || current_im_state.doDispatch) {
    interpretKey(e);
  } else {
    queueKey(e.window, true, e.text[0], int32_t(e.keycode), getMetakeys(e.modifiers), &e);
  }
  current_im_state.modifierFlags = 0;
}

// Zeroing markSize lets the provisional text already sent stand; otherwise the next insertion
// would queue backspaces for it.
void abandonComposition(q32 xid) {
  wsResetInputMethod(xid);
  current_im_state.markSize = 0;
}

}  // namespace

int32_t getMetakeys(unsigned mods) {
  int32_t m = 0;
  if (mods & wsModCapsLock) m |= metaCapsLock;
  if (mods & wsModShift) m |= metaShift;
  if (mods & wsModControl) m |= metaControl;
  // Option and Command share one meta bit, so the image cannot tell them apart.
  if (mods & (wsModOption | wsModCommand)) m |= metaOption;
  if (mods & wsModFunction) m |= metaFunction;
  return m;
}

GuiFrame frameOfWindow(const GuiSurface *w) {
  WsRect c = contentOf(w);
  int t = titleBarHeight(w->winType);
  // The vertical axis is flipped: y is the bottom edge measured up from the bottom of the screen.
  // With a frameHeight of 1000, content at y 100 and 300 high gives 600.
  return {c.x, MainScreen.frameHeight - (c.y + c.height), c.width, c.height + t};
}

GuiSurface *windowAtPoint(int rootX, int rootY) {
  std::vector<GuiSurface *> ws = allWindows();
  std::vector<q32> xids;
  for (GuiSurface *w : ws)
    if (wsIsMapped(w->xid)) xids.push_back(w->xid);
  if (xids.size() > 1) wsSortByStacking(xids.data(), int(xids.size()));
  // Runs backwards, so where windows overlap the one sorted last wins. Unmapped windows were left
  // out above.
  for (size_t i = xids.size(); i-- > 0;) {
    GuiSurface *w = windowForXid(xids[i]);
    WsRect c = contentOf(w);
    int top = c.y - titleBarHeight(w->winType);
    if (rootX >= c.x && rootX < c.x + c.width && rootY >= top && rootY < c.y + c.height) return w;
  }
  return nullptr;
}

// An unknown window still gets its event, with a zero rectangle.
void conditionWindowEvent(q32 xid, int type) {
  GuiSurface *w = windowForXid(xid);
  EventMemento m = blankMemento(xid, type);
  WsRect c = w ? contentOf(w) : WsRect{0, 0, 0, 0};
  int t = w ? titleBarHeight(w->winType) : 0;
  if (type == evConfigure) {
    int32_t d[5] = {c.x, c.y - t, c.width, c.height, 0};
    memcpy(m.data, d, sizeof d);
  } else if (type == evExpose) {
    int32_t d[5] = {0, 0, c.width, c.height, 0};
    memcpy(m.data, d, sizeof d);
  } else {
    int rx = 0, ry = 0;
    unsigned buttons = 0;
    wsPointer(&rx, &ry, &buttons);
    // The tracked button bits are sent instead of the queried ones, because a left press may have
    // been reported as button 2 or 3.
    int32_t d[5] = {rx - c.x, ry - c.y, rx, ry, pressedMouseButtons};
    memcpy(m.data, d, sizeof d);
  }
  queueEvent(m);
}

void conditionIMEEvent(q32 xid, int subtype, int d1, int d2, int d3, int d4) {
  EventMemento m = blankMemento(xid, evInputMethod);
  int32_t d[5] = {subtype, d1, d2, d3, d4};
  memcpy(m.data, d, sizeof d);
  queueEvent(m);
}

void generateExposeEvent(q32 xid) {
  GuiSurface *w = windowForXid(xid);
  if (!w || !inputQueueExists()) return;
  GuiFrame f = frameOfWindow(w);
  int32_t d[5] = {0, 0, f.width, f.height, 0};
  queueTypedEvent(nullptr, oopFromInt(evExpose), xid, q32(eventTime), d, oopFromInt(0), nullptr);
}

void signalCloseWindowEvent(q32 xid) {
  EventMemento m = blankMemento(xid, evClose);
  queueEvent(m);
}

void closeTransientWindow() {
  if (!lastTransientWindow) return;
  q32 xid = lastTransientWindow->xid;
  // Cleared before queueing, so a repeated call does not ask for a second close.
  lastTransientWindow = nullptr;
  signalCloseWindowEvent(xid);
}

void PseudoEvent() {
  EventMemento m = blankMemento(0, evPseudo);
  m.character = oopFromInt(0);
  queueEvent(m);
}

void DocumentEvent(const std::string &path) {
  // The event carries no path. The path waits here until primitive 761 fetches it, and the 68
  // below tells this event from a plain PseudoEvent.
  filesToOpen.push_back(path);
  EventMemento m = blankMemento(0, evPseudo);
  m.oopData = oopFromInt(68);
  m.character = oopFromInt(0);
  queueEvent(m);
}

void MenuKeyEvent(int key) {
  EventMemento m = blankMemento(keyWindow, evKeyDown);
  m.character = oopFromChar(q32(key));
  m.data[4] = metaControl;
  queueEvent(m);
  m.stEventType = oopFromInt(evKeyUp);
  queueEvent(m);
}

void QVMenuEvent(int tag) {
  EventMemento m = blankMemento(keyWindow, evMenu);
  m.oopData = oopFromInt(tag);
  m.character = oopFromInt(0);
  queueEvent(m);
}

void dispatchWsEvent(const WsEvent &e) {
  GuiSurface *w = windowForXid(e.window);
  if (!w) return;
  switch (e.kind) {
  case wsButtonDown:
    // Done before the press is translated, so the close event precedes the click in the queue.
    if (lastTransientWindow && lastTransientWindow != w) closeTransientWindow();
    if (!inputManagerFound) abandonComposition(e.window);
    eventTime = int32_t(e.time);
    conditionPointer(e);
    break;
  case wsButtonUp:
  case wsMotion:
  case wsWheel:
    eventTime = int32_t(e.time);
    conditionPointer(e);
    break;
  case wsModifiers:
    eventTime = int32_t(e.time);
    conditionModifiers(e);
    break;
  case wsKeyDown:
    keyDown(e);
    break;
  case wsKeyUp:
    if (e.textLength == 0) break;
    eventTime = int32_t(e.time);
    queueKey(e.window, false, e.text[0], int32_t(e.keycode), getMetakeys(e.modifiers), &e);
    break;
  case wsFocusIn:
    keyWindow = e.window;
    conditionWindowEvent(e.window, evActivate);
    break;
  case wsFocusOut:
    // The test keeps a late focus-out from wiping a newer window's focus.
    if (keyWindow == e.window) keyWindow = 0;
    conditionWindowEvent(e.window, evDeactivate);
    break;
  case wsCloseRequest:
    signalCloseWindowEvent(e.window);
    break;
  case wsIconified:
    w->iconic = true;
    w->displayList.clear();
    conditionWindowEvent(e.window, evIconify);
    break;
  case wsDeiconified:
    w->iconic = false;
    conditionWindowEvent(e.window, evDeiconify);
    break;
  case wsPreeditStart:
    break;
  case wsPreeditDraw:
    viewSetMarkedText(e.window, e.text, e.textLength, e.caret, 0);
    break;
  case wsPreeditDone:
    viewUnmarkText(e.window);
    break;
  default:
    break;  // configure and expose belong to the window layer
  }
}

// ---- The text-input protocol ------------------------------------------------------------

void viewInsertText(q32 xid, const uint16_t *units, int n, unsigned mods) {
  im_state &s = current_im_state;
  if (!inputManagerFound && s.markSize > 0) {
    // One backspace per marked unit erases the provisional text before the new text goes in. If
    // "k" was marked and "ka" arrives, the queue receives 8, k, a. With n = 0 this just erases.
    for (int i = 0; i < s.markSize; ++i) queueKey(xid, true, 8, 0, 0, nullptr);
  }
  s.markSize = 0;
  int32_t meta = getMetakeys(mods);
  for (int i = 0; i < n; ++i) queueKey(xid, true, units[i], 0, meta, nullptr);
}

void viewSetMarkedText(q32 xid, const uint16_t *units, int n, int selLocation, int selLength) {
  im_state &s = current_im_state;
  if (!inputManagerFound) {
    viewInsertText(xid, units, n, 0);
    // Must follow viewInsertText, which resets markSize to 0.
    s.markSize = n;
    return;
  }
  // The start is fixed at the first update of a composition; later updates replace text from the
  // same place.
  if (s.markStart == notFound) s.markStart = s.selectStart;
  s.markSize = n;
  s.selectStart = s.markStart + selLocation;
  s.selectSize = selLength;
  conditionIMEEvent(xid, 2, s.markStart, selLocation, selLength, 0);
  // Units travel four to an event, padded with -1, between a subtype 2 event and a closing subtype
  // 4. Five units make two events, the second holding one unit and three -1s; no units make none.
  for (int i = 0; i < n; i += 4) {
    int u[4];
    for (int k = 0; k < 4; ++k) u[k] = i + k < n ? units[i + k] : -1;
    conditionIMEEvent(xid, 3, u[0], u[1], u[2], u[3]);
  }
  conditionIMEEvent(xid, 4, 0, 0, 0, 0);
}

void viewUnmarkText(q32 xid) {
  im_state &s = current_im_state;
  if (!inputManagerFound) {
    // A committed insertion has already zeroed markSize, so this erases provisional text just when
    // the composition ended without one.
    if (s.markSize != 0) viewInsertText(xid, nullptr, 0, 0);
    return;
  }
  s.markStart = notFound;
  s.markSize = 0;
  conditionIMEEvent(xid, 1, 0, 0, 0, 0);
}

extern "C" {
// From here on key presses bypass interpretation until dispatchToInputManager turns it on.
void initST_IME(void *) {
  inputManagerFound = 1;
  current_im_state.doDispatch = 0;
  current_im_state.modifierFlags = 0;
  enableUTF8PasteBuffer();
}
void setCursor(void *, int x, int y, int width, int height) {
  current_im_state.selectX = x;
  current_im_state.selectY = y;
  current_im_state.selectWidth = width;
  current_im_state.selectHeight = height;
}
void abandonMarkedText(void *window) {
  // The pointer argument is really a window id in disguise and is never dereferenced.
  wsResetInputMethod(q32(uintptr_t(window)));
  current_im_state.markSize = 0;
  current_im_state.markStart = notFound;
}
void dispatchToInputManager(int doDispatch) { current_im_state.doDispatch = doDispatch; }
void enableUTF8PasteBuffer() { pasteEncoding = 4; }
}

// Returns the state to its initial values; document paths not yet fetched are lost.
void resetGuiEventState() {
  current_im_state = {};
  inputManagerFound = 0;
  eventTime = pressedMouseButtons = savedMetaState = 0;
  button = 1;
  wasHandled = 0;
  lastTransientWindow = nullptr;
  keyWindow = 0;
  filesToOpen.clear();
  pasteEncoding = 5;
}

// ---- Primitive 761 ----------------------------------------------------------------------

namespace {
oop primGetDocument(oop) {
  if (filesToOpen.empty()) return sysOop(nilOopX);
  const std::string &path = filesToOpen.front();
  oop answer = STStringWithSize(path.data(), q32(path.size()));
  if (!answer) FAIL_PRIM(primErrNoMemory, 0);
  // Removed only once the string exists, so after a failed allocation the same path can be asked
  // for again. Paths come out oldest first, and nil means none are left.
  filesToOpen.erase(filesToOpen.begin());
  return answer;
}
}  // namespace

void initGuiEventPrimitives() { addCPrimitive(761, primGetDocument, 0); }
