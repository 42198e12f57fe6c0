// Messages from C into Smalltalk, and the primitives with which the image
// installs the ExternalMessage class and the callback objects and returns
// messages.
#include "ext/exMessages.h"

#include "ext/exThreadPool.h"
#include "ext/exThunk.h"
#include "mman/mmAlloc.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "plat/ppcCpu.h"
#include "plat/unxGui.h"
#include "plat/unxSignal.h"
#include "prim/prCApi.h"
#include "prim/prQvCore.h"
#include "prim/prUserApi.h"
#include "stack/contexts.h"
#include "stack/fatal.h"
#include "stack/glue.h"
#include "stack/perform.h"
#include "stack/primCall.h"
#include "stack/processes.h"
#include "stack/requests.h"
#include "stack/rtRoutines.h"
#include "stack/rtStack.h"
#include "stack/stackZone.h"
#include "tran/nmPrimTable.h"

#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <vector>

oop calloutResult;
bool calloutIsLongComp;
bool orphanedLevelOnTop;

int externalMessageClassX = -1, externalMessageSelectorX = -1;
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

q32 slotIndex(MessageSlot s) { return firstMessageSlot + q32(s); }
oop msgAt(oop m, MessageSlot s) { return objSlot(m, slotIndex(s)); }
void msgAtPut(oop m, MessageSlot s, oop v) { objStoreSlot(m, slotIndex(s), v); }
bool isMessage(oop m) { return oopIsObj(m) && objHasPtrs(m) && objOopDataSlots(m) >= firstMessageSlot + messageSlots; }

// The stack buffer's six words.
enum BufferWord { bufCStack, bufCFrame, bufCOldStack, bufCOldFrame, bufSerial, bufLongComp, bufferWords };
q32 &bufWord(oop buffer, BufferWord w) { return reinterpret_cast<q32 *>(objBytePtr(buffer))[w]; }
bool isBuffer(oop b) { return oopIsObj(b) && !objHasPtrs(b) && objDataSize(b) == 4 * bufferWords; }

// A pending message: where its sender waits, and what to restore there.
struct Pending {
  sigjmp_buf *retTo;
  q32 serial;
  bool idle;   // sent while no process ran: its sender is no primitive
  int server;  // sent by the request server that ran at this depth (0: none)
  bool orphaned = false;  // its process was terminated while other levels lay above it
};
std::vector<Pending> pending;  // innermost last
q32 nextSerial = 1;
oop returnedMessage;
bool returnAbandoned;  // the jump to retTo gives its level up

// Pending messages by level, in an Array of a registry slot, so that a level
// can be given up (and its sender's call-out result restored) while its
// message lies in no live frame.
int pendingMessagesX = -1;

void pendingChanged() { orphanedLevelOnTop = !pending.empty() && pending.back().orphaned; }

int pendingIndexOf(q32 serial) {
  for (int i = int(pending.size()) - 1; i >= 0; --i)
    if (pending[size_t(i)].serial == serial) return i;
  return -1;
}

// Holds [message] as the message of level [level]; false when the holder
// cannot be had.
bool holdPendingMessage(size_t level, oop message) {
  if (pendingMessagesX < 0 && (pendingMessagesX = allocSysOopSlot()) < 0) return false;
  oop held = sysOop(pendingMessagesX);
  if (!oopIsObj(held) || held == nilOop() || objOopDataSlots(held) <= level) {
    oop grown = allocVSObj(sysOop(arrayClassX), q32(2 * level + 8));
    if (grown == nonOop) return false;
    held = sysOop(pendingMessagesX);
    if (oopIsObj(held) && held != nilOop())
      for (q32 i = 0; i < objOopDataSlots(held); ++i) objStoreSlot(grown, i, objSlot(held, i));
    registerSysOop(grown, pendingMessagesX);
    held = grown;
  }
  objStoreSlot(held, q32(level), message);
  return true;
}

