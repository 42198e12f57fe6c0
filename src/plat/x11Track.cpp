// Pointer tracking and its feedback windows on Xlib with XShape.
#include "plat/x11Track.h"

#include "plat/x11Conn.h"

#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <X11/extensions/shapeconst.h>
#include <algorithm>
#include <cairo.h>
#include <chrono>
#include <cstdint>
#include <poll.h>
#include <thread>
#include <vector>

namespace {

constexpr long pointerEvents = ButtonPressMask | ButtonReleaseMask | PointerMotionMask;

Window pictureWindow;
Window outlineWindows[4];

Window newFeedbackWindow() {
  Display *dpy = x11Display();
  XSetWindowAttributes attrs = {};
  attrs.override_redirect = True;
  attrs.save_under = True;
  attrs.background_pixel = BlackPixel(dpy, DefaultScreen(dpy));
  Window w = XCreateWindow(dpy, x11Root(), 0, 0, 1, 1, 0, CopyFromParent, InputOutput, CopyFromParent,
                           CWOverrideRedirect | CWSaveUnder | CWBackPixel, &attrs);
  // The feedback takes no input: the pointer sees through it.
  XShapeCombineRectangles(dpy, w, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
  return w;
}

// The X button of an event in tracking's numbering.
int trackButton(unsigned xButton) {
  switch (xButton) {
  case Button1: return 1;
  case Button3: return 2;
  case Button4: case Button5: case 6: case 7: return 0;  // wheel clicks
  default: return 3;
  }
}

int heldButton(unsigned state) {
  if (state & Button1Mask) return 1;
  if (state & Button3Mask) return 2;
  if (state & (Button2Mask | Button4Mask | Button5Mask)) return 3;
  return 0;
}

bool translatePointer(const XEvent &x, WsTrackEvent *e) {
  switch (x.type) {
  case ButtonPress:
  case ButtonRelease:
    e->kind = x.type == ButtonPress ? wsTrackDown : wsTrackUp;
    e->button = trackButton(x.xbutton.button);
    return true;
  case MotionNotify:
    e->button = heldButton(x.xmotion.state);
    e->kind = e->button ? wsTrackDragged : wsTrackMoved;
    return true;
  default:
    return false;
  }
}

// The shape of a picture: its pixels of alpha 128 and more, as an X
// bitmap (least significant bit first, rows padded to bytes).
Pixmap shapeOf(cairo_surface_t *argb, int width, int height) {
  int rowBytes = (width + 7) / 8, stride = cairo_image_surface_get_stride(argb);
  std::vector<char> bits(size_t(rowBytes) * size_t(height), 0);
  const unsigned char *data = cairo_image_surface_get_data(argb);
  for (int y = 0; y < height; ++y) {
    const uint32_t *row = reinterpret_cast<const uint32_t *>(data + long(y) * stride);
    for (int x = 0; x < width; ++x)
      if ((row[x] >> 24) >= 128) bits[size_t(y * rowBytes + x / 8)] |= char(1 << (x % 8));
  }
  return XCreateBitmapFromData(x11Display(), x11Root(), bits.data(), unsigned(width), unsigned(height));
}

}  // namespace

void x11ForgetTrackingWindows() {
  pictureWindow = 0;
  for (Window &w : outlineWindows) w = 0;
}

bool wsGrabPointer() {
  Display *dpy = x11Display();
  if (!dpy) return false;
  // A window manager holds the pointer for a moment after a press it
  // passively grabbed (click to focus) before it replays the press; a drag
  // started by that press must wait for it, not end at once.
  int status = AlreadyGrabbed;
  for (int tries = 0; tries < 100; tries++) {
    status = XGrabPointer(dpy, x11Root(), False, unsigned(pointerEvents), GrabModeAsync, GrabModeAsync, None, None,
                          CurrentTime);
    if (status != AlreadyGrabbed && status != GrabFrozen) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status == GrabSuccess;
}

void wsUngrabPointer() {
  if (Display *dpy = x11Display()) {
    XUngrabPointer(dpy, CurrentTime);
    XFlush(dpy);
  }
}

bool wsNextPointerEvent(WsTrackEvent *e, bool wait) {
  XEvent x;
  // Waits in poll, not in Xlib: a server that goes away must end the wait.
  while (Display *dpy = x11Display()) {
    if (XCheckMaskEvent(dpy, pointerEvents, &x)) {
      if (translatePointer(x, e)) return true;
      continue;
    }
    if (!wait) return false;
    struct pollfd p = {ConnectionNumber(dpy), POLLIN, 0};
    poll(&p, 1, 100);
  }
  return false;
}

void wsShowPicture(int rootX, int rootY, cairo_surface_t *argb) {
  Display *dpy = x11Display();
  if (!dpy || !argb) return;
  cairo_surface_flush(argb);
  int width = cairo_image_surface_get_width(argb), height = cairo_image_surface_get_height(argb);
  if (width < 1 || height < 1) return wsHidePicture();
  if (!pictureWindow) pictureWindow = newFeedbackWindow();
  // The picture becomes the window's background, so the server repaints it.
  Pixmap content = XCreatePixmap(dpy, x11Root(), unsigned(width), unsigned(height),
                                 unsigned(DefaultDepth(dpy, DefaultScreen(dpy))));
  cairo_surface_t *over = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t *cr = cairo_create(over);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_paint(cr);
  cairo_set_source_surface(cr, argb, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  x11PutImage(content, over, 0, 0);
  cairo_surface_destroy(over);
  Pixmap shape = shapeOf(argb, width, height);
  XMoveResizeWindow(dpy, pictureWindow, rootX, rootY, unsigned(width), unsigned(height));
  XShapeCombineMask(dpy, pictureWindow, ShapeBounding, 0, 0, shape, ShapeSet);
  XSetWindowBackgroundPixmap(dpy, pictureWindow, content);
  XFreePixmap(dpy, shape);
  XFreePixmap(dpy, content);
  XMapRaised(dpy, pictureWindow);
  XClearWindow(dpy, pictureWindow);
  XFlush(dpy);
}

void wsHidePicture() {
  Display *dpy = x11Display();
  if (!dpy || !pictureWindow) return;
  XUnmapWindow(dpy, pictureWindow);
  XFlush(dpy);
}

void wsShowOutline(int x, int y, int w, int h) {
  Display *dpy = x11Display();
  if (!dpy) return;
  w = std::max(w, 0);
  h = std::max(h, 0);
  const int edges[4][4] = {
      {x, y, w + 1, 1},      // top
      {x, y + h, w + 1, 1},  // bottom
      {x, y, 1, h + 1},      // left
      {x + w, y, 1, h + 1},  // right
  };
  for (int i = 0; i < 4; ++i) {
    if (!outlineWindows[i]) outlineWindows[i] = newFeedbackWindow();
    const int *e = edges[i];
    XMoveResizeWindow(dpy, outlineWindows[i], e[0], e[1], unsigned(e[2]), unsigned(e[3]));
    XMapRaised(dpy, outlineWindows[i]);
  }
  XFlush(dpy);
}

void wsHideOutline() {
  Display *dpy = x11Display();
  if (!dpy) return;
  for (Window w : outlineWindows)
    if (w) XUnmapWindow(dpy, w);
  XFlush(dpy);
}
