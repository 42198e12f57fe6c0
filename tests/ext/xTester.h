// The second X client of the GUI tests on a real server: it injects input
// with XTest and reads the screen back, beside the engine's own connection.
#pragma once
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstdlib>

// The tester's connection, or nullptr with `why` saying what is missing
// (the tests skip then).
inline Display *openTester(const char *&why) {
  const char *name = getenv("DISPLAY");
  Display *tester = name && *name ? XOpenDisplay(nullptr) : nullptr;
  if (!tester) {
    why = "no X display reachable";
    return nullptr;
  }
  int event, error, major, minor;
  if (!XTestQueryExtension(tester, &event, &error, &major, &minor)) {
    why = "no XTest";
    XCloseDisplay(tester);
    return nullptr;
  }
  return tester;
}