oop pendingMessageAt(size_t level) { return objSlot(sysOop(pendingMessagesX), q32(level)); }

oop schedulerObj() { return sysOop(processorSchedulerX); }

// ---- The idle case: a process lent by the callback Semaphore -------------------------
// Takes the best process waiting on the callback Semaphore, makes it
// active and resumes its context, which [holder] (an Array of 1) keeps.
bool borrowCallbackProcess(oop holder) {
  if (callbackSemaphoreX < 0) return false;
  oop proc = removeHighestPriorityProcess(sysOop(callbackSemaphoreX));
  if (!oopIsObj(proc) || proc == nilOop()) return false;
  oop ctx = objSlot(proc, suspendedContextX);
  objStoreSlot(schedulerObj(), activeProcessX, proc);
  objStoreSlot(proc, suspendedContextX, nilOop());
  objStoreSlot(holder, 0, ctx);
  resumeContext(ctx);
  return true;
}

// Puts the lent process back on the callback Semaphore, waiting again, and
// leaves no stack page current.
void returnBorrowedProcess(oop holder) {
  oop sem = sysOop(callbackSemaphoreX), proc = activeProcess(), ctx = objSlot(holder, 0);
  objStoreSlot(schedulerObj(), activeProcessX, nilOop());
  if (oopIsObj(proc) && proc != nilOop()) {
    objStoreSlot(proc, suspendedContextX, ctx);
    objStoreSlot(proc, nextLinkX, nilOop());
    if (objSlot(sem, firstLinkX) == nilOop()) objStoreSlot(sem, firstLinkX, proc);
    else objStoreSlot(objSlot(sem, lastLinkX), nextLinkX, proc);
    objStoreSlot(sem, lastLinkX, proc);
    objStoreSlot(proc, myListX, sem);
  }
  resumeContext(ctx);
  commitPrimitiveWithRestart(sem);
  objSetSlotNoCheck(sem, excessSignalsX, oopFromInt(0));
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

// Runs [message] (its send laid out, its buffer in its cStack slot) and
// answers it, possibly moved, once the image has returned it or given its
// level up ([*abandoned] then set); 0 when its run stopped without a return.
// [idle]: sent while no process ran.
oop runMessage(oop message, bool idle, bool *abandoned) {
  sigjmp_buf retTo;
  q32 oldStack = CStack, oldFrame = CFrame;
  int runDepth = ppcRunDepth();
  UPLanding *landing = upLanding;
  int serving = servingDepth;
  // The copying-block routines' depth check starts afresh in the nested
  // run, which lies deeper on the machine stack, and resumes as it was.
  char *blockRoutineDepth = spval;
  spval = nullptr;
  q32 serial = nextSerial++;
  pending.push_back({&retTo, serial, idle, serving});
  pendingChanged();
  if (sigsetjmp(retTo, 0) == 0) {
    enterMessage(msgAt(message, cStackSlot), oldStack, oldFrame, serial);
    // Nothing stops a message's run but its return; leave cleanly if one does.
    int i = pendingIndexOf(serial);
    if (i >= 0) pending.resize(size_t(i));
    pendingChanged();
    returnedMessage = 0;
  }
  ppcAbandonRunsAbove(runDepth);
  upLanding = landing;
  servingDepth = serving;
  spval = blockRoutineDepth;
  CStack = oldStack;
  CFrame = oldFrame;
  oop m = returnedMessage;
  *abandoned = returnAbandoned;
  returnedMessage = 0;
  returnAbandoned = false;
  if (m != 0) {
    calloutIsLongComp = bufWord(msgAt(m, cStackSlot), bufLongComp) != 0;
    if (!*abandoned) msgAtPut(m, cStackSlot, nilOop());
  }
  return m;
}

// What the sender receives: the result when the image said so, else what
// returnResult holds.
oop answerOf(oop message) {
  oop rr = msgAt(message, returnResultSlot);
  return rr == trueOop() ? msgAt(message, resultSlot) : rr;
}

// ---- Giving levels up ---------------------------------------------------------------------
// A level is given up when Smalltalk leaves its run by another road than the
// return of its message.  Innermost first, each abandoned level's send
// answers its failure value and its C side runs on inert: it can send
// nothing, and the ending of its primitive touches no Smalltalk stack.  When
// that primitive ends, the next level is given up, or, after the last one,
// [then] continues Smalltalk as the road that gave them up wants it.
struct Abandoning {
  bool active = false;
  int serverSide = 0;  // the depth of the request server whose C side runs on inert (0: none)
  size_t keep = 0;     // the levels below stay pending
  void (*then)() = nullptr;
};
Abandoning abandoning;
size_t returningLevel;           // the level an out-of-order return returns
int heldAnswerX = -1;            // the answer of abandonLevelsAnswering

// Jumps into the sender of the innermost pending level with its send failed.
// The C side of a level sent by a request server (the user poll handler,
// which also runs while no process does) ends when the server returns; that
// of any other level when its primitive ends.  A level sent while no process
// ran and outside any server has neither: it is dropped, its C frames left
// below (or jumped over).
[[noreturn]] void abandonInnermost() {
  size_t level = pending.size() - 1;
  if (pending[level].idle && pending[level].server == 0) {
    pending.pop_back();
    pendingChanged();
    continueAbandoning();
  }
  sigjmp_buf *retTo = pending[level].retTo;
  abandoning.serverSide = pending[level].server;
  pending.pop_back();
  pendingChanged();
  returnedMessage = pendingMessageAt(level);
  returnAbandoned = true;
  siglongjmp(*retTo, 1);
}

[[noreturn]] void startAbandoning(size_t keep, void (*then)()) {
  abandoning = {true, 0, keep, then};
  continueAbandoning();
}

// The out-of-order return's ending: the level returns as primitive 381 would
// have returned it.
[[noreturn]] void returnLevel() {
  oop message = pendingMessageAt(returningLevel), buffer = msgAt(message, cStackSlot);
  page()->primRcvr = 0;
  CStack = bufWord(buffer, bufCStack);
  CFrame = bufWord(buffer, bufCFrame);
  sigjmp_buf *retTo = pending[returningLevel].retTo;
  pending.resize(returningLevel);  // it, and any message inside it, is over
  pendingChanged();
  returnedMessage = message;
  siglongjmp(*retTo, 1);
}

// The value an abandoning road holds for its ending.
oop takeHeld() {
  oop v = sysOop(heldAnswerX);
  registerSysOop(nilOop(), heldAnswerX);
  return v;
}

// Continues the running primitive with the held answer.
[[noreturn]] void answerHeld() {
  oop answer = takeHeld();
  stackS *stk = page();
  if (stk->primRcvr == 0) {  // committed: the answer replaces the provisional one
    stackWord(stk->sp + 4) = answer;
    backToNcode();
  }
  stk->primRcvr = 0;
  pushWord(answer);
  backToNcodePopResult();
}

// Continues at the page's continuation with the held value as the result.
[[noreturn]] void returnHeld() {
  pushWord(takeHeld());
  backToNcodePopResult();
}

// The ending of a primitive that found orphaned levels on top, once they
// are given up: as the glue would have ended it with the held answer (none:
// the primitive failed).
bool heldEndingFailed, heldEndingFrameOnTop;
[[noreturn]] void endHeld() {
  oop answer = takeHeld();
  stackS *stk = page();
  if (stk->primRcvr == 0 && heldEndingFrameOnTop) {
    if (!heldEndingFailed) stackWord(stk->sp + 4) = answer;  // a failure keeps the provisional answer
    stk->primNumArgs = 0;
    backToNcode();
  }
  if (heldEndingFailed && stk->primRcvr != 0) {
    oop error = stk->primError;
    commitPrimitive(stk->primRcvr);
    failPrimitive(error, -1, __FILE__, __LINE__);  // a committed primitive's failure does not return
  }
  if (heldEndingFailed) answer = nilOop();
  stk->primRcvr = 0;
  pushWord(answer);
  backToNcodePopResult();
}

[[noreturn]] void abandonHolding(int keep, oop value, void (*then)()) {
  if (heldAnswerX < 0) heldAnswerX = allocSysOopSlot();
  if (heldAnswerX < 0) reportAllocFailure("the registry slot of an abandoned level", __FILE__, __LINE__);
  registerSysOop(value, heldAnswerX);
  abandonLevels(keep, then);
}

// The margin of machine stack a nested run needs for itself and the C it
// calls.
constexpr uintptr_t nestedRunMargin = 256 * 1024;

}  // namespace

