// File primitives: descriptors opened for the image, byte transfers, seeks,
// sizes, dates, protection, deletion and renaming; and initNewIO, which
// registers every operating-system primitive.
//
// Three failure families: with an error holder (615, 616, 617, 650) the
// outcome goes into its slot 0 and the primitive fails with entry 0; with an
// I/O accessor receiver the outcome goes into the receiver's slot 0; with a
// file name receiver (1600-1609) failures come from the error-code table
// alone (entry 9 carrying errno for a failed call).
#include "ext/exIOSems.h"
#include "ext/exOsPrims.h"
#include "ext/exSignalPrims.h"
#include "mman/mmAlloc.h"
#include "mman/mmInteger.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "mman/mmTypes.h"
#include "plat/unxIO.h"
#include "plat/unxSignal.h"
#include "prim/prUserApi.h"
#include "stack/primCall.h"
#include "stack/processes.h"
#include "stack/requests.h"
#include "tran/nmPrimTable.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr long long secondsFrom1901To1970 = 2177452800ll;

bool requestPending() { return anyReq != anyAck; }

oop answer(oop result) { return requestPending() ? commitPrimitiveAndHandleRequests(result) : result; }

// The open flags of the image's direction and creation codes (0-4 each).
constexpr int directionFlags[5] = {O_RDONLY, O_WRONLY, O_RDWR, O_WRONLY | O_APPEND, O_RDWR | O_APPEND};
constexpr int creationFlags[5] = {0, O_CREAT, O_TRUNC, O_CREAT | O_TRUNC, O_CREAT | O_EXCL};

bool smallIntIn(oop o, oopInt low, oopInt high) {
  return oopIsInt(o) && oopIntVal(o) >= low && oopIntVal(o) <= high;
}

#define FAIL_ERRNO(numA) FAIL_PRIM_WITH(primErrOsError, oopFromInt(errno), numA)

// Primitive 650.
oop fileOpen(oop, oop name, oop direction, oop creation, oop errorHolder) {
  if (!isErrorHolder(errorHolder)) FAIL_PRIM(primErrBadArgument, 4);
  std::string path;
  if (!smallIntIn(direction, 0, 4) || !smallIntIn(creation, 0, 4) || !cStringOf(name, path))
    FAIL_IN(errorHolder, errBadArgs, 4);
  if (!ufdBudgetLeft()) FAIL_IN(errorHolder, EMFILE, 4);
  int flags = directionFlags[oopIntVal(direction)] | creationFlags[oopIntVal(creation)] | O_NONBLOCK;
  int err;
  int fd = criticalCall(&err, [&] { return open(path.c_str(), flags, 0666); });
  if (fd < 0) FAIL_IN(errorHolder, err, 4);
  prepareUfd(fd);
  setErrorSlotNil(errorHolder);
  return answer(oopFromInt(fd));
}

// Primitives 651 and 678.
oop fileClose(oop receiver) {
  int fd;
  if (!handleOrBadArgs(receiver, true, &fd)) {
    FAIL_PRIM(primErrBadReceiver, 0);
  }
  clearIOsem(fd, READ_DIRECTION);
  clearIOsem(fd, WRITE_DIRECTION);
  errno = 0;
  if (closeUfd(fd) != 0) {
    setErrorSlotErrno(receiver);
    FAIL_ERRNO(0);
  }
  setErrorSlotNil(receiver);
  return receiver;
}

// Primitives 660, 679 (read) and 661, 680 (write).  Reads into an
// immutable object are refused.
oop transfer(oop receiver, oop buffer, oop start, oop count, bool reading) {
  int fd;
  bool ok = accessorHandle(receiver, true, &fd) && oopIsObj(buffer) && !objHasPtrs(buffer) && oopIsInt(start) &&
            oopIsInt(count) && !(reading && objIsImmutable(buffer));
  oopInt from = ok ? oopIntVal(start) : 0, n = ok ? oopIntVal(count) : 0;
  if (!ok || from < 1 || n < 1 || from + n - 1 > oopInt(objDataSize(buffer))) FAIL_IN(receiver, errBadArgs, 3);
  q8 *at = objBytePtr(buffer) + (from - 1);
  int err;
  ssize_t done = criticalCall(&err, [&] { return reading ? read(fd, at, size_t(n)) : write(fd, at, size_t(n)); });
  if (done < 0) FAIL_IN(receiver, err, 3);
  setErrorSlotNil(receiver);
  return answer(oopFromInt(oopInt(done)));
}

