// Weak placeholder definitions for the provisional declarations: the owner's
// real definition replaces them as soon as it is linked in.
#include "mman/mmObjProvisional.h"
#include <cstdio>
#include <cstdlib>

[[gnu::weak]] void doReportError(const char *eSubtext, int errStat, const char *file, int linenum) {
  printf("%s (code 0x%x at %s:%d)\n", eSubtext ? eSubtext : "", unsigned(errStat), file ? file : "",
         linenum);
  fflush(stdout);
  if (errStat & 0x400) exit(errStat & 0xff);
}

[[gnu::weak]] memLayoutS imageLayout;
