// The input event queue.  A GUI converts each host event into an event
// record and queues it here; the image's input process waits on the input
// semaphore and takes the events out one at a time (primitive 914).  The
// queue is an unbounded ring of pages of 512 events, written and read on the
// Smalltalk thread only.  It exists once a GUI has called initInput; until
// then nothing is queued.
#pragma once
#include "mman/mmTypes.h"

#include <cstdint>

constexpr q32 numQElements = 512;

// One queued event.  [type] and [oopData] must be immediates: the queue lies
// outside object memory, where no collector looks.
struct qElem {
  oop type;       // SmallInteger: an EventType
  q32 window;     // the window's host handle, or the signal of a quit event
  q32 timeStamp;
  int32_t data[5];  // for keys: x, y, global x, global y, modifier bits
  oop oopData[2];   // for keys: the character and the extra datum
};

// One page of the ring; its host records (numQElements of sizeOfHostEvent
// bytes, record i belonging to event i) follow it in the same block.
// 0 <= out <= in <= numQElements.
struct eventPage {
  eventPage *prev, *next;
  q32 in;   // events written into this page
  q32 out;  // events read from it
  qElem events[numQElements];
};

// The type word of a queued event: the GUI's window-system events and the
// quit event a signal makes.
enum EventType : int {
  evPseudo = 0, evKeyDown = 1, evKeyUp = 2, evButtonDown = 3, evButtonUp = 4, evMotion = 5, evActivate = 6,
  evDeactivate = 7, evExpose = 8, evConfigure = 9, evClose = 10, evIconify = 11, evDeiconify = 12,
  evDestroy = 14, evMenu = 15, evWheel = 17, evQuit = 18, evInputMethod = 20,
};

// Creates the queue (two pages in a ring) and registers primitives 913-915.
void initInput();
// Whether initInput has run.
bool inputQueueExists();

// Appends one event.  [data] (five words), [oopData] (two oops) and [hstData]
// (sizeOfHostEvent bytes) may each be null: zeros, SmallInteger 0 twice, a
// zeroed record.  [display] is not used.
void extendedQueueTypedEvent(void *display, oop type, q32 window, q32 timeStamp, const int32_t *data,
                             const oop *oopData, const void *hstData);
void queueTypedEvent(void *display, oop type, q32 window, q32 timeStamp, const int32_t *data, oop oopDatum,
                     const void *hstData);
// A key event: type 1 when [down], else 2.
void extendedQueueNewAscii(void *display, q32 window, q32 timeStamp, int32_t x, int32_t y, int32_t globalX,
                           int32_t globalY, bool down, int32_t metabits, oop character, oop extra,
                           const void *hstData);
// Unread events, 0 before primitive 913 first installs a semaphore.
q32 eventsInQueue();
// Pages in the ring (it only grows).
q32 eventPageCount();

// Queues the quit event (type 18, window word [sig]) when the queue exists.
void queueQuitEvent(int sig);
