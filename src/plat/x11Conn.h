// What the X11 files of the window layer share among themselves: the one
// connection and its root window.  Not for the GUI logic above them, which
// sees only plat/x11Win.h and plat/x11Track.h.
#pragma once
#include <X11/Xlib.h>
#include <cairo.h>

// The connection, null while closed.
Display *x11Display();
Window x11Root();
// Forgets the tracking windows (the connection is closing).
void x11ForgetTrackingWindows();

// Copies an RGB24 or ARGB32 image into the drawable at (x, y) with a plain
// PutImage request.  Cairo's own upload goes through shared memory and then
// waits for the server's completion event, which never comes on a
// connection that died: every image we show goes this way instead.
void x11PutImage(Drawable d, cairo_surface_t *image, int x, int y);
