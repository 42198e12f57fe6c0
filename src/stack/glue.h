// The glue between native code and the engine.  Every glue routine is a C++
// routine at an address of the processor's glue window (stack/glue.def
// lists them in block order); native code calls them like code.  A run-time
// stub pushes its return address on the Smalltalk stack, stores r17 and r18
// into the current page's fp and sp, calls one run-time routine, reloads fp
// and sp from whatever page is then current, pops the top word and continues
// there.  A run-time routine steers execution by leaving, overwriting or
// pushing above that word, or by changing the page.
//
// Engine code re-enters native code only through the re-entry routines
// below, which set the registers from the current page and resume the
// processor's innermost run; they never return.
#pragma once
#include "mman/mmTypes.h"

enum GlueId : q32 {
#define GLUE(name) glue_##name,
#include "stack/glue.def"
#undef GLUE
  glueCount
};

// Fills the glue window (once; later calls only answer).  False when the
// window cannot be had or has no room for the block.
// The registers the glue routines read and write.
enum GlueReg : q32 { regSP = 1, regSuper = 9, regClass = 10, regNumArgs = 13, regRcvr = 14, regArg1 = 15,
                     regArg2 = 16, regFrame = 17, regStack = 18, regReturn = 19, regPrimFn = 20, regBase = 21,
                     regAux = 26, regCs = 31 };

bool initGlue();
// The address of glue routine [id] (0 before initGlue).
q32 glueAddress(GlueId id);

// The run-time call of a stub, with its operands taken from the registers;
// its answer goes to r14 where the stub answers a value.  Replaceable so
// that tests can watch a stub; answers the previous call (null for a
// routine that is not a stub, which is left alone).
struct PpcRegs;
typedef q32 (*GlueRuntimeCall)(const PpcRegs &r);
GlueRuntimeCall setGlueRuntimeCall(GlueId id, GlueRuntimeCall call);

// Bounds of the block: the first and the last routine.  Nothing else that
// can be a return address lies between them.
extern q32 minGluePC, maxGluePC;
// Whether [pc] may be a native pc: word-aligned, in the glue block or in the
// code range of the native-method zone.
bool couldBeNPC(q32 pc);

// initGlue also fills the native-method side's SendTable (the unlinked-send
// routines in send-type order) and the code generator's tRtRoutines.
// Glue addresses that engine code reads (the page's root return slot holds
// rootReturnPC, declared with the stack zone).
extern q32 cantReturnPC;
extern q32 dnuPChAddr[5];        // dnu0..dnu3, dnuMany by min(argument count, 4)
extern q32 primFailGlueShort;    // pushed by failPrimitive below three arguments
extern q32 primFailGlueLong;     // where the testing primitive glue goes on an answer of 0
extern q32 entryTable[8];        // pentry0..pentry7 of rtPrimGlueMany
extern q32 PrimGlueTable[5];      // rtPrimGlue0..3, rtPrimGlueMany
extern q32 UserPrimGlueTable[5];  // rtUPrimGlue0..3, rtUPrimGlueMany
extern q32 rtAbortRelinkSendToUnlinkedAddr;

// The machine-stack point recorded by the latest markStack, and the r31 of
// its caller.  Every re-entry sets r1 to CStack - 64.
extern q32 CStack, CFrame;
// Records the processor's r1 (or, while native code has no machine stack
// yet, the top of the glue's own) in CStack and r31 in CFrame, stores the
// caller's return address in [slot] and answers 0.
int markStack(q32 *slot);

// A primitive function of no arguments whose usual case ends the processor
// run it is called in (a message from C returned in order): the primitive
// glue offers each call of [fn] to [endsRun] first, which answers whether
// it ended the run so; otherwise the glue calls [fn] as it calls any other.
void setRunEndingPrimitive(q32 fn, bool (*endsRun)(oop receiver));

// A primitive function whose answer is a send (perform, block evaluation)
// may hand the send to the primitive glue that called it instead of
// re-entering native code itself.  Whether the running primitive is the
// one the glue called and waits for, still uncommitted, with the page's sp
// where the glue left it:
bool glueAwaitsPrimitive();
// Then, with the primitive's activation removed and the send laid above
// the continuation as the re-entry routines take it ([words] of 1 .. 3
// words on top for r14, r15 and r16, the entry below them), the glue
// enters it once the function returns what this answers.
oop glueEntersLaidSend(int words);

// Re-entry.  Smalltalk stack at the call, from the page's sp upwards:
//   inToNcode, backToNcode: continuation, value (r14 := value, which stays)
//   inToNcodePopResult, backToNcodePop0, backToNcodePopResult: value,
//     continuation (both popped)
//   backToNcodePop1: r14, r15, continuation
//   backToNcodePop2, backToNcodePopping: r14, r15, r16, continuation
[[noreturn]] void inToNcode();
[[noreturn]] void backToNcode();
[[noreturn]] void inToNcodePopResult();
[[noreturn]] void backToNcodePop0();
[[noreturn]] void backToNcodePopResult();
[[noreturn]] void backToNcodePop1();
[[noreturn]] void backToNcodePop2();
[[noreturn]] void backToNcodePopping();
// As backToNcodePopResult with [result] instead of a pushed value: only the
// continuation is on the stack (an uncommitted primitive answering).
[[noreturn]] void backToNcodeAnswering(oop result);
// As backToNcodePopping, but in a processor run nested inside the caller's,
// so that the caller's host frames stay below it (a message from C).  It
// returns only if that run is stopped; the message's return leaves it by
// siglongjmp instead.
void runNcodeNestedPopping();
