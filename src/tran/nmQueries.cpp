// Native-pc queries, the new-literal update after a scavenge, the
// consistency check of a native method and the pc-map printers.
#include "tran/nmQueries.h"

#include "mman/mmObj.h"
#include "mman/mmObjCheck.h"
#include "mman/mmObjLayout.h"
#include "mman/mmOldSpace.h"
#include "plat/lnxArena.h"
#include "plat/ppcFlush.h"
#include "plat/unxIO.h"
#include "stack/flavour.h"
#include "stack/glue.h"
#include "tran/nmLookup.h"
#include "tran/nmSend.h"
#include "tran/tCgen.h"
#include "tran/tCodes.h"
#include "tran/tLoadStore.h"
#include "tran/tMapTran.h"
#include "tran/tServices.h"

#include <initializer_list>  // keep

// ---- Map bounds and primitive pcs ------------------------------------------------

q32 findPCMapStart(q32 end) {
  q32 p = end - 1;
  while (*hostPtrTo<q8>(p) != pcMapStartMarker) --p;
  return p;
}

q32 nmPCMapStart(const nMethod *nm) { return findPCMapStart(pcMapUpperEnd(nm)); }

q32 lastValidNPCOf(const nMethod *nm) {
  vmAssert(!nmHasStatus(nm, nmStatusPIC));
  q32 start = nmPCMapStart(nm);
  return nmHasStatus(nm, nmStatusBlock) ? start & ~q32(3) : (start - 1) & ~q32(3);
}

q32 getPrimMap(const nMethod *nm) { return nmPCMapStart(nm) & ~q32(3); }
q32 mapPrimitiveRestart(q32 nm) { return nm + codeWord(getPrimMap(nmAt(nm)) - 8); }
q32 mapPrimitiveReturn(q32 nm) { return nm + codeWord(getPrimMap(nmAt(nm)) - 4); }

// The word after the failure branch holds its distance from the header; a
// word that does not lead to the used block holding [pc] (code laid out
// without it) falls back to the zone walk rather than to a wild address.
static bool holdsPC(q32 nm, q32 pc) {
  return (nm & 3) == 0 && nm >= nmZone.bottom && nm < pc && !nmIsFree(nmAt(nm)) && pc < nm + nmUsedSize(nmAt(nm));
}

q32 nmethFromPrimReturn(q32 pc) {
  q32 nm = pc + 4 - codeWord(pc + 4);
  if (!holdsPC(nm, pc)) {
    nMethod *owner = nMethodForPC(pc);
    return owner ? nmAddr(owner) : 0;
  }
  if constexpr (checksBuilt)
    if (dassertsOn) {
      nMethod *owner = nMethodForPC(pc);
      vmAssert(owner && pc + nMethodPrimitiveJumpSize == mapPrimitiveReturn(nmAddr(owner)));
      vmAssert(nmAddr(owner) == nm && !nmIsFree(nmAt(nm)));
    }
  return nm;
}

q32 nPCofFirstNonPrimitiveVPC(q32 nm) {
  q32 word = nm + nMethodAbortOffsetOffset;
  return word + codeWord(word);
}

// ---- Legal resumption pcs -----------------------------------------------------------

// The four-instruction run-time call ending at [pc] (load pair, mtctr r22,
// bctrl): the address it loads.
static q32 runtimeCallTarget(q32 pc) { return fetchLiteralOperandFunc(pc - 16, 0); }

static bool isResumableRuntimeCall(q32 target) {
  for (GlueId id : {glue_rtMethodReturn, glue_rtEndLoop, glue_rtBadBytecode, glue_rtStoreContextInstVar})
    if (target == glueAddress(id) && target != 0) return true;
  if (target == tRtAddress(tRt_MethodReturn) && target != 0) return true;  // its generated road
  return minStoreInstCode != 0 && target >= minStoreInstCode && target <= maxStoreInstCode;
}

static bool inCode(q32 pc, const nMethod *nm) {
  return (pc & 3) == 0 && pc >= nmAddr(nm) + nMethodHeaderBytes && pc <= lastValidNPCOf(nm);
}

bool npcInNMethodMap(q32 pc, nMethod *nm) {
  if (!isNMethod(nmAddr(nm)) || nmHasStatus(nm, nmStatusPIC) || !inCode(pc, nm)) return false;
  q32 base = nmAddr(nm);
  if (nmHasStatus(nm, nmStatusHasPrim) && (pc == mapPrimitiveRestart(base) || pc == mapPrimitiveReturn(base)))
    return true;
  if (pc == base + nMethodCannotResumeEntry) return true;
  if (pc == nPCofFirstNonPrimitiveVPC(base)) return true;
  if (mapDataForNpc(nm, pc, nullptr, 0, nullptr) > 0) return true;
  if (pc >= nmAddr(nm) + nMethodHeaderBytes + 16 && isResumableRuntimeCall(runtimeCallTarget(pc))) return true;
  q32 p = pc + q32(bxpStandardOffset);
  return inCode(p, nm) && p >= nmAddr(nm) + nMethodHeaderBytes + 16 && isCalleeNotBooleanRt(runtimeCallTarget(p));
}

