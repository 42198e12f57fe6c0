// Messages from C into Smalltalk.  C code on the Smalltalk thread (a user
// primitive, a C function called out to, a callback thunk) sends a message
// and gets its answer as from a C call.  The message is an instance of the
// image's ExternalMessage class; its method performs the send, stores the
// result and returns through primitive 381.  Native code for the message
// runs in a processor run nested below the sender's host frames; the
// return long-jumps back into the sender's frame.
//
// Pending messages are kept innermost last in a C-side stack; each
// message's 24-byte stack buffer (a ByteArray the message refers to while
// it is pending) holds six 32-bit words: the re-entry point recorded for the
// message (cStack, cFrame), the one in force before it (cOldStack,
// cOldFrame), the serial number of its entry in the C-side stack (the
// sender's jmp_buf lives there: host addresses do not fit 32 bits) and the
// long-computation flag.
#pragma once
#include "mman/mmTypes.h"

// The synchronous call-out in progress on the Smalltalk thread: its
// preallocated result object (0 when none), and whether it runs as a long
// computation.  Set and cleared by the call-out primitives.
extern oop calloutResult;
extern bool calloutIsLongComp;

// Registry indices of the ExternalMessage class, its selector and the
// callback objects (-1 until the image installs them).
extern int externalMessageClassX, externalMessageSelectorX;
extern int callbackClassX, callbackSelectorX, nbCallbackSelectorX, callbackSemaphoreX;
extern int nbForeignCallbackProcessX;

// The shared send: [receiver] gets [selector] with the arguments in the
// Array [arguments]; [keep] (may be null) is kept alive across the message
// and written back; [failure] (0: none) is answered when the message cannot
// be sent or the image answers nothing.  0 off the Smalltalk thread.
oop sendMessageFromC(oop receiver, oop selector, oop arguments, q32 *keep, oop failure);
// The vector form: the arguments are [count] oops at [args]; 0 for a
// negative count or a missing vector.
oop sendMessageVectorFromC(oop receiver, oop selector, const oop *args, int count, q32 *keep, oop failure);

// How many messages are pending (their sender's frames live).
int pendingMessageCount();

// ---- Leaving a level by another road than its return ----------------------------
// Levels are the pending messages, innermost last.  A road that leaves a
// level's run otherwise (a non-local return, a cut of the sender chain, a
// termination) gives the level up: the C frames above are left through the
// level's landing, innermost first, so that each sender sees its failure
// value and runs on inert (it sends nothing; its primitive's ending touches
// no Smalltalk stack) until its primitive ends.  Only then does Smalltalk go
// on.
//
// The level of the pending message [receiver] (an activation of it marks
// where the level's run begins on the sender chain), or -1.
int pendingLevelOf(oop receiver);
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

// Registers 370, 380, 381, 383, 1050, 1052 and 1053.
void initMessagePrimitives();
