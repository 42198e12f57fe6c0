// Send sites: the send-type table, decoding and rewriting sites, the map
// records at a pc, unlinking native methods, and the batch resets and
// relocation the compactor and the collectors ask for.
#include "tran/nmSend.h"

#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "plat/lnxArena.h"
#include "plat/ppcFlush.h"
#include "stack/flavour.h"
#include "stack/frames.h"
#include "stack/glue.h"
#include "stack/primCall.h"
#include "stack/stackZone.h"
#include "tran/nmLookup.h"
#include "tran/nmServices.h"
#include "tran/tCgen.h"
#include "tran/tServices.h"

#include <cstdio>

// Reads and patches the send sites of native code. A site ends at its return address: a load pair
// 12 bytes before it, then the bl in the last word. A linked site loads a class tag and calls into
// the method zone; an unlinked one loads the selector and calls its send type's thunk. Map walks
// find the sites, and the send type tells which entry offset to subtract from a callee to reach
// its header. Both table initialisers must have run before a site is decoded or reset. Unlinking
// instead patches the callee, so that its callers run into the relink call and come back through
// CrtAbortRelinkSendToUnlinked.
sendTypeEntry realSendTypeTable[sendTypeCount];
sendTypeEntry *sendTypeTable = nullptr;

void initSendTypeTable() {
  sendTypeTable = realSendTypeTable;
  for (int n = 0; n <= 4; ++n) {
    realSendTypeTable[sendKindNormal + n].calleeOffset = nMethodEntry;
    realSendTypeTable[sendKindNoCheck + n].calleeOffset = nMethodEntryNoCheck;
    realSendTypeTable[sendKindNonImmediate + n].calleeOffset = nMethodEntryNonImmediate;
    realSendTypeTable[sendKindSuper + n].calleeOffset = nMethodEntryNoCheck;
  }
}

// Copies the thunk indices out of SendTable, which must be filled by then; resetSite turns them
// into call targets.
void initSendTypeRoutines() {
  for (int i = 0; i < sendTypeCount; ++i) realSendTypeTable[i].unlinkedRoutine = SendTable[i];
}

// ---- Site words ---------------------------------------------------------------

q32 fetchLiteralOperandFunc(q32 nptr, int offset) {
  q32 p = nptr + q32(offset);
  // The second instruction adds its low half as a signed number, so the xor and subtraction
  // sign-extend it. Halves 0x1235 and 0x8000 give 0x12350000 - 0x8000 = 0x12348000.
  return (codeWord(p) << 16) + ((codeWord(p + 4) & 0xFFFF) ^ 0x8000) - 0x8000;
}

void setLoadPair(q32 nptr, q32 value) {
  // Adding 0x8000 rounds the high half up when the low half will be read as negative: 0x12348000
  // is stored as 0x1235 and 0x8000. Opcode and register bits in the upper halves stay, so both
  // words must already be load instructions.
  codeWord(nptr) = (codeWord(nptr) & 0xFFFF0000) | ((value + 0x8000) >> 16 & 0xFFFF);
  codeWord(nptr + 4) = (codeWord(nptr + 4) & 0xFFFF0000) | (value & 0xFFFF);
}

// A bl holds a signed 26-bit byte distance in whole words, which gives 32 MB backwards and 32 MB
// less one word forwards. [from] is the address of the bl itself, not the return address.
bool blReaches(q32 from, q32 to) {
  oopInt d = oopInt(to - from);
  return (d & 3) == 0 && d >= -0x2000000 && d <= 0x1FFFFFC;
}

q32 blWordTo(q32 from, q32 to) { return blOpcode + ((to - from) & blDisplacementMask); }

static oopInt blDisplacement(q32 word) {
  q32 d = word & blDisplacementMask;
  // Shifting left by 6 brings the field's sign bit to bit 31, and the signed shift back spreads
  // it: 0x3FFFFFC becomes -4.
  return oopInt(d << 6) >> 6;
}

q32 getSendCallee(q32 retaddr) { return retaddr - 4 + q32(blDisplacement(codeWord(retaddr - 4))); }

