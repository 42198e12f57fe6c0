// The executable's entry.  The relocatable build has no main: its users
// link their own primitives and entry against the engine object.
#include "plat/lnxShell.h"

int qvMain(int argc, char **argv);

int main(int argc, char **argv) { return qvMain(argc, argv); }