oop fileRead(oop r, oop buffer, oop start, oop count) { return transfer(r, buffer, start, count, true); }
oop fileWrite(oop r, oop buffer, oop start, oop count) { return transfer(r, buffer, start, count, false); }

// Primitive 662: nil seeks to the end.
oop fileSeek(oop receiver, oop position) {
  int fd;
  ulonglong offset = 0;
  if (!accessorHandle(receiver, true, &fd) ||
      (position != nilOop() && !stOopToCValue(&offset, position, Unsigned, 8)) || offset > ulonglong(INT64_MAX))
    FAIL_IN(receiver, errBadArgs, 1);
  int err;
  off_t at = criticalCall(
      &err, [&] { return position == nilOop() ? lseek(fd, 0, SEEK_END) : lseek(fd, off_t(offset), SEEK_SET); });
  if (at < 0) FAIL_IN(receiver, err, 1);
  setErrorSlotNil(receiver);
  oop result = integerFromUnsigned(ulonglong(at));
  if (!result) FAIL_PRIM(primErrNoMemory, 1);
  return result;
}

// Primitive 664.
oop fileTruncate(oop receiver, oop length) {
  int fd;
  ulonglong size = 0;
  if (!accessorHandle(receiver, false, &fd) || !stOopToCValue(&size, length, Unsigned, 8) ||
      size > ulonglong(INT64_MAX))
    FAIL_IN(receiver, errBadArgs, 1);
  errno = 0;
  if (ftruncate(fd, off_t(size)) != 0) FAIL_IN(receiver, errno, 1);
  setErrorSlotNil(receiver);
  return receiver;
}

// Primitive 665.  A descriptor with nothing to sync (a pipe, a socket, a
// read-only file system) counts as synced; a bad descriptor is reported.
oop ioaCommit(oop receiver) {
  int fd;
  if (!handleOrBadArgs(receiver, false, &fd)) FAIL_PRIM(primErrGeneral, 0);
  errno = 0;
  if (fsync(fd) != 0 && errno != EINVAL && errno != EROFS) FAIL_IN(receiver, errno, 0);
  setErrorSlotNil(receiver);
  return answer(receiver);
}

// Primitive 666.
oop getSize(oop receiver) {
  struct stat st;
  if (!accessorStat(receiver, &st)) FAIL_PRIM(primErrGeneral, 0);
  oop result = integerFromUnsigned(ulonglong(st.st_size));
  if (!result) FAIL_PRIM(primErrNoMemory, 0);
  return result;
}

// Primitives 668 and 685: registers a semaphore for readiness and answers
// whether the descriptor is ready now (then signalling it at once).
oop setSem(oop receiver, oop semaphore, oop writeFlag) {
  int fd;
  bool semOk = semaphore == nilOop() || objIsSemaphore(semaphore);
  if ((writeFlag != trueOop() && writeFlag != falseOop()) || !semOk || !accessorHandle(receiver, true, &fd))
    FAIL_IN(receiver, errBadArgs, 2);
  setErrorSlotNil(receiver);
  int rw = writeFlag == trueOop() ? WRITE_DIRECTION : READ_DIRECTION;
  if (semaphore != nilOop()) {
    if (oop error = setIOsem(fd, rw, semaphore)) FAIL_PRIM_CODE(error, 2);
  } else {
    clearIOsem(fd, rw);
  }
  int ready = 0, result;
  do result = waitForIOWithTimeout(fd, rw == WRITE_DIRECTION ? 2 : 1, &ready, 0);
  while (result == -EINTR);
  if (result < 0) {
    clearIOsem(fd, rw);
    FAIL_IN(receiver, -result, 2);
  }
  if (!(ready & (rw == WRITE_DIRECTION ? 2 : 1))) return falseOop();
  if (semaphore != nilOop()) {
    clearIOsem(fd, rw);
    asynchSignal(semaphore);
  }
  return trueOop();
}

