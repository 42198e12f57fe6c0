// The engine program's entry.  The relocatable build has no main: the
// program that links it supplies its own, which calls qvMain as this one does.
#include "ext/exGuiLoad.h"
#include "mman/mmTypes.h"
#include "plat/lnxShell.h"

// The engine programs leave the GUI and its window-system libraries out of
// start-up: the first GUI primitive loads the gui.so the build puts beside
// each of them (see ext/exGuiLinked.cpp for the programs that link it).
int guiSubsystemLinked = 0;
HOST_PRIVATE InitGuiProc linkedInitGUI = nullptr;

int main(int argc, char **argv, char **env) { return qvMain(argc, argv, env); }
