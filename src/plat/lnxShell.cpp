// Process entry: replaced by the real start-up as it is built.
#include <cstdio>

int qvMain(int argc, char **argv) {
  (void)argc;
  (void)argv;
  printf("engine: start-up is not built yet\n");
  return 1;
}