// The path primitives with an error holder: 615, 616, 617.
oop setProtection(oop receiver, oop mode, oop errorHolder) {
  if (!isErrorHolder(errorHolder)) FAIL_PRIM(primErrBadArgument, 2);
  char path[maxPathChars + 1];
  if (!pathOfFileName(receiver, path) || !oopIsInt(mode)) FAIL_IN(errorHolder, errBadArgs, 2);
  errno = 0;
  if (chmod(path, mode_t(oopIntVal(mode))) != 0) FAIL_IN(errorHolder, errno, 2);
  setErrorSlotNil(errorHolder);
  return receiver;
}

oop createMask(oop, oop mask, oop errorHolder) {
  if (!isErrorHolder(errorHolder)) FAIL_PRIM(primErrBadArgument, 2);
  if (!oopIsInt(mask)) FAIL_IN(errorHolder, errBadArgs, 2);
  mode_t previous = umask(mode_t(oopIntVal(mask)) & 0777);
  setErrorSlotNil(errorHolder);
  return oopFromInt(oopInt(previous));
}

oop getProtection(oop receiver, oop errorHolder) {
  if (!isErrorHolder(errorHolder)) FAIL_PRIM(primErrBadArgument, 1);
  char path[maxPathChars + 1];
  if (!pathOfFileName(receiver, path)) FAIL_IN(errorHolder, errBadArgs, 1);
  struct stat st;
  if (statRetrying(path, &st) != 0) FAIL_IN(errorHolder, errno, 1);
  setErrorSlotNil(errorHolder);
  return oopFromInt(oopInt(st.st_mode & 07777));
}

// Seconds since 1901 of a host time, clamped to 32 bits.
q32 stSeconds(time_t t) {
  long long s = (long long)t + secondsFrom1901To1970;
  return s < 0 ? 0 : s > 0xFFFFFFFFll ? 0xFFFFFFFFu : q32(s);
}

// Primitive 1600: access, modification and status-change times as three
// 32-bit words in host byte order.
oop getDates(oop receiver) {
  oop dates = allocSmallObjInline(sysOop(byteArrayClassX), 12, 0, 0);
  if (dates == nonOop) FAIL_PRIM(primErrNoMemory, 0);
  char path[maxPathChars + 1];
  struct stat st;
  if (oop error = statOfFileName(receiver, path, &st)) FAIL_PRIM_CODE(error, 0);
  q32 words[3] = {stSeconds(st.st_atime), stSeconds(st.st_mtime), stSeconds(st.st_ctime)};
  memcpy(objBytePtr(dates), words, sizeof words);
  return dates;
}

// Primitive 1601: a file, or an empty directory.
oop deleteFile(oop receiver) {
  char path[maxPathChars + 1];
  if (!pathOfFileName(receiver, path)) FAIL_PRIM(primErrBadReceiver, 0);
  pdBeginCritical();
  errno = 0;
  int failure = 0;
  if (unlink(path) != 0) {
    failure = errno;
    struct stat st;
    if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
      errno = 0;
      failure = rmdir(path) == 0 ? 0 : errno;
    }
  }
  pdEndCritical();
  if (failure) FAIL_PRIM_WITH(primErrOsError, oopFromInt(failure), 0);
  return receiver;
}

// Primitive 1603: [other] is a file name of the receiver's class.
oop renameFile(oop receiver, oop other) {
  char from[maxPathChars + 1], to[maxPathChars + 1];
  if (!pathOfFileName(receiver, from)) FAIL_PRIM(primErrBadReceiver, 1);
  if (!oopIsObj(other) || objClass(other) != objClass(receiver) || !pathOfFileName(other, to))
    FAIL_PRIM(primErrBadArgument, 1);
  errno = 0;
  if (rename(from, to) != 0) FAIL_ERRNO(1);
  return receiver;
}

// Primitive 1606.
oop fileSize(oop receiver) {
  char path[maxPathChars + 1];
  struct stat st;
  if (oop error = statOfFileName(receiver, path, &st)) FAIL_PRIM_CODE(error, 0);
  oop result = integerFromUnsigned(ulonglong(st.st_size));
  if (!result) FAIL_PRIM(primErrNoMemory, 0);
  return result;
}

// Primitive 1609.
oop fileExists(oop receiver) {
  char path[maxPathChars + 1];
  if (!pathOfFileName(receiver, path)) FAIL_PRIM(primErrBadReceiver, 0);
  if (accessRetrying(path, F_OK) == 0) return trueOop();
  if (errno == ENOENT || errno == ENOTDIR) return falseOop();
  FAIL_ERRNO(0);
}