static void flushCode(q32 from, q32 to) { pdFlushICache(hostPtr(from), hostPtr(to)); }

// The reach is checked before anything is written, so that a site is never
// left loading a class while it still calls the unlinked-send glue.
bool smashInlineCache(q32 retaddr, q32 param, q32 calladdr) {
  if (!blReaches(retaddr - 4, calladdr)) return false;
  setLoadPair(retaddr - 12, param);
  codeWord(retaddr - 4) = blWordTo(retaddr - 4, calladdr);
  flushCode(retaddr - 12, retaddr);
  return true;
}

// Changes the call alone and keeps whatever the site loads. On false the site is untouched, as in
// smashInlineCache.
bool smashInlineCall(q32 retaddr, q32 calladdr) {
  if (!blReaches(retaddr - 4, calladdr)) return false;
  codeWord(retaddr - 4) = blWordTo(retaddr - 4, calladdr);
  flushCode(retaddr - 4, retaddr);
  return true;
}

// Adding to the displacement field keeps the entry offset the site used.
static void moveCall(q32 retaddr, q32 delta) {
  q32 &call = codeWord(retaddr - 4);
  // The mask drops the opcode and any carry, so a negative [delta] simply wraps. A site calling
  // oldnm + 0x20 that is moved by newnm - oldnm then calls newnm + 0x20. Reach is not tested here;
  // the caller must know that the new distance fits.
  call = blOpcode + ((call + delta) & blDisplacementMask);
}

void updateInlineCache(q32 retaddr, q32 param, q32 oldnm, q32 newnm) {
  setLoadPair(retaddr - 12, param);
  moveCall(retaddr, newnm - oldnm);
  flushCode(retaddr - 12, retaddr);
}

void updateInlineCacheToPIC(q32 retpc, q32 oldnm, q32 npic) {
  if constexpr (checksBuilt) {
    q32 callee = getSendCallee(retpc);
    nMethod *owner = nMethodForPC(callee);
    bool open = nmHasStatus(nmAt(npic), nmStatusPIC) && nmHasStatus(nmAt(npic), nmStatusHasPrim);
    // A closed cache may replace only a callee entered at one of the two class-checking entries.
    // The load pair stays as it is, so the cache receives the tag the site already loads.
    vmAssert(open || (owner && (callee - nmAddr(owner) == nMethodEntry ||
                                callee - nmAddr(owner) == nMethodEntryNonImmediate)));
  }
  moveCall(retpc, npic - oldnm);
  flushCode(retpc - 12, retpc);
}

// ---- The pc map -----------------------------------------------------------------

q32 pcMapUpperEnd(const nMethod *nm) {
  // The end is exclusive: the map is read downwards from the byte below it, and the extended
  // trailer lies above it. With 515 bytes used, an extended method's map ends at offset 512.
  return nmAddr(nm) + nmUsedSize(nm) - (nmIsExtended(nm) ? 3 : 0);
}

// Answers the number of records at [thepc], which may exceed [limit]; only the first [limit] bytes
// are stored. With an entry wanted the walk stops at the first match, so the answer is 0 or 1.
int mapDataForNpc(nMethod *nm, q32 thepc, q8 *mapBytes, int limit, sendTypeEntry *sendEntryOrNull) {
  vmAssert(!nmHasStatus(nm, nmStatusPIC));
  int count = 0, lastSendType = -1;
  nmWalkMap(nm, [&](const pcMapRecord &r) {
    if (r.sendType >= 0) lastSendType = r.sendType;
    if (r.position != thepc) return true;
    if (count < limit) mapBytes[count] = r.byte;
    ++count;
    if (sendEntryOrNull == nullptr) return true;
    // If the matching record is no send, this is the type of the nearest send walked before it;
    // with none before it, the caller's entry is left unchanged.
    if (lastSendType >= 0) *sendEntryOrNull = realSendTypeTable[lastSendType];
    return false;
  });
  return count;
}

