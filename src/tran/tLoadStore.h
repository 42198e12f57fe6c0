// Instance-variable loads and stores and the generated store check.  Stores
// into the first four instance variables are inline; the others call one of
// five shared store routines generated once into the zone's permanent area.
// A method whose receiver may be a context goes through run-time routines,
// since a context's slots may live in a native frame.
#pragma once
#include "mman/mmTypes.h"
#include "tran/tAction.h"
#include "tran/tStack.h"

// Shared store routines: variants 0-3 for instance variable i, 4 for any index.
constexpr int storeInstN = 4;
extern q32 storeInstCode[5];                     // loads the receiver itself
extern q32 storeInstAnyCode[5];                  // target already in r15
extern q32 sendAttemptToAssignCode[5];           // the immutable-target path
extern q32 storeInstOldAndNonImmediateCode[5];   // into the check past its first tests
extern q32 minStoreInstCode, maxStoreInstCode;

void initStoreInst();
q32 *genStoreInst(q32 *nptr, int index);
// Stores the top operand into field [index] of the object in [rsp]; calls
// map to at.vptr.
q32 *tStoreInst(const tEmitState &at, stackEntry *rsp, int index);
q32 *tStoreLocalIndirect(int tempVectorIdx, int tempIdx, stackEntry *ssp, optStatus *optp,
                         const vByte *vptr, q32 *nptr);
// Loads the receiver's body pointer for a field load (at.vptr unused).
q32 *tLoadInst(const tEmitState &at);
q32 *tLoadLocalIndirect(int tempVectorIdx, int tempIdx, stackEntry *ssp, optStatus *optp, q32 *nptr);
// The store check after storing [rValue] into [rTarget]; see tLoadStore.cpp.
// [genBeforeElseBasicBlock] may be null; so may [oldNonImmediateOffset].
typedef q32 *(*tGenHook)(q32 *nptr);
q32 *tStoreCheck(q32 *nptr, int rTarget, int rValue, int rFlags, bool rflagsFull, int bSpace,
                 q32 *fixFails[3], tGenHook genBeforeElseBasicBlock, bool returnWhenDone,
                 q32 **oldNonImmediateOffset);
