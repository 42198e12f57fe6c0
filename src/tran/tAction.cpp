// Deferred actions and loop records: one table of records for the life of
// the process, a list of pending actions in destination order that always
// ends with the end-of-method action in slot 0, a free list and a stack of
// open loops.
#include "tran/tAction.h"

#include "plat/unxIO.h"
#include "stack/flavour.h"
#include "tran/tCgen.h"
#include "tran/tMain.h"
#include "tran/tPpcEncode.h"
#include "tran/tServices.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Indexed by actionType, so the entries follow the enum's order; a type added there needs its name
// at the same index, or printAction prints the wrong one.
const char *const actionTypeNames[9] = {"endMethod",      "fixJmp",        "fixJmpShort",
                                        "fixJmpShortNoReconcile", "fixJmpResultFull",
                                        "beginElse",      "beginElseResultFull",
                                        "beginElseShort", "acBeginElseShortResultFull"};

const optStatus optEmpty = {{baseUnknown, baseUnknown}, nullptr, {}};

// actTableFree is the first record not handed out since the last reset, actTableLast the last that
// exists, and actFree chains the returned ones. The pending list (actNext) and the open loops
// (actLoopHeads) are linked through the same `next` field, so a record can be on one list at a
// time.
action *actTable, *actTableLast, *actTableFree, *actFree, *actNext, *actLoopHeads;
int maxAction = 40;
int enableASOpt = 1, enableLIOpt = 1, enableROpt = 1;

constexpr int initialMaxAction = 40, actionGrowth = 20;

// Allocates once; a later call keeps the table at the size it has grown to and only rebuilds slot
// 0.
void actionInit() {
  if (actTable == nullptr) {
    actTable = static_cast<action *>(calloc(initialMaxAction, sizeof(action)));
    if (actTable == nullptr) TAbort("Action table allocate failed", nullptr, nullptr);
    maxAction = initialMaxAction;
  }
  actTableLast = actTable + maxAction - 1;
  actTable[0] = {};
  actTable[0].type = acEndMethod;
  actTable[0].opt = optEmpty;
  actionReset(nullptr);
}

// Drops all records at once by moving the free pointer back to slot 1. Nothing is cleared, so
// whoever takes a record must zero it.
void actionReset(const vByte *endvm) {
  actTable[0].next = nullptr;
  actTable[0].dest = endvm;
  actNext = actTable;
  actFree = nullptr;
  actLoopHeads = nullptr;
  actTableFree = actTable + 1;
}

// Moves a pointer into the old table to the same record of the new one.
static action *moved(action *p, action *from, action *to) {
  return p == nullptr ? nullptr : to + (p - from);
}

// Growing moves the table, so an action pointer held across addAction or loopBegin may dangle. A
// record's only pointer into the table is `next`; it and the globals are rebased by index. The
// first growth goes from 40 records to 60.
static void actionGrow() {
  int newMax = maxAction + actionGrowth;
  if (tDebug & 0x20) fprintf(pdDebugLog(1), "** action table grow to %d\n", newMax);
  action *table = static_cast<action *>(calloc(newMax, sizeof(action)));
  if (table == nullptr) TAbort("Action table allocate failed", nullptr, nullptr);
  memcpy(table, actTable, maxAction * sizeof(action));
  // The copied links still point into the old table, and the bound uses the old actTableFree, so
  // this runs before the globals move and before the free.
  for (action *p = table; p < table + (actTableFree - actTable); p++) p->next = moved(p->next, actTable, table);
  actLoopHeads = moved(actLoopHeads, actTable, table);
  actNext = moved(actNext, actTable, table);
  actTableFree = moved(actTableFree, actTable, table);
  actFree = moved(actFree, actTable, table);
  free(actTable);
  actTable = table;
  maxAction = newMax;
  actTableLast = actTable + maxAction - 1;
}

static action *takeRecord() {
  if (action *p = actFree) {
    actFree = p->next;
    return p;
  }
  if (actTableFree > actTableLast) actionGrow();
  return actTableFree++;
}

