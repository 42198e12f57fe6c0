// The run-time routines that the glue stubs call.  Each runs with the whole
// state of the running activation in the current page (its fp and sp, the
// continuation word at sp) and steers execution through that page; those
// answering a value answer it for r14.
#pragma once
#include "mman/mmTypes.h"

// Sends (unlinked call sites, inline-cache misses).
void CunlinkedSend(oop receiver, oop selector, int numArgs);
void CunlinkedSendNonImmediate(oop receiver, oop selector, int numArgs);
void CunlinkedSendNoCheck(oop receiver, oop selector, int numArgs);
void CunlinkedSendSuper(oop receiver, oop selector, oop lookupClass, int numArgs);
void CrtPICAbortSendMiss(oop receiver);
void CrtAbortRelinkSendToUnlinked(oop receiver);
void CrtExtendClosedPIC(oop receiver, q32 pic);
void CrtOpenPICSendMiss(oop receiver, q32 pic);
void CrtMNUFromPIC(oop receiver, oop arg1, oop arg2, q32 pic);
int CrtMNUFromPICLaying(oop receiver, oop arg1, oop arg2, q32 pic);

// doesNotUnderstand entries (pushed by doesNotUnderstand) and dead returns.
// The entries lay the handler's send and answer how many of the words laid
// the glue pops into r14, r15 and r16 before the handler's entry.
int Cdnu0(oop receiver);
int Cdnu1(oop receiver, oop arg1);
int Cdnu2(oop receiver, oop arg1, oop arg2);
int Cdnu3(oop receiver, oop arg1, oop arg2);
int CdnuMany(oop receiver, oop arg1, oop arg2);
void CcantReturn(oop result);

// Stack-limit traps and careful primitive calls.
void CrtAbortSend();
void CrtAbortPrimFail(oop failureCode);
void CrtEndLoop();
oop CrtCarefulCallPrim(q32 primEntry);
// Moves the top frame (or, on repeated overflows of one page, several) of
// the current page to a fresh page, which becomes current.
void handleStackOverflow();


// Blocks, arrays, contexts and stores.
void CrtNotBoolean(oop value, q32 retryOffset);
void CrtNotBooleanTrue(oop value, q32 retryOffset);
void CrtNotBooleanFalse(oop value, q32 retryOffset);
oop CrtMakeFullBlock(oop blockMethod);
oop CrtMakeFullCopyingBlock(oop blockMethod, q32 numCopied);
oop CrtMakeCopyingBlock(oop blockMethod, q32 numCopied);
oop CrtMakeCopyingBlock1(oop blockMethod, oop copied);
// The machine-stack address that the copying-block routines check their
// depth against (0: take the next one).  Whoever changes the depth at which
// native code runs (a message sent from C, its return) resets it to 0.
extern char *spval;
oop CrtConsArray(q32 count);
oop CrtCreateArray(q32 countInQuanta);
oop CLoadThisContext();
oop CrtStoreContextInstVar(oop context, oop value, q32 index);
void CrtCheckStore(oop target, oop value);
// The same for a caller without a frame (nothing on the Smalltalk stack).
void CrtCheckStoreFrameless(oop target, oop value);
void CrtAttemptToAssign(oop receiver, oop value, q32 index);
void CrtCheckObjOk(oop object);
void CrtBadBytecode(q32 bytecodePc);
oop CrtMethodReturn(oop result, q32 levels);
void CrtCannotResume();
void CrtTraceLinkedSend(oop receiver, q32 nm);
void CrtTraceOpenPIC(oop receiver, q32 pic);
// Cuts the sender chain from context [from] up to, not including, [to]:
// hybrids lose their frames, stable contexts are left dead.
void nilContexts(oop from, oop to);

// User primitives, called by their glue with the function first (3: the
// last two arguments; many: the last two and the count).
oop CrtUPrimGlue0(q32 function, oop receiver);
oop CrtUPrimGlue1(q32 function, oop receiver, oop arg1);
oop CrtUPrimGlue2(q32 function, oop receiver, oop arg1, oop arg2);
oop CrtUPrimGlue3(q32 function, oop receiver, oop arg2, oop arg3);
oop CrtUPrimGlueMany(q32 function, oop argNL, oop argL, int numArgs);
// The same for the glue routines of native code, [n] being 0..3 or 4 for
// many ([numArgs] then the count): the function's ending re-enters native
// code itself, so this never returns.
[[noreturn]] void nativeUPrimGlue(int n, q32 function, oop receiver, oop arg1, oop arg2, int numArgs);
