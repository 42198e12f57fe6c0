// Event translation: window-system events become input-queue events with an
// EventMemento each; the windows' view behaviour (mouse, keys, wheel, the
// input-method protocol) lives here too.  Window coordinates are measured
// from the top of the content area; screen coordinates from the top left of
// the primary monitor.  Frames carry a virtual title bar (22 for titled
// windows) above the content, whatever the window manager draws.
#pragma once
#include "ext/exGuiSurface.h"
#include "mman/mmTypes.h"
#include "plat/x11Win.h"

#include <cstdint>
#include <string>
#include <vector>

// The host event kept with every queued event (40 bytes).
struct EventMemento {
  q32 window;  // the window's XID; 0 for pseudo events
  oop stEventType;
  oop oopData;
  oop character;
  int32_t data[5];
  int32_t timestamp;
};
static_assert(sizeof(EventMemento) == 40);

// Meta bits of queued events.
constexpr int32_t metaShift = 0x100, metaControl = 0x200, metaFunction = 0x400, metaOption = 0x800,
                  metaCapsLock = 0x1000;
int32_t getMetakeys(unsigned wsModifiers);

// The input-method record shared with the image through the link registry
// (ten signed words).
struct im_state {
  int32_t doDispatch, markStart, markSize, selectStart, selectSize, selectX, selectY, selectWidth,
      selectHeight, modifierFlags;
};
extern im_state current_im_state;
extern int inputManagerFound;
constexpr int32_t notFound = 0x7FFFFFFF;

extern int32_t eventTime;
extern int32_t pressedMouseButtons;
extern GuiSurface *lastTransientWindow;
extern q32 keyWindow;  // XID of the window with the focus, 0 for none
extern std::vector<std::string> filesToOpen;

// The virtual Cocoa-style frame of a window: origin at the bottom left of
// the primary monitor, the title bar included.
struct GuiFrame {
  int x, y, width, height;
};
GuiFrame frameOfWindow(const GuiSurface *w);

// Handles one window-system event (the views' and windows' handlers).
void dispatchWsEvent(const WsEvent &e);
void conditionWindowEvent(q32 xid, int eventType);
void conditionIMEEvent(q32 xid, int subtype, int d1, int d2, int d3, int d4);
void generateExposeEvent(q32 xid);
void signalCloseWindowEvent(q32 xid);
void closeTransientWindow();
void PseudoEvent();
void DocumentEvent(const std::string &path);
void MenuKeyEvent(int key);
void QVMenuEvent(int tag);
// The topmost mapped window of the image whose frame holds the screen
// point, or null.
GuiSurface *windowAtPoint(int rootX, int rootY);

// The text-input protocol of a window's view.
void viewInsertText(q32 xid, const uint16_t *units, int n, unsigned wsModifiers);
void viewSetMarkedText(q32 xid, const uint16_t *units, int n, int selLocation, int selLength);
void viewUnmarkText(q32 xid);
// The entries the image reaches through the link registry.
extern "C" {
void initST_IME(void *ignored);
void setCursor(void *window, int x, int y, int width, int height);
void abandonMarkedText(void *window);
void dispatchToInputManager(int doDispatch);
void enableUTF8PasteBuffer();
}
// The clipboard encoding: 5 Latin-1, 4 UTF-8.
extern int pasteEncoding;
// Forgets the event-translation state (tests).
void resetGuiEventState();
