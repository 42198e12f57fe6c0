// The input event queue, which exists once a GUI is initialised.
#pragma once

// Queues the quit event (type 18, window word [sig]) when the queue exists;
// without a GUI there is no queue and nothing is queued.
void queueQuitEvent(int sig);
