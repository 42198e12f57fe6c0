// The assertion- and normal-flavour user engines link the flavour's library,
// which leaves the GUI to the program: these link none.
#include "ext/exGuiLoad.h"

int guiSubsystemLinked = 0;
InitGuiProc linkedInitGUI = nullptr;
