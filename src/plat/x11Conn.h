// What the X11 files of the window layer share among themselves: the one
// connection and its root window.  Not for the GUI logic above them, which
// sees only plat/x11Win.h and plat/x11Track.h.
#pragma once
#include <X11/Xlib.h>

// The connection, null while closed.
Display *x11Display();
Window x11Root();
// Forgets the tracking windows (the connection is closing).
void x11ForgetTrackingWindows();
