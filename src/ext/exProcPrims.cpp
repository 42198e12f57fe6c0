// Child processes, two-way pipes and pseudo-terminals.
//
// The forked child runs only async-signal-safe calls until execve: every
// string it needs is built before the fork.  Descriptors the image hands a
// child are shared with the engine; the child gives pipes and terminals new
// open file descriptions of their own (through /proc/self/fd) before it
// makes them blocking, so the engine's own stay non-blocking.
#include "ext/exOsPrims.h"
#include "mman/mmAlloc.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "mman/mmTypes.h"
#include "plat/unxIO.h"
#include "plat/unxSignal.h"
#include "stack/primCall.h"
#include "stack/requests.h"
#include "tran/nmLookup.h"
#include "tran/nmPrimTable.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

oop answer(oop result) { return anyReq != anyAck ? commitPrimitiveAndHandleRequests(result) : result; }

oop pairArray() { return allocSmallObjInline(sysOop(arrayClassX), 8, hasPtrsBit, nilOop()); }

oop answerPair(oop pair, const int fds[2], oop errorHolder) {
  objSetSlotNoCheck(pair, 0, oopFromInt(fds[0]));
  objSetSlotNoCheck(pair, 1, oopFromInt(fds[1]));
  setErrorSlotNil(errorHolder);
  return answer(pair);
}

// A connected pair of stream sockets, both readied for the image.
int phonypair(int sv[2]) {
  int err;
  if (criticalCall(&err, [&] { return socketpair(AF_UNIX, SOCK_STREAM, 0, sv); }) != 0) return -1;
  if (!prepareUfd(sv[0]) | !prepareUfd(sv[1])) {
    int err = errno;
    closeUfd(sv[0]);
    closeUfd(sv[1]);
    errno = err;
    return -1;
  }
  return 0;
}

// Primitives 652 and 654.
oop pipeOpen(oop, oop errorHolder) {
  if (!isErrorHolder(errorHolder)) FAIL_PRIM(primErrBadArgument, 1);
  if (used_ufds + 2 > max_ufds) FAIL_IN(errorHolder, EMFILE, 1);
  oop pair = pairArray();
  if (pair == nonOop) FAIL_IN(errorHolder, errAllocFail, 1);
  int fds[2];
  if (phonypair(fds) != 0) FAIL_IN(errorHolder, errno, 1);
  return answerPair(pair, fds, errorHolder);
}

// A pseudo-terminal through the multiplexing master; neither end becomes
// the engine's controlling terminal.
int open_pty(int fildes[2]) {
  errno = 0;
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) return -1;
  char name[128];
  int slave = -1;
  if (grantpt(master) == 0 && unlockpt(master) == 0 && ptsname_r(master, name, sizeof name) == 0)
    slave = open(name, O_RDWR | O_NONBLOCK | O_NOCTTY);
  if (slave < 0) {
    int err = errno;
    close(master);
    errno = err;
    return -1;
  }
  fcntl(slave, F_SETFD, FD_CLOEXEC);
  used_ufds++;
  if (!prepareUfd(master)) {
    int err = errno;
    closeUfd(master);
    closeUfd(slave);
    errno = err;
    return -1;
  }
  fildes[0] = master;
  fildes[1] = slave;
  return 0;
}

// Primitive 653.
oop ptyOpen(oop, oop errorHolder) {
  if (!isErrorHolder(errorHolder)) FAIL_PRIM(primErrBadArgument, 1);
  oop pair = pairArray();
  if (pair == nonOop) FAIL_IN(errorHolder, errAllocFail, 1);
  int fds[2];
  if (open_pty(fds) != 0) FAIL_IN(errorHolder, errno, 1);
  return answerPair(pair, fds, errorHolder);
}

// The strings of an Array (or of an instance that behaves like one), each
// a byte string without NULs; false otherwise.
bool stringsOf(oop array, std::vector<std::string> &out) {
  if (!oopIsObj(array) || !objHasPtrs(array)) return false;
  oop cls = objClass(array);
  if (cls != sysOop(arrayClassX) && basicAccessClass(cls, 0) != sysOop(arrayClassX)) return false;
  for (q32 i = 0; i < objOopDataSlots(array); ++i)
    if (!cStringOf(objSlot(array, i), out.emplace_back(), SIZE_MAX)) return false;
  return true;
}

// A null-terminated vector of pointers into [strings].
std::vector<char *> vectorOf(std::vector<std::string> &strings) {
  std::vector<char *> v;
  for (std::string &s : strings) v.push_back(s.data());
  v.push_back(nullptr);
  return v;
}

// ---- In the child: async-signal-safe only ---------------------------------

void writeText(const char *text) {
  ssize_t ignored = write(2, text, strlen(text));
  (void)ignored;
}

[[noreturn]] void childFails(const char *what) {
  int err = errno;
  writeText("zem -- couldn't ");
  writeText(what);
  writeText(": ");
  const char *why = strerrordesc_np(err);
  writeText(why ? why : "unknown error");
  writeText("\n");
  _exit((-err) & 255);
}

// "/proc/self/fd/N" without the C library's formatting.
void procPath(int fd, char *out) {
  const char prefix[] = "/proc/self/fd/";
  memcpy(out, prefix, sizeof prefix - 1);
  char digits[12];
  int n = 0;
  do digits[n++] = char('0' + fd % 10);
  while ((fd /= 10) > 0);
  char *p = out + sizeof prefix - 1;
  while (n > 0) *p++ = digits[--n];
  *p = 0;
}

