// Runs a piece of the start-up in a child process and collects what it wrote
// and how it ended, so reports that exit can be checked like ones that
// return.
#pragma once
#include <functional>
#include <string>
#include <cstdio>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

struct ChildRun {
  std::string out;     // everything written to standard output
  std::string err;     // everything written to standard error
  bool returned;       // the body came back (the child then exits with childReturned)
  int status;          // the exit status, when the child exited
  bool signalled;      // the child was killed by a signal
};

constexpr int childReturned = 211;


inline void drainBoth(int outFd, int errFd, std::string &out, std::string &err) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  int open = 2;
  char buffer[4096];
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) (i == 0 ? out : err).append(buffer, size_t(n));
      else { fds[i].fd = -1; open--; }
    }
  }
}

inline ChildRun runInChild(const std::function<void()> &body) {
  ChildRun run{"", "", false, -1, false};
  int outPipe[2], errPipe[2];
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0) return run;
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    close(outPipe[0]); close(outPipe[1]); close(errPipe[0]); close(errPipe[1]);
    body();
    fflush(stdout);
    fflush(stderr);
    _exit(childReturned);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  drainBoth(outPipe[0], errPipe[0], run.out, run.err);
  close(outPipe[0]);
  close(errPipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) {
    run.status = WEXITSTATUS(status);
    run.returned = run.status == childReturned;
  }
  run.signalled = WIFSIGNALED(status);
  return run;
}
