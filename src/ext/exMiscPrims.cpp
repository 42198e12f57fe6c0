// The smaller operating-system services: the I/O start-up handshake (699),
// descriptor queries and locks on I/O accessors, the environment, command
// line, process id and locale, errno names and texts, the user-defaults
// store, the class name a person meant, and the serial-line primitives, which this host family leaves as
// stubs.
#include "ext/exMiscPrims.h"

#include "ext/exIOSems.h"
#include "ext/exOsPrims.h"
#include "mman/mmAlloc.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "mman/mmRestartRecord.h"
#include "mman/mmTypes.h"
#include "plat/unxDefaults.h"
#include "plat/unxIO.h"
#include "prim/prUserApi.h"
#include "stack/nearName.h"
#include "stack/primCall.h"
#include "stack/settings.h"
#include "tran/nmLookup.h"
#include "tran/nmPrimTable.h"

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

extern char **environ;

const char platformString[] = "unix linux x86_64";

namespace {

// errno names, first row wins (EWOULDBLOCK and EAGAIN share a value here).
// Rows for errors this host lacks are left out.
struct unixErrName {
  int code;
  const char *name;
};
#define ERRNO_ROW(e) {e, #e},
const unixErrName errorCodes[] = {
#ifdef EWOULDBLOCK
    ERRNO_ROW(EWOULDBLOCK)
#endif
    ERRNO_ROW(EAGAIN) ERRNO_ROW(EINTR) ERRNO_ROW(EALREADY)
#ifdef ENODATA
    ERRNO_ROW(ENODATA)
#endif
    ERRNO_ROW(E2BIG) ERRNO_ROW(EACCES) ERRNO_ROW(EADDRINUSE) ERRNO_ROW(EADDRNOTAVAIL) ERRNO_ROW(EAFNOSUPPORT)
    ERRNO_ROW(EBADF) ERRNO_ROW(EBADMSG) ERRNO_ROW(EBUSY) ERRNO_ROW(ECHILD) ERRNO_ROW(ECONNABORTED)
    ERRNO_ROW(ECONNREFUSED) ERRNO_ROW(ECONNRESET) ERRNO_ROW(EDEADLK) ERRNO_ROW(EDESTADDRREQ) ERRNO_ROW(EDOM)
    ERRNO_ROW(EDQUOT) ERRNO_ROW(EEXIST) ERRNO_ROW(EFAULT) ERRNO_ROW(EFBIG) ERRNO_ROW(EHOSTDOWN)
    ERRNO_ROW(EHOSTUNREACH) ERRNO_ROW(EIDRM) ERRNO_ROW(EILSEQ) ERRNO_ROW(EINPROGRESS) ERRNO_ROW(EINVAL)
    ERRNO_ROW(EIO) ERRNO_ROW(EISCONN) ERRNO_ROW(EISDIR) ERRNO_ROW(ELOOP) ERRNO_ROW(EMFILE) ERRNO_ROW(EMLINK)
    ERRNO_ROW(EMSGSIZE)
#ifdef EMULTIHOP
    ERRNO_ROW(EMULTIHOP)
#endif
    ERRNO_ROW(ENAMETOOLONG) ERRNO_ROW(ENETDOWN) ERRNO_ROW(ENETRESET) ERRNO_ROW(ENETUNREACH) ERRNO_ROW(ENFILE)
#ifdef ENOATTR
    ERRNO_ROW(ENOATTR)
#endif
    ERRNO_ROW(ENOBUFS) ERRNO_ROW(ENODEV) ERRNO_ROW(ENOENT) ERRNO_ROW(ENOEXEC) ERRNO_ROW(ENOLCK)
#ifdef ENOLINK
    ERRNO_ROW(ENOLINK)
#endif
    ERRNO_ROW(ENOMEM) ERRNO_ROW(ENOMSG) ERRNO_ROW(ENOPROTOOPT) ERRNO_ROW(ENOSPC)
#ifdef ENOSR
    ERRNO_ROW(ENOSR)
#endif
#ifdef ENOSTR
    ERRNO_ROW(ENOSTR)
#endif
    ERRNO_ROW(ENOSYS) ERRNO_ROW(ENOTBLK) ERRNO_ROW(ENOTCONN) ERRNO_ROW(ENOTDIR) ERRNO_ROW(ENOTEMPTY)
    ERRNO_ROW(ENOTSOCK) ERRNO_ROW(ENOTTY) ERRNO_ROW(ENXIO) ERRNO_ROW(EOPNOTSUPP) ERRNO_ROW(EPERM)
    ERRNO_ROW(EPFNOSUPPORT) ERRNO_ROW(EPIPE)
#ifdef EPROCLIM
    ERRNO_ROW(EPROCLIM)
#endif
    ERRNO_ROW(EPROTO) ERRNO_ROW(EPROTONOSUPPORT) ERRNO_ROW(EPROTOTYPE) ERRNO_ROW(ERANGE) ERRNO_ROW(EREMOTE)
    ERRNO_ROW(EROFS) ERRNO_ROW(ESHUTDOWN) ERRNO_ROW(ESOCKTNOSUPPORT) ERRNO_ROW(ESPIPE) ERRNO_ROW(ESRCH)
    ERRNO_ROW(ESTALE)
#ifdef ETIME
    ERRNO_ROW(ETIME)
#endif
    ERRNO_ROW(ETIMEDOUT) ERRNO_ROW(ETOOMANYREFS) ERRNO_ROW(ETXTBSY) ERRNO_ROW(EUSERS) ERRNO_ROW(EXDEV)
    {errNoSupport, "nosupport"},
    {errAllocFail, "allocfail"},
    {errEof, "eof"},
    {errUnknown, "unknown"},
    {errBadArgs, "badargs"},
    {errInappropriate, "inappropriate"},
    {0, nullptr}};
#undef ERRNO_ROW

oop newArray(size_t slots) {
  return allocSmallObjInline(sysOop(arrayClassX), oopInt(4 * slots), hasPtrsBit, nilOop());
}

// An Array of strings of [texts]; 0 when a string cannot be allocated,
// nonOop when the Array cannot.
oop arrayOfStrings(char *const *texts, size_t count) {
  oop array = newArray(count);
  if (array == nonOop) return nonOop;
  for (size_t i = 0; i < count; ++i) {
    oop text = stringFromC(texts[i]);
    if (!text) return 0;
    objStoreSlot(array, q32(i), text);
  }
  return array;
}

// Keeps [cls] in a slot of its own as [firstX] when none is kept yet and it
// can stand for holders of [fields] slots; false when no slot can be had.
bool keepFirstHolderClass(int &firstX, oop cls, q32 fields) {
  if (firstX >= 0 || !canStandForHolders(cls, fields)) return true;
  int slot = registerNewSysOop(cls);
  if (slot < 0) return false;
  firstX = slot;
  return true;
}

// Primitive 699: the semaphore table and the two classes; answers the
// platform string.
oop IOinform(oop receiver, oop classes) {
  if (!oopIsObj(classes) || !objHasPtrs(classes) ||
      (objClass(classes) != sysOop(arrayClassX) && basicAccessClass(objClass(classes), 0) != sysOop(arrayClassX)) ||
      objOopDataSlots(classes) != 3)
    FAIL_PRIM(primErrBadArgument, 1);
  if (oop error = initIOSemMachinery()) FAIL_PRIM_CODE(error, 1);
  oop platform = stringFromC(platformString);
  if (!platform) FAIL_PRIM(primErrNoMemory, 1);
  int ehSlot = allocSysOopSlot();
  int ioaSlot = ehSlot < 0 ? -1 : allocSysOopSlot();
  if (ioaSlot < 0) FAIL_PRIM(primErrNoMemory, 1);
  eh_classX = ehSlot;
  ioa_classX = ioaSlot;
  registerSysOop(objSlot(classes, 0), eh_classX);
  registerSysOop(objSlot(classes, 2), ioa_classX);
  // The first classes that can be holders and accessors stay accepted, so
  // that a later call cannot take the kernel's own output away.
  if (!keepFirstHolderClass(eh_firstClassX, objSlot(classes, 0), 1) ||
      !keepFirstHolderClass(ioa_firstClassX, objSlot(classes, 2), 2))
    FAIL_PRIM(primErrNoMemory, 1);
  if (!registrationKept(kept_accessorsFirst)) keepRegistration(kept_accessorsFirst, receiver, {classes});
  keepRegistration(kept_accessors, receiver, {classes});
  return platform;
}

// Primitive 612.
oop primGetDescriptor(oop receiver) {
  int fd;
  if (!accessorHandle(receiver, true, &fd)) FAIL_PRIM(primErrBadReceiver, 0);
  return oopFromInt(fd);
}

// Primitive 611.
oop bufferSize(oop receiver) {
  struct stat st;
  if (!accessorStat(receiver, &st)) FAIL_PRIM(primErrGeneral, 0);
  return oopFromInt(oopInt(st.st_blksize));
}

// Primitive 669.
oop outstanding(oop receiver) {
  int fd;
  if (!handleOrBadArgs(receiver, true, &fd)) FAIL_PRIM(primErrGeneral, 0);
  errno = 0;
  int count = bytesReadable(fd);
  if (count < 0) FAIL_IN(receiver, errno, 0);
  setErrorSlotNil(receiver);
  oop result = integerFromUnsigned(ulonglong(count));
  if (!result) FAIL_PRIM(primErrNoMemory, 0);
  return result;
}

// Primitive 667: a non-blocking lock (or unlock) from the current position
// over [size] bytes.
oop fileLock(oop receiver, oop flag, oop size) {
  int fd;
  if (!handleOrBadArgs(receiver, true, &fd)) FAIL_PRIM(primErrGeneral, 2);
  if (!oopIsInt(size) || (flag != trueOop() && flag != falseOop())) FAIL_PRIM(primErrGeneral, 2);
  int err;
  int r = criticalCall(&err, [&] { return lockf(fd, flag == trueOop() ? F_TLOCK : F_ULOCK, off_t(oopIntVal(size))); });
  if (r != 0) FAIL_IN(receiver, err == EBADF ? EACCES : err, 2);
  setErrorSlotNil(receiver);
  return receiver;
}

// Primitive 690: an empty environment answers an empty Array.
oop environment(oop) {
  size_t count = 0;
  if (environ)
    while (environ[count]) count++;
  oop array = arrayOfStrings(environ, count);
  if (array == nonOop) FAIL_PRIM(primErrGeneral, 0);
  if (!array) FAIL_PRIM(primErrNoMemory, 0);
  return array;
}

// Primitive 691: every argument of the process, the program first.
oop commandLineArguments(oop) {
  size_t count = settings().program_argv ? size_t(settings().program_argc) : 0;
  oop array = arrayOfStrings(settings().program_argv, count);
  if (array == nonOop || !array) FAIL_PRIM(primErrNoMemory, 0);
  return array;
}

// Primitive 692.
oop primProcessId(oop) {
  oop pid = integerFromUnsigned(ulonglong(getpid()));
  if (!pid) FAIL_PRIM(primErrNoMemory, 0);
  return pid;
}

// Primitive 471.
oop primGetLocale(oop) {
  const char *name = setlocale(LC_CTYPE, nullptr);
  oop text = name ? stringFromC(name) : 0;
  if (!text) FAIL_PRIM(primErrNoMemory, 0);
  return text;
}

// Primitive 696.
oop nameOfError(oop, oop code) {
  if (!oopIsInt(code)) FAIL_PRIM(primErrGeneral, 1);
  for (const unixErrName *row = errorCodes; row->name; ++row) {
    if (row->code != oopIntVal(code)) continue;
    oop name = stringFromC(row->name);
    if (!name) FAIL_PRIM(primErrNoMemory, 1);
    return name;
  }
  FAIL_PRIM(primErrGeneral, 1);
}

// Primitive 697.
oop getErrMsg(oop, oop number) {
  if (!oopIsInt(number) || oopIntVal(number) < 0) FAIL_PRIM(primErrBadArgument, 1);
  const char *text = strerror(int(oopIntVal(number)));
  if (!text) FAIL_PRIM(primErrBadArgument, 1);
  oop answer = stringFromC(text);
  if (!answer) FAIL_PRIM(primErrNoMemory, 1);
  return answer;
}

// The bytes of a byte object as a key or value; false for anything else.
bool bytesOf(oop o, std::string &out) {
  if (!oopIsObj(o) || objHasPtrs(o)) return false;
  out.assign(reinterpret_cast<const char *>(objBytePtr(o)), objDataSize(o));
  return true;
}

// Primitive 619: nil removes the key.
oop primSetUserDefaultNamed(oop receiver, oop name, oop value) {
  std::string key, text;
  if (!bytesOf(name, key) || (value != nilOop() && !bytesOf(value, text)) || key.find('\0') != std::string::npos)
    FAIL_PRIM(primErrBadArgument, 2);
  if (!setUserDefault(key, value == nilOop() ? nullptr : &text)) FAIL_PRIM_WITH(primErrOsError, oopFromInt(errno), 2);
  return receiver;
}

// Primitive 693: a missing key answers nil.
oop primGetUserDefaultNamed(oop, oop name) {
  std::string key, text;
  if (!bytesOf(name, key) || key.find('\0') != std::string::npos) FAIL_PRIM(primErrBadArgument, 1);
  if (!getUserDefault(key, text)) return nilOop();
  oop answer = STStringWithSize(text.data(), q32(text.size()));
  if (!answer) FAIL_PRIM(primErrNoMemory, 1);
  return answer;
}

// Primitive 694: the one of [names] (an Array; its byte objects are the
// names, anything else is passed over) that [typed] was probably meant to
// be, by the rule stc suggests a -main by, or nil.
oop primNearName(oop, oop typed, oop names) {
  std::string text;
  if (!bytesOf(typed, text)) FAIL_PRIM(primErrBadArgument, 2);
  if (!oopIsObj(names) || objClass(names) != sysOop(arrayClassX)) FAIL_PRIM(primErrBadArgument, 2);
  std::vector<std::string> candidates;
  for (q32 i = 0, n = objOopDataSlots(names); i < n; i++) {
    std::string name;
    if (bytesOf(objSlot(names, i), name)) candidates.push_back(std::move(name));
  }
  std::string near = nearName(text, candidates);
  if (near.empty()) return nilOop();
  oop answer = STStringWithSize(near.data(), q32(near.size()));
  if (!answer) FAIL_PRIM(primErrNoMemory, 2);
  return answer;
}

// The serial stubs: no device is ever opened.
oop getTtyOptions(oop receiver) {
  if (!isIOAccessor(receiver)) FAIL_PRIM(primErrBadReceiver, 0);
  setErrorSlotNil(receiver);
  return nilOop();
}

oop setTtyOptions(oop receiver, oop) {
  if (!isIOAccessor(receiver)) FAIL_PRIM(primErrBadReceiver, 1);
  setErrorSlotNil(receiver);
  return receiver;
}

oop modemLines(oop, oop, oop, oop) { return oopFromInt(0); }

oop serialOpen(oop, oop device, oop errorHolder) {
  if (!isErrorHolder(errorHolder)) FAIL_PRIM(primErrBadArgument, 2);
  std::string name;
  if (!cStringOf(device, name, 255)) FAIL_IN(errorHolder, errBadArgs, 2);
  setErrorSlotNil(errorHolder);
  return oopFromInt(-1);
}

}  // namespace

void initSerialPrims() {
  addCPrimitive(637, getTtyOptions, 0);
  addCPrimitive(638, setTtyOptions, 1);
  addCPrimitive(639, modemLines, 3);
  addCPrimitive(655, serialOpen, 2);
}

void initMiscPrims() {
  addCPrimitive(619, primSetUserDefaultNamed, 2);
  addCPrimitive(693, primGetUserDefaultNamed, 1);
  addCPrimitive(694, primNearName, 2);
  addCPrimitive(471, primGetLocale, 0);
  addCPrimitive(611, bufferSize, 0);
  addCPrimitive(612, primGetDescriptor, 0);
  addCPrimitive(667, fileLock, 2);
  addCPrimitive(669, outstanding, 0);
  addCPrimitive(690, environment, 0);
  addCPrimitive(691, commandLineArguments, 0);
  addCPrimitive(692, primProcessId, 0);
  addCPrimitive(699, IOinform, 1);
}

void initOSErrorCodePrims() {
  addCPrimitive(696, nameOfError, 1);
  addCPrimitive(697, getErrMsg, 1);
}
