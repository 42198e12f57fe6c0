// Services of the code generator that the object memory and start-up use:
// its debug switches and its abort report.
#pragma once
#include "mman/mmTypes.h"

extern q32 tDebug;
constexpr q32 maxTDebugVal = 65535;
// Translated primitives and translated float primitives in use; whether the
// code generator has translated float primitives at all (not for PowerPC).
extern int enableTP, enableTFP;
extern int hasTransFloatPrims;

// The code generator's abort: reports [message] fatally and ends the engine.
[[noreturn]] void tranAbort(const char *message);

// ---- What the native-method side needs of the code generator ----------------
struct nMethod;

// An operand descriptor: its kind and, for memory operands, the address.
struct tOperandDesc {
  q32 kind;
  q32 address;
};
// The stack-limit operand the prologues and loop back-edges compare with.
extern tOperandDesc seStackLimit;
// Whether written code needs no flush before it runs (never on our processor).
extern bool tHasCleanSends;
// `top` of the zone when the code generator was set up: the base register's value.
extern q32 runtimeBase;
// Size of a primitive jump (two words), measured at start-up.
extern q32 nMethodPrimitiveJumpSize;

// Inlining of special selectors: the highest index inlined (-1 none).
constexpr int tsInlineAllMaxIndex = 22;
constexpr int tsInlineOnlyArithMaxIndex = 7;
extern int tsMaxIndex;

// Entry offsets from a native method's header, the same for every method.
constexpr q32 nMethodEntry = 76;
constexpr q32 nMethodEntryNonImmediate = 84;
constexpr q32 nMethodEntryNoCheck = 96;
constexpr q32 nMethodGlueEntry = 60;
constexpr q32 nMethodAbortSendMissOffset = 40;
constexpr q32 nMethodAbortSendMissReturnOffset = 60;
constexpr q32 nMethodCannotResumeEntry = 20;
constexpr q32 nMethodAbortOffsetOffset = 36;

// From a super send's return address to the end of the pair that loads the
// class its method is defined in (the same for every super send).
extern int superLookupClassLoadOffset;