int pendingMessageCount() { return int(pending.size()); }

int pendingLevelOf(oop receiver) {
  if (pending.empty() || externalMessageClassX < 0 || !oopIsObj(receiver) ||
      objClass(receiver) != sysOop(externalMessageClassX) || !isMessage(receiver))
    return -1;
  oop buffer = msgAt(receiver, cStackSlot);
  return isBuffer(buffer) ? pendingIndexOf(bufWord(buffer, bufSerial)) : -1;
}

bool cSideAbandoned() { return abandoning.active; }

void orphanLevel(int level) {
  if (level < 0 || size_t(level) >= pending.size()) return;
  pending[size_t(level)].orphaned = true;
  pendingChanged();
}

void giveUpOrphanedLevels(oop answer, bool frameOnTop) {
  size_t keep = pending.size();
  while (keep > 0 && pending[keep - 1].orphaned) --keep;
  heldEndingFailed = answer == nonOop;
  heldEndingFrameOnTop = frameOnTop;
  if (heldAnswerX < 0) heldAnswerX = allocSysOopSlot();
  if (heldAnswerX < 0) reportAllocFailure("the registry slot of an abandoned level", __FILE__, __LINE__);
  registerSysOop(heldEndingFailed ? nilOop() : answer, heldAnswerX);
  startAbandoning(keep, endHeld);
}

