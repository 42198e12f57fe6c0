// Modal pointer tracking for the animation primitives: a pointer grab on
// the root window, the pointer's own events taken off the queue (every
// other event stays queued for the pump), and feedback drawn above every
// window.  There is no compositor to draw a transparent overlay on, so a
// picture is shown in a shaped override-redirect window (the shape is what
// was drawn) and a rubber band as four thin windows.
#pragma once
#include <cairo.h>

// Pointer events as tracking sees them.  Buttons: 1 left, 2 right, 3 any
// other (the middle one included); wheel clicks arrive as button 0.
enum WsTrackKind : int { wsTrackDown = 1, wsTrackUp, wsTrackMoved, wsTrackDragged };
struct WsTrackEvent {
  int kind;
  int button;  // wsTrackDragged: the button held; wsTrackMoved: 0
};

// Grabs the pointer for this client; false when the grab is refused (or
// there is no display).
bool wsGrabPointer();
void wsUngrabPointer();
// The next pointer event, taken off the queue: waits for one when [wait],
// else answers false at once when none is queued.
bool wsNextPointerEvent(WsTrackEvent *e, bool wait);

// Shows [argb] (an ARGB32 image surface) with its top-left pixel at
// (rootX, rootY): the pixels of alpha 128 and more in their colour, the
// rest transparent.  One picture at a time; a later call replaces it.
void wsShowPicture(int rootX, int rootY, cairo_surface_t *argb);
void wsHidePicture();
// Shows the 1-wide black outline of (x, y, w, h) on the screen: the pixels
// x..x+w, y..y+h of its four edges.  One outline at a time.
void wsShowOutline(int x, int y, int w, int h);
void wsHideOutline();
