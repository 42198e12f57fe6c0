// Loading the GUI.  Until a GUI is initialised the GUI primitive numbers
// (700-708, 900-998) hold a placeholder that loads it and then runs the
// GUI's own primitive of that number; 949 answers "nil" meanwhile.  The GUI
// is bound through one entry, initGUI, which receives the hook table.
#pragma once
#include "mman/mmTypes.h"
#include "plat/unxGui.h"

typedef int (*InitGuiProc)(const GuiHookEntry *entries, int numEntries);

// Whether a GUI is linked into the engine, and its entry; when none is, the
// library file is searched for.  A program that links the engine's library
// has the GUI linked (ext/exGuiLinked.cpp) unless it defines both itself:
// the engine programs load theirs from the library beside them.
extern int guiSubsystemLinked;
extern InitGuiProc linkedInitGUI;
InitGuiProc initGUILink();

// The entry of the GUI library (the -guilib file, else the file next to the
// executable's real path with "gui.so" appended), or null after a message
// on standard error.
InitGuiProc loadGUILibrary();
// 0 when the GUI is initialised, else the error object: entry 9 when no
// library could be found or bound (a later call searches again), entry 19
// when initGUI answered false (it is never called again).
oop loadAndInitGUILibrary();

// The placeholder, a variable-argument primitive.
oop primLoadGUIPrimOrFail(oop receiver, int numArgs, q32 stackWord);
// Primitive 949 while no GUI is loaded.
oop primIdentifierStringNullVersion(oop receiver);
