// The input event queue and its primitives.  Pages are C-heap blocks that
// hold only immediates and host words, so the collectors never look at
// them; the ring only grows, by one page whenever the writer catches up
// with unread events, and never overwrites them.
#include "ext/exEvents.h"

#include "ext/exError.h"
#include "mman/mmInteger.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "plat/unxGui.h"
#include "plat/unxSignal.h"
#include "stack/flavour.h"
#include "stack/primCall.h"
#include "stack/processes.h"
#include "stack/requests.h"
#include "tran/nmPrimTable.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

eventPage *inputQ;   // the page being written
eventPage *outputQ;  // the page being read; null until primitive 913
q32 sizeOfHostEvent;
bool inputEnabled;
int32_t unsignalledCount;

q8 *hostRecord(eventPage *page, q32 i) {
  return reinterpret_cast<q8 *>(page + 1) + size_t(i) * sizeOfHostEvent;
}

eventPage *newPage() {
  auto *page = static_cast<eventPage *>(calloc(1, sizeof(eventPage) + size_t(numQElements) * sizeOfHostEvent));
  return page;
}

oop inputSemaphore() { return inputSemaphoreX < 0 ? nilOop() : sysOop(inputSemaphoreX); }

// A full page hands the writer on to the next page when that one is empty,
// else to a new page linked in behind the full one.
void advanceInputPage() {
  if (inputQ->next->in == 0) {
    inputQ = inputQ->next;
    return;
  }
  eventPage *page = newPage();
  if (!page) reportErrorHere("Can't pdAlloc event queue page", 0x406);
  page->prev = inputQ;
  page->next = inputQ->next;
  inputQ->next->prev = page;
  inputQ->next = page;
  inputQ = page;
}

void signalInput() {
  if (!inputEnabled) {
    ++unsignalledCount;
    return;
  }
  oop semaphore = inputSemaphore();
  for (int32_t i = 0; i <= unsignalledCount; ++i) asynchSignal(semaphore);
  unsignalledCount = 0;
}

// The receiver of 913 and 914 is the screen, whose slot 0 holds its host
// handle as a byte object.
bool isScreen(oop screen) {
  if (!oopIsObj(screen) || !objHasPtrs(screen) || objOopDataSlots(screen) < 1) return false;
  oop handle = objSlot(screen, 0);
  return oopIsObj(handle) && !objHasPtrs(handle);
}

// Primitive 913.
oop setInputSemaphore(oop screen, oop semaphore) {
  if (!isScreen(screen)) FAIL_PRIM(primErrBadReceiver, 1);
  if (semaphore == nilOop()) {
    inputEnabled = false;
    registerSysOop(nilOop(), inputSemaphoreX);
    return semaphore;
  }
  if (!objIsSemaphore(semaphore) || inputSemaphoreX < 0) FAIL_PRIM(primErrBadArgument, 1);
  registerSysOop(semaphore, inputSemaphoreX);
  eventPage *page = inputQ;
  do {
    page->in = page->out = 0;
    page = page->next;
  } while (page != inputQ);
  outputQ = inputQ;
  unsignalledCount = 0;
  if (!inputEnabled) {
    inputEnabled = true;
    setRequest(0);
  }
  return semaphore;
}

// Primitive 914: the slots of the Array, made before any is stored so that
// a failed allocation leaves the event queued and the Array as it was.
constexpr q32 eventSlots = 11;
constexpr q32 hostRecordSlot = 9;

bool eventValues(const qElem &e, oop values[eventSlots]) {
  values[0] = e.type;
  values[1] = cUnsignedToOop(e.window);
  for (int i = 0; i < 5; ++i) values[2 + i] = cSignedToOop(e.data[i]);
  values[7] = e.oopData[0];
  values[8] = cUnsignedToOop(e.timeStamp);
  values[hostRecordSlot] = nilOop();
  values[10] = e.oopData[1];
  for (q32 i = 0; i < eventSlots; ++i)
    if (values[i] == nonOop) return false;
  return true;
}

