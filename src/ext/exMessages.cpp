// Messages from C into Smalltalk, and the primitives with which the image
// installs the ExternalMessage class and the callback objects and returns
// messages.
#include "ext/exMessages.h"

#include "ext/exCInt.h"
#include "ext/exCallGuard.h"
#include "ext/exError.h"
#include "ext/exThreadPool.h"
#include "ext/exThunk.h"
#include "mman/mmAlloc.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "mman/mmRestartRecord.h"
#include "plat/ppcCpu.h"
#include "plat/unxGui.h"
#include "plat/unxSignal.h"
#include "prim/prCApi.h"
#include "prim/prQvCore.h"
#include "prim/prUserApi.h"
#include "stack/cEntries.h"
#include "stack/contexts.h"
#include "stack/dumps.h"
#include "stack/glue.h"
#include "stack/perform.h"
#include "stack/primCall.h"
#include "stack/processes.h"
#include "stack/requests.h"
#include "stack/rtRoutines.h"
#include "stack/rtStack.h"
#include "stack/stackZone.h"
#include "tran/nmLookup.h"
#include "tran/nmPrimTable.h"

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <pthread.h>
#include <string>
#include <string_view>
#include <vector>

int externalMessageSelectorX = -1;
// The Array of the four selectors a callback's block of zero to three
// arguments is sent as a message of (the block and its arguments laid on
// the stack, no look-up and no perform), when the image installed them.
static int blockMessageSelectorsX = -1;
int callbackClassX = -1, callbackSelectorX = -1, nbCallbackSelectorX = -1, callbackSemaphoreX = -1;
int nbForeignCallbackProcessX = -1;

