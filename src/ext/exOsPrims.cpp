// The conventions the operating-system primitives share.
#include "ext/exOsPrims.h"

#include "mman/mmAlloc.h"
#include "mman/mmInteger.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "plat/unxIO.h"
#include "prim/prUserApi.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

int eh_classX = -1, ioa_classX = -1;
int eh_firstClassX = -1, ioa_firstClassX = -1;

namespace {

// The class registered at [index] when it can stand for holders of
// [fields] named slots: a class of fixed pointer instances with at least
// those.  Object, or any class without them, would let every class,
// method and context pass for a holder.
oop registeredHolderClass(int index, q32 fields) {
  if (index < 0) return nonOop;
  oop cls = sysOop(index);
  return canStandForHolders(cls, fields) ? cls : nonOop;
}

bool isContextClass(oop cls) { return cls == sysOop(methodContextClassX) || cls == sysOop(blockContextClassX); }

// Objects whose slot 0 the engine itself relies on: a class (or a
// metaclass: one whose instances are classes) and a context.
bool isEngineStructure(oop o) {
  if (classTagIsIndex(objClassTag(o)) || isContextClass(objClass(o))) return true;
  if (classType(o) != notAClass) return true;
  oop soleInstance = objHasPtrs(o) && objOopDataSlots(o) > 0 ? objSlot(o, objOopDataSlots(o) - 1) : nonOop;
  return oopIsObj(soleInstance) && objClass(soleInstance) == o && classType(soleInstance) != notAClass;
}

bool isKindOfRegistered(oop o, int index, q32 fields) {
  oop cls = registeredHolderClass(index, fields);
  return cls != nonOop && isKindOf(o, cls);
}

// A kind of the class registered at [index] or of the first one registered
// at [firstIndex], and none of the above (which no registration may make
// holders of).
bool isKindOfHolderClass(oop o, int index, int firstIndex, q32 fields) {
  if (!oopIsObj(o) || isEngineStructure(o)) return false;
  return isKindOfRegistered(o, index, fields) || isKindOfRegistered(o, firstIndex, fields);
}

}  // namespace

bool isErrorHolder(oop holder) { return isKindOfHolderClass(holder, eh_classX, eh_firstClassX, 1); }
bool isIOAccessor(oop accessor) { return isKindOfHolderClass(accessor, ioa_classX, ioa_firstClassX, 2); }

bool canStandForHolders(oop cls, q32 fields) {
  return oopIsObj(cls) && classType(cls) == fixedSizeClass && classHasPtrs(cls) && classFixedFields(cls) >= fields;
}

// Only a holder or an accessor has an error slot: a failure with any other
// receiver or argument writes nothing.
void setErrorSlot(oop holder, oop value) {
  if ((isErrorHolder(holder) || isIOAccessor(holder)) && objOopDataSlots(holder) >= 1) objStoreSlot(holder, 0, value);
}

void setErrorSlotInt(oop holder, int value) { setErrorSlot(holder, oopFromInt(value)); }
void setErrorSlotErrno(oop holder) { setErrorSlotInt(holder, errno); }
void setErrorSlotNil(oop holder) { setErrorSlot(holder, nilOop()); }

bool accessorHandle(oop accessor, bool inRange, int *fd) {
  if (!isIOAccessor(accessor) || objOopDataSlots(accessor) < 2) return false;
  oop handle = objSlot(accessor, 1);
  if (!oopIsInt(handle)) return false;
  oopInt value = oopIntVal(handle);
  if (inRange && (value < 0 || value >= max_fds)) return false;
  *fd = int(value);
  return true;
}

bool handleOrBadArgs(oop accessor, bool inRange, int *fd) {
  if (accessorHandle(accessor, inRange, fd)) return true;
  setErrorSlotInt(accessor, errBadArgs);
  return false;
}

bool accessorStat(oop accessor, struct stat *st) {
  int fd;
  if (!handleOrBadArgs(accessor, false, &fd)) return false;
  if (fstatRetrying(fd, st) != 0) {
    setErrorSlotErrno(accessor);
    return false;
  }
  setErrorSlotNil(accessor);
  return true;
}

int statRetrying(const char *path, struct stat *st) {
  int r;
  do {
    errno = 0;
    r = stat(path, st);
  } while (r != 0 && errno == EINTR);
  return r;
}

int fstatRetrying(int fd, struct stat *st) {
  int r;
  do {
    errno = 0;
    r = fstat(fd, st);
  } while (r != 0 && errno == EINTR);
  return r;
}

int accessRetrying(const char *path, int mode) {
  int r;
  do {
    errno = 0;
    r = access(path, mode);
  } while (r != 0 && errno == EINTR);
  return r;
}

bool cStringFrom(oop bytes, char *buffer, size_t maxChars) {
  if (!oopIsObj(bytes) || objHasPtrs(bytes)) return false;
  if (!copyToCString(bytes, buffer, q32(maxChars))) return false;
  q32 chars = objDataSize(bytes);
  if (objClass(bytes) == sysOop(twoByteStringClassX)) chars /= 2;
  return strnlen(buffer, maxChars + 1) == chars;
}

bool cStringOf(oop bytes, std::string &out, size_t maxChars) {
  out.clear();
  if (!oopIsObj(bytes) || objHasPtrs(bytes)) return false;
  std::vector<char> text(objDataSize(bytes) + 1);  // a text has at most as many characters as bytes
  if (!cStringFrom(bytes, text.data(), std::min(maxChars, text.size() - 1))) return false;
  out = text.data();
  return true;
}

bool pathOfFileName(oop fileName, char *buffer) {
  if (!oopIsObj(fileName) || !objHasPtrs(fileName) || objOopDataSlots(fileName) < 1) return false;
  return cStringFrom(objSlot(fileName, 0), buffer, maxPathChars);
}

oop statOfFileName(oop fileName, char *buffer, struct stat *st) {
  if (!pathOfFileName(fileName, buffer)) return primErrorEntry(primErrBadReceiver);
  if (statRetrying(buffer, st) != 0) return cloneErrorWith(primErrorEntry(primErrOsError), oopFromInt(errno));
  return 0;
}

oop stringFromC(const char *text) { return STStringWithSize(text, q32(strlen(text))); }
oop integerFromSigned(long long value) { return cSignedToOop(value); }
oop integerFromUnsigned(unsigned long long value) { return cUnsignedToOop(value); }
