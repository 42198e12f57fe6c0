// Entries from C into Smalltalk, as the runtime sees them, in one list
// innermost last: the messages that C code on the Smalltalk thread sends
// (ext/exMessages), each a level of host frames nested below its sender,
// and the callbacks other threads make into processes that wait for them
// (ext/exThread).  Slot i of the one registry Array holds entry i's object:
// a message's message, a callback's activation.  A road that leaves a run
// by another way than its return (a non-local return, a cut of a sender
// chain, a termination) gives up the entries it passes here, innermost
// first; each kind's owner says what failing its C side means through the
// hooks it registers, so the runtime calls nothing above it.
#pragma once
#include "mman/mmTypes.h"

#include <csetjmp>

// The synchronous call-out in progress on the Smalltalk thread: its
// preallocated result object (0 when none), and whether it runs as a long
// computation.  Set and cleared by the call-out primitives; a message from
// C saves and restores them around its run.
extern oop calloutResult;
extern bool calloutIsLongComp;

enum class CEntryKind : q32 { message, callback };

// How many entries the list holds, as a word generated code reads: the
// quick road of a non-local return is taken only while it is 0.
extern q32 cEntriesListed;

// ---- What the owners supply -------------------------------------------------------
// The message kind: the priority the send of [message] found its process
// at (a SmallInteger, else anything), where its sender's host frames
// re-enter native code, and the serial number of the level of a pending
// message [receiver] (false when it is none).
struct CMessageHooks {
  oop (*priorityOf)(oop message);
  void (*reentryOf)(oop message, q32 *cStack, q32 *cFrame);
  bool (*serialOf)(oop receiver, q32 *serial);
};
// The callback kind: fail the C side of callback [entry], whose activation
// a road took, giving up that entry (and any other of its owner's it takes
// with it); when [process] is terminated, everything its thread does for it.
struct CCallbackHooks {
  void (*failCSide)(int entry);
  void (*processEnds)(oop process);
};
void setCMessageHooks(const CMessageHooks &hooks);
void setCCallbackHooks(const CCallbackHooks &hooks);

// ---- The list ------------------------------------------------------------------------
// Empties the list and lets its registry slot go: every start takes a fresh
// registry.
void forgetCEntries();
// How many entries there are, and of [kind] from [entry] up.
int cEntryCount();
int cEntriesFrom(int entry, CEntryKind kind);
// Room in the registry Array for one more entry; false when it cannot be had.
bool roomForCEntry();
// The object of [entry]: the message, or the callback's activation.
oop cEntryObject(int entry);
// The entry of [kind] that the activation of [receiver] in [context] (0 for
// a frame without one) stands for: a send to a pending message marks where
// its level's run begins, a callback's activation is its own; -1 when none.
int cEntryOfActivation(CEntryKind kind, oop receiver, oop context);
// Gives [entry] up for good: the one way an entry leaves the list.
void forgetCEntry(int entry);

// ---- The roads of the runtime ------------------------------------------------------
// The level of the pending message [receiver] (an activation of it marks
// where the level's run begins on the sender chain), or -1.
int pendingLevelOf(oop receiver);

// The callbacks' C sides fail (see CCallbackHooks): after a cut, those whose
// activations left their sender chains; before the chain from context
// [from] down to [to] (not included) is cut, those on it; when [process] is
// terminated, its own.
void giveUpCutCallbacks();
void giveUpCallbacksOnChain(oop from, oop to);
void giveUpCallbacksOfProcess(oop process);

// Levels are the message entries, each named by its entry's index.  A road
// that leaves a level's run otherwise gives the level up: the C frames
// above are left through the level's landing, innermost first, so that
// each sender sees its failure value and runs on inert (it sends nothing;
// its primitive's ending touches no Smalltalk stack) until its primitive
// ends.  Only then does Smalltalk go on.
//
// Gives up every level from [keep] up, the active process's priority put
// back as the send of level [keep] found it; once the last sender's
// primitive has ended, [then] continues Smalltalk (it re-enters native code
// from the current page).
[[noreturn]] void abandonLevels(int keep, void (*then)());
// The same, the running primitive then answering [answer].
[[noreturn]] void abandonLevelsAnswering(int keep, oop answer);
// The same, native code then continuing at the current page's continuation
// with [value] as the result (a return's cut is done).
[[noreturn]] void abandonLevelsReturning(int keep, oop value);
// Marks [level] as that of a process terminated while levels of others lay
// above it: it is given up as soon as it is the innermost one.
void orphanLevel(int level);
// Whether the innermost level is so marked: the ending of the primitive that
// runs then (no other C code lies above that level) gives up every such
// level on top, then ends as it would have with [answer] (nonOop: failed);
// [frameOnTop]: the primitive was committed and its frame is the top one.
extern bool orphanedLevelOnTop;
[[noreturn]] void giveUpOrphanedLevels(oop answer, bool frameOnTop);
// Whether a given-up level's C side runs now.
bool cSideAbandoned();
// Whether that C side is the request server that ran at [depth]
// (servingDepth): it ends when the server returns, where the road goes on.
bool serverSideAbandoned(int depth);
// Where such a C side's primitive ends: gives the next level up, or goes on
// with the road.
[[noreturn]] void continueAbandoning();

// ---- The message kind's own side -----------------------------------------------------
// Holds [message] as the message of the next level; false when the holder
// cannot be had.
bool holdNextLevel(oop message);
// Enters the next level: its sender waits at [retTo]; [idle]: sent while
// no process ran; [server]: the depth of the request server that sent it
// (0: none).  Answers the level's serial number.
q32 enterLevel(sigjmp_buf *retTo, bool idle, int server);
// The level of serial [serial] and every level inside it are over (one
// that ended in its run has its message returned).
void leaveLevel(q32 serial);
// The level of serial [serial], or -1.
int levelOfSerial(q32 serial);
// Whether [level] is that of a terminated process (see orphanLevel).
bool levelOrphaned(int level);
// Returns [level] to its sender out of order: the levels inside it are
// given up first, innermost first.
[[noreturn]] void returnLevelToSender(int level);
// Returns [level] by the end of its own run rather than a jump, when no
// level lies inside it, no road is giving levels up and the level it
// leaves innermost belongs to no terminated process: the level is over at
// once and its sender takes the message when the run has ended.  False,
// changing nothing, otherwise.
bool endLevelInItsRun(int level);
// The index of the level of serial [serial] when it is the innermost entry
// of all and endLevelInItsRun would end it; -1 otherwise.
int innermostEndableLevel(q32 serial);
// Ends the level innermostEndableLevel has just answered, as
// endLevelInItsRun would.
void endInnermostLevel();
// After the jump back to a sender: the message returned (0: none) and
// whether its level was given up rather than returned.
oop takeReturnedMessage(bool *abandoned);

// ---- The callback kind's own side ----------------------------------------------------
// Enters a callback of [owner] (its worker's record) running in
// [activation], with what its thunk brought, [data]; roomForCEntry made
// room for it.
void enterCallback(void *owner, void *data, oop activation);
// The innermost callback entry of [owner], or -1.
int innermostCallbackOf(const void *owner);
// How many callbacks of [owner] lie below [entry].
int callbacksOfBelow(const void *owner, int entry);
// The owner and the data of callback [entry].
void *callbackOwner(int entry);
void *callbackData(int entry);
