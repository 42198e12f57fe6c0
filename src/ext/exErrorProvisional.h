// Provisional declarations of services that other areas own and that the
// start-up, the error report and the exit call.  Each goes away as soon as
// its owner's real declaration is on main.  The definitions in
// exErrorProvisional.cpp are weak, so an owner's real one takes over.
#pragma once
#include "mman/mmTypes.h"
#include <cstdio>

// Operating-system services (placeholders: objmodel; real: subsystem 10).
extern bool stderrReady;
void pdPrint(bool detail, bool nl, const char *str);
const char *pdErrorString(int code);
void pdTerminateTimer();
extern void (*pdTerminateWindow)();
extern void (*pdHeraldScreen)(const char *herald);

// Engine identification (placeholders: objmodel; real: subsystem 12).
extern const char *versionString;

// Stack dumps and assertion switches (objmodel, then subsystem 4).
void dumpAllToFileWithChars(int brief, int allProcs, const char *string);
extern int dassertsOn;
extern bool dumpOnAssertFail;
extern bool dumpAndExitOnAssertFail;

// Translator, send binding and float switches (objmodel, then 5, 7, 9).
extern q32 tDebug;
extern int enableTP;
extern int enableTFP;
extern int hasTransFloatPrims;
extern bool allowLinking;
extern bool IEEEInfNaN;
