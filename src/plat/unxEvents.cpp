// The input event queue.  Only a GUI creates it; the engine runs headless
// until then, and events (the quit event among them) have nowhere to go.
#include "plat/unxEvents.h"

void queueQuitEvent(int) {}
