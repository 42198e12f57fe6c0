// A library built twice, as ccall_marker_a (marker 1) and ccall_marker_b
// (marker 2), alike in everything but its marker, so that the loader maps
// the second where the first lay once the first is unloaded.  Its
// functions that run C of someone else's (a callback, a sleep) check after
// it that they still run in their own library, by reading their marker
// again: code of the other library that ran in their place answers -1000
// minus its own marker instead of their answer.
#include <unistd.h>

extern "C" {

// Read from memory each time: the other library's copy lies at the same
// offset from its own base.
static volatile int marker = CL_MARKER;

typedef int (*IntArgCallback)(int);

int cm_marker() { return marker; }

// Counts its calls since the library was loaded: 1 again once the library
// has been unloaded and loaded anew.
static int calls;
int cm_count() { return ++calls; }

// The answer of a function that read [before] as its marker and then ran
// other code: [answer] times 10 plus its marker, or the sign that another
// library's code runs here.
static int checked(int before, int answer) {
  int now = marker;
  return now == before ? answer * 10 + now : -1000 - now;
}

// Calls [f] with [x], then goes on in its own code.
int cm_then(IntArgCallback f, int x) {
  int before = marker;
  return checked(before, f(x));
}

// Sleeps [ms], then goes on in its own code: a threaded call that another
// process may meet with the library closed.
int cm_sleep_then(int ms, int x) {
  int before = marker;
  usleep(useconds_t(ms) * 1000);
  return checked(before, x);
}
}
