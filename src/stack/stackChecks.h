// Predicates and whole-zone checkers over stack pages, frames and hybrid
// contexts, for the checks of every subsystem and for a debugger.  Every
// checker answers false at the first broken rule and, while assertions are
// on, reports it with the rule's text.
#pragma once
#include "mman/mmTypes.h"

struct stackS;

// Pages and lists.
bool isStack(q32 p);
bool isAllocatedStack(q32 p);
bool isFreeStack(q32 p);
int numFreeStacks();
int numAllocStacks();
bool inStack(q32 a);
// page + 48 <= a <= page + 2044 for some allocated page.
bool couldBeSP(q32 a);
q32 stackOfFrameFunc(q32 fp);
// [a] leads through strictly increasing word-aligned saved frame pointers
// of its allocated page to the page's root frame.
bool isFP(q32 a);
// Not an immediate, a hybrid tag as class word, and sender and pc fields
// that carry the Character tag.
bool looksLikeHybrid(oop o);
// A hybrid frame whose context is live; any other frame (with a cleared
// context slot when new frames clear it).
bool frameIsConsistent(q32 fp);

// Signal-time check that a handler running on a stack page has headroom;
// true whenever the machine stack is not in the zone.
bool interruptIsWithinHeadroom();
extern int stackInterruptUnderflowBytes, stackInterruptOverflowBytes;

bool stackPCsOK(stackS *stk, bool checkMap);
bool allPCsOK(bool checkMap);
bool stackBlocksOK(stackS *stk);
bool allBlockActivationsOK();
bool stackHybridsOK(stackS *stk);
bool allHybridsOK();
bool stacksOK();
bool stackObjsOK();
void checkAnObjRef(q32 *location);
// What the checkers found: the first inconsistent frame of the last page
// checked, the last bad reference and where it was, and a word to skip.
extern q32 culprit;
extern oop theBogon;
extern q32 bogonLocation;
extern q32 locationToIgnore;

// One step up a sender chain for the printers, changing nothing; a saved
// frame pointer that fails isFP ends the chain.
int checkGetSender(q32 fp, oop ctx, q32 *nextFp, oop *nextCtx);

// A debugging aid: every reference the collectors see in the stacks is
// checked by nulltest, which reports a word with the tag bits 10, one below
// new space and one into the stack zone.
void nulltest(oop op);
void checkStacks();