namespace {

// The eleven slots of an ExternalMessage after its superclass's s slots,
// in this order; primitive 380 fixes s.
enum MessageSlot {
  receiverSlot, cStackSlot, keepSlot, committedContextSlot, primCallReceiverSlot, primCallResultSlot,
  previousMessageSlot, suspendSemaphoreSlot, prioritySlot, resultSlot, returnResultSlot, messageSlots
};
constexpr q32 selectorSlot = 0, argumentsSlot = 1;
q32 firstMessageSlot;  // s

// The trusted table's rows of an ExternalMessage name these slots after
// Message's two, which is all primitive 380 takes.
constexpr int messageSlotNamed(std::string_view field) {
  constexpr std::string_view names[] = {"receiver", "cStack", "keep", "committedContext", "primCallReceiver",
                                        "primCallResult", "previousMessage", "suspendSemaphore", "priority",
                                        "result", "returnResult"};
  static_assert(std::size(names) == messageSlots);
  for (int i = 0; i < int(messageSlots); ++i)
    if (names[i] == field) return int(argumentsSlot) + 1 + i;
  return -1;
}
#define TRUSTED_FIELD(kind, className, field, slot, rule)                                                 \
  static_assert(std::string_view(#kind) != "externalMessage" || messageSlotNamed(#field) == (slot), \
                "ExternalMessage's " #field " is not the slot the engine keeps it in");
#define TRUSTED_ELEMENTS(kind, className, rule)
#define CHECKED_FIELD(className, field, slot, guard)
#include "mman/mmTrustedFields.def"
#undef TRUSTED_FIELD
#undef TRUSTED_ELEMENTS
#undef CHECKED_FIELD

q32 slotIndex(MessageSlot s) { return firstMessageSlot + q32(s); }
oop msgAt(oop m, MessageSlot s) { return objSlot(m, slotIndex(s)); }
void msgAtPut(oop m, MessageSlot s, oop v) { objStoreSlot(m, slotIndex(s), v); }
bool isMessage(oop m) { return oopIsObj(m) && objHasPtrs(m) && objOopDataSlots(m) >= firstMessageSlot + messageSlots; }

// The stack buffer's six words.
enum BufferWord { bufCStack, bufCFrame, bufCOldStack, bufCOldFrame, bufSerial, bufLongComp, bufferWords };
q32 &bufWord(oop buffer, BufferWord w) { return reinterpret_cast<q32 *>(objBytePtr(buffer))[w]; }
bool isBuffer(oop b) { return oopIsObj(b) && !objHasPtrs(b) && objDataSize(b) == 4 * bufferWords; }

// One buffer kept for the messages that follow, held in a registry slot:
// the one message that uses it at a time takes it and gives it back when it
// returns in order; a message it stays with (given up, or left pending for
// good) lets it go.  The others get buffers of their own.
int spareBufferX = -1;
bool spareTaken = false;

// The spare buffer ([*spare] set), or a new one; nonOop when none can be had.
oop takeBuffer(bool *spare) {
  *spare = !spareTaken && spareBufferX >= 0 && isBuffer(sysOop(spareBufferX));
  if (!*spare) return allocVSObj(sysOop(byteArrayClassX), 4 * bufferWords);
  spareTaken = true;
  return sysOop(spareBufferX);
}

// A message has done with its buffer, the spare when [spare]; [kept]: the
// message still holds it.  A buffer of its own ([buffer], 0 when not known)
// becomes the spare when there is none.
void releaseBuffer(bool spare, oop buffer, bool kept) {
  if (spare) {
    spareTaken = false;
    if (kept) registerSysOop(nilOop(), spareBufferX);
    return;
  }
  if (kept || buffer == 0 || (spareBufferX >= 0 && isBuffer(sysOop(spareBufferX)))) return;
  if (spareBufferX >= 0 || (spareBufferX = allocSysOopSlot()) >= 0) registerSysOop(buffer, spareBufferX);
}

// ---- The priority a return puts back --------------------------------------------------
// The priority a returned message left to put back (a SmallInteger, 0 when
// none waits) and the synchronous call-out in whose C code it waits.
oop deferredPriority = 0;
const void *deferringCall = nullptr;

// Whether C code of a synchronous call-out runs now on this thread, and
// no message from C lies between it and a message sent now: its C code
// itself sends it.
bool inSynchronousCallout() { return currentCallRecord && currentCallRecord->synchronous; }
bool sentByCalloutItself() { return inSynchronousCallout() && cEntryCount() == currentCallRecord->entriesAtStart; }

// The priority the last message raised its process to (a SmallInteger, 0
// before the first): a process still at it runs raised.
oop raisedTo = 0;

// The priority a new message found its process at, its process raised to
// the highest.  A priority the last return left to put back is what it
// found: while the process still runs raised and no switch waits, the
// return and the raise cancel out and neither is made.
oop raiseForMessage() {
  if (deferredPriority != 0) {
    oop waiting = deferredPriority, active = activeProcess();
    deferredPriority = 0;
    bool stillRaised = raisedTo != 0 && oopIsObj(active) && active != nilOop() && objHasPtrs(active) &&
                       objOopDataSlots(active) > q32(priorityX) && objSlot(active, priorityX) == raisedTo;
    if (deferringCall == currentCallRecord && stillRaised && !isRequested(processSwitchRequest)) return waiting;
    requestActiveProcessPriority(waiting);
  }
  raisedTo = highestProcessPriority();
  return requestActiveProcessPriority(raisedTo);
}

// ---- The idle case: a process lent by the callback Semaphore -------------------------
// Takes the best process waiting on the callback Semaphore, makes it
// active and resumes its context, which [holder] (an Array of 1) keeps.
bool borrowCallbackProcess(oop holder) {
  if (callbackSemaphoreX < 0) return false;
  oop proc = removeHighestPriorityProcess(sysOop(callbackSemaphoreX));
  if (!oopIsObj(proc) || proc == nilOop()) return false;
  oop ctx = objSlot(proc, suspendedContextX);
  makeProcessActive(proc);
  objStoreSlot(proc, suspendedContextX, nilOop());
  objStoreSlot(holder, 0, ctx);
  resumeContext(ctx);
  return true;
}

// Puts the lent process back on the callback Semaphore, waiting again, and
// leaves no stack page current.
void returnBorrowedProcess(oop holder) {
  oop sem = sysOop(callbackSemaphoreX), proc = activeProcess(), ctx = objSlot(holder, 0);
  makeProcessActive(nilOop());
  if (objIsProcess(proc)) {
    objStoreSlot(proc, suspendedContextX, ctx);
    appendWaiter(sem, proc);
  }
  resumeContext(ctx);
  commitPrimitiveWithRestart(sem);
  if (objIsSemaphore(sem)) objSetSlotNoCheck(sem, excessSignalsX, oopFromInt(0));
  setCurrentStack(0);
}

// ---- Entry and return ------------------------------------------------------------------
// Records the message's own re-entry point below the sender's frames, fills
// the stack buffer and runs the message's send in a nested processor run.
__attribute__((noinline)) void enterMessage(oop buffer, q32 oldStack, q32 oldFrame, q32 serial) {
  q32 returnSlot;
  markStack(&returnSlot);
  bufWord(buffer, bufCStack) = CStack;
  bufWord(buffer, bufCFrame) = CFrame;
  bufWord(buffer, bufCOldStack) = oldStack;
  bufWord(buffer, bufCOldFrame) = oldFrame;
  bufWord(buffer, bufSerial) = serial;
  bufWord(buffer, bufLongComp) = calloutIsLongComp;
  if (calloutIsLongComp) pdFinishLongComp();
  calloutResult = 0;
  servingDepth = 0;  // no request server runs in the nested run yet
  runNcodeNestedPopping();
}

// The processor run each pending level's message runs in, innermost last:
// a return in that run, with no other run nested inside it, may end it
// rather than jump out of it.
struct LevelRun {
  q32 serial;
  int depth;  // the run depth that its run takes
};
std::vector<LevelRun> levelRuns;

// Whether primitive 381 runs in the processor run of the level of [serial].
bool inRunOfLevel(q32 serial) {
  return !levelRuns.empty() && levelRuns.back().serial == serial && levelRuns.back().depth == ppcRunDepth();
}

// Runs [message] (its send laid out, its buffer in its cStack slot) and
// answers it, possibly moved, once the image has returned it or given its
// level up ([*abandoned] then set); 0 when its run stopped without a return.
// [idle]: sent while no process ran; [spareBuffer]: its buffer is the spare.
oop runMessage(oop message, bool idle, bool spareBuffer, bool *abandoned) {
  sigjmp_buf retTo;
  q32 oldStack = CStack, oldFrame = CFrame;
  int runDepth = ppcRunDepth();
  UPLanding *landing = upLanding;
  int serving = servingDepth;
  // The copying-block routines' depth check starts afresh in the nested
  // run, which lies deeper on the machine stack, and resumes as it was.
  char *blockRoutineDepth = spval;
  spval = nullptr;
  bool own = sentByCalloutItself();
  q32 serial = enterLevel(&retTo, idle, serving);
  if (own) currentCallRecord->ownLevelSerial = serial;
  size_t runs = levelRuns.size();
  levelRuns.push_back({serial, runDepth + 1});
  if (sigsetjmp(retTo, 0) == 0) {
    enterMessage(msgAt(message, cStackSlot), oldStack, oldFrame, serial);
    leaveLevel(serial);  // its return ended the run, or the run stopped: then leave cleanly
  }
  if (levelRuns.size() == runs + 1) levelRuns.pop_back();  // the usual case: only its own run to forget
  else levelRuns.resize(runs);
  ppcAbandonRunsAbove(runDepth);
  upLanding = landing;
  servingDepth = serving;
  spval = blockRoutineDepth;
  CStack = oldStack;
  CFrame = oldFrame;
  oop m = takeReturnedMessage(abandoned);
  if (m != 0) {
    oop buffer = msgAt(m, cStackSlot);
    calloutIsLongComp = bufWord(buffer, bufLongComp) != 0;
    if (!*abandoned) msgAtPut(m, cStackSlot, nilOop());
    releaseBuffer(spareBuffer, buffer, *abandoned);
  } else {
    releaseBuffer(spareBuffer, 0, true);
  }
  return m;
}

// What the callback of message [m] runs, for a report: a block's method,
// else its receiver's class and the selector.
void printCallbackName(FILE *out, oop m) {
  oop receiver = msgAt(m, receiverSlot);
  if (oopIsObj(receiver) && objClass(receiver) == sysOop(blockClosureClassX) && objOopDataSlots(receiver) > 0)
    return printMethodName(out, receiver, objSlot(receiver, 0));
  printNameOfClass(out, objClass(receiver));
  fputs(">>", out);
  printSelector(out, objSlot(m, selectorSlot));
}

// What the sender receives: the result when the image said so, else what
// returnResult holds.
oop answerOf(oop message) {
  oop rr = msgAt(message, returnResultSlot);
  return rr == trueOop() ? msgAt(message, resultSlot) : rr;
}

// The margin of machine stack a nested run needs for itself and the C it
// calls.
constexpr uintptr_t nestedRunMargin = 256 * 1024;

}  // namespace

namespace {

// The send the new message's run starts with: the installed selector with
// no argument, or for a callback's block a selector of its arity with the
// block's arguments on the stack.
struct MessageSend {
  oop selector;
  const oop *args;
  int count;
};

// Runs on the Smalltalk thread: its callers make sure of it.
oop sendFromC(oop receiver, oop selector, oop arguments, q32 *keep, oop failure, const MessageSend *send) {
  if (externalMessageClassX < 0 || externalMessageSelectorX < 0) return failure;
  // An abandoned level's C code runs Smalltalk no more; nor does one that
  // would leave the machine stack too little room.
  if (cSideAbandoned() || !machineStackLeft(nestedRunMargin)) return failure;
  bool idle = currentStack == 0;
  // Everything that can fail to be allocated comes first, so that a failure
  // leaves nothing changed.
  oop holder = idle ? allocVSObj(sysOop(arrayClassX), 1) : 0;
  oop message = allocFSObj(sysOop(externalMessageClassX));
  if ((idle && holder == nonOop) || message == nonOop || !isMessage(message)) return failure;
  bool spare;
  oop buffer = takeBuffer(&spare);
  if (buffer == nonOop) return failure;
  if (!holdNextLevel(message)) {
    releaseBuffer(spare, buffer, false);
    return failure;
  }

  oop committed;
  if (!idle) {
    if (page()->primRcvr != 0) commitPrimitive(page()->primRcvr);
    committed = suspendTopContext();
  } else {
    if (!borrowCallbackProcess(holder)) return failure;
    committed = holder;
  }
  // The new message's fields are filled at once, nothing allocated between
  // them, and checked as a whole.
  objSetSlotNoCheck(message, selectorSlot, selector);
  objSetSlotNoCheck(message, argumentsSlot, arguments);
  objSetSlotNoCheck(message, slotIndex(receiverSlot), receiver);
  objSetSlotNoCheck(message, slotIndex(committedContextSlot), committed);
  if (keep) objSetSlotNoCheck(message, slotIndex(keepSlot), *keep);
  if (failure != 0) objSetSlotNoCheck(message, slotIndex(returnResultSlot), failure);
  storeCheckWholeObj(message);
  bool laid = send ? buildSendWithArgs(message, send->selector, send->args, send->count)
                   : buildSendWithArgs(message, sysOop(externalMessageSelectorX), nullptr, 0);
  if (!laid) {
    releaseBuffer(spare, buffer, false);
    if (idle) returnBorrowedProcess(holder);
    else resumeContext(committed);
    return failure;
  }
  msgAtPut(message, prioritySlot, raiseForMessage());
  if (calloutResult != 0) msgAtPut(message, primCallResultSlot, calloutResult);
  msgAtPut(message, cStackSlot, buffer);

  bool abandoned;
  message = runMessage(message, idle, spare, &abandoned);
  if (message == 0) return failure;

  if (!abandoned) {
    committed = msgAt(message, committedContextSlot);
    if (idle) returnBorrowedProcess(committed);
    else resumeContext(committed);
  }
  calloutResult = msgAt(message, primCallResultSlot) == nilOop() ? 0 : msgAt(message, primCallResultSlot);
  if (calloutIsLongComp) pdStartLongComp(100000);
  if (keep) *keep = msgAt(message, keepSlot);
  return abandoned ? failure : answerOf(message);
}

}  // namespace

oop sendMessageFromC(oop receiver, oop selector, oop arguments, q32 *keep, oop failure) {
  if (!onSmalltalkThread()) return 0;
  return sendFromC(receiver, selector, arguments, keep, failure, nullptr);
}

oop sendMessageVectorFromC(oop receiver, oop selector, const oop *args, int count, q32 *keep, oop failure) {
  if (!onSmalltalkThread()) return 0;
  if (count < 0 || (args == nullptr && count > 0)) return 0;
  if (cSideAbandoned()) return failure;
  oop array = allocVSObj(sysOop(arrayClassX), q32(count));
  if (array == nonOop) return 0;
  for (int i = 0; i < count; ++i) objStoreSlot(array, q32(i), args[i]);
  return sendMessageFromC(receiver, selector, array, keep, failure);
}

// ---- Primitives ---------------------------------------------------------------------------
namespace {

// Whether the return of [message], the pending message of the innermost
// entry [level], may leave putting its priority back to its sender: it
// returns to a callback inside a synchronous call-out, which puts the
// priority back when it ends unless a new message takes it first.
bool mayDeferPriority(oop message, oop buffer, int level) {
  return level >= 0 && level == cEntryCount() - 1 && !levelOrphaned(level) &&
         msgAt(message, returnResultSlot) != nilOop() && inSynchronousCallout() &&
         currentCallRecord->ownLevelSerial == bufWord(buffer, bufSerial);
}

// A return puts back the priority [message] found its process at, or
// leaves it to put back when [mayDefer] (mayDeferPriority).
void putBackPriorityOf(oop message, bool mayDefer) {
  oop priority = msgAt(message, prioritySlot);
  if (deferredPriority != 0) putBackDeferredPriority(deferringCall);
  if (oopIsInt(priority) && mayDefer) {
    deferredPriority = priority;
    deferringCall = currentCallRecord;
  } else if (oopIsInt(priority)) {
    requestActiveProcessPriority(priority);
  }
}

// Primitive 381: the image returns a message to its sender.
oop primExternalMessageReturn(oop message) {
  if (externalMessageClassX < 0 || !isMessage(message)) FAIL_PRIM(primErrBadReceiver, 0);
  oop buffer = msgAt(message, cStackSlot);
  int i = buffer != nilOop() && isBuffer(buffer) ? levelOfSerial(bufWord(buffer, bufSerial)) : -1;
  putBackPriorityOf(message, mayDeferPriority(message, buffer, i));
  if (buffer == nilOop()) return message;
  if (i >= 0 && levelOrphaned(i)) return message;  // its process is gone: its level is given up later
  if (i < 0) {
    // Its level was given up (an enclosing message returned first): the
    // primitive that sent it fails with a code of its own; a lent process
    // has none, and only the message is answered.
    oop committed = msgAt(message, committedContextSlot);
    msgAtPut(message, cStackSlot, nilOop());
    if (isBuffer(buffer) && isContextShaped(committed) && resumeContext(committed))
      failCommittedPrimitive(committed, oopFromInt(UP_ERROR_MESSAGE_ABANDONED));
    return message;
  }
  // In its own run and in order, the return ends that run; messages of
  // other processes sent inside this one are given up first, innermost
  // first, since their C frames lie above this one's.
  if (msgAt(message, returnResultSlot) != nilOop()) {
    if (!inRunOfLevel(bufWord(buffer, bufSerial)) || !endLevelInItsRun(i)) returnLevelToSender(i);
    ppcStop();
    return message;
  }
  // No answer and no failure value: the sender is given up for good.
  CStack = bufWord(buffer, bufCOldStack);
  CFrame = bufWord(buffer, bufCOldFrame);
  calloutIsLongComp = bufWord(buffer, bufLongComp) != 0;
  forgetCEntry(i);
  return message;
}

// Primitive 381's usual case, which the glue offers first: the innermost
// entry's message, answered, returns in the processor run it started, and
// that run ends, as the primitive would end it.  False, changing nothing,
// in every other case, which the primitive itself then serves.
bool returnEndsItsRun(oop message) {
  if (externalMessageClassX < 0 || !isMessage(message)) return false;
  oop buffer = msgAt(message, cStackSlot);
  if (!isBuffer(buffer) || msgAt(message, returnResultSlot) == nilOop()) return false;
  q32 serial = bufWord(buffer, bufSerial);
  int level = inRunOfLevel(serial) ? innermostEndableLevel(serial) : -1;
  if (level < 0) return false;
  // The level is the innermost entry, not orphaned, and its message answered.
  putBackPriorityOf(message, inSynchronousCallout() && currentCallRecord->ownLevelSerial == serial);
  endInnermostLevel();
  ppcStop();
  return true;
}

// Allocates the registry slots in [slots] that are still -1; false when
// any could not be had (those got stay, the rest are tried next time).
bool allocSlots(std::initializer_list<int *> slots) {
  bool all = true;
  for (int *s : slots)
    if (*s < 0 && (*s = allocSysOopSlot()) < 0) all = false;
  return all;
}

// Primitive 380: the receiver is the ExternalMessage class, the argument the
// selector a new message is sent, or an Array of it and the four selectors
// of a callback's block of zero to three arguments.
oop primExternalMessageInstall(oop cls, oop selector) {
  if (classType(cls) != 1) FAIL_PRIM(primErrBadReceiver, 1);
  oop super = classSuperclass(cls);
  q32 s = oopIsObj(super) && super != nilOop() && classFormatIsReadable(super) ? classFixedFields(super) : 0;
  // Message's two fields, then the message's own, where the engine's
  // refuse a program's stores (mmTrustedFields.def).
  if (classFixedFields(cls) < s + messageSlots || s != argumentsSlot + 1) FAIL_PRIM(primErrBadArgument, 1);
  oop blockSelectors = nilOop(), original = selector;
  if (oopIsObj(selector) && objClass(selector) == sysOop(arrayClassX)) {
    if (objOopDataSlots(selector) != 5) FAIL_PRIM(primErrBadArgument, 1);
    blockSelectors = allocVSObj(sysOop(arrayClassX), 4);
    if (blockSelectors == nonOop) FAIL_PRIM(primErrNoMemory, 1);
    for (q32 i = 0; i < 4; ++i) objStoreSlot(blockSelectors, i, objSlot(selector, i + 1));
    selector = objSlot(selector, 0);
  }
  if (!allocSlots({&externalMessageClassX, &externalMessageSelectorX, &blockMessageSelectorsX}))
    FAIL_PRIM(primErrGeneral, 1);
  registerSysOop(cls, externalMessageClassX);
  registerSysOop(selector, externalMessageSelectorX);
  registerSysOop(blockSelectors, blockMessageSelectorsX);
  firstMessageSlot = s;
  keepRegistration(kept_externalMessage, cls, {original});
  return cls;
}

// Primitives 383 and 1050: the receiver is the callback receiver; the
// arguments a selector (or an Array of the callback and the foreign-thread
// selector) and the callback Semaphore.
oop primCallbackInstall(oop receiver, oop selectors, oop semaphore) {
  if (!objIsSemaphore(semaphore)) FAIL_PRIM(primErrBadArgument, 2);
  bool pair = oopIsObj(selectors) && objClass(selectors) == sysOop(arrayClassX);
  if (pair && objOopDataSlots(selectors) != 2) FAIL_PRIM(primErrBadArgument, 2);
  if (!allocSlots({&callbackClassX, &callbackSelectorX, &nbCallbackSelectorX, &callbackSemaphoreX}))
    FAIL_PRIM(primErrNoMemory, 2);
  if (pair) {
    registerSysOop(objSlot(selectors, 0), callbackSelectorX);
    registerSysOop(objSlot(selectors, 1), nbCallbackSelectorX);
  } else {
    registerSysOop(selectors, callbackSelectorX);
  }
  registerSysOop(receiver, callbackClassX);
  registerSysOop(semaphore, callbackSemaphoreX);
  keepRegistration(kept_callbacks, receiver, {selectors, semaphore});
  return receiver;
}

oop primInformSystemReady(oop receiver) {
  pdInformSystemReady();
  return receiver;
}

oop primGetForeignCallbackProcess(oop) {
  return nbForeignCallbackProcessX >= 0 ? sysOop(nbForeignCallbackProcessX) : nilOop();
}

oop primSetForeignCallbackProcess(oop receiver, oop process) {
  oop previous = nilOop();
  if (nbForeignCallbackProcessX < 0) {
    if (!allocSlots({&nbForeignCallbackProcessX})) FAIL_PRIM(primErrGeneral, 1);
  } else {
    previous = sysOop(nbForeignCallbackProcessX);
  }
  registerSysOop(process, nbForeignCallbackProcessX);
  keepRegistration(kept_foreignProcess, receiver, {process});
  setRequest(ThreadServiceRequest);
  return previous;
}

// A call of a callback thunk on the Smalltalk thread: the callback selector
// to the callback receiver with the thunk's index and the object holding
// its arguments; 0 when the image has installed no callback objects.
oop sendThunkCallback(oop thunkIndex, oop arguments) {
  if (callbackClassX < 0 || callbackSelectorX < 0) return 0;
  const oop args[2] = {thunkIndex, arguments};
  return sendMessageVectorFromC(sysOop(callbackClassX), sysOop(callbackSelectorX), args, 2, nullptr, 0);
}

// A bound block's call: its arguments go straight onto the stack, and its
// message holds no Array of them.
oop sendBlockCallback(oop block, oop selector, const oop *args, int count) {
  oop selectors = blockMessageSelectorsX >= 0 ? sysOop(blockMessageSelectorsX) : nilOop();
  bool direct = oopIsObj(selectors) && objClass(selectors) == sysOop(arrayClassX) &&
                objOopDataSlots(selectors) > q32(count);
  if (!direct) return sendMessageVectorFromC(block, selector, args, count, nullptr, 0);
  MessageSend send = {objSlot(selectors, q32(count)), args, count};
  return sendFromC(block, selector, nilOop(), nullptr, 0, &send);
}

// What the levels of pending messages (stack/cEntries) ask of a message.
oop levelPriority(oop message) { return msgAt(message, prioritySlot); }

void levelReentry(oop message, q32 *cStack, q32 *cFrame) {
  oop buffer = msgAt(message, cStackSlot);
  *cStack = bufWord(buffer, bufCStack);
  *cFrame = bufWord(buffer, bufCFrame);
}

bool levelSerial(oop receiver, q32 *serial) {
  if (externalMessageClassX < 0 || !oopIsObj(receiver) || objClass(receiver) != sysOop(externalMessageClassX) ||
      !isMessage(receiver))
    return false;
  oop buffer = msgAt(receiver, cStackSlot);
  if (!isBuffer(buffer)) return false;
  *serial = bufWord(buffer, bufSerial);
  return true;
}

}  // namespace

[[maybe_unused]] static const bool levelsServed =
    (setCMessageHooks({levelPriority, levelReentry, levelSerial}), true);

// Registry slots from 40 are nilled when an image loads, so every index
// starts unset with the process.
// A message from C the request server at [depth] sent was given up: its C
// side has ended where the server returned, and the road that gave it up
// goes on.
static void goOnIfServerSideAbandoned(int depth) {
  if (serverSideAbandoned(depth)) continueAbandoning();
}

void endAfterSkippedCallback(int entriesAtStart) {
  char name[300] = "a callback";
  if (entriesAtStart < cEntryCount() && isMessage(cEntryObject(entriesAtStart)))
    if (FILE *out = fmemopen(name, sizeof name - 1, "w")) {
      fputs("the callback ", out);
      printCallbackName(out, cEntryObject(entriesAtStart));
      fclose(out);
      name[strcspn(name, "\n")] = 0;  // the printers may end a name with a line
    }
  std::string text = std::string("a C function returned while ") + name +
                     " it called had not returned: C left the callback by a long jump (longjmp), which the engine "
                     "cannot follow";
  doReportError(text.c_str(), errBlameUser | errFatal, nullptr, 0);
  abort();  // a fatal report does not return
}

void initMessagePrimitives() {
  deferredPriority = 0;
  raisedTo = 0;
  spareTaken = false;
  thunkCallbackSend = sendThunkCallback;
  thunkBlockSend = sendBlockCallback;
  serverReturnedHook = goOnIfServerSideAbandoned;
  addCPrimitive(370, primInformSystemReady, 0);
  addCPrimitive(380, primExternalMessageInstall, 1);
  addCPrimitive(381, primExternalMessageReturn, 0);
  // The glue knows the primitive by its function's 32-bit address, which
  // only a function the table could register has.
  uintptr_t returnFn = reinterpret_cast<uintptr_t>(primExternalMessageReturn);
  if (returnFn == q32(returnFn)) setRunEndingPrimitive(q32(returnFn), returnEndsItsRun);
  addCPrimitive(383, primCallbackInstall, 2);
  addCPrimitive(1050, primCallbackInstall, 2);
  addCPrimitive(1052, primGetForeignCallbackProcess, 0);
  addCPrimitive(1053, primSetForeignCallbackProcess, 1);
}

void putBackDeferredPriority(const void *record) {
  if (deferredPriority == 0 || record != deferringCall) return;
  oop priority = deferredPriority;
  deferredPriority = 0;
  requestActiveProcessPriority(priority);
}

// ---- The C entry points of both families ------------------------------------------------
namespace {

// A send through handles: the keep variable is pointer-sized on the C side.
oop sendKeeping(oop receiver, oop selector, const oop *args, int count, QVoop *keep, QVoop failure) {
  q32 kept = keep ? handleOop(*keep) : 0;
  oop answer = sendMessageVectorFromC(receiver, selector, args, count, keep ? &kept : nullptr, handleOop(failure));
  if (keep) *keep = oopHandle(kept);
  return answer;
}

// The selector of a C-string send: a platform string of the C string's bytes.
oop selectorFromC(const char *selector) {
  return selector ? STStringWithSize(selector, q32(strlen(selector))) : 0;
}

// The number of arguments [selector] takes, as Symbol>>numArgs counts
// them: its colons, or 1 for a binary selector (its first character no
// ASCII letter); -1 for an object that has no characters, which the image
// cannot send.
int selectorArity(oop selector) {
  if (!oopIsObj(selector) || objHasPtrs(selector)) return -1;
  q32 unit = isTwoByteStringObject(selector) ? 2 : 1, count = objDataSize(selector) / unit;
  const q8 *p = objBytePtr(selector);
  auto at = [&](q32 i) {
    q16 c = p[i * unit];
    if (unit == 2) memcpy(&c, p + 2 * i, 2);
    return c;
  };
  int colons = 0;
  for (q32 i = 0; i < count; ++i) colons += at(i) == ':';
  bool letter = count > 0 && ((at(0) >= 'a' && at(0) <= 'z') || (at(0) >= 'A' && at(0) <= 'Z'));
  return colons == 0 && count > 0 && !letter ? 1 : colons;
}

// Whether [selector] can be sent with [count] arguments; else the code is
// QVerrorWrongClass (no string) or QVerrorArgCheckFailed (another count),
// and nothing is sent: the image would end the program with an error.
bool sendsWith(oop selector, int count) {
  int arity = selectorArity(selector);
  if (arity == count) return true;
  qvErrorCode = arity < 0 ? QVerrorWrongClass : QVerrorArgCheckFailed;
  return false;
}

// Whether a send may go ahead: on the Smalltalk thread (else the code is
// QVerrorWrongThread), with every handle it takes plausible (else
// QVerrorNonOop).  A null keep or failure is none.
bool sendable(QVoop r, const QVoop *sel, QVoop *keep, QVoop failure, std::initializer_list<QVoop> args) {
  if (refusedOffThread()) return false;
  bool ok = plausibleHandle(r) && (!sel || plausibleHandle(*sel)) && (!keep || !*keep || plausibleHandle(*keep)) &&
            (!failure || plausibleHandle(failure));
  for (QVoop a : args) ok = ok && plausibleHandle(a);
  if (!ok) qvErrorCode = QVerrorNonOop;
  return ok;
}

template <class... H> QVoop sendFixed(QVoop r, QVoop sel, QVoop *keep, QVoop failure, H... args) {
  if (!sendable(r, &sel, keep, failure, {args...}) || !sendsWith(handleOop(sel), int(sizeof...(args))))
    return nullptr;
  oop v[] = {handleOop(args)..., 0};
  return oopHandle(sendKeeping(handleOop(r), handleOop(sel), v, int(sizeof...(args)), keep, failure));
}
template <class... H> QVoop sendFixedC(QVoop r, const char *sel, QVoop *keep, QVoop failure, H... args) {
  if (!sendable(r, nullptr, keep, failure, {args...})) return nullptr;
  oop selector = selectorFromC(sel);
  if (selector == 0 || !sendsWith(selector, int(sizeof...(args)))) return nullptr;
  oop v[] = {handleOop(args)..., 0};
  return oopHandle(sendKeeping(handleOop(r), selector, v, int(sizeof...(args)), keep, failure));
}

}  // namespace

extern "C" {

QVoop qvSendMessageMany(QVoop r, QVoop sel, QVoop args, QVoop *keep, QVoop failure) {
  if (!sendable(r, &sel, keep, failure, {args})) return nullptr;
  oop arguments = handleOop(args);
  if (!oopIsObj(arguments) || objClass(arguments) != sysOop(arrayClassX)) {
    qvErrorCode = QVerrorWrongClass;
    return nullptr;
  }
  if (!sendsWith(handleOop(sel), int(objOopDataSlots(arguments)))) return nullptr;
  q32 kept = keep ? handleOop(*keep) : 0;
  oop answer = sendMessageFromC(handleOop(r), handleOop(sel), handleOop(args), keep ? &kept : nullptr, handleOop(failure));
  if (keep) *keep = oopHandle(kept);
  return oopHandle(answer);
}
QVoop qvSendMessage0(QVoop r, QVoop s, QVoop *k, QVoop f) { return sendFixed(r, s, k, f); }
QVoop qvSendMessage1(QVoop r, QVoop s, QVoop a1, QVoop *k, QVoop f) { return sendFixed(r, s, k, f, a1); }
QVoop qvSendMessage2(QVoop r, QVoop s, QVoop a1, QVoop a2, QVoop *k, QVoop f) { return sendFixed(r, s, k, f, a1, a2); }
QVoop qvSendMessage3(QVoop r, QVoop s, QVoop a1, QVoop a2, QVoop a3, QVoop *k, QVoop f) {
  return sendFixed(r, s, k, f, a1, a2, a3);
}
QVoop qvCSendMessageMany(QVoop r, const char *sel, const QVoop *args, QVint count, QVoop *keep, QVoop failure) {
  if (!sendable(r, nullptr, keep, failure, {}) || sel == nullptr || count < 0 || (args == nullptr && count > 0))
    return nullptr;
  for (QVint i = 0; i < count; ++i)
    if (!plausibleHandle(args[i])) {
      qvErrorCode = QVerrorNonOop;
      return nullptr;
    }
  oop selector = selectorFromC(sel);
  if (selector == 0 || !sendsWith(selector, count)) return nullptr;
  std::vector<oop> v(size_t(count) + 1);
  for (QVint i = 0; i < count; ++i) v[size_t(i)] = handleOop(args[i]);
  return oopHandle(sendKeeping(handleOop(r), selector, v.data(), count, keep, failure));
}
QVoop qvCSendMessage0(QVoop r, const char *s, QVoop *k, QVoop f) { return sendFixedC(r, s, k, f); }
QVoop qvCSendMessage1(QVoop r, const char *s, QVoop a1, QVoop *k, QVoop f) { return sendFixedC(r, s, k, f, a1); }
QVoop qvCSendMessage2(QVoop r, const char *s, QVoop a1, QVoop a2, QVoop *k, QVoop f) {
  return sendFixedC(r, s, k, f, a1, a2);
}
QVoop qvCSendMessage3(QVoop r, const char *s, QVoop a1, QVoop a2, QVoop a3, QVoop *k, QVoop f) {
  return sendFixedC(r, s, k, f, a1, a2, a3);
}

upHandle UPSendMessageMany(upHandle r, upHandle s, upHandle a, upHandle *k, upHandle f) {
  return qvSendMessageMany(r, s, a, k, f);
}
upHandle UPSendMessage0(upHandle r, upHandle s, upHandle *k, upHandle f) { return qvSendMessage0(r, s, k, f); }
upHandle UPSendMessage1(upHandle r, upHandle s, upHandle a1, upHandle *k, upHandle f) {
  return qvSendMessage1(r, s, a1, k, f);
}
upHandle UPSendMessage2(upHandle r, upHandle s, upHandle a1, upHandle a2, upHandle *k, upHandle f) {
  return qvSendMessage2(r, s, a1, a2, k, f);
}
upHandle UPSendMessage3(upHandle r, upHandle s, upHandle a1, upHandle a2, upHandle a3, upHandle *k, upHandle f) {
  return qvSendMessage3(r, s, a1, a2, a3, k, f);
}
upHandle UPCSendMessageMany(upHandle r, const char *s, const upHandle *a, upInt n, upHandle *k, upHandle f) {
  return qvCSendMessageMany(r, s, a, n, k, f);
}
upHandle UPCSendMessage0(upHandle r, const char *s, upHandle *k, upHandle f) { return qvCSendMessage0(r, s, k, f); }
upHandle UPCSendMessage1(upHandle r, const char *s, upHandle a1, upHandle *k, upHandle f) {
  return qvCSendMessage1(r, s, a1, k, f);
}
upHandle UPCSendMessage2(upHandle r, const char *s, upHandle a1, upHandle a2, upHandle *k, upHandle f) {
  return qvCSendMessage2(r, s, a1, a2, k, f);
}
upHandle UPCSendMessage3(upHandle r, const char *s, upHandle a1, upHandle a2, upHandle a3, upHandle *k, upHandle f) {
  return qvCSendMessage3(r, s, a1, a2, a3, k, f);
}

}  // extern "C"