action *addAction(actionType type, const vByte *dest, const optStatus *optp, regSummary regs,
                  stackEntry *ssp, q32 *nptr) {
  vmAssert(dest >= tVInfo.startVBytes && dest < tVInfo.endVBytes);
  action *ap = takeRecord();
  *ap = {};
  ap->type = type;
  ap->dest = dest;
  ap->opt.base = optp->base;
  ap->opt.whereValid = optp->whereValid;
  // Without a valid position `rest` stays zero, as cleared above.
  if (optp->whereValid) ap->opt.rest = optp->rest;
  // Kept as an index from stackSim; tDoAction turns it back into a pointer.
  ap->sdepth = int16_t(ssp - stackSim);
  ap->regs = regs;
  ap->nptr = nptr;
  // A destination before the end of the bytecodes is below slot 0's, so when slot 0 is the head
  // the new record goes in front of it. Otherwise the walk stops before the first later record
  // whose destination is not smaller: with 10, 20, 30 pending, a new 20 lands between 10 and the
  // old 20, and a new 10 right after the head.
  if (actNext->dest > dest) {
    ap->next = actNext;
    actNext = ap;
  } else {
    action *oldp = actNext;
    while (oldp->next && oldp->next->dest < dest) oldp = oldp->next;
    vmAssert(oldp->type != acEndMethod);
    ap->next = oldp->next;
    oldp->next = ap;
  }
  if (tDebug & 0x20) printActionList();
  return ap;
}

// Matches the exact position only: an action whose destination is stepped over stays at the head
// and hides those behind it. Several actions may share a destination, so the caller asks again
// after each one.
action *nextActionAt(const vByte *vptr) {
  action *ap = actNext;
  if (ap->dest != vptr) return nullptr;
  if (ap->type != acEndMethod) actNext = ap->next;
  return ap;
}

void actionRelease(action *ap) {
  // Slot 0 must not be handed out again as an ordinary record. Others are released once, after
  // unlinking; a second release would link the record to itself.
  if (ap == actTable) return;
  ap->next = actFree;
  actFree = ap;
}

void loopBegin(const vByte *vptr, regSummary regs, q32 *nptr, int sdepth) {
  action *lp = takeRecord();
  *lp = {};
  lp->dest = vptr;
  lp->sdepth = int16_t(sdepth);
  lp->regs = regs;
  lp->nptr = nptr;
  lp->opt = optEmpty;
  lp->next = actLoopHeads;
  actLoopHeads = lp;
}

// Only the innermost loop is tested, so loops must close in reverse order of opening. The answered
// record is already on the free list: read it before the next addAction or loopBegin reuses it.
action *loopEnd(const vByte *vdest) {
  action *lp = actLoopHeads;
  if (lp == nullptr || lp->dest != vdest) return nullptr;
  actLoopHeads = lp->next;
  lp->next = actFree;
  actFree = lp;
  return lp;
}

// The second character of the message picks the switch; the length test keeps msg[5] inside the
// string.
static bool optEnabledFor(const char *msg) {
  if (msg[1] == 'A') return enableASOpt != 0;
  if (msg[1] == 'L' && strlen(msg) > 5 && msg[5] == 'I') return enableLIOpt != 0;
  if (msg[1] == 'R') return enableROpt != 0;
  return false;
}

void optReFix(optStatus *optp, q32 *nptr, const char *msg) {
  if (!optEnabledFor(msg)) return;
  q32 *fix = optp->rest.fixup;
  // The difference counts words: 0x3FFFFFF of them make 0x0FFFFFFC bytes and qualify, one more
  // does not unless longFixup is set.
  if (fix && (optp->rest.longFixup || (nptr - fix) * 4 < 0x10000000))
    // A jump that cannot reach keeps its old target, which is still correct.
    (void)tPatchBranch(fix, nptr);
  // Moves even when no jump was patched; `rest` is unchanged and from here on describes nptr.
  optp->whereValid = nptr;
  if (tDebug & 0x400) {
    fprintf(pdDebugLog(1), "opt in %s: ", msg);
    printOptStatus(optp);
  }
}

// An unreached side leaves the other as it is; two reached sides must agree. 1 with -2 gives 1, 0
// with -3 gives -1.
static int16_t mergedBase(int16_t mine, int16_t theirs) {
  if (theirs == baseUnreached) return mine;
  if (mine == baseUnreached) return theirs;
  return mine == theirs ? mine : baseUnknown;
}

