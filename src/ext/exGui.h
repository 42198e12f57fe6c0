// The GUI: its one entry initGUI, the engine hooks it fills, the input
// synchronisation that pumps window-system events, and the functions its
// primitive files share.  Without a reachable display the GUI initialises
// all the same; opening the display (primitive 960) then fails and every
// primitive that needs a window fails with it.
#pragma once
#include "ext/exGuiSurface.h"
#include "mman/mmTypes.h"
#include "plat/unxGui.h"
#include "plat/x11Win.h"

extern "C" int initGUI(const GuiHookEntry *entries, int numEntries);

// The main screen as the primitives see it: the display handle, the height
// that turns the screen's y into the image's (the primary monitor's), and
// the pixel format.
struct MainScreenInfo {
  q32 displayId = 0;  // 0 until primitive 960 opened the display
  int frameHeight = 0;
  q32 bitsPerPixel = 32, pixelDepth = 0, bitsPerSample = 8, colorMask = 0, numberOfComponents = 0;
};
extern MainScreenInfo MainScreen;
void initializeMainScreen();

// The display handle of a display object (its first slot's first word)
// when it names the open display, else 0.
q32 screenFromOop(oop displayObject);
// Whether the display is open (and the window system reachable).
bool guiDisplayOpen();

// Moves the pointer to (x, y) on the main screen (origin at its top-left
// corner, y downwards); the screen handle is not used.
void pdMoveMouse(q32 screen, int x, int y);

// The title bar the image's coordinates leave out: 22 for titled types.
int titleBarHeight(int winType);

// Input synchronisation: pumps every pending event, replays the windows'
// display lists and shows what changed, then polls the watched descriptors.
void pdSynchronizeInputGUI();
bool heartbeatRunning();
// Stops the heartbeat and waits for its thread to end; the next input
// synchronisation starts it again (a process that runs many GUIs in turn,
// such as the tests, keeps it from posting into unrelated code).
void stopHeartbeat();

// Registration of the primitive groups, in the hub's order.
void initIOPrimitives();
void initDisplayPrimitives();
void initWindowPrimitives();
void initGuiEventPrimitives();
void initMacXImagePrims();
void initMacXWindowSystemPrims();
void initMacXGCPrims();
void initMacXFontPrims();
void initMacXCursPrims();
void initMacXAnimationPrims();
void initMacXPrintingPrims();
void initMacXCanvasPrims();
void initMacXDisplayPrims();
void initMacXInputManager();

// The window layer's part of the pump: configure and expose events (the
// backing follows the size, the screen is repainted from it), and showing
// every window whose backing changed.
void windowLayerEvent(const WsEvent &e);
void showChangedWindows();
// The server went away: its windows and cursors went with it.  Frees
// their surfaces and handles (the image's handles then name nothing) and
// the display handle; the next primitive 960 connects afresh.
void forgetLostDisplay();

// A new surface holding the pixels of an image object {bits, width,
// height, depth, bitsPerPixel} (1, 8 or 32 bits per pixel, the bits at
// least height rows long), or null when the object is unusable.
GuiSurface *allocSurfaceFromImageOop(oop image);

// A Point (or an instance of a subclass) with SmallInteger coordinates.
bool unpackPointOop(oop point, int *x, int *y);

// The Edit menu model (no global menu bar here): chooses the item of
// [tag] as a user would, answering whether it was enabled (tests).
bool chooseMenuItem(int tag);
void resetMenuModel();
