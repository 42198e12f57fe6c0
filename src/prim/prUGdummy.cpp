// The engine program's entry.  The relocatable build has no main: the
// program that links it supplies its own, which calls qvMain as this one does.
#include "plat/lnxShell.h"

int main(int argc, char **argv, char **env) { return qvMain(argc, argv, env); }
