// Messages from C into Smalltalk.  C code on the Smalltalk thread (a user
// primitive, a C function called out to, a callback thunk) sends a message
// and gets its answer as from a C call.  The message is an instance of the
// image's ExternalMessage class; its method performs the send, stores the
// result and returns through primitive 381.  Native code for the message
// runs in a processor run nested below the sender's host frames.  A return
// made in that run, in order, ends the run, which returns into the
// sender's frame; any other return, and the giving up of a level, jumps
// back there.  A callback's block of at most three arguments is sent
// through a method of the message of its own arity, without a perform.
//
// Pending messages are the levels of the runtime's list of entries from C
// (stack/cEntries), innermost last, which gives them up; each
// message's 24-byte stack buffer (a ByteArray the message refers to while
// it is pending) holds six 32-bit words: the re-entry point recorded for the
// message (cStack, cFrame), the one in force before it (cOldStack,
// cOldFrame), the serial number of its level (the
// sender's jmp_buf lives there: host addresses do not fit 32 bits) and the
// long-computation flag.
#pragma once
#include "mman/mmTypes.h"

// Registry indices of the selector an ExternalMessage is sent (its class's
// is in mmRegistry) and the callback objects (-1 until the image installs
// them).
extern int externalMessageSelectorX;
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

// A message returned to a callback inside a synchronous call-out leaves
// its process at the raised priority while only C runs: the next message
// from C would raise it again at once.  The priority the return would
// have put back waits for the call-out [record] (a CallRecord) to end,
// which puts it back here, or for the next message, which takes it as the
// priority it found.
void putBackDeferredPriority(const void *record);

// Ends the engine with a fatal report: C code that a synchronous call-out
// called returned while a message it had sent (a callback) still ran, its
// processor run still open, as a C long jump out of the callback (longjmp,
// a C++ exception) leaves it, skipping the call-out the callback made.  Nothing can finish or take back that run
// and the callback's activation.  [entriesAtStart]: the entries from C
// when the call began, the first of those after them being the message
// skipped.
[[noreturn]] void endAfterSkippedCallback(int entriesAtStart);

// Registers 370, 380, 381, 383, 1050, 1052 and 1053.
void initMessagePrimitives();
