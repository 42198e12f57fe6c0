// The I/O semaphore table: entry 2 * fd + direction holds the Semaphore to
// signal once when the descriptor is ready in that direction.  It lives in
// object memory (a registry slot), so the collector keeps the semaphores
// alive.
#include "ext/exIOSems.h"

#include "mman/mmAlloc.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "plat/unxIO.h"
#include "stack/flavour.h"
#include "stack/primCall.h"
#include "stack/processes.h"

namespace {

// Up to this many descriptors the table is one Array of two entries each;
// beyond it, pages of 8192 entries made on first use.
constexpr int flatTableFds = 4096;
constexpr q32 pageEntries = 8192;

int semRegistryX;

bool fdInRange(int fd) { return fd >= 0 && fd < max_fds; }

oop newNilArray(q32 slots) {
  return allocSmallObjInline(sysOop(arrayClassX), oopInt(slots * 4), hasPtrsBit, nilOop());
}

bool semTableExists() { return semRegistryX != 0 && sysOop(semRegistryX) != nilOop(); }

// The Array holding entry [index] and the entry's index within it;
// [create] makes a missing page.  Null array when there is none.
struct EntryPlace {
  oop array;
  q32 index;
};
EntryPlace entryPlace(int fd, int rw, bool create) {
  oop table = sysOop(semRegistryX);
  q32 index = q32(2 * fd + rw);
  if (max_fds <= flatTableFds) return {table, index};
  q32 pageIndex = index / pageEntries;
  oop page = objSlot(table, pageIndex);
  if (page == nilOop()) {
    if (!create) return {0, 0};
    page = newNilArray(pageEntries);
    if (page == nonOop) return {0, 0};
    table = sysOop(semRegistryX);
    objStoreSlot(table, pageIndex, page);
  }
  return {page, index % pageEntries};
}

}  // namespace

void forgetIOSemTable() { semRegistryX = 0; }

oop initIOSemMachinery() {
  ioReadyHook = signalIOsem;
  ioSemTableForgetHook = forgetIOSemTable;
  q32 slots = max_fds <= flatTableFds ? q32(2 * max_fds) : q32(((max_fds + 1) * 2 >> 13) + 1);
  semRegistryX = 0;
  oop table = newNilArray(slots);
  if (table == nonOop) return primErrorEntry(primErrNoMemory);
  int slot = registerNewPrivateSysOop(table);
  if (slot < 0) return primErrorEntry(primErrNoMemory);
  semRegistryX = slot;
  return 0;
}

oop setIOsem(int fd, int rw, oop sem) {
  vmAssert((rw == READ_DIRECTION || rw == WRITE_DIRECTION) && fdInRange(fd));
  if (!semTableExists()) return primErrorEntry(primErrNotInitialised);
  watchDescriptor(fd, rw);
  EntryPlace place = entryPlace(fd, rw, true);
  if (!place.array) return primErrorEntry(primErrNoMemory);
  objStoreSlot(place.array, place.index, sem);
  return 0;
}

void clearIOsem(int fd, int rw) {
  if (!fdInRange(fd)) return;
  unwatchDescriptor(fd, rw);
  if (!semTableExists()) return;
  EntryPlace place = entryPlace(fd, rw, false);
  if (place.array) objSetSlotNoCheck(place.array, place.index, nilOop());
}

void signalIOsem(int fd, int rw) {
  if (!fdInRange(fd)) return;
  unwatchDescriptor(fd, rw);
  if (!semTableExists()) return;
  EntryPlace place = entryPlace(fd, rw, false);
  if (!place.array) return;
  oop sem = objSlot(place.array, place.index);
  objSetSlotNoCheck(place.array, place.index, nilOop());
  if (sem != nilOop()) asynchSignal(sem);
}

oop ioSemaphoreAt(int fd, int rw) {
  if (!fdInRange(fd) || !semTableExists()) return nilOop();
  EntryPlace place = entryPlace(fd, rw, false);
  return place.array ? objSlot(place.array, place.index) : nilOop();
}

