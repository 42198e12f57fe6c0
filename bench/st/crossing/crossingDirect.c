/* Prints the nanoseconds of a direct C call of trivial through a function
   pointer, and of one comparison of qsort with a C comparator, sorting the
   same numbers as the other runs of the benchmark. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e9 + t.tv_nsec;
}

static int calls;
static int (*compareC)(const void *, const void *);
static int counted(const void *a, const void *b) { ++calls; return compareC(a, b); }

int main(int argc, char **argv) {
  void *lib = dlopen(argc > 1 ? argv[1] : "./libcrossing.so", RTLD_NOW);
  if (!lib) { fprintf(stderr, "%s\n", dlerror()); return 1; }
  int (*volatile f)(int) = (int (*)(int))dlsym(lib, "trivial");
  compareC = (int (*)(const void *, const void *))dlsym(lib, "compareInts");
  const int n = 20000000;
  double best = 1e30;
  for (int round = 0; round < 3; ++round) {
    int sum = 0;
    double t = now();
    for (int i = 0; i < n; ++i) sum += f(i);
    t = (now() - t) / n;
    if (sum == 42) puts("");
    if (t < best) best = t;
  }
  printf("direct %.3f\n", best);
  int count = 20000, *v = malloc(sizeof(int) * count);
  best = 1e30;
  for (int round = 0; round < 3; ++round) {
    unsigned seed = 12345;
    for (int i = 0; i < count; ++i) { seed = seed * 1103515245u + 12345u; v[i] = (int)(seed % 1000000); }
    calls = 0;
    double t = now();
    qsort(v, count, sizeof(int), counted);
    t = (now() - t) / calls;
    if (t < best) best = t;
  }
  printf("compare %.3f\n", best);
  return 0;
}
