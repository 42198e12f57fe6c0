/* The user primitives of the second test engine.  The file defines names
 * the engine uses inside itself (count, start, eden, heap), tentatively
 * where C allows it, so the link shows that engine-fastlg.o exports only
 * the C API; its primitives try the C allocators and the endings at their
 * limits. */
#include "prim/prCApi.h"

#include <stdint.h>
#include <string.h>

const char *versionString = "User-primitive clash test engine\n[ clash ]";

int count;
char eden[64];
double heap;
int start(void) { return ++count; }

/* 10100: a ByteArray of [megabytes] MB made from C; answers its size when
 * its last byte holds the fill. */
static void allocate(upHandle receiver, upHandle megabytes) {
  upInt n = UPSTtoCint(megabytes) * 1024 * 1024;
  upHandle bytes = UPallocByteArray(7, n);
  UPReturn(UPCtoSTint(UPbyteAt(bytes, n) == 7 ? UPindexVarSize(bytes) : -1));
}

/* 10101: answers a handle that names no object. */
static void implausible(upHandle receiver) { UPReturn((upHandle)(uintptr_t)0x10); }

/* 10102: registered with one argument, called with two by UserClash. */
static void oneArgument(upHandle receiver, upHandle a) { UPReturn(a); }

/* 10103: writes the file's own names, then makes objects: the engine's
 * variables of the same names must be untouched.  Answers count. */
static void ownNames(upHandle receiver) {
  memset(eden, 0xff, sizeof eden);
  heap = 1.5;
  start();
  for (int i = 0; i < 1000; i++) UPallocArray(UPnil(), 100);
  UPReturn(UPCtoSTint(count));
}

char *UPinstall(void) {
  UPaddPrimitive(10100, (voidFunc)allocate, 1);
  UPaddPrimitive(10101, (voidFunc)implausible, 0);
  UPaddPrimitive(10102, (voidFunc)oneArgument, 1);
  UPaddPrimitive(10103, (voidFunc)ownNames, 0);
  return "clash primitives";
}

void UPInitLinkRegistry(void) {}

int main(int argc, char **argv, char **env) { return qvMain(argc, argv, env); }