// ---- Unlinking ------------------------------------------------------------------

// Moves [nm] to the end of its bucket chain, so that lookups meet it last.
static void moveToChainEnd(nMethod *nm) {
  if (nm->link == 0) return;
  q32 *before = findNMethodLinkBefore(nm);
  if (before == nullptr) return;
  // The tail is found and the predecessor joined to the successor before [nm]'s own link is
  // cleared, or the rest of the chain would be lost. A, nm, B, C becomes A, B, C, nm.
  nMethod *last = nmAt(nm->link);
  while (last->link != 0) last = nmAt(last->link);
  *before = nm->link;
  last->link = nmAddr(nm);
  nm->link = 0;
}

static void writeRelinkWords(nMethod *nm);

// Answers the link [nm] had before the move, so that a caller can go on along the bucket. Such a
// walk meets [nm] again at the tail, already unlinked, and must not unlink it twice.
q32 nMethodUnlink(nMethod *nm) {
  vmAssert(!nmHasStatus(nm, nmStatusBlock) && !nmIsUnlinked(nm));
  // A native method too short for entry code cannot be called by a site;
  // writing the relink words would overwrite the next block.
  if (nmUsedSize(nm) >= nMethodEntryNoCheck + 4) writeRelinkWords(nm);
  nmSetMarkField(nm, 0);
  nmAddStatus(nm, nmStatusUnlinked);
  q32 successor = nm->link;
  moveToChainEnd(nm);
  return successor;
}

static void writeRelinkWords(nMethod *nm) {
  q32 base = nmAddr(nm), relink = base + nMethodAbortSendMissOffset, target = rtAbortRelinkSendToUnlinkedAddr;
  // mflr saves the site's return address before bctrl overwrites the link register. The address
  // bctrl leaves lies at a fixed offset in the method, from which the relinker computes the
  // header.
  codeWord(relink) = relinkMflrR9;
  codeWord(relink + 4) = relinkLoadHiR22;
  codeWord(relink + 8) = relinkLoadLoR22;
  // Must follow the two opcode words, since setLoadPair fills in only their low halves.
  setLoadPair(relink + 4, target);
  codeWord(relink + 12) = relinkMtctrR22;
  codeWord(relink + 16) = relinkBctrl;
  q32 noCheck = base + nMethodEntryNoCheck;
  // Calls that skip the class check enter here and are sent to the relink words too. The distance
  // must fit the branch's 16-bit field.
  codeWord(noCheck) = branchAlways + ((relink - noCheck) & 0xFFFC);
  flushCode(relink, noCheck + 4);
}

// The class a relinked send looks up from.
static oop relinkLookupClass(oop receiver, q8 mapByte, q32 retaddr) {
  bool superSend = mapByte >= 0xC0 + sendKindSuper && mapByte <= 0xC0 + sendKindSuper + 4;
  if (superSend) {
    // A super send looks up from the superclass of the class that defines the method, loaded by a
    // pair near the site, and not from the receiver's class.
    oop definingClass = fetchLiteralOperandFunc(retaddr + q32(superLookupClassLoadOffset), -8);
    if (oopIsObj(definingClass) && objHasPtrs(definingClass)) return objSlot(definingClass, classSuperclassSlot);
  }
  return objClass(receiver);
}

void CrtAbortRelinkSendToUnlinked(oop receiver) {
  stackS *page = stackAt(currentStack);
  q32 *sp = hostPtrTo<q32>(page->sp);
  // The top stack word is the return address inside the unlinked method or cache, and the word
  // below it in the stack's order is that of the send site.
  nMethod *cnm = nmAt(sp[0] - nMethodAbortSendMissReturnOffset);
  q32 retaddr = sp[1];
  vmAssert(nmIsUnlinked(cnm) || nmHasStatus(cnm, nmStatusPIC));
  nMethod *method = nmAt(frameMethodSlot(page->fp) & ~q32(3));
  q8 mapByte = 0;
  sendTypeEntry entry{};
  int found = mapDataForNpc(method, retaddr, &mapByte, 1, &entry);
  vmAssert(found == 1);
  // Decoded from the site and not taken from [cnm]: a site that calls an inline cache reaches
  // [cnm] through it, and then the cache is what has to be relinked.
  q32 sendTarget = getSendCallee(retaddr) - q32(entry.calleeOffset);
  vmAssert(isNMethod(sendTarget) && (nmHasStatus(nmAt(sendTarget), nmStatusPIC) || sendTarget == nmAddr(cnm)));
  relinkSend(receiver, relinkLookupClass(receiver, mapByte, retaddr), cnm->selector, sendTarget);
}

