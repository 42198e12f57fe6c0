// Descriptor bookkeeping, the readiness hooks and the polls.  Everything
// here runs on the Smalltalk thread; other threads only read
// needMessageToWakeup (through pdWakeup).
#include "plat/unxIO.h"

#include "ext/exError.h"
#include "mman/mmTypes.h"
#include "plat/unxGui.h"
#include "plat/unxTime.h"
#include "stack/flavour.h"
#include "stack/requests.h"
#include "stack/zemOptions.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

int max_fds, max_ufds, used_ufds;
HOST_PRIVATE void (*ioReadyHook)(int fd, int rw) = nullptr;
HOST_PRIVATE void (*ioSemTableForgetHook)() = nullptr;
FILE *debugLog = nullptr;
char messageBuffer[1024];

namespace {

constexpr int unlimitedFds = 16384;
// A container's hard limit may be 2^20 or more; the tables stay modest.
constexpr int mostFds = 65536;
constexpr short readInterest = POLLIN | POLLPRI | POLLRDNORM;
constexpr short writeInterest = POLLPRI | POLLOUT;
constexpr short readyForReading = POLLIN | POLLPRI | POLLERR | POLLHUP | POLLNVAL | POLLRDNORM;
constexpr short readyForWriting = POLLPRI | POLLOUT | POLLERR | POLLHUP | POLLNVAL;
constexpr short errorEvents = POLLERR | POLLHUP | POLLNVAL;

int highest_fd = -1;
std::vector<q8> user_rfds, user_wfds, sys_rfds;
std::vector<pollfd> pollfds;
char pnamebuf[1025];
FILE *fileLog;

bool bitAt(const std::vector<q8> &v, int fd) { return (v[size_t(fd) / 8] >> (fd % 8)) & 1; }
void setBit(std::vector<q8> &v, int fd) { v[size_t(fd) / 8] |= q8(1u << (fd % 8)); }
void clearBit(std::vector<q8> &v, int fd) { v[size_t(fd) / 8] &= q8(~(1u << (fd % 8))); }
bool fdInRange(int fd) { return fd >= 0 && fd < max_fds; }

// Descriptors open now, with highest_fd raised to the highest of them.
int countOpenDescriptors() {
  DIR *dir = opendir("/proc/self/fd");
  if (!dir) return 3;
  int open = 0, own = dirfd(dir);
  while (dirent *entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = atoi(entry->d_name);
    if (fd == own) continue;
    open++;
    if (fd > highest_fd && fd < max_fds) highest_fd = fd;
  }
  closedir(dir);
  return open;
}

void tracePoll(const char *who, const pollfd *list, int n) {
  if (!zemOptionSet(zem_tracePolling)) return;
  for (int i = 0; i < n; ++i)
    fprintf(stdout, "%s poll %d 0x%x -> 0x%x (r %x w %x e %x)\n", who, list[i].fd, unsigned(list[i].events),
            unsigned(list[i].revents), unsigned(readInterest), unsigned(writeInterest), unsigned(errorEvents));
}

void trace(const char *format, int fd) {
  if (zemOptionSet(zem_tracePolling)) fprintf(stdout, format, fd);
}

// Builds the poll list from the bit vectors; answers its length.
int ensure_pollfds() {
  if (pollfds.size() < size_t(max_fds)) pollfds.resize(size_t(max_fds));
  int count = 0, last = 0;
  for (int fd = 0; fd <= highest_fd && fd < max_fds; ++fd) {
    bool r = bitAt(user_rfds, fd) || bitAt(sys_rfds, fd), w = bitAt(user_wfds, fd);
    if (!r && !w) continue;
    pollfds[size_t(count++)] = {fd, short((r ? readInterest : 0) | (w ? writeInterest : 0)), 0};
    last = fd;
  }
  highest_fd = last;
  return count;
}

void synchronizeInput() { pdSynchronizeInput(); }

bool switchPending() { return isRequested(threadedCallRequest) || isRequested(processSwitchRequest); }

bool executable(const char *candidate) {
  int r;
  do r = access(candidate, X_OK);
  while (r != 0 && errno == EINTR);
  return r == 0;
}

}  // namespace

void occupyClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int null = open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
    // The lowest free number is fd itself, as every lower one is open.
    if (null >= 0 && null != fd) {
      dup2(null, fd);
      close(null);
    }
  }
}

void setupNewIO() {
  rlimit limit;
  int fds = unlimitedFds;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    rlim_t hard = limit.rlim_max == RLIM_INFINITY ? rlim_t(unlimitedFds) : limit.rlim_max;
    fds = hard > rlim_t(mostFds) ? mostFds : int(hard);
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur < rlim_t(fds)) {
      limit.rlim_cur = rlim_t(fds);
      setrlimit(RLIMIT_NOFILE, &limit);
    }
  }
  sizeDescriptorTables(fds);
}

void sizeDescriptorTables(int fds) {
  max_fds = fds;
  size_t bytes = size_t(max_fds + 7) / 8;
  user_rfds.assign(bytes, 0);
  user_wfds.assign(bytes, 0);
  sys_rfds.assign(bytes, 0);
  pollfds.clear();
  highest_fd = -1;
  max_ufds = max_fds - countOpenDescriptors() - 2;
  vmAssert(max_ufds > 3);
  used_ufds = 0;
  if (ioSemTableForgetHook) ioSemTableForgetHook();
  setRequestServer(IORequest, synchronizeInput);
}

void watchDescriptor(int fd, int rw) {
  if (!fdInRange(fd)) return;
  setBit(rw == WRITE_DIRECTION ? user_wfds : user_rfds, fd);
  if (fd > highest_fd) highest_fd = fd;
}

void unwatchDescriptor(int fd, int rw) {
  if (fdInRange(fd)) clearBit(rw == WRITE_DIRECTION ? user_wfds : user_rfds, fd);
}

void signal_userfds() {
  int count = ensure_pollfds();
  if (count == 0) return;
  int n, err = 0;
  for (;;) {
    setNeedMessageToWakeup(true);
    n = poll(pollfds.data(), nfds_t(count), 0);
    err = errno;
    if (n >= 0) tracePoll("signal_userfds", pollfds.data(), n);
    if (n >= 0 || (err != EINTR && err != EAGAIN) || switchPending()) break;
  }
  setNeedMessageToWakeup(false);
  if (n < 0) {
    if (err != EINTR && err != EAGAIN) reportErrorHere("bad poll", 0x50200);
    else setRequest(inputRequest);
    return;
  }
  for (int i = count; i-- > 0;) {
    const pollfd &p = pollfds[size_t(i)];
    if (p.revents & readyForReading) {
      trace("signal_userfds signalIOsem(%d, READ)\n", p.fd);
      if (ioReadyHook) ioReadyHook(p.fd, READ_DIRECTION);
    }
    if (p.revents & readyForWriting) {
      if (ioReadyHook) ioReadyHook(p.fd, WRITE_DIRECTION);
      trace("signal_userfds signalIOsem(%d, WRITE)\n", p.fd);
    }
  }
}

bool anyDescriptorWatched() { return ensure_pollfds() > 0; }

namespace {

// The idle wait holds no signal off, whatever mask the C code of a
// call-out left on the Smalltalk thread (it may block them all): the
// timer's signal, and the SIGIO of a post another thread made (a
// terminating signal the ending watch took, say), end it as they always do.
int pollTakingEverySignal(pollfd *fds, int count, int timeoutMs) {
  sigset_t none;
  sigemptyset(&none);
  timespec timeout = {timeoutMs / 1000, long(timeoutMs % 1000) * 1000000};
  return ppoll(fds, nfds_t(count), timeoutMs < 0 ? nullptr : &timeout, &none);
}

}  // namespace