oop primNextEvent(oop screen, oop array) {
  if (!isScreen(screen)) FAIL_PRIM(primErrBadReceiver, 1);
  if (!oopIsObj(array) || objClass(array) != sysOop(arrayClassX) || objOopDataSlots(array) < eventSlots)
    FAIL_PRIM(primErrBadArgument, 1);
  if (!outputQ || (outputQ == inputQ && outputQ->out == outputQ->in)) return falseOop();
  q32 at = outputQ->out;
  oop values[eventSlots];
  if (!eventValues(outputQ->events[at], values)) FAIL_PRIM(primErrNoMemory, 1);
  for (q32 i = 0; i < eventSlots; ++i)
    if (i != hostRecordSlot) objStoreSlot(array, i, values[i]);
  oop record = objSlot(array, hostRecordSlot);
  if (oopIsObj(record) && !objHasPtrs(record) && !objIsImmutable(record))
    memcpy(objBytePtr(record), hostRecord(outputQ, at), std::min(objDataSize(record), sizeOfHostEvent));
  if (++outputQ->out == numQElements) {
    outputQ->in = outputQ->out = 0;
    outputQ = outputQ->next;
  }
  return trueOop();
}

// Primitive 915.
oop primGetSizeOfInput(oop) { return oopFromInt(oopInt(sizeOfHostEvent)); }

// A ring made before (by an earlier GUI initialisation) is released, so the
// queue always starts empty.
void releaseRing() {
  if (!inputQ) return;
  eventPage *page = inputQ->next;
  while (page != inputQ) {
    eventPage *after = page->next;
    free(page);
    page = after;
  }
  free(inputQ);
  inputQ = outputQ = nullptr;
}

}  // namespace

void initInput() {
  releaseRing();
  sizeOfHostEvent = (q32(pdSizeOfEvent()) + 3) & ~q32(3);
  eventPage *a = newPage(), *b = newPage();
  if (!a || !b) reportErrorHere("Can't pdAlloc event queue", 0xB406);
  a->prev = a->next = b;
  b->prev = b->next = a;
  inputQ = a;
  outputQ = nullptr;
  inputEnabled = false;
  unsignalledCount = 0;
  addCPrimitive(913, setInputSemaphore, 1);
  addCPrimitive(914, primNextEvent, 1);
  addCPrimitive(915, primGetSizeOfInput, 0);
}

bool inputQueueExists() { return inputQ != nullptr; }

void extendedQueueTypedEvent(void *, oop type, q32 window, q32 timeStamp, const int32_t *data, const oop *oopData,
                             const void *hstData) {
  vmAssert(onSmalltalkThread());
  vmAssert(inputQ && inputQ->out <= inputQ->in && inputQ->in < numQElements);
  vmAssert(oopIsImm(type) && (!oopData || (oopIsImm(oopData[0]) && oopIsImm(oopData[1]))));
  qElem &e = inputQ->events[inputQ->in];
  e.type = type;
  e.window = window;
  e.timeStamp = timeStamp;
  for (int i = 0; i < 5; ++i) e.data[i] = data ? data[i] : 0;
  e.oopData[0] = oopData ? oopData[0] : oopFromInt(0);
  e.oopData[1] = oopData ? oopData[1] : oopFromInt(0);
  q8 *record = hostRecord(inputQ, inputQ->in);
  if (hstData) memcpy(record, hstData, sizeOfHostEvent);
  else memset(record, 0, sizeOfHostEvent);
  if (++inputQ->in == numQElements) advanceInputPage();
  signalInput();
}

void queueTypedEvent(void *display, oop type, q32 window, q32 timeStamp, const int32_t *data, oop oopDatum,
                     const void *hstData) {
  oop oopData[2] = {oopDatum, oopFromInt(0)};
  extendedQueueTypedEvent(display, type, window, timeStamp, data, oopData, hstData);
}

void extendedQueueNewAscii(void *display, q32 window, q32 timeStamp, int32_t x, int32_t y, int32_t globalX,
                           int32_t globalY, bool down, int32_t metabits, oop character, oop extra,
                           const void *hstData) {
  int32_t data[5] = {x, y, globalX, globalY, metabits};
  oop oopData[2] = {character, extra};
  extendedQueueTypedEvent(display, oopFromInt(down ? evKeyDown : evKeyUp), window, timeStamp, data, oopData,
                          hstData);
}

q32 eventsInQueue() {
  if (!outputQ) return 0;
  q32 n = 0;
  eventPage *page = outputQ;
  do {
    n += page->in - page->out;
    page = page->next;
  } while (page != outputQ);
  return n;
}

q32 eventPageCount() {
  if (!inputQ) return 0;
  q32 n = 0;
  eventPage *page = inputQ;
  do {
    ++n;
    page = page->next;
  } while (page != inputQ);
  return n;
}

void queueQuitEvent(int sig) {
  if (inputQ) queueTypedEvent(nullptr, oopFromInt(evQuit), q32(sig), 0, nullptr, oopFromInt(0), nullptr);
}