// ---- Resetting sites ------------------------------------------------------------

// The target a linked site calls, or 0 when the site is unlinked.
static q32 linkedTarget(q32 retaddr, int sendType) {
  q32 callee = getSendCallee(retaddr);
  return inZoneProper(callee) ? callee - q32(realSendTypeTable[sendType].calleeOffset) : 0;
}

// Makes the site at [retaddr] load [target]'s selector and call its send
// type's unlinked-send thunk, from where its code will stand after a move
// of [moveBy] bytes.
static void resetSite(q32 retaddr, int sendType, nMethod *target, q32 moveBy = 0) {
  q32 thunk = tRtEntrySend(realSendTypeTable[sendType].unlinkedRoutine);
  q32 call = retaddr + moveBy - 4;
  vmAssert(blReaches(call, thunk));
  // A linked site loads a class tag, so the selector can come only from the target's header. That
  // header must still be readable even when the target has been freed.
  setLoadPair(retaddr - 12, target->selector);
  // The word is written at the old place but measured from the new one: with [moveBy] 0x200, a
  // call at 0x1000 is encoded as if it stood at 0x1200.
  codeWord(retaddr - 4) = blWordTo(call, thunk);
}

// Resets the linked sites for which [condition] holds and answers whether there were any. Without
// [flush] the caller must flush the instruction cache before the code runs again.
template <class Condition> static bool resetLinkedSites(nMethod *nm, bool flush, Condition condition) {
  vmAssert(!nmHasStatus(nm, nmStatusPIC));
  bool any = false;
  nmForEachSend(nm, [&](q32 retaddr, int sendType) {
    q32 target = linkedTarget(retaddr, sendType);
    if (target == 0 || !condition(retaddr, nmAt(target))) return;
    resetSite(retaddr, sendType, nmAt(target));
    if (flush) flushCode(retaddr - 12, retaddr);
    any = true;
  });
  return any;
}

void nmInvalidateLinks(nMethod *nm) {
  resetLinkedSites(nm, true, [](q32, nMethod *) { return true; });
}

void nmInvalidateLinksTo(nMethod *nm, oop selector) {
  resetLinkedSites(nm, true, [&](q32, nMethod *target) { return target->selector == selector; });
}

void nmInvalidateLinksToFree(nMethod *nm) {
  resetLinkedSites(nm, true, [](q32, nMethod *target) { return nmIsFree(target); });
}

// A site stays linked while its target is marked and live and the class it
// is bound to survives: an odd tag (an immediate's or a hybrid context's)
// always does.
bool nmInvalidateLinksToUnmarked(nMethod *nm) {
  // Needs finished marks on both native methods and classes, and leaves the flushing to the
  // caller.
  return resetLinkedSites(nm, false, [](q32 retaddr, nMethod *target) {
    vmAssert(!nmIsFree(target));
    oop tag = fetchLiteralOperandFunc(retaddr - 12, 0);
    bool classLives = (tag & 1) != 0 || objIsMarked(tag);
    return !(nmMarkField(target) != 0 && !nmIsUnlinked(target) && classLives);
  });
}

// ---- Relocation -----------------------------------------------------------------

static oopInt relocationOf(const nMethod *nm) { return oopInt(codeWord(nmAddr(nm) + nMethodHeaderBytes)); }

