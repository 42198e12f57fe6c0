// Descriptor readiness on Unix: every descriptor the image uses is made
// non-blocking and asynchronous; a Smalltalk process that would block
// registers a semaphore for the descriptor and direction, which is signalled
// once when poll reports it ready.  Also the engine's default input
// synchronisation and idle wait, the descriptor budget, the resolution of a
// program through PATH, errno messages and the debug log.
#pragma once
#include <cstdio>

enum IODirection : int { READ_DIRECTION = 0, WRITE_DIRECTION = 1 };

// Opens /dev/null on each of the standard descriptors 0, 1 and 2 that is
// closed, so that the first file the program opens does not take its number
// and receive what the program prints.  /dev/null is opened against the
// descriptor's use (write-only on 0, read-only on 1 and 2), so that reading
// or writing it still fails with EBADF, as on the closed descriptor.  Runs
// first at start-up, before anything opens a file.
void occupyClosedStandardDescriptors();

// Descriptor numbers handled: 0 <= fd < max_fds.  The image may hold
// max_ufds descriptors; used_ufds are counted in by prepareUfd.
extern int max_fds, max_ufds, used_ufds;
// Sizes the tables and the budget: the hard descriptor limit (16384 when
// unlimited, at most 65536), the soft limit raised to it, less the
// descriptors open now and 2.
void setupNewIO();
// Sizes the tables for [fds] descriptor numbers and forgets every
// registration and the semaphore table (setupNewIO, and tests).
void sizeDescriptorTables(int fds);

// What the image's semaphore table (ext/exIOSems.h) does for this layer; it
// sets both when it is created.  Null until then, when no descriptor is
// watched and there is no table to forget.
//  ioReadyHook: [fd] is ready in direction [rw] (signal_userfds).
//  ioSemTableForgetHook: the descriptor tables were sized anew.
extern void (*ioReadyHook)(int fd, int rw);
extern void (*ioSemTableForgetHook)();
// Marks [fd] as watched, or no longer watched, in direction [rw].
void watchDescriptor(int fd, int rw);
void unwatchDescriptor(int fd, int rw);

// Default input synchronisation (request 0): polls without waiting and
// signals what is ready.
void signal_userfds();
// Default idle wait: serves pending requests, else sleeps in poll until a
// watched descriptor, the timer or a wake-up; then posts request 0.
void waitForIO();
// Whether some descriptor is watched for readiness (the idle wait's poll
// then has something to wait for).
bool anyDescriptorWatched();
// Polls one descriptor: [rwx_flags] bit 0 reading, bit 1 writing; the
// results (bit 0 readable, 1 writable, 2 error) into [rwx_results] when
// given.  Answers poll's answer or -errno.
int waitForIOWithTimeout(int fd, int rwx_flags, int *rwx_results, int milliseconds);

// Readies a descriptor for the image: counted in, close-on-exec,
// non-blocking, SIGIO on readiness.  True when every step worked.
bool prepareUfd(int fd);
// Counts the descriptor out and closes it; answers close's answer.
int closeUfd(int fd);
// Whether one more descriptor fits the image's budget.
bool ufdBudgetLeft();
// FIONREAD's count, or -1.
int bytesReadable(int fd);

// Resolves a program name (absolute, ~/..., or through PATH) to an
// executable file; null with errno ENOENT when there is none.
const char *findInPath(const char *pn);

// "[text]: <system text for errnum>" in messageBuffer (overwritten by the
// next call); makeMsg uses the current errno.
extern char messageBuffer[1024];
const char *makeMsgForErrno(const char *text, int errnum);
const char *makeMsg(const char *text);

// The stream for debug output [n]: 1 standard output, 0 standard error, any
// other "debuglog.txt" in the working directory, opened for appending on
// first use (owner-only, never through a symbolic link); null when it
// cannot be opened.
FILE *pdDebugLog(int n);
// Where every printer writes: null until chosen, then standard error; a
// dump makes it its file while it runs.
extern FILE *debugLog;
void pdCloseDebugLog();

// Registers every operating-system primitive and sizes the descriptor
// tables; once at start-up.
void initNewIO();