bool serverSideAbandoned(int depth) { return abandoning.active && depth > 0 && abandoning.serverSide == depth; }

void continueAbandoning() {
  abandoning.serverSide = 0;
  if (pending.size() > abandoning.keep) abandonInnermost();
  void (*then)() = abandoning.then;
  abandoning = {};
  servingDepth = 0;  // Smalltalk goes on in a run no server runs in
  then();
  abort();  // every ending continues Smalltalk
}

void abandonLevels(int keep, void (*then)()) {
  oop priority = msgAt(pendingMessageAt(size_t(keep)), prioritySlot);
  if (oopIsInt(priority)) requestActiveProcessPriority(priority);
  startAbandoning(size_t(keep), then);
}

void abandonLevelsAnswering(int keep, oop answer) { abandonHolding(keep, answer, answerHeld); }

void abandonLevelsReturning(int keep, oop value) { abandonHolding(keep, value, returnHeld); }

oop sendMessageFromC(oop receiver, oop selector, oop arguments, q32 *keep, oop failure) {
  if (!onSmalltalkThread()) return 0;
  if (externalMessageClassX < 0 || externalMessageSelectorX < 0) return failure;
  // An abandoned level's C code runs Smalltalk no more; nor does one that
  // would leave the machine stack too little room.
  if (abandoning.active || !machineStackLeft(nestedRunMargin)) return failure;
  bool idle = currentStack == 0;
  // Everything that can fail to be allocated comes first, so that a failure
  // leaves nothing changed.
  oop holder = idle ? allocVSObj(sysOop(arrayClassX), 1) : 0;
  oop message = allocFSObj(sysOop(externalMessageClassX));
  oop buffer = allocVSObj(sysOop(byteArrayClassX), 4 * bufferWords);
  if ((idle && holder == nonOop) || message == nonOop || buffer == nonOop || !isMessage(message)) return failure;
  if (!holdPendingMessage(pending.size(), message)) return failure;

  oop committed;
  if (!idle) {
    if (page()->primRcvr != 0) commitPrimitive(page()->primRcvr);
    committed = suspendTopContext();
  } else {
    if (!borrowCallbackProcess(holder)) return failure;
    committed = holder;
  }
  objStoreSlot(message, selectorSlot, selector);
  objStoreSlot(message, argumentsSlot, arguments);
  msgAtPut(message, receiverSlot, receiver);
  msgAtPut(message, committedContextSlot, committed);
  if (keep) msgAtPut(message, keepSlot, *keep);
  if (failure != 0) msgAtPut(message, returnResultSlot, failure);
  if (!buildSendWithArgs(message, sysOop(externalMessageSelectorX), nullptr, 0)) {
    if (idle) returnBorrowedProcess(holder);
    else resumeContext(committed);
    return failure;
  }
  msgAtPut(message, prioritySlot, requestActiveProcessPriority(highestProcessPriority()));
  if (calloutResult != 0) msgAtPut(message, primCallResultSlot, calloutResult);
  msgAtPut(message, cStackSlot, buffer);

  bool abandoned;
  message = runMessage(message, idle, &abandoned);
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

oop sendMessageVectorFromC(oop receiver, oop selector, const oop *args, int count, q32 *keep, oop failure) {
  if (!onSmalltalkThread()) return 0;
  if (count < 0 || (args == nullptr && count > 0)) return 0;
  if (abandoning.active) return failure;
  oop array = allocVSObj(sysOop(arrayClassX), q32(count));
  if (array == nonOop) return 0;
  for (int i = 0; i < count; ++i) objStoreSlot(array, q32(i), args[i]);
  return sendMessageFromC(receiver, selector, array, keep, failure);
}

// ---- Primitives ---------------------------------------------------------------------------
namespace {

// Primitive 381: the image returns a message to its sender.
oop primExternalMessageReturn(oop message) {
  if (externalMessageClassX < 0 || !isMessage(message)) FAIL_PRIM(primErrBadReceiver, 0);
  oop priority = msgAt(message, prioritySlot);
  if (oopIsInt(priority)) requestActiveProcessPriority(priority);
  oop buffer = msgAt(message, cStackSlot);
  if (buffer == nilOop()) return message;
  int i = isBuffer(buffer) ? pendingIndexOf(bufWord(buffer, bufSerial)) : -1;
  if (i >= 0 && pending[size_t(i)].orphaned) return message;  // its process is gone: its level is given up later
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
  if (msgAt(message, returnResultSlot) != nilOop()) {
    // Messages of other processes sent inside this one are given up first,
    // innermost first; their C frames lie above this one's.
    returningLevel = size_t(i);
    if (pending.size() > size_t(i) + 1) startAbandoning(size_t(i) + 1, returnLevel);
    returnLevel();
  }
  // No answer and no failure value: the sender is given up for good.
  CStack = bufWord(buffer, bufCOldStack);
  CFrame = bufWord(buffer, bufCOldFrame);
  calloutIsLongComp = bufWord(buffer, bufLongComp) != 0;
  pending.erase(pending.begin() + i);
  pendingChanged();
  return message;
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
// selector a new message is sent.
oop primExternalMessageInstall(oop cls, oop selector) {
  if (classType(cls) != 1) FAIL_PRIM(primErrBadReceiver, 1);
  oop super = classSuperclass(cls);
  q32 s = oopIsObj(super) && super != nilOop() && classFormatIsReadable(super) ? classFixedFields(super) : 0;
  if (classFixedFields(cls) < s + messageSlots || s < argumentsSlot + 1) FAIL_PRIM(primErrBadArgument, 1);
  if (!allocSlots({&externalMessageClassX, &externalMessageSelectorX})) FAIL_PRIM(primErrGeneral, 1);
  registerSysOop(cls, externalMessageClassX);
  registerSysOop(selector, externalMessageSelectorX);
  firstMessageSlot = s;
  return cls;
}

bool isKindOfWellKnown(oop o, int classX) { return oopIsObj(o) && isKindOf(o, sysOop(classX)); }

// Primitives 383 and 1050: the receiver is the callback receiver; the
// arguments a selector (or an Array of the callback and the foreign-thread
// selector) and the callback Semaphore.
oop primCallbackInstall(oop receiver, oop selectors, oop semaphore) {
  if (!isKindOfWellKnown(semaphore, semaphoreClassX) || objOopDataSlots(semaphore) < semaphoreSlots)
    FAIL_PRIM(primErrBadArgument, 2);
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
  return receiver;
}

oop primInformSystemReady(oop receiver) {
  pdInformSystemReady();
  return receiver;
}

oop primGetForeignCallbackProcess(oop) {
  return nbForeignCallbackProcessX >= 0 ? sysOop(nbForeignCallbackProcessX) : nilOop();
}

oop primSetForeignCallbackProcess(oop, oop process) {
  oop previous = nilOop();
  if (nbForeignCallbackProcessX < 0) {
    if (!allocSlots({&nbForeignCallbackProcessX})) FAIL_PRIM(primErrGeneral, 1);
  } else {
    previous = sysOop(nbForeignCallbackProcessX);
  }
  registerSysOop(process, nbForeignCallbackProcessX);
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

oop sendBlockCallback(oop block, oop selector, oop arguments) {
  return sendMessageFromC(block, selector, arguments, nullptr, 0);
}

}  // namespace

// Registry slots from 40 are nilled when an image loads, so every index
// starts unset with the process.
// A message from C the request server at [depth] sent was given up: its C
// side has ended where the server returned, and the road that gave it up
// goes on.
static void goOnIfServerSideAbandoned(int depth) {
  if (serverSideAbandoned(depth)) continueAbandoning();
}

void initMessagePrimitives() {
  thunkCallbackSend = sendThunkCallback;
  thunkBlockSend = sendBlockCallback;
  serverReturnedHook = goOnIfServerSideAbandoned;
  addCPrimitive(370, primInformSystemReady, 0);
  addCPrimitive(380, primExternalMessageInstall, 1);
  addCPrimitive(381, primExternalMessageReturn, 0);
  addCPrimitive(383, primCallbackInstall, 2);
  addCPrimitive(1050, primCallbackInstall, 2);
  addCPrimitive(1052, primGetForeignCallbackProcess, 0);
  addCPrimitive(1053, primSetForeignCallbackProcess, 1);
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
  if (!sendable(r, &sel, keep, failure, {args...})) return nullptr;
  oop v[] = {handleOop(args)..., 0};
  return oopHandle(sendKeeping(handleOop(r), handleOop(sel), v, int(sizeof...(args)), keep, failure));
}
template <class... H> QVoop sendFixedC(QVoop r, const char *sel, QVoop *keep, QVoop failure, H... args) {
  if (!sendable(r, nullptr, keep, failure, {args...})) return nullptr;
  oop selector = selectorFromC(sel);
  if (selector == 0) return nullptr;
  oop v[] = {handleOop(args)..., 0};
  return oopHandle(sendKeeping(handleOop(r), selector, v, int(sizeof...(args)), keep, failure));
}

}  // namespace

extern "C" {

QVoop qvSendMessageMany(QVoop r, QVoop sel, QVoop args, QVoop *keep, QVoop failure) {
  if (!sendable(r, &sel, keep, failure, {args})) return nullptr;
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
  if (selector == 0) return nullptr;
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
