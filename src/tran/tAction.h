// Deferred actions, loop records and the optimisation status.  A forward
// jump is emitted with an empty displacement and an action is recorded at
// its destination bytecode; when the bytecode loop reaches that bytecode it
// joins the jumping path's state with the fall-through state and patches the
// jump.  Loop records let a back-edge find its loop head's code and state.
#pragma once
#include "mman/mmTypes.h"
#include "tran/tRegs.h"
#include "tran/tStack.h"

#include <cstdint>

typedef q8 vByte;

enum actionType : int {
  acEndMethod = 0,
  acFixJmp = 1,
  acFixJmpShort = 2,
  acFixJmpShortNoReconcile = 3,
  acFixJmpResultFull = 4,
  acBeginElse = 5,
  acBeginElseResultFull = 6,
  acBeginElseShort = 7,
  acBeginElseShortResultFull = 8,
};
extern const char *const actionTypeNames[9];

// What the base registers hold.  inst 1: r8 is the receiver's body.  aux 0:
// r26 is the receiver's oop; -3 - k: r26 is the body of the object held in
// temporary k.  -1 unknown, -2 not reached yet.
struct baseStatus {
  int16_t inst;
  int16_t aux;
};
constexpr int16_t baseUnknown = -1, baseUnreached = -2;
inline constexpr int16_t auxForTemp(int k) { return int16_t(-3 - k); }

struct optRest {
  baseStatus base;    // the base status saved at the jump
  stackEntry reg0;    // register entry with the saved path's value; type -1 for none
  q32 *fixup;         // fix-up point of a jump that may still be retargeted
  bool longFixup;     // that jump may be retargeted at any distance
  bool int0;          // reg0 holds a SmallInteger
};
struct optStatusS {
  baseStatus base;
  q32 *whereValid;    // code position at which `rest` holds; null for nowhere
  optRest rest;
};
typedef optStatusS optStatus;
extern const optStatus optEmpty;

// The main loop's state as the emitters of jumps, branches, joins, stores,
// loads and inlined sends take it.  An emitter emits at nptr and answers the
// code pointer after its code; the ones that pop or join operands (tBxp,
// tDoAction) leave the new stack top in ssp.
struct tEmitState {
  const q8 *vptr;    // the bytecode position the emitted code maps to (each emitter says which)
  stackEntry *ssp;   // the simulated stack's top entry
  optStatus *valid;  // what the registers are known to hold at nptr
  q32 *nptr;         // where the code goes
};

struct actionS {
  actionS *next;
  const vByte *dest;     // destination bytecode (loop record: the loop head)
  actionType type;
  int16_t sdepth;        // simulated-stack depth of the jumping path
  optStatus opt;
  regSummary regs;
  q32 *nptr;             // fix-up point (loop record: the loop head's code)
};
typedef actionS action;

extern action *actTable, *actTableLast, *actTableFree, *actFree, *actNext, *actLoopHeads;
extern int maxAction;
extern int enableASOpt, enableLIOpt, enableROpt;
// The largest forward distance, in code bytes, of a patchable short jump.
constexpr q32 maxShortJumpCodeBytes = 0x0FFFFFFF;

void actionInit();
void actionReset(const vByte *endvm);
action *addAction(actionType type, const vByte *dest, const optStatus *optp, regSummary regs,
                  stackEntry *ssp, q32 *nptr);
// Unlinks and answers the head of the action list when its destination is
// [vptr] (the end-of-method action stays in the list); else null.
action *nextActionAt(const vByte *vptr);
// Puts a consumed action on the free list.
void actionRelease(action *ap);
void loopBegin(const vByte *vptr, regSummary regs, q32 *nptr, int sdepth = 0);
action *loopEnd(const vByte *vdest);
void optReFix(optStatus *optp, q32 *nptr, const char *msg);
// Merges the status of an action reaching the current position into [optp]
// (the loop's status).  [cameByJump]: the fall-through path ended with an
// unconditional transfer exactly at [nptr].
void optMerge(optStatus *optp, const action *ap, q32 *nptr, bool cameByJump);

// Performs action [ap] at code position [nptr], where the bytecode loop met
// its destination: joins the fall-through state (stack top at.ssp, status
// at.valid) with the jumping path's and patches the jump.  [transferEnd] is
// where the fall-through path last ended with an unconditional transfer (or
// null); when it is [nptr] that path is dead and its state is not flushed.
// Answers the code pointer and sets at.ssp to the joined stack top; answers
// null when the jump's branch cannot reach [nptr] (short-jump overflow: the
// translation must be retried with long forms).  The end-of-method action
// is answered unchanged; the loop finishes the method.
q32 *tDoAction(tEmitState &at, action *ap, q32 *transferEnd);

void printAction(const action *ap, bool full);
void printActionList();
void printOptStatus(const optStatus *optp);