void waitForIO() {
  if (anyAsyncRequests()) {
    handleAsyncRequests();
    return;
  }
  int count = ensure_pollfds();
  int n, err = 0;
  for (;;) {
    setNeedMessageToWakeup(true);
    n = pollTakingEverySignal(pollfds.data(), count, pollTimeout());
    err = errno;
    if (n >= 0) tracePoll("waitForIO", pollfds.data(), n);
    if (n >= 0 || err != EAGAIN || switchPending()) break;
  }
  setNeedMessageToWakeup(false);
  if (n < 0 && err != EINTR) reportErrorHere(makeMsgForErrno("waitForIO bad poll", err), 0x50200);
  if (zemOptionSet(zem_tracePolling)) fputs("waitForIO setRequest(IORequest)\n", stdout);
  setRequest(inputRequest);
  pdCheckTimer(0, "waitForIO");
}

int waitForIOWithTimeout(int fd, int rwx_flags, int *rwx_results, int milliseconds) {
  pollfd one = {fd, short(((rwx_flags & 1) ? readInterest : 0) | ((rwx_flags & 2) ? writeInterest : 0)), 0};
  int result;
  do {
    errno = 0;
    setNeedMessageToWakeup(true);
    result = poll(&one, 1, milliseconds);
    if (result < 0) result = -errno;
    // This host reports a descriptor that is not open as ready (POLLNVAL)
    // where others fail the poll with EBADF.
    else if (result > 0 && (one.revents & POLLNVAL)) result = -EBADF;
  } while (result == -EINTR);
  setNeedMessageToWakeup(false);
  if (rwx_results)
    *rwx_results = ((one.revents & readInterest) ? 1 : 0) | ((one.revents & writeInterest) ? 2 : 0) |
                   ((one.revents & errorEvents) ? 4 : 0);
  pdCheckTimer(1, "waitForIOWithTimeout");
  return result;
}

bool prepareUfd(int fd) {
  used_ufds++;
  bool ok = fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
  int flags = fcntl(fd, F_GETFL);
  ok = flags != -1 && ok;
  if (flags != -1) ok = fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 && ok;
  if (!ok) return false;
  int pid = getpid(), on = 1;
  // FIOSETOWN is no ioctl on this host: F_SETOWN does the same.
  ok = fcntl(fd, F_SETOWN, pid) == 0;
  return ioctl(fd, FIOASYNC, &on) == 0 && ok;
}

int closeUfd(int fd) {
  if (used_ufds > 0) used_ufds--;
  return close(fd);
}

bool ufdBudgetLeft() { return used_ufds + 1 <= max_ufds; }

int bytesReadable(int fd) {
  int count = 0;
  return ioctl(fd, FIONREAD, &count) == 0 ? count : -1;
}

const char *findInPath(const char *pn) {
  if (pn[0] == '/') {
    if (executable(pn)) return pn;
  } else if (pn[0] == '~' && pn[1] == '/') {
    const char *home = getenv("HOME");
    if (home && size_t(snprintf(pnamebuf, sizeof pnamebuf, "%s/%s", home, pn + 2)) < sizeof pnamebuf &&
        executable(pnamebuf))
      return pnamebuf;
  } else if (const char *path = getenv("PATH")) {
    for (const char *from = path;; ++from) {
      const char *to = strchr(from, ':');
      size_t n = to ? size_t(to - from) : strlen(from);
      if (size_t(snprintf(pnamebuf, sizeof pnamebuf, "%.*s/%s", int(n), from, pn)) < sizeof pnamebuf &&
          executable(pnamebuf))
        return pnamebuf;
      if (!to) break;
      from = to;
    }
  }
  errno = ENOENT;
  return nullptr;
}

const char *makeMsgForErrno(const char *text, int errnum) {
  const char *system = errnum ? strerror(errnum) : nullptr;
  snprintf(messageBuffer, sizeof messageBuffer, "%s: %s", text, system ? system : "unknown error");
  return messageBuffer;
}

const char *makeMsg(const char *text) { return makeMsgForErrno(text, errno); }

FILE *pdDebugLog(int n) {
  if (n == 1) return stdout;
  if (n == 0) return stderr;
  if (!fileLog) {
    int fd = open("debuglog.txt", O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 && !(fileLog = fdopen(fd, "a"))) close(fd);
  }
  return fileLog;
}

void pdCloseDebugLog() {
  if (!fileLog) return;
  if (debugLog == fileLog) debugLog = nullptr;
  fclose(fileLog);
  fileLog = nullptr;
}

