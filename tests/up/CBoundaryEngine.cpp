// The assertion-flavour user engine that runs CBoundary links the flavour's
// library, which leaves the GUI to the program: this one links none.
#include "ext/exGuiLoad.h"

int guiSubsystemLinked = 0;
InitGuiProc linkedInitGUI = nullptr;