// Runs while all blocks are still at their old addresses, with each moving distance already stored
// in the first word after the header. It neither moves nor flushes code.
void nMethodRelocateLinks(nMethod *nm) {
  q32 d = q32(relocationOf(nm));
  q32 noCheck = nmAddr(nm) + nMethodEntryNoCheck;
  nmWalkMap(nm, [&](const pcMapRecord &r) {
    if (r.sendType >= 0) {
      vmAssert(r.position != noCheck + 4);
      // A thunk stays put, so the distance to it changes by -d. A live target moves too: with the
      // site moving by -0x100 and the target by -0x300, the distance changes by -0x200. A call to
      // the method itself changes by 0.
      q32 target = linkedTarget(r.position, r.sendType);
      if (target == 0)
        moveCall(r.position, -d);
      else if (nmIsFree(nmAt(target)))
        resetSite(r.position, r.sendType, nmAt(target), d);
      else
        moveCall(r.position, q32(relocationOf(nmAt(target))) - d);
    } else if (r.byte == pcMapLocProg && !(nmIsUnlinked(nm) && r.position == noCheck)) {
      // The pair loads an address that moves along with this method. In an unlinked method the
      // pair at the no-check entry is skipped, because the relink branch has overwritten its first
      // word.
      setLoadPair(r.position, fetchLiteralOperandFunc(r.position, 0) + d);
    }
    return true;
  });
}

// ---- Reference queries ------------------------------------------------------------

bool vMethodRefersTo(oop method, oop ooop) {
  if (method == ooop) return true;
  if (!oopIsObj(method) || !objHasPtrs(method)) return false;
  for (q32 i = objOopDataSlots(method); i-- > 0;)
    if (objSlot(method, i) == ooop) return true;
  return false;
}

// Goes from cheap to costly: header, then the compiled method's slots, then, if asked, the send
// sites. An inline cache is judged by its header alone.
bool nMethodRefersTo(nMethod *nm, oop ooop, bool mustScanNMethod) {
  if (nm->ms == ooop || nm->selector == ooop) return true;
  if (nmHasStatus(nm, nmStatusPIC)) return false;
  if (vMethodRefersTo(nm->ms, ooop)) return true;
  if (!mustScanNMethod) return false;
  bool found = false;
  nmWalkMap(nm, [&](const pcMapRecord &r) {
    if (r.sendType < 0) return true;
    q32 target = linkedTarget(r.position, r.sendType);
    // A linked site's selector stands in its target's header, an unlinked site's in its own load
    // pair.
    found = (target ? nmAt(target)->selector : fetchLiteralOperandFunc(r.position - 12, 0)) == ooop;
    return !found;
  });
  return found;
}

// Special selectors can be sent without standing among a method's literals, so only a scan of the
// sites finds them. The step of 2 compares the even slots alone.
bool nMethodRefersToMustScanNMethod(oop ooop) {
  oop specials = sysOop(specialSelectorsX);
  if (!oopIsObj(specials) || !objHasPtrs(specials)) return false;
  for (q32 i = 0, n = objOopDataSlots(specials); i < n; i += 2)
    if (objSlot(specials, i) == ooop) return true;
  return false;
}

// ---- Format checks ----------------------------------------------------------------

bool canDecodeSend(q32 retpc, q32 sel, q32 target) {
  q32 value = fetchLiteralOperandFunc(retpc - 12, 0), callee = getSendCallee(retpc);
  if (value == sel && callee == target) return true;
  if (dassertsOn)
    printf("nptr %lx sel %lx actual %lx target %lx actual %lx\n", (unsigned long)retpc, (unsigned long)sel,
           (unsigned long)value, (unsigned long)target, (unsigned long)callee);
  return false;
}

// Compares only the address the pair loads; unlike canDecodeSend, it does not decode the call
// word.
bool canDecodeCall(q32 retpc, q32 target) {
  q32 value = fetchLiteralOperandFunc(retpc - 12, 0);
  if (value == target) return true;
  if (dassertsOn)
    printf("nptr %lx target %lx actual %lx\n", (unsigned long)retpc, (unsigned long)target, (unsigned long)value);
  return false;
}
