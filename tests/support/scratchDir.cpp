/*
 * Makes one temporary directory on first request, caches its path until removal, and registers
 * that removal to run at process exit.
 */
#include "support/scratchDir.h"

#include <cstdio>
#include <cstdlib>
#include <ftw.h>
#include <unistd.h>

namespace {

std::string current;
pid_t maker;  // a forked child leaves its parent's directory alone

int removeEntry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

}  // namespace

std::string testScratchDir() {
  if (current.empty()) {
    char templ[] = "/tmp/engineTestXXXXXX";
    if (!mkdtemp(templ)) {
      perror("mkdtemp");
      abort();
    }
    current = templ;
    maker = getpid();
    static bool registered = atexit(removeTestScratchDir) == 0;
    (void)registered;
  }
  return current;
}

void removeTestScratchDir() {
  if (current.empty() || maker != getpid()) return;
  // FTW_DEPTH visits contents before their directory, so remove meets directories already emptied;
  // FTW_PHYS removes symbolic links instead of following them.
  nftw(current.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
  current.clear();
}
