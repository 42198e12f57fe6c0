// The levels of pending messages from C, innermost last, with the one
// registry Array that holds their messages, and the giving up of entries
// from C by the roads of the runtime.
#include "stack/cEntries.h"

#include "mman/mmAlloc.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "stack/fatal.h"
#include "stack/glue.h"
#include "stack/primCall.h"
#include "stack/processes.h"
#include "stack/requests.h"
#include "stack/rtStack.h"
#include "stack/stackZone.h"

#include <cstdlib>
#include <vector>

oop calloutResult;
bool calloutIsLongComp;
bool orphanedLevelOnTop;

namespace {

HOST_PRIVATE CMessageHooks messageHooks = {};
HOST_PRIVATE CCallbackHooks callbackHooks = {};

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

oop pendingMessageAt(size_t level) { return objSlot(sysOop(pendingMessagesX), q32(level)); }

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
  oop message = pendingMessageAt(returningLevel);
  page()->primRcvr = 0;
  messageHooks.reentryOf(message, &CStack, &CFrame);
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

void holdAnswer(oop value) {
  if (heldAnswerX < 0) heldAnswerX = allocSysOopSlot();
  if (heldAnswerX < 0) reportAllocFailure("the registry slot of an abandoned level", __FILE__, __LINE__);
  registerSysOop(value, heldAnswerX);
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
  holdAnswer(value);
  abandonLevels(keep, then);
}

}  // namespace

void setCMessageHooks(const CMessageHooks &hooks) { messageHooks = hooks; }
void setCCallbackHooks(const CCallbackHooks &hooks) { callbackHooks = hooks; }

void giveUpCutCallbacks() {
  if (callbackHooks.afterCut) callbackHooks.afterCut();
}

void giveUpCallbacksOnChain(oop from, oop to) {
  if (callbackHooks.beforeChainCut) callbackHooks.beforeChainCut(from, to);
}

void giveUpCallbacksOfProcess(oop process) {
  if (callbackHooks.processEnds) callbackHooks.processEnds(process);
}

int pendingMessageCount() { return int(pending.size()); }

int levelOfSerial(q32 serial) {
  for (int i = int(pending.size()) - 1; i >= 0; --i)
    if (pending[size_t(i)].serial == serial) return i;
  return -1;
}

int pendingLevelOf(oop receiver) {
  q32 serial;
  if (pending.empty() || !messageHooks.serialOf || !messageHooks.serialOf(receiver, &serial)) return -1;
  return levelOfSerial(serial);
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
  holdAnswer(heldEndingFailed ? nilOop() : answer);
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
  oop priority = messageHooks.priorityOf(pendingMessageAt(size_t(keep)));
  if (oopIsInt(priority)) requestActiveProcessPriority(priority);
  startAbandoning(size_t(keep), then);
}

void abandonLevelsAnswering(int keep, oop answer) { abandonHolding(keep, answer, answerHeld); }

void abandonLevelsReturning(int keep, oop value) { abandonHolding(keep, value, returnHeld); }

bool holdNextLevel(oop message) {
  size_t level = pending.size();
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

q32 enterLevel(sigjmp_buf *retTo, bool idle, int server) {
  q32 serial = nextSerial++;
  pending.push_back({retTo, serial, idle, server});
  pendingChanged();
  return serial;
}

void leaveLevel(q32 serial) {
  int i = levelOfSerial(serial);
  if (i >= 0) pending.resize(size_t(i));
  pendingChanged();
  returnedMessage = 0;
}

bool levelOrphaned(int level) { return pending[size_t(level)].orphaned; }

void dropLevel(int level) {
  pending.erase(pending.begin() + level);
  pendingChanged();
}

void returnLevelToSender(int level) {
  returningLevel = size_t(level);
  if (pending.size() > size_t(level) + 1) startAbandoning(size_t(level) + 1, returnLevel);
  returnLevel();
}

oop takeReturnedMessage(bool *abandoned) {
  oop m = returnedMessage;
  *abandoned = returnAbandoned;
  returnedMessage = 0;
  returnAbandoned = false;
  return m;
}