void optMerge(optStatus *optp, const action *ap, q32 *nptr, bool cameByJump) {
  if (ap->opt.whereValid) {
    optp->rest = ap->opt.rest;
    optp->whereValid = nptr;
    // A live fall-through path arrives without the saved path's register value, so the entry is
    // dropped.
    if (!cameByJump) optp->rest.reg0.type = stackType(-1);
  }
  // cameByJump plays no part here: a dead fall-through path drops out only if its base reads
  // baseUnreached.
  optp->base.inst = mergedBase(optp->base.inst, ap->opt.base.inst);
  optp->base.aux = mergedBase(optp->base.aux, ap->opt.base.aux);
}

// ---- Diagnostics -------------------------------------------------------------------

void printOptStatus(const optStatus *optp) {
  FILE *out = pdDebugLog(1);
  fprintf(out, "{inst=%d, aux=%d, where=%lx", optp->base.inst, optp->base.aux,
          (unsigned long)uintptr_t(optp->whereValid));
  if (optp->whereValid) {
    const optRest &r = optp->rest;
    fprintf(out, " {inst=%d, aux=%d", r.base.inst, r.base.aux);
    if (r.reg0.type != stackType(-1)) {
      fprintf(out, ", reg0=%s", r.int0 ? "(int)" : "");
      printStackEntry(&r.reg0);
    }
    fprintf(out, r.longFixup ? ", long fixup=%x}" : ", fixup=%x}", q32(uintptr_t(r.fixup)));
  }
  fprintf(out, "}\n");
}

void printAction(const action *ap, bool full) {
  FILE *out = pdDebugLog(1);
  fprintf(out, "action %lx:", (unsigned long)uintptr_t(ap));
  if (full) fprintf(out, " next=%lx", (unsigned long)uintptr_t(ap->next));
  fprintf(out, " dest=%lx type=%s\n  sdepth=%d regs=", (unsigned long)uintptr_t(ap->dest),
          actionTypeNames[ap->type], ap->sdepth);
  printRegSummary(ap->regs);
  fprintf(out, " nptr=%lx\n", (unsigned long)uintptr_t(ap->nptr));
  if (tDebug & 0x400) {
    fprintf(out, "  opt=");
    printOptStatus(&ap->opt);
  }
}

void printActionList() {
  for (const action *ap = actNext; ap; ap = ap->next) printAction(ap, true);
}

// ---- Joins -------------------------------------------------------------------------

q32 *tDoAction(tEmitState &at, action *ap, q32 *transferEnd) {
  // These are copies: a new stack top must be written back to at.ssp, while the status is changed
  // through its pointer.
  auto [vptr, ssp, optp, nptr] = at;
  bool deadFallThrough = transferEnd == nptr;
  switch (ap->type) {
  case acEndMethod:
    return nptr;
  case acFixJmpShortNoReconcile:
    return tPatchBranch(ap->nptr, nptr) ? nptr : nullptr;
  case acFixJmp:
  case acFixJmpShort:
  case acBeginElse:
  case acBeginElseShort:
  case acFixJmpResultFull: {
    bool resultFull = ap->type == acFixJmpResultFull;
    if (deadFallThrough) {
      // No code is emitted for a dead path; the jump's register assignment simply becomes the
      // current one.
      assignedRegSummary = ap->regs;
    } else {
      // The result is left out of the flush and loaded after the registers are reconciled, so that
      // step cannot disturb it.
      nptr = tStackFlush(resultFull ? ssp - 1 : ssp, sfEverything, nptr);
      nptr = regReconcile(ap->regs, nptr, 1);
      if (resultFull) nptr = tStackLoad(ssp, rResult, nptr);
    }
    // Patched after the code above, so the jump lands past work that only the fall-through path
    // needs. On failure at.ssp is still the old top.
    if (!tPatchBranch(ap->nptr, nptr)) return nullptr;
    ssp = stackSim + ap->sdepth;
    tStackClear(ssp);
    if (resultFull) *ssp = seReg(rResult);
    at.ssp = ssp;
    optMerge(optp, ap, nptr, deadFallThrough);
    return nptr;
  }
  default:
    TAbort("Unknown action", ap->dest, nptr);
  }
}