// Primitive 1607: a directory must also be searchable.
oop isWritable(oop receiver) {
  char path[maxPathChars + 1];
  struct stat st;
  if (oop error = statOfFileName(receiver, path, &st)) FAIL_PRIM_CODE(error, 0);
  if (accessRetrying(path, S_ISDIR(st.st_mode) ? W_OK | X_OK : W_OK) == 0) return trueOop();
  int kept = errno;
  if (accessRetrying(path, F_OK) == 0) return falseOop();
  FAIL_PRIM_WITH(primErrOsError, oopFromInt(kept), 0);
}

// Primitive 1608: write permission where the creation mask allows it, or
// none.
oop setWritable(oop receiver, oop canWrite) {
  char path[maxPathChars + 1];
  struct stat st;
  if (oop error = statOfFileName(receiver, path, &st)) FAIL_PRIM_CODE(error, 1);
  mode_t added = 0;
  if (canWrite == trueOop()) {
    mode_t mask = umask(0);
    umask(mask);
    added = ~mask & (S_ISDIR(st.st_mode) ? 0333 : 0222);
  } else if (canWrite != falseOop()) {
    FAIL_PRIM(primErrBadArgument, 1);
  }
  errno = 0;
  if (chmod(path, added | (st.st_mode & 0177555)) != 0) FAIL_ERRNO(1);
  return receiver;
}

// Primitive 1714: the whole file at [name] as a String, read to its end
// (files of the proc file system say they have no size); fails with the
// errno when it cannot be opened or read.
oop fileContents(oop, oop name) {
  constexpr size_t maxContents = 0x3fffffff;
  std::string path, contents;
  if (!cStringOf(name, path)) FAIL_PRIM(primErrBadArgument, 1);
  int err = 0;
  int fd = criticalCall(&err, [&] { return open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) FAIL_PRIM_WITH(primErrOsError, oopFromInt(err), 1);
  char chunk[16384];
  ssize_t n;
  while ((n = criticalCall(&err, [&] { return read(fd, chunk, sizeof chunk); })) > 0 || (n < 0 && err == EINTR)) {
    if (n > 0) contents.append(chunk, size_t(n));
    if (contents.size() > maxContents) n = -1, err = EFBIG;
    if (n < 0 && err != EINTR) break;
  }
  close(fd);
  if (n < 0) FAIL_PRIM_WITH(primErrOsError, oopFromInt(err), 1);
  oop s = STStringWithSize(contents.data(), q32(contents.size()));
  if (!s) FAIL_PRIM(primErrNoMemory, 1);
  return s;
}

}  // namespace

void initFilePrims() {
  addCPrimitive(615, setProtection, 2);
  addCPrimitive(616, createMask, 2);
  addCPrimitive(617, getProtection, 1);
  addCPrimitive(650, fileOpen, 4);
  addCPrimitive(651, fileClose, 0);
  addCPrimitive(660, fileRead, 3);
  addCPrimitive(661, fileWrite, 3);
  addCPrimitive(662, fileSeek, 1);
  addCPrimitive(664, fileTruncate, 1);
  addCPrimitive(665, ioaCommit, 0);
  addCPrimitive(666, getSize, 0);
  addCPrimitive(668, setSem, 2);
  addCPrimitive(678, fileClose, 0);
  addCPrimitive(679, fileRead, 3);
  addCPrimitive(680, fileWrite, 3);
  addCPrimitive(685, setSem, 2);
  addCPrimitive(1600, getDates, 0);
  addCPrimitive(1714, fileContents, 1);
  addCPrimitive(1601, deleteFile, 0);
  addCPrimitive(1603, renameFile, 1);
  addCPrimitive(1606, fileSize, 0);
  addCPrimitive(1607, isWritable, 0);
  addCPrimitive(1608, setWritable, 1);
  addCPrimitive(1609, fileExists, 0);
}

void initNewIO() {
  recordSmalltalkThread();
  initSignals();
  initSignalRegistration();
  initFilePrims();
  initDirPrims();
  initIpcPrims();
  initProcPrims();
  initSockPrims();
  initSerialPrims();
  initMiscPrims();
  initOSErrorCodePrims();
  setupNewIO();
}
