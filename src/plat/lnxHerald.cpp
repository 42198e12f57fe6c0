// Herald and release identification on Linux: the herald line goes to the
// controlling terminal, the identification to standard output.
#include "plat/lnxHerald.h"

#include "plat/unxGui.h"

#include <cstdio>

void pdHerald(const char *herald, bool onScreen) {
  if (FILE *tty = fopen("/dev/tty", "a")) {
    fprintf(tty, "%s\n", herald);
    fclose(tty);
  }
  if (onScreen && pdHeraldScreen) pdHeraldScreen(herald);
}

void pdReportVersion(const char *herald, const char *notice, q8 vm0, q8 vm1, q8 vm2, q8 vm3, const q8 *viSig,
                     const q8 *viThumb) {
  printf("%s\n%s\n", herald, notice);
  printf("Release identification ...\n");
  printf("\tQV   version: %u platform: %u release: %u.%u flags: %u\n", vm0, vm1, vm2, (vm3 >> 4) + 1u,
         vm3 & 0xFu);
  printf("\tVI   version: %u minor: %u release: %u variant: %u\n", viSig[0], viSig[1], viSig[2],
         viSig[3]);
  printf("\tFrom version: %u platform: %u release: %u.%u flags: %u\n", viThumb[0], viThumb[1],
         viThumb[2], (viThumb[3] >> 4) + 1u, viThumb[3] & 0xFu);
  fflush(stdout);
}