// The descriptor a child uses for [fd]: a pipe or terminal gets a new open
// file description, made blocking and owned by the child; anything else
// (a file, a socket) is used as it stands, so the engine's description is
// never changed.
int childDescriptor(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) childFails("use a standard descriptor");
  if (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode)) return fd;
  int mode = fcntl(fd, F_GETFL);
  char path[32];
  procPath(fd, path);
  int own = open(path, (mode & O_ACCMODE) | O_NOCTTY);
  if (own < 0) return fd;
  fcntl(own, F_SETOWN, -getpid());
  return own;
}

int openOrFail(const char *path, int flags) {
  int fd = open(path, flags);
  if (fd < 0) childFails("open a standard descriptor");
  return fd;
}

void setup_files(const int *fds) {
  setsid();
  int chosen[3];
  for (int i = 0; i < 3; ++i) {
    if (fds && fds[i] != -1) chosen[i] = childDescriptor(fds[i]);
    else if (i == 0) chosen[i] = openOrFail("/dev/null", O_RDONLY);
    else if (i == 1) chosen[i] = openOrFail("/dev/null", O_WRONLY);
    else if ((chosen[i] = open("/dev/console", O_WRONLY | O_NOCTTY)) < 0) chosen[i] = openOrFail("/dev/null", O_WRONLY);
  }
  for (int i = 0; i < 3; ++i) {
    if (chosen[i] != i && dup2(chosen[i], i) != i) childFails("set up a standard descriptor");
    fcntl(i, F_SETFD, 0);
  }
}

// ---------------------------------------------------------------------------

pid_t forkAndExecve(const char *name, char *const argv[], char *const envp[], const int *fds) {
  if (fds && (fds[1] == 0 || fds[2] == 0 || fds[2] == 1)) {
    errno = EBADF;
    return -1;
  }
  fflush(stderr);
  fflush(stdout);
  pdBeginCritical();
  errno = 0;
  pid_t pid = fork();
  if (pid == 0) {
    setup_files(fds);
    setupChildSignals();
    execve(name, argv, envp);
    childFails("execve in vfork");
  }
  int err = errno;
  pdEndCritical();
  errno = err;
  return pid;
}

// Primitive 682: one ended child as {pid, exit status, signal}.
oop reapOne(oop) {
  oop result = allocSmallObjInline(sysOop(arrayClassX), 12, hasPtrsBit, nilOop());
  if (result == nonOop) FAIL_PRIM(primErrGeneral, 0);
  int status = 0;
  pid_t pid;
  do pid = waitpid(-1, &status, WNOHANG);
  while (pid < 0 && errno == EINTR);
  if (pid <= 0) FAIL_PRIM(primErrGeneral, 0);
  int exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
  int signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  objSetSlotNoCheck(result, 0, oopFromInt(pid));
  objSetSlotNoCheck(result, 1, oopFromInt(exitStatus));
  objSetSlotNoCheck(result, 2, oopFromInt(signal));
  return answer(result);
}

// Primitive 683.  Process id 0 and -1 (the engine's own group, every
// process) are refused.
oop procKill(oop receiver, oop signum) {
  if (!oopIsObj(receiver) || !objHasPtrs(receiver) || objOopDataSlots(receiver) < 2 ||
      !oopIsInt(objSlot(receiver, 1)) || !oopIsInt(signum))
    FAIL_PRIM(primErrGeneral, 1);
  oopInt pid = oopIntVal(objSlot(receiver, 1));
  if (pid == 0 || pid == -1) FAIL_IN(receiver, errBadArgs, 1);
  int err;
  if (criticalCall(&err, [&] { return kill(pid_t(pid), int(oopIntVal(signum))); }) != 0) FAIL_IN(receiver, err, 1);
  setErrorSlotNil(receiver);
  return receiver;
}

}  // namespace

// Primitive 681: the child's process id.
oop primFork(oop, oop program, oop args, oop env, oop descs, oop errorHolder) {
  if (!isErrorHolder(errorHolder)) FAIL_PRIM(primErrBadArgument, 5);
  std::string name;
  const char *path = cStringOf(program, name) ? findInPath(name.c_str()) : nullptr;
  std::string resolved = path ? path : "";
  std::vector<std::string> argStrings{name}, envStrings;
  bool ok = path && (args == nilOop() || stringsOf(args, argStrings)) &&
            (env == nilOop() || stringsOf(env, envStrings));
  int fds[3] = {-1, -1, -1};
  if (ok && descs != nilOop()) {
    ok = oopIsObj(descs) && objHasPtrs(descs) && objOopDataSlots(descs) == 3;
    for (q32 i = 0; ok && i < 3; ++i) {
      oop accessor = objSlot(descs, i);
      if (accessor == nilOop()) continue;
      ok = accessorHandle(accessor, true, &fds[i]);
    }
  }
  if (!ok) FAIL_IN(errorHolder, errBadArgs, 5);
  std::vector<char *> argv = vectorOf(argStrings), envp = vectorOf(envStrings);
  pid_t pid = forkAndExecve(resolved.c_str(), argv.data(), env == nilOop() ? environ : envp.data(),
                            descs == nilOop() ? nullptr : fds);
  if (pid < 0) FAIL_IN(errorHolder, errno, 5);
  setErrorSlotNil(errorHolder);
  return answer(integerFromUnsigned(ulonglong(pid)));
}

void initIpcPrims() {
  addCPrimitive(652, pipeOpen, 1);
  addCPrimitive(653, ptyOpen, 1);
  addCPrimitive(654, pipeOpen, 1);
}

void initProcPrims() {
  addCPrimitive(681, primFork, 5);
  addCPrimitive(682, reapOne, 0);
  addCPrimitive(683, procKill, 1);
}
