// The one list of entries from C, innermost last, with the one registry
// Array that holds their objects; the levels of pending messages among
// them, and the giving up of entries by the roads of the runtime.
#include "stack/cEntries.h"

#include "mman/mmAlloc.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "stack/contexts.h"
#include "stack/fatal.h"
#include "stack/frames.h"
#include "stack/glue.h"
#include "stack/primCall.h"
#include "stack/processes.h"
#include "stack/requests.h"
#include "stack/rtStack.h"
#include "stack/stackZone.h"
#include "stack/unwind.h"

#include <cstdlib>
#include <vector>

oop calloutResult;
bool calloutIsLongComp;
q32 cEntriesListed;
bool orphanedLevelOnTop;

namespace {

HOST_PRIVATE CMessageHooks messageHooks = {};
HOST_PRIVATE CCallbackHooks callbackHooks = {};

// An entry: its kind and serial number (rising from the outermost), and
// what its kind keeps.  Its object lies in the registry Array, so that it
// stays reachable (and its sender's call-out result restorable) while no
// live frame holds it.
struct CEntry {
  CEntryKind kind;
  q32 serial;
  // A message: where its sender waits; sent while no process ran (its
  // sender is no primitive); sent by the request server that ran at this
  // depth (0: none); its process was terminated while other levels lay
  // above it.
  sigjmp_buf *retTo = nullptr;
  bool idle = false;
  int server = 0;
  bool orphaned = false;
  // A callback: its owner's record and what its thunk brought.
  void *owner = nullptr;
  void *data = nullptr;
};
std::vector<CEntry> entries;  // innermost last
q32 nextSerial = 1;
int entriesX = -1;  // the registry slot of the Array
oop returnedMessage;
bool returnAbandoned;  // the jump to retTo gives its level up
q32 endedInRun;        // the serial of the level that ended in its run (0: none)

bool isMessage(size_t i) { return entries[i].kind == CEntryKind::message; }

// The innermost message entry, or -1.
int innermostLevel() {
  for (size_t i = entries.size(); i-- > 0;)
    if (isMessage(i)) return int(i);
  return -1;
}

void pendingChanged() {
  int top = innermostLevel();
  orphanedLevelOnTop = top >= 0 && entries[size_t(top)].orphaned;
}

oop pendingMessageAt(size_t level) { return cEntryObject(int(level)); }

// Appends [entry], whose object the Array already holds in the next slot.
q32 pushEntry(CEntry entry) {
  entry.serial = nextSerial++;
  entries.push_back(entry);
  cEntriesListed = q32(entries.size());
  if (entry.kind == CEntryKind::message) orphanedLevelOnTop = entry.orphaned;  // the innermost level now
  return entry.serial;
}

// Gives up every level from [level] up; entries of other kinds stay.
void dropLevelsFrom(size_t level) {
  for (size_t i = entries.size(); i-- > level;)
    if (isMessage(i)) forgetCEntry(int(i));
}

// Whether the activation [context] has left its process's sender chain.
bool activationGone(oop context) {
  if (!isContextShaped(context)) return true;
  if (objIsHybridContext(context)) return !isLiveHybrid(context);
  return objSlot(context, ctxSender) == nilOop();
}

// The lowest callback entry whose activation has gone, or -1.
int lowestGoneCallback() {
  for (size_t i = 0; i < entries.size(); ++i)
    if (!isMessage(i) && activationGone(cEntryObject(int(i)))) return int(i);
  return -1;
}

// Fails the C side of callback [entry]; the owner gives it up.
void failCallbackEntry(int entry) {
  size_t before = entries.size();
  callbackHooks.failCSide(entry);
  if (entries.size() == before) forgetCEntry(entry);  // an owner that kept it must not stall the road
}

// ---- Giving levels up ---------------------------------------------------------------------
// A level is given up when Smalltalk leaves its run by another road than the
// return of its message.  Innermost first, each abandoned level's send
// answers its failure value and its C side runs on inert: it can send
// nothing, and the ending of its primitive touches no Smalltalk stack.  When
// that primitive ends, the next level is given up, or, after the last one,
// [then] continues Smalltalk as the road that gave them up wants it.  The
// levels are held by serial number, which entries of other kinds that come
// or go meanwhile leave as it was.
struct Abandoning {
  bool active = false;
  int serverSide = 0;  // the depth of the request server whose C side runs on inert (0: none)
  q32 keepBelow = 0;   // the levels of lower serial numbers stay pending
  void (*then)() = nullptr;
};
Abandoning abandoning;
q32 returningSerial;   // the level an out-of-order return returns
int heldAnswerX = -1;  // the answer of abandonLevelsAnswering

// The serial number of the entry at [entry], or the next one.
q32 serialFrom(size_t entry) { return entry < entries.size() ? entries[entry].serial : nextSerial; }

// Jumps into the sender of the innermost pending level with its send failed.
// The C side of a level sent by a request server (the user poll handler,
// which also runs while no process does) ends when the server returns; that
// of any other level when its primitive ends.  A level sent while no process
// ran and outside any server has neither: it is dropped, its C frames left
// below (or jumped over).
[[noreturn]] void abandonInnermost(size_t level) {
  CEntry entry = entries[level];
  oop message = pendingMessageAt(level);
  forgetCEntry(int(level));
  if (entry.idle && entry.server == 0) continueAbandoning();
  abandoning.serverSide = entry.server;
  returnedMessage = message;
  returnAbandoned = true;
  siglongjmp(*entry.retTo, 1);
}

[[noreturn]] void startAbandoning(size_t keep, void (*then)()) {
  abandoning = {true, 0, serialFrom(keep), then};
  continueAbandoning();
}

// The out-of-order return's ending: the level returns as primitive 381 would
// have returned it.
[[noreturn]] void returnLevel() {
  size_t level = size_t(levelOfSerial(returningSerial));
  oop message = pendingMessageAt(level);
  page()->primRcvr = 0;
  messageHooks.reentryOf(message, &CStack, &CFrame);
  sigjmp_buf *retTo = entries[level].retTo;
  dropLevelsFrom(level);  // it, and any message inside it, is over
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

// ---- The list ------------------------------------------------------------------------

void forgetCEntries() {
  entries.clear();
  cEntriesListed = 0;
  endedInRun = 0;
  entriesX = -1;
  pendingChanged();
}

int cEntryCount() { return int(entries.size()); }

int cEntriesFrom(int entry, CEntryKind kind) {
  int n = 0;
  for (size_t i = size_t(entry); i < entries.size(); ++i) n += entries[i].kind == kind;
  return n;
}

bool roomForCEntry() {
  q32 n = q32(entries.size());
  if (entriesX < 0 && (entriesX = allocPrivateSysOopSlot()) < 0) return false;
  oop held = sysOop(entriesX);
  bool isArray = oopIsObj(held) && held != nilOop();
  if (isArray && objOopDataSlots(held) > n) return true;
  oop grown = allocVSObj(sysOop(arrayClassX), 2 * n + 8);
  if (grown == nonOop) return false;
  held = sysOop(entriesX);  // the allocation may have moved it
  if (isArray)
    for (q32 i = 0; i < n; ++i) objStoreSlot(grown, i, objSlot(held, i));
  return registerSysOop(grown, entriesX);
}

oop cEntryObject(int entry) { return objSlot(sysOop(entriesX), q32(entry)); }

int cEntryOfActivation(CEntryKind kind, oop receiver, oop context) {
  if (kind == CEntryKind::message) return pendingLevelOf(receiver);
  if (context == 0) return -1;
  for (size_t i = 0; i < entries.size(); ++i)
    if (!isMessage(i) && cEntryObject(int(i)) == context) return int(i);
  return -1;
}

void forgetCEntry(int entry) {
  oop slots = sysOop(entriesX);
  q32 n = q32(entries.size());
  for (q32 k = q32(entry); k + 1 < n; ++k) objStoreSlot(slots, k, objSlot(slots, k + 1));
  objStoreSlot(slots, n - 1, nilOop());
  bool level = isMessage(size_t(entry));
  entries.erase(entries.begin() + entry);
  cEntriesListed = q32(entries.size());
  if (level) pendingChanged();  // a callback entry leaves the innermost level as it was
}

// ---- The roads of the runtime ------------------------------------------------------

void giveUpCutCallbacks() {
  for (int i; (i = lowestGoneCallback()) >= 0;) failCallbackEntry(i);
}

void giveUpCallbacksOnChain(oop from, oop to) {
  if (cEntriesFrom(0, CEntryKind::callback) == 0) return;  // no chain to walk
  for (int i; (i = lowestEntryOnChain(CEntryKind::callback, 0, from, to)) >= 0;) failCallbackEntry(i);
}

void giveUpCallbacksOfProcess(oop process) {
  if (callbackHooks.processEnds) callbackHooks.processEnds(process);
}

int levelOfSerial(q32 serial) {
  for (size_t i = entries.size(); i-- > 0;)
    if (isMessage(i) && entries[i].serial == serial) return int(i);
  return -1;
}

int pendingLevelOf(oop receiver) {
  q32 serial;
  if (innermostLevel() < 0 || !messageHooks.serialOf || !messageHooks.serialOf(receiver, &serial)) return -1;
  return levelOfSerial(serial);
}

bool cSideAbandoned() { return abandoning.active; }

void orphanLevel(int level) {
  if (level < 0 || size_t(level) >= entries.size() || !isMessage(size_t(level))) return;
  entries[size_t(level)].orphaned = true;
  pendingChanged();
}

void giveUpOrphanedLevels(oop answer, bool frameOnTop) {
  size_t keep = entries.size();
  for (size_t i = entries.size(); i-- > 0;) {
    if (!isMessage(i)) continue;
    if (!entries[i].orphaned) break;
    keep = i;
  }
  heldEndingFailed = answer == nonOop;
  heldEndingFrameOnTop = frameOnTop;
  holdAnswer(heldEndingFailed ? nilOop() : answer);
  startAbandoning(keep, endHeld);
}

bool serverSideAbandoned(int depth) { return abandoning.active && depth > 0 && abandoning.serverSide == depth; }

void continueAbandoning() {
  abandoning.serverSide = 0;
  int top = innermostLevel();
  if (top >= 0 && entries[size_t(top)].serial >= abandoning.keepBelow) abandonInnermost(size_t(top));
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

// ---- The message kind's own side -----------------------------------------------------

bool holdNextLevel(oop message) {
  q32 n = q32(entries.size());
  oop held = entriesX >= 0 ? sysOop(entriesX) : nilOop();
  bool room = oopIsObj(held) && held != nilOop() && objOopDataSlots(held) > n;
  if (!room && !roomForCEntry()) return false;
  objStoreSlot(sysOop(entriesX), n, message);
  return true;
}

q32 enterLevel(sigjmp_buf *retTo, bool idle, int server) {
  CEntry entry = {CEntryKind::message, 0};
  entry.retTo = retTo;
  entry.idle = idle;
  entry.server = server;
  return pushEntry(entry);
}

void leaveLevel(q32 serial) {
  if (serial == endedInRun) {  // its message was returned
    endedInRun = 0;
    return;
  }
  int i = levelOfSerial(serial);
  if (i >= 0) dropLevelsFrom(size_t(i));
  returnedMessage = 0;
}

bool levelOrphaned(int level) { return entries[size_t(level)].orphaned; }

void returnLevelToSender(int level) {
  returningSerial = entries[size_t(level)].serial;
  if (cEntriesFrom(level + 1, CEntryKind::message) > 0) startAbandoning(size_t(level) + 1, returnLevel);
  returnLevel();
}

bool endLevelInItsRun(int level) {
  if (abandoning.active || cEntriesFrom(level + 1, CEntryKind::message) > 0) return false;
  for (size_t i = size_t(level); i-- > 0;) {  // the leaving primitive's ending would give that one up at once
    if (!isMessage(i)) continue;
    if (entries[i].orphaned) return false;
    break;
  }
  endedInRun = entries[size_t(level)].serial;
  returnedMessage = pendingMessageAt(size_t(level));
  returnAbandoned = false;
  dropLevelsFrom(size_t(level));
  return true;
}

int innermostEndableLevel(q32 serial) {
  if (entries.empty() || abandoning.active) return -1;
  size_t top = entries.size() - 1;
  const CEntry &entry = entries[top];
  if (entry.kind != CEntryKind::message || entry.serial != serial || entry.orphaned) return -1;
  for (size_t i = top; i-- > 0;)
    if (isMessage(i)) return entries[i].orphaned ? -1 : int(top);
  return int(top);
}

void endInnermostLevel() {
  size_t top = entries.size() - 1;
  oop slots = sysOop(entriesX);
  endedInRun = entries[top].serial;
  returnedMessage = objSlot(slots, q32(top));
  returnAbandoned = false;
  objStoreSlot(slots, q32(top), nilOop());
  entries.pop_back();
  cEntriesListed = q32(top);
  orphanedLevelOnTop = false;  // innermostEndableLevel found the level below not orphaned
}

oop takeReturnedMessage(bool *abandoned) {
  oop m = returnedMessage;
  *abandoned = returnAbandoned;
  returnedMessage = 0;
  returnAbandoned = false;
  return m;
}

// ---- The callback kind's own side ----------------------------------------------------

void enterCallback(void *owner, void *data, oop activation) {
  objStoreSlot(sysOop(entriesX), q32(entries.size()), activation);
  CEntry entry = {CEntryKind::callback, 0};
  entry.owner = owner;
  entry.data = data;
  pushEntry(entry);
}

int innermostCallbackOf(const void *owner) {
  for (size_t i = entries.size(); i-- > 0;)
    if (!isMessage(i) && entries[i].owner == owner) return int(i);
  return -1;
}

int callbacksOfBelow(const void *owner, int entry) {
  int n = 0;
  for (size_t i = 0; i < size_t(entry) && i < entries.size(); ++i) n += !isMessage(i) && entries[i].owner == owner;
  return n;
}

void *callbackOwner(int entry) { return entries[size_t(entry)].owner; }
void *callbackData(int entry) { return entries[size_t(entry)].data; }
