// The GUI linked into the engine: what a program that links the engine's
// library gets unless it defines these two names itself, as the engine
// programs do (they load the GUI from gui.so when a program first uses it),
// so that neither this file nor the GUI it names is linked into them.
#include "ext/exGui.h"
#include "ext/exGuiLoad.h"
#include "mman/mmTypes.h"

int guiSubsystemLinked = 1;
HOST_PRIVATE InitGuiProc linkedInitGUI = initGUI;
