/* The C side of the crossing benchmark: a trivial function to call out to,
   a comparator for qsort, and the direct calls everything is measured
   against. */
#include <stdlib.h>

__attribute__((noinline)) int trivial(int x) { return x + 1; }

int compareInts(const void *a, const void *b) {
  int x = *(const int *)a, y = *(const int *)b;
  return x < y ? -1 : x > y;
}
