// The window system as the GUI sees it: one connection to an X server,
// top-level windows named by their XIDs, events in a neutral record, screen
// geometry, pixel capture, the CLIPBOARD selection, the bell and the pointer.
// Everything here runs on the Smalltalk thread; nothing here is called from
// a signal handler.  Without a reachable display wsOpen answers false and
// every other call is a harmless no-op answering 0 or false.
#pragma once
#include <cairo.h>
#include <cstdint>
#include <string>

// Modifier bits of a WsEvent (the window system's own keys mapped to the
// roles the GUI knows).
enum WsModifier : unsigned {
  wsModShift = 1,
  wsModControl = 2,
  wsModOption = 4,
  wsModCommand = 8,
  wsModCapsLock = 16,
  wsModFunction = 32,
};

enum WsEventKind : int {
  wsNone = 0,
  wsKeyDown,
  wsKeyUp,
  wsButtonDown,    // button 1 left, 2 middle, 3 right
  wsButtonUp,
  wsWheel,         // delta: lines, positive away from the user
  wsMotion,
  wsModifiers,     // the modifier state changed (a modifier key alone)
  wsConfigure,     // moved or resized
  wsExpose,
  wsFocusIn,
  wsFocusOut,
  wsCloseRequest,  // the close box (WM_DELETE_WINDOW)
  wsIconified,
  wsDeiconified,
  wsPreeditStart,  // input-method composition (text in [text])
  wsPreeditDraw,
  wsPreeditDone,
};

// One event.  Coordinates: [x], [y] in the window's content area, [rootX],
// [rootY] on the screen (origin at the top left of the primary monitor).
struct WsEvent {
  int kind;
  uint32_t window;     // XID of the top-level window
  uint32_t time;       // server milliseconds
  int x, y, rootX, rootY;
  unsigned modifiers;  // WsModifier bits after the event
  int button;
  double delta;
  // Keys: the text in UTF-16 units (function keys mapped to U+F700..U+F747,
  // Backspace to 127, forward delete to U+F728) and the hardware key code.
  uint16_t text[16];
  int textLength;
  unsigned keycode;
  int caret;           // preedit: caret position in the composition
};

// The connection.  When the server goes away under it, "display connection
// lost" goes to standard error once, the connection counts as closed
// (wsIsOpen false, wsConnectionLost true, every other call a no-op) and
// the process runs on; a later wsOpen frees it and connects afresh.
bool wsOpen();
bool wsIsOpen();
bool wsConnectionLost();
// Closes the connection and forgets every window (tests).
void wsClose();
// The connection's descriptor, -1 when closed.
int wsConnectionFd();

// Screens: the monitors (XRandR), the primary first; a missing extension
// answers the whole root window as one monitor.
struct WsRect {
  int x, y, width, height;
};
int wsMonitorCount();
WsRect wsMonitor(int i);
WsRect wsRootRect();
int wsDepth();

// Windows.  [type] decides decorations: borderless types get an
// override-redirect window.
uint32_t wsCreateWindow(int x, int y, int width, int height, bool decorated, bool overrideRedirect);
void wsDestroyWindow(uint32_t w);
void wsMapWindow(uint32_t w);
void wsUnmapWindow(uint32_t w);
bool wsIsMapped(uint32_t w);
void wsIconify(uint32_t w);
void wsDeiconify(uint32_t w);
bool wsIsIconic(uint32_t w);
void wsMoveResize(uint32_t w, int x, int y, int width, int height);
void wsSetTitles(uint32_t w, const char *title, const char *iconTitle);
void wsRaise(uint32_t w);
void wsLower(uint32_t w);
void wsFocus(uint32_t w);
void wsSetSizeHints(uint32_t w, int minW, int minH, int maxW, int maxH);
void wsSetOpacity(uint32_t w, double alpha);
// The content rectangle on the screen, asked of the server; and as last
// seen in a configure event (no round trip, for the event translation).
WsRect wsContentRect(uint32_t w);
WsRect wsLastContentRect(uint32_t w);
// Sorts [windows] (n of them) from the bottom of the stacking order to the
// top; windows not on the screen keep their relative order at the bottom.
void wsSortByStacking(uint32_t *windows, int n);
// Copies [image] (an RGB24 image surface of the content's size) into the
// window at (0, 0).
void wsShowImage(uint32_t w, cairo_surface_t *image);
// Sets the icon from ARGB words (width x height of them).
void wsSetIcon(uint32_t w, const uint32_t *argb, int width, int height);

// Reads a rectangle of the root window (the screen) into [xrgb] as 32-bit
// words 0x00RRGGBB, [stride] bytes apart; false when it cannot be read.
bool wsReadScreen(int x, int y, int width, int height, uint32_t *xrgb, int strideBytes);
// The same of a window's content.
bool wsReadWindow(uint32_t w, int x, int y, int width, int height, uint32_t *xrgb, int strideBytes);

// Events: whether one is waiting (no wait), and the next translated one
// (answers false when none is waiting).  Selection requests and other
// traffic the GUI need not see are served inside.
int wsPending();
bool wsNextEvent(WsEvent *event);
// Flushes requests to the server and waits for their completion.
void wsSync();

// The CLIPBOARD selection as UTF-8: we own it after a write and answer
// other clients from the event loop; a read of another owner's text waits
// at most [timeoutMs].  False when no text is held.
void wsSetClipboard(const std::string &utf8);
bool wsGetClipboard(std::string *utf8, int timeoutMs);

// Cursors from ARGB words (premultiplied, width x height), shown on every
// window of ours, new ones included; 0 when none can be made.
uint32_t wsCreateCursor(const uint32_t *argb, int width, int height, int hotX, int hotY);
void wsShowCursor(uint32_t cursor);
void wsFreeCursor(uint32_t cursor);

void wsBell();
void wsWarpPointer(int rootX, int rootY);
bool wsPointer(int *rootX, int *rootY, unsigned *buttons);

// Input methods: marked text reaches the event stream as preedit events
// when the input method offers callbacks; committed text as key events.
void wsResetInputMethod(uint32_t w);

// A splash window of [text] (override-redirect, centred); one at a time.
void wsShowSplash(const char *text);
void wsCloseSplash();
bool wsSplashShown();