// ---- The new-literal update ------------------------------------------------------------

static bool enumAnyFreed;
// The scavenger's reference updater, for the walk of nmUpdateNewLiterals.
static HOST_PRIVATE bool (*followNewRef)(oop *ref);

static bool isNewObj(oop o) { return oopIsObj(o) && objIsNew(o); }

// Takes [nm] off the chain of [table] in bucket [hash] and frees it.
static void unchainAndFree(nMethod *nm, vToNTable *table, q32 hash) {
  for (q32 *link = &table->table[hash & table->mask]; *link; link = &nmAt(*link)->link)
    if (*link == nmAddr(nm)) {
      *link = nm->link;
      break;
    }
  nMethodDealloc(nm);
  enumAnyFreed = true;
}

bool nmUpdateNewLiterals(bool (*follow)(oop *ref)) {
  enumAnyFreed = false;
  followNewRef = follow;
  nMethodSelectFromList(enumerateNewLits);
  return enumAnyFreed;
}

// Updates the pair at [pair] that loads a new object; false when it died.
static bool updatePair(q32 pair, q32 flushFrom, q32 flushTo) {
  oop value = fetchLiteralOperandFunc(pair, 0);
  if (!followNewRef(&value)) return false;
  setLoadPair(pair, value);
  pdFlushICache(hostPtr(flushFrom), hostPtr(flushTo));
  return true;
}

nMethod *enumerateNewLits(nMethod *nm) {
  if (nmHasStatus(nm, nmStatusPIC)) return nPICUpdateNewLits(nm, followNewRef, &enumAnyFreed);
  // The chain is found by the compiled method's hash, read before the update.
  vToNTable *table = nTableForNMethod(nm);
  q32 hash = oopIsObj(nm->ms) ? objHash(nm->ms) : 0;
  bool hasNew = false;
  if (isNewObj(nm->ms)) {
    if (!followNewRef(&nm->ms)) return unchainAndFree(nm, table, hash), nullptr;
    hasNew = true;
  }
  if (isNewObj(nm->selector)) {
    if (!followNewRef(&nm->selector))
      nm->selector = 0;
    else
      hasNew = true;
  }
  // The relink words of an unlinked method overwrote the entry code's records.
  q32 skipBelow = nmIsUnlinked(nm) ? nmAddr(nm) + nMethodEntryNoCheck + 4 : 0;
  bool died = false;
  nmWalkMap(nm, [&](const pcMapRecord &r) {
    if (r.position < skipBelow) return true;
    if (r.byte == pcMapNewLit) {
      if (fetchLiteralOperandFunc(r.position, 0) < oldNewSpaceBoundary) {
        if (!updatePair(r.position, r.position - 4, r.position + 12)) return !(died = true);
        hasNew = true;
      }
    } else if (r.byte == pcMapNewSel) {
      oop sel = fetchLiteralOperandFunc(r.position - 12, 0);
      if (isNewObj(sel) && !updatePair(r.position - 12, r.position - 12, r.position)) return !(died = true);
      hasNew = true;
    }
    return true;
  });
  if (died) return unchainAndFree(nm, table, hash), nullptr;
  if (hasNew) return nm;
  nmClearStatus(nm, nmStatusNewRef);
  return nullptr;
}

// An open cache loads its selector and the selector's hash as constants, so
// it cannot follow a move; a closed one refers to the selector only in its
// header.
nMethod *nPICUpdateNewLits(nMethod *pic, bool (*follow)(oop *ref), bool *anyFreed) {
  oop selector = pic->selector;
  if (!isNewObj(selector)) {
    nmClearStatus(pic, nmStatusNewRef);
    return nullptr;
  }
  q32 hash = q32(selectorHash(selector));
  bool open = nmHasStatus(pic, nmStatusHasPrim);
  bool alive = follow(&pic->selector);
  if (alive && (!open || pic->selector == selector)) return pic;
  unchainAndFree(pic, nPICtable(), hash);
  *anyFreed = true;
  return nullptr;
}

// ---- The consistency check ------------------------------------------------------------

q32 nmokBadNM, nmokBadNptr, nmokBadOop, nmokBadTarget, nmokBadClassTag;
int nmNotOkReason;

// A word with its low bits clear in eden, a survivor space or an object table.
static bool plausibleObject(q32 w) { return (w & 3) == 0 && w != 0 && probablyObj(w); }

static bool notOk(int reason, q32 nptr = 0, q32 badOop = 0, q32 target = 0) {
  nmNotOkReason = reason;
  nmokBadNptr = nptr;
  nmokBadOop = badOop;
  nmokBadTarget = target;
  return false;
}

