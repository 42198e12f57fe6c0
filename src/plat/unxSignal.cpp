// Critical sections block the handled signals with pthread_sigmask; the
// signal handlers themselves are not installed yet.
#include "plat/unxSignal.h"

#include <csignal>
#include <initializer_list>
#include <pthread.h>

static int criticalDepth;
static sigset_t savedMask;

static sigset_t handledSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGIO, SIGALRM, SIGCHLD, SIGPIPE, SIGINT, SIGUSR1, SIGUSR2, SIGURG})
    sigaddset(&set, s);
  return set;
}

void pdBeginCritical() {
  if (criticalDepth++ == 0) {
    sigset_t set = handledSignals();
    pthread_sigmask(SIG_BLOCK, &set, &savedMask);
  }
}

void pdEndCritical() {
  if (criticalDepth == 0) return;
  if (--criticalDepth == 0) pthread_sigmask(SIG_SETMASK, &savedMask, nullptr);
}

int pdCriticalDepth() { return criticalDepth; }

void initSignalPrimitives() {}
