// Services of the code generator that the object memory and start-up use:
// its debug switches, its abort report and the eden-threshold hook.
#pragma once
#include "mman/mmTypes.h"

extern q32 tDebug;
constexpr q32 maxTDebugVal = 65535;
// Translated primitives and translated float primitives in use; whether the
// code generator has translated float primitives at all (not for PowerPC).
extern int enableTP, enableTFP;
extern int hasTransFloatPrims;

// Makes generated code follow a new eden warning threshold.
void tranNoteEdenWarningThresholdChanged();

// The code generator's abort: reports [message] fatally and ends the engine.
[[noreturn]] void tranAbort(const char *message);