bool nMethodOK(nMethod *nm) {
  nmokBadNM = nmAddr(nm);
  nmokBadNptr = nmokBadOop = nmokBadTarget = nmokBadClassTag = 0;
  nmNotOkReason = 0;
  q32 base = nmAddr(nm);
  if (!oopIsImm(nm->ms) && !plausibleObject(nm->ms)) return notOk(1, base + 8, nm->ms);
  if (nm->selector != 0 && !oopIsImm(nm->selector) && !plausibleObject(nm->selector))
    return notOk(2, base + 12, nm->selector);
  q32 relinkPair = base + nMethodAbortSendMissReturnOffset - 16;
  q32 relinker = rtAbortRelinkSendToUnlinkedAddr;  // what nMethodUnlink writes
  if (nmIsUnlinked(nm)) {
    if (nmHasStatus(nm, nmStatusBlock)) return notOk(3);
    q32 loaded = fetchLiteralOperandFunc(relinkPair, 0);
    if (loaded != relinker) return notOk(4, relinkPair, loaded);
    nmokBadNM = 0;
    return true;
  }
  if (!nmHasStatus(nm, nmStatusBlock) && relinker != 0 && fetchLiteralOperandFunc(relinkPair, 0) == relinker)
    return notOk(5, relinkPair, relinker);
  bool ok = true;
  nmWalkMap(nm, [&](const pcMapRecord &r) {
    if (r.sendType >= 0) {
      q32 value = fetchLiteralOperandFunc(r.position - 12, 0);
      if ((value & 1) == 0 && !plausibleObject(value)) return ok = notOk(7, r.position, value);
      q32 callee = getSendCallee(r.position);
      if (inZoneProper(callee)) {
        if (!isNMethod(callee - q32(realSendTypeTable[r.sendType].calleeOffset)))
          return ok = notOk(8, r.position, 0, callee);
      } else if (!(callee >= minGluePC && callee <= maxGluePC) && !inZoneRuntime(callee)) {
        return ok = notOk(9, r.position, 0, callee);
      }
    } else if (r.byte == pcMapNewLit) {
      q32 value = fetchLiteralOperandFunc(r.position, 0);
      if (!plausibleObject(value)) return ok = notOk(11, r.position, value);
    }
    return true;
  });
  if (ok) nmokBadNM = 0;
  return ok;
}

void printBadNM() {
  FILE *out = pdDebugLog(0);
  if (nmokBadNM == 0) {
    fprintf(out, "no bad nmeth\n");
    return;
  }
  fprintf(out, "nmeth 0x%lx npc 0x%lx nptr 0x%lx\n", (unsigned long)nmokBadNM,
          (unsigned long)(nmokBadNptr ? nmokBadNptr - nmokBadNM : 0), (unsigned long)nmokBadNptr);
  if (nmokBadClassTag) fprintf(out, "\tbad cache tag: 0x%lx\n", (unsigned long)nmokBadClassTag);
  if (nmokBadTarget) fprintf(out, "\tbad target: 0x%lx\n", (unsigned long)nmokBadTarget);
  if (nmokBadOop) fprintf(out, "\tbad oop: 0x%lx\n", (unsigned long)nmokBadOop);
}

// ---- Printers -----------------------------------------------------------------------

void fprintPCMap(FILE *out, q32 mapEnd) {
  for (q32 p = mapEnd - 1;; --p) {
    q8 b = *hostPtrTo<q8>(p);
    fprintPCMapByte(out, b);
    fprintf(out, " ");
    if (b == pcMapStartMarker) break;
  }
  fprintf(out, "\n");
}

// A symbol-like object worth printing: no pointers, and its body in new
// space or its entry in a perm or old segment.
static bool printableSelector(oop s) {
  if (!plausibleObject(s) || objHasPtrs(s)) return false;
  q32 body = objDataPtr(s);
  return (body != 0 && body < oldNewSpaceBoundary) || addressInAnySegment(s) != 0;
}

void printSelectorIfExists(FILE *out, nMethod *nm, q32 ip) {
  q8 byte = 0;
  sendTypeEntry entry{};
  if (mapDataForNpc(nm, ip, &byte, 1, &entry) == 0) return;
  if (byte >> 5 == 4 || byte >> 5 == 5 || byte >> 5 == 7) return;
  q32 callee = getSendCallee(ip);
  oop selector;
  if (inZoneProper(callee))
    selector = nmAt(callee - q32(entry.calleeOffset))->selector;
  else if (plausibleObject(nm->ms) && objHasPtrs(nm->ms))
    selector = fetchLiteralOperandFunc(ip - 12, 0);
  else
    return;
  if (!printableSelector(selector)) return;
  fprintf(out, " #%.*s", int(objDataSize(selector)), hostPtrTo<char>(objDataPtr(selector)));
}
