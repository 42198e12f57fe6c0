// What the operating-system primitives share: the error holder and I/O
// accessor conventions, the engine's own error codes, and the conversion of
// path and text arguments to C strings.
//
// An error holder's slot 0 (and an I/O accessor's) receives the outcome of
// the last operation: nil, a host errno value, or one of the negative codes
// below.  An accessor's slot 1 holds its descriptor as a SmallInteger.
#pragma once
#include "mman/mmTypes.h"
#include "plat/unxSignal.h"
#include "stack/primCall.h"

#include <cerrno>
#include <cstddef>
#include <string>

struct stat;

// Registry slots of the error-holder and I/O accessor classes (-1 until
// primitive 699 registers them).
extern int eh_classX, ioa_classX;
// Registry slots of the first such classes registered (the kernel's own, at
// start-up), which stay accepted whatever a later call registers; -1 until
// a class that can stand for holders or accessors was registered.
extern int eh_firstClassX, ioa_firstClassX;

enum EngineErrorCode : int {
  errNoSupport = -1,
  errAllocFail = -2,
  errEof = -3,
  errUnknown = -4,
  errBadArgs = -5,
  errInappropriate = -6,
};

// Paths are at most 1023 characters.
constexpr size_t maxPathChars = 1023;

// Whether [holder] is a kind of the registered error-holder class, and
// [accessor] of the I/O accessor class (each a class of fixed pointer
// instances with at least the slots the primitives use).
bool isErrorHolder(oop holder);
bool isIOAccessor(oop accessor);
// Whether [cls] can stand for holders of [fields] named slots: a class of
// fixed pointer instances with at least those.
bool canStandForHolders(oop cls, q32 fields);
// Stores [value] into slot 0 of [holder] when it is an error holder or an
// I/O accessor, and neither a class, a metaclass nor a context.
void setErrorSlot(oop holder, oop value);
void setErrorSlotInt(oop holder, int value);
void setErrorSlotErrno(oop holder);  // the current errno
void setErrorSlotNil(oop holder);

// The failure of a primitive with an error holder (or an I/O accessor
// receiver): [code], a host errno value or an engine code, goes into the
// holder's slot 0 and the primitive fails with entry 0.
#define FAIL_IN(holder, code, numA)          \
  do {                                       \
    setErrorSlotInt((holder), (code));       \
    FAIL_PRIM(primErrGeneral, (numA));       \
  } while (0)

// Runs [call] inside a critical section with errno cleared and answers what
// it answered; [err] receives the errno it left.
template <class Call> auto criticalCall(int *err, Call call) {
  pdBeginCritical();
  errno = 0;
  auto result = call();
  *err = errno;
  pdEndCritical();
  return result;
}

// The descriptor in slot 1 of [accessor]: true when [accessor] is an I/O
// accessor and the handle a SmallInteger (and, with [inRange],
// 0 <= fd < max_fds).
bool accessorHandle(oop accessor, bool inRange, int *fd);

// The same, storing errBadArgs in the accessor's error slot when false.
bool handleOrBadArgs(oop accessor, bool inRange, int *fd);
// fstat of the accessor's descriptor with the outcome in its error slot
// (errBadArgs for a bad handle, errno for a failed call); true on success.
bool accessorStat(oop accessor, struct stat *st);
// stat, fstat and access, repeated while interrupted.
int statRetrying(const char *path, struct stat *st);
int fstatRetrying(int fd, struct stat *st);
int accessRetrying(const char *path, int mode);

// Copies a byte object into [buffer] as a C string of at most [maxChars]
// characters.  False for anything that is not a byte object, a longer text,
// or a text with an embedded NUL (which C would cut short).
bool cStringFrom(oop bytes, char *buffer, size_t maxChars);
// The same for a text of any length up to [maxChars]; [out] is empty when
// the answer is false.
bool cStringOf(oop bytes, std::string &out, size_t maxChars = maxPathChars);
// The path in slot 0 of a file name, into a buffer of maxPathChars + 1.
bool pathOfFileName(oop fileName, char *buffer);
// The path of a file name and stat of it: 0, or the failure (entry 2 for a
// receiver that is no file name, entry 9 with errno for a failed stat).
oop statOfFileName(oop fileName, char *buffer, struct stat *st);
// A new String of the C string [text]; 0 when it cannot be allocated.
oop stringFromC(const char *text);
// [value] as a SmallInteger or LargeInteger; 0 when it cannot be allocated.
oop integerFromSigned(long long value);
oop integerFromUnsigned(unsigned long long value);

// Primitive 681, which has five arguments: starts [program] (found through
// PATH) with [args] and [env] (Arrays of strings, or nil for none and the
// engine's environment) and [descs] (nil, or three I/O accessors or nils
// for standard input, output and error); answers the child's pid.
oop primFork(oop receiver, oop program, oop args, oop env, oop descs, oop errorHolder);

// Primitives 675 and 676, which have five arguments: receive into or send
// from bytes [start] .. [start] + [count] - 1 of [buffer], with the peer
// address in the socket-address object [address] and the host's [flags].
oop sockRecvfrom(oop receiver, oop address, oop buffer, oop start, oop count, oop flags);
oop sockSendto(oop receiver, oop address, oop buffer, oop start, oop count, oop flags);
// Registry slot of the socket-address class (-1 until primitive 698).
extern int sa_classX;

// Registration of the primitive groups (called by initNewIO).
void initFilePrims();
void initDirPrims();
void initMiscPrims();
void initOSErrorCodePrims();
void initSerialPrims();
void initIpcPrims();
void initProcPrims();
void initSockPrims();
