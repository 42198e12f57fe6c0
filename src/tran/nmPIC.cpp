// Polymorphic inline caches: the template and its self-test, the builders
// of closed, open and MNU PICs, the run-time routines entered when a PIC or
// a monomorphic site misses, and the table of PICs by selector.
#include "tran/nmPIC.h"

#include "mman/mmObj.h"
#include "mman/mmObjCheck.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "plat/ppcFlush.h"
#include "plat/unxIO.h"
#include "stack/dumps.h"
#include "stack/flavour.h"
#include "stack/glue.h"
#include "stack/rtRoutines.h"
#include "stack/sendLog.h"
#include "stack/sends.h"
#include "stack/stackZone.h"
#include "stack/zemOptions.h"
#include "tran/nmCompact.h"
#include "tran/nmSend.h"
#include "tran/tMain.h"
#include "tran/tPpcEncode.h"
#include "tran/tServices.h"

#include <utility>

// Writes, grows and reads back small blocks of PowerPC code that choose a send's target by the
// receiver's class. initPICs comes first: writing the template sets the layout offsets below, and
// allocPIC answers null without them. A site that misses in a native method gets a closed PIC of
// two cases; later classes are added in place until the cases run out or a class lies in new
// space, and then the site moves to its selector's open PIC, which probes the method cache. The
// miss routines push the address to run next, or hand over to doesNotUnderstand:. Maintenance,
// relocation and checks decode the branches and literals in the code itself.
q32 nPICLoadThisPICOffset, nPICMNUMethodOffset, nClosedPICDispatchMNUOffset, nPICGlueEntry;
q32 nPICFirstTargetOffset, nPICTypeCaseSize, nPICClosedSize, nPICClosedConstantTableOffset;
q32 nPICOpenSize;
q32 closedPIC;
bool traceOpenPICs;

// The dispatch falls from case 0's compare at 88 into its branch at 96.
static_assert(nMethodEntryNoCheck == nMethodEntry + 20 && nMethodEntryNonImmediate == nMethodEntry + 8);

namespace {

// r10 has two roles: a closed PIC finds in it the class that case 0 stands for, while an open PIC
// loads it with the receiver's class. r26 tells the run-time routine which PIC it was entered
// from.
constexpr q32 rClassReg = 10, rHashReg = 13, rReceiver = 14, rStackPtr = 18, rReturn = 19, rTemp = 22, rThisPIC = 26;
constexpr q32 rScratch = 12;
constexpr q32 openPICFirstSize = 500;
// A closed PIC has its MNU dispatch here and an open PIC its miss code. Both start by loading r26
// with the PIC's own address, which loadsItselfAt16 and restoreNPICPostRelocation count on.
constexpr q32 mnuDispatchOffset = 16;

// ---- Writing code -------------------------------------------------------------------
q32 put(q32 p, q32 w) {
  codeWord(p) = w;
  return p + 4;
}
q32 displacement(q32 from, q32 to) { return q32(oopInt(to - from)); }
q32 putBranch(q32 p, q32 to) { return put(p, ppcB(oopInt(displacement(p, to)))); }
q32 putBne(q32 p, q32 to) { return put(p, ppcBc(4, 2, oopInt(displacement(p, to)))); }
q32 putBeq(q32 p, q32 to) { return put(p, ppcBc(12, 2, oopInt(displacement(p, to)))); }
// Both words always, so that the pair can be decoded and rewritten.
q32 putPair(q32 p, q32 reg, q32 value) {
  // The low half is added as a signed number, so the high half has to be the adjusted one:
  // 0x12348000 becomes lis 0x1235 and then addic -0x8000.
  p = put(p, ppcLis(reg, ppcHa(value)));
  return put(p, ppcAddic(reg, reg, int16_t(ppcLo(value))));
}
// As short as the value allows.
q32 putConst(q32 p, q32 reg, q32 value) {
  // The length depends on the value: one word for 100 or for 0x10000, two for 0x12345. Code built
  // with it keeps a fixed length only while the value stays the same, as the cache address in an
  // open PIC does.
  if (fitsSigned16(oopInt(value))) return put(p, ppcLi(reg, oopInt(value)));
  p = put(p, ppcLis(reg, ppcHa(value)));
  return ppcLo(value) ? put(p, ppcAddic(reg, reg, int16_t(ppcLo(value)))) : p;
}
// Going through the count register reaches a 32-bit address and does not depend on where the jump
// itself lies, so it still holds after the block is moved.
q32 putJumpTo(q32 p, q32 target) {
  p = putPair(p, rTemp, target);
  p = put(p, ppcMtctr(rTemp));
  return put(p, ppcBctr);
}
// r26 := [pic] (the PIC's address), then on to a run-time routine.
q32 putMissCode(q32 p, q32 pic, GlueId routine) {
  return putJumpTo(putPair(p, rThisPIC, pic), glueAddress(routine));
}
// The callee is decoded from the word before a return address, hence the 4 added to the branch's
// own address.
q32 branchTarget(q32 at) { return getSendCallee(at + 4); }
void flushCode(q32 from, q32 to) { pdFlushICache(hostPtr(from), hostPtr(to)); }

// A PIC borrows the packed counts of a native method: the temporaries field is the MNU flag and
// the frame-size field the number of cases. Each setter reads the other field back, so that it
// survives.
void setNumCases(nMethod *pic, q32 n) { nmSetPackedCounts(pic, 0, nmPackedNumTemps(pic), n); }
void setHasMNUCase(nMethod *pic) { nmSetPackedCounts(pic, 0, 1, nmPackedFrameSize(pic)); }
// The argument count lies in bits 8 to 15 of the method word, since a PIC has no compiled method
// of its own: two arguments are stored as 0x200.
void setNumArgs(nMethod *pic, q32 numArgs) { pic->ms = (numArgs & 255) << 8; }

// The MNU dispatch at 16: jump to rtMNUFromPIC with r26 = the PIC.
// Answers its end, where the MNU slot lies.
q32 writeMNUDispatch(nMethod *pic) {
  // Two words load r26 and four make the jump, so the dispatch takes 24 bytes and the MNU slot
  // lies at 40.
  q32 p = putPair(nmAddr(pic) + mnuDispatchOffset, rThisPIC, nmAddr(pic));
  return putJumpTo(p, glueAddress(glue_rtMNUFromPIC));
}

// The glue entry, the entry and case 0, branching to [target0].
void writeEntry(nMethod *pic, q32 target0) {
  q32 base = nmAddr(pic);
  // The glue entry is for code reached from a run-time routine: it pops the site's return address
  // from the Smalltalk stack into the link register and then falls into the normal entry through
  // the nops.
  q32 p = put(base + nMethodGlueEntry, ppcLwz(rReturn, 0, rStackPtr));
  p = put(p, ppcAddicRc(rStackPtr, rStackPtr, 4));
  p = put(p, ppcMtlr(rReturn));
  while (p < base + nMethodEntry) p = put(p, ppcNop);
  p = put(p, ppcAndiRc(rScratch, rReceiver, 3));
  // A tagged receiver has no header to load a class from. Its tag bits are already in r12, so the
  // branch skips the load and goes straight to the compare.
  p = putBne(p, base + nMethodEntryNonImmediate + 4);
  p = put(p, ppcLwz(rScratch, 4, rReceiver));
  p = put(p, ppcCmpw(rScratch, rClassReg));
  // On a mismatch control skips the branch of case 0 and lands on case 1, or on the miss code in a
  // PIC of one case. r12 keeps the receiver's class or tag for the compares that follow.
  p = putBne(p, base + nMethodEntryNoCheck + 4);
  putBranch(p, target0);
}

// Case [k] comparing with [cls], branching to [target]; answers its end.
q32 writeCase(nMethod *pic, q32 k, q32 cls, q32 target) {
  // The class is written as a full pair, so the case is 20 bytes whatever the value, and case k
  // can be found by multiplication. When the compare fails, the bne of 8 steps over the closing
  // branch.
  q32 p = putPair(patchSite(pic, k), rTemp, cls);
  p = put(p, ppcCmpw(rScratch, rTemp));
  p = put(p, ppcBc(4, 2, 8));
  return putBranch(p, target);
}

// A found method is entered behind its class check, since the case has made that check already.
q32 caseTarget(const nMethod *pic, bool isMNU, q32 nm) {
  return isMNU ? nmAddr(pic) + mnuDispatchOffset : nm + nMethodEntryNoCheck;
}

// ---- The template ---------------------------------------------------------------------
constexpr q32 templateSlot = 0xF00DBADA;
// Each case gets a different class and target, so that a case decoded at the wrong place shows up
// as a wrong value in templateDecodes.
constexpr q32 templateClass(q32 k) { return 0xBADF00D + (k << 4); }
q32 templateTarget(q32 pic, q32 k) { return ((pic & ~q32(0xFFFFF)) | ((k - 1) * 4)) + 0xCA5E0; }
bool templateCaseIsMNU(q32 k) { return k % 3 == 0; }

// Writes one closed PIC with all PICSIZE cases and takes the layout offsets from the result
// instead of from a separate table. Its size becomes that of each closed PIC, which is why a PIC
// of one or two cases can later grow where it stands.
q32 *genClosedPICTemplate(q32 *code) {
  nMethod *pic = nmAt(lowAddr(code));
  *pic = nMethod{};
  nmSetStatus(pic, nmStatusPIC);
  setNumArgs(pic, 1);
  nmSetPackedCounts(pic, 0, 1, PICSIZE);
  nClosedPICDispatchMNUOffset = mnuDispatchOffset;
  nPICGlueEntry = nMethodGlueEntry;
  nPICFirstTargetOffset = nMethodEntryNoCheck + 4;
  nPICLoadThisPICOffset = mnuDispatchOffset + 8;
  nPICMNUMethodOffset = writeMNUDispatch(pic) - nmAddr(pic);
  npicMNUMethod(pic) = templateSlot;
  writeEntry(pic, nmAddr(pic) + mnuDispatchOffset);
  q32 p = 0;
  for (q32 k = 1; k < PICSIZE; ++k) {
    bool mnu = templateCaseIsMNU(k);
    p = writeCase(pic, k, templateClass(k), mnu ? nmAddr(pic) + mnuDispatchOffset : templateTarget(nmAddr(pic), k));
    // Measured on case 1 as soon as it is written: five words, 20 bytes.
    if (k == 1) nPICTypeCaseSize = p - patchSite(pic, 1);
  }
  p = putMissCode(p, nmAddr(pic), glue_rtExtendClosedPIC);
  nPICClosedSize = nPICClosedConstantTableOffset = p - nmAddr(pic);
  return hostPtrTo<q32>(p);
}

// Reads the template back with the same accessors that serve real PICs. Case 0 branches to the
// dispatch, so its target has to come back as the contents of the MNU slot.
bool templateDecodes(nMethod *pic) {
  if (nPICNthTarget(pic, 0) != templateSlot) return false;
  for (q32 k = 1; k < PICSIZE; ++k) {
    bool mnu = templateCaseIsMNU(k);
    q32 target = mnu ? nmAddr(pic) + mnuDispatchOffset : templateTarget(nmAddr(pic), k);
    if (npicClass(pic, k) != templateClass(k)) return false;
    if (branchTarget(patchSite(pic, k + 1) - 4) != target) return false;
    if (nPICNthTarget(pic, k) != (mnu ? templateSlot : target - nMethodEntryNoCheck)) return false;
  }
  return findNPICEnd(pic) == nmAddr(pic) + nPICClosedSize;
}

// ---- Receivers and the Smalltalk stack -------------------------------------------------
struct ReceiverClass {
  oop cls;   // the class looked in (a hybrid context's tag included)
  q32 bits;  // the tag a case compares with
  bool inNewSpace;
};
ReceiverClass receiverClass(oop receiver) {
  // Masking with 2 picks table entry 0 or 2; tag 3, for example, picks entry 2. The open PIC's
  // code for immediates computes the same index and has to agree with this.
  if (oopIsImm(receiver)) return {immediateTable[receiver & 2], receiver & 3, false};
  oop tag = objClassTag(receiver);
  // A hybrid context's tag is no object address, so it must be ruled out before objIsNew looks at
  // it.
  return {tag, tag, !isHybridContextClassTag(tag) && objIsNew(tag)};
}

stackS *page() { return stackAt(currentStack); }
q32 &topWord() { return *hostPtrTo<q32>(page()->sp); }
// The stack grows downwards. A miss routine leaves the next code address on top with the site's
// return address below it, which is the order the glue entry expects.
void pushWord(q32 w) {
  page()->sp -= 4;
  topWord() = w;
}
void popWord() { page()->sp += 4; }

// The doesNotUnderstand: method of [cls]: a native method, 0 when the class
// does not understand it either, or another failure code.
q32 dnuHandlerFor(oop cls) {
  q32 nm = findMethod(sysOop(doesNotUnderstandSelectorX), cls);
  return nm == tranNotUnderstood ? 0 : nm;
}

// Completes a send to [receiver] that found [nm] (or a failure code) without
// a new case: code that fits the zone only alone runs alone (sendAlone).
void continueWith(q32 nm, oop cls, oop selector, int numArgs, oop receiver) {
  // Each step may turn [nm] into a method or into another code, so it is tested again every time.
  // Not-understood is kept out of the translation recovery, because the lookup itself succeeded in
  // finding nothing.
  if (isTranFailCode(nm) && nm != tranNotUnderstood) nm = retryTranslation(cls, selector, nm);
  if (nm == tranAllocationFailed) sendAlone(receiver, numArgs);
  if (isTranFailCode(nm) && nm != tranNotUnderstood) nm = handleTranFailure(cls, selector, nm);
  if (nm == tranNotUnderstood) return doesNotUnderstand(numArgs, selector, 0);
  pushWord(nm + nMethodGlueEntry);
}

nMethod *openPICFor(oop selector) {
  vToNTable *table = nPICtable();
  // Closed and open PICs of different selectors share a bucket, so both the kind and the selector
  // are compared.
  for (q32 e = table->table[q32(selectorHash(selector)) & table->mask]; e; e = nmAt(e)->link)
    if (nmIsOpenPIC(nmAt(e)) && nmAt(e)->selector == selector) return nmAt(e);
  return nullptr;
}

// ---- The open PIC's code ------------------------------------------------------------------
// The inline probe of the method cache for the PIC's selector with the
// receiver's class in r10; its failures go to the miss code at 16.
q32 writeOpenPICCode(nMethod *pic) {
  // The class lookup falls into four stretches: fetch the receiver's class, hash it, probe twice,
  // jump. Branches whose targets are not yet known are left as a zero word and filled in once the
  // target has been written.
  q32 base = nmAddr(pic), miss = base + mnuDispatchOffset, cache = mCache;
  putMissCode(miss, nmAddr(pic), glue_rtOpenPICSendMiss);
  q32 p = put(base + nMethodGlueEntry, ppcLwz(rReturn, 0, rStackPtr));
  p = put(p, ppcAddicRc(rStackPtr, rStackPtr, 4));
  p = put(p, ppcMtlr(rReturn));
  while (p < base + nMethodEntry) p = put(p, ppcNop);
  p = put(p, ppcAndiRc(rClassReg, rReceiver, 3));
  q32 immediateBranch = p;
  p = put(p, 0);
  p = put(p, ppcLwz(rClassReg, 4, rReceiver));
  while (p < base + nMethodEntryNoCheck) p = put(p, ppcNop);
  // An odd class word is a hybrid context's tag and not the address of a class, so there is no
  // hash to load from it; such receivers go to the run-time routine.
  p = put(p, ppcAndiRc(rTemp, rClassReg, 1));
  p = putBne(p, miss);
  q32 reentry = p;
  // The offset is (selector hash + the word at 8 in the class) masked to 2047, times 8. Hash 5 and
  // class word 2050 give 2055, entry 7, offset 56. The order and the mask have to match the method
  // cache's own hashing.
  p = put(p, ppcLis(rHashReg, 0));
  p = put(p, ppcAddic(rHashReg, rHashReg, oopInt(q32(selectorHash(pic->selector)) & mCacheMask)));
  p = put(p, ppcLwz(rTemp, 8, rClassReg));
  p = put(p, ppcAddc(rHashReg, rTemp, rHashReg));
  p = put(p, ppcAndiRc(rHashReg, rHashReg, mCacheMask));
  p = put(p, ppcSlwi(rHashReg, rHashReg, 3));
  // One probe from [at]: answers its end and the class compare's branch.
  auto probe = [&](q32 at, bool last, q32 *hitBranch) {
    // An entry holds no selector. After the class matches, the selector is read from word 12 of
    // the native method the entry names, which is why entries of freed methods must be emptied.
    q32 p = putConst(at, rScratch, cache);
    p = put(p, ppcAddc(rScratch, rHashReg, rScratch));
    p = put(p, ppcLwz(rTemp, 0, rScratch));
    p = put(p, ppcCmpw(rClassReg, rTemp));
    q32 classMiss = p;
    p = put(p, 0);
    p = put(p, ppcLwz(rScratch, 4, rScratch));
    p = put(p, ppcLwz(rScratch, 12, rScratch));
    p = putPair(p, rTemp, pic->selector);
    p = put(p, ppcCmpw(rScratch, rTemp));
    *hitBranch = p;
    p = put(p, 0);
    // After the second probe there is nothing more to try, so both failed compares leave for the
    // miss code. The first probe's branches are filled in by the caller.
    if (last) {
      putBne(classMiss, miss);
      putBne(*hitBranch, miss);
    }
    return std::pair{p, classMiss};
  };
  q32 hit1 = 0, hit2 = 0;
  auto [afterFirst, firstClassMiss] = probe(p, false, &hit1);
  p = afterFirst;
  // A class mismatch in the first probe goes on to the second. A selector mismatch falls through
  // to the same place, as only equality branches away, to the hit code.
  putBne(firstClassMiss, p);
  // The second entry lies 819 further on, 6552 bytes, wrapped at the cache's end: entry 2000 is at
  // offset 16000, and 22552 masked with 16383 gives 6168, entry 771.
  p = put(p, ppcAddicRc(rHashReg, rHashReg, oopInt(mCacheSecondProbe * sizeof(mCacheEntryS))));
  p = put(p, ppcAndiRc(rHashReg, rHashReg, mCacheBytes - 1));
  p = probe(p, true, &hit2).first;
  putBeq(hit1, p);
  // The probe overwrote r12 with the selector, so the entry's address is made again from r13,
  // which still holds the offset of the probe that hit.
  p = putConst(p, rScratch, cache);
  p = put(p, ppcAddc(rScratch, rHashReg, rScratch));
  p = put(p, ppcLwz(rScratch, 4, rScratch));
  p = put(p, ppcAddic(rTemp, rScratch, nMethodEntryNoCheck));
  p = put(p, ppcMtctr(rTemp));
  p = put(p, ppcBctr);
  // Tagged receivers take their class from immediateTable: the tag masked with 2 and shifted by 2
  // is byte offset 0 or 8. They rejoin at the hashing, past the odd-tag test.
  putBne(immediateBranch, p);
  p = putConst(p, rScratch, lowAddr(immediateTable));
  p = put(p, ppcAndiRc(rClassReg, rReceiver, 2));
  p = put(p, ppcSlwi(rClassReg, rClassReg, 2));
  p = put(p, ppcLwzx(rClassReg, rScratch, rClassReg));
  return put(p, ppcBc(20, 0, oopInt(displacement(p, reentry))));
}

}  // namespace

// ---- Reading PICs ---------------------------------------------------------------------------

q32 npicClass(const nMethod *pic, q32 k) { return fetchLiteralOperandFunc(patchSite(pic, k), 0); }

// Answers a native method's address for an ordinary case. For a case that branches to the dispatch
// it answers the MNU slot instead, which may be 0 or the resend tag, so callers test for those
// before using it as a block.
q32 nPICNthTarget(nMethod *npic, q32 n) {
  vmAssert(nmIsClosedPIC(npic) && n <= npicNumCases(npic));
  q32 t = branchTarget(nmAddr(npic) + nPICFirstTargetOffset + n * nPICTypeCaseSize - 4);
  if (t == nmAddr(npic) + mnuDispatchOffset) {
    vmAssert(npicHasMNUCase(npic));
    return npicMNUMethod(npic);
  }
  return t - nMethodEntryNoCheck;
}

q32 nPICMNUNMethod(nMethod *npic) {
  vmAssert(nmIsClosedPIC(npic) && npicHasMNUCase(npic));
  return npicMNUMethod(npic);
}

// The -1 marks a PIC without an MNU case, which a slot value of 0 could not do, since 0 is a valid
// slot.
oopInt npicMNUMethodFunc(nMethod *npic) { return npicHasMNUCase(npic) ? oopInt(npicMNUMethod(npic)) : -1; }

q32 findNPICEnd(nMethod *npic) {
  if (nmIsOpenPIC(npic)) return nmAddr(npic) + nPICOpenSize;
  // The miss code follows the last case and is six words long. The end therefore moves up by 20
  // bytes with each case added, while the block keeps its full size.
  return patchSite(npic, npicNumCases(npic)) + 24;
}

// ---- The template ---------------------------------------------------------------------------

void initPICs() {
  traceOpenPICs = zemOptionSet(zem_traceOpenCaches);
  closedPIC = 0;
  q32 pic = tGenerate(genClosedPICTemplate, "closed PIC template");
  if (pic == 0) return;
  // closedPIC is set after the decoding has been checked; if the template cannot be generated it
  // stays 0.
  vmAssert(templateDecodes(nmAt(pic)));
  closedPIC = pic;
}

// ---- Building PICs --------------------------------------------------------------------------

bool setSelectorAndAddToTable(nMethod *npic, oop selector) {
  nmSetPackedCounts(npic, 0, 0, 0);
  if (oopIsObj(selector)) getObjHash(selector);
  npic->selector = selector;
  if (oopIsObj(selector) && objIsNew(selector)) {
    nmAddStatus(npic, nmStatusNewRef);
    // The PIC is on no chain yet, so when the new-reference list cannot take it, freeing the block
    // is enough. Linking it first would leave a freed block in the table.
    if (!nMethodAddToList(npic)) {
      nMethodDealloc(npic);
      return false;
    }
  }
  vToNTable *table = nPICtable();
  q32 &head = table->table[q32(selectorHash(selector)) & table->mask];
  npic->link = head;
  head = nmAddr(npic);
  return true;
}

// No PIC is built before the template has set the layout.
static nMethod *allocPIC(q32 bytes, oop selector) {
  // The answer is null when there is no layout, no room or no place on the new-reference list. On
  // success the PIC is already in the table but has no PIC status, so the builders add that at
  // once.
  if (nPICClosedSize == 0) return nullptr;
  nMethod *pic = nMethodAlloc(bytes);
  return pic && setSelectorAndAddToTable(pic, selector) ? pic : nullptr;
}

// Makes the PIC for a site linked to [missmethod] that met a second class: case 0 keeps the old
// method and case 1 takes the receiver's. Answers the PIC, which is an open one for a class in new
// space, or a failure code.
q32 buildClosedPIC(oop receiver, nMethod *missmethod) {
  vmAssert(!nmIsPIC(missmethod));
  ReceiverClass rc = receiverClass(receiver);
  // A closed case holds the class as a literal in its code, and a class in new space may still
  // move.
  if (rc.inNewSpace) return buildOpenPIC(missmethod);
  oop selector = missmethod->selector;
  q32 numArgs = nmGetXNumArgs(missmethod);
  q32 nm = findMethod(selector, rc.cls);
  bool isMNU = nm == tranNotUnderstood;
  if (isMNU) nm = dnuHandlerFor(rc.cls);
  // 0 has to be let through by hand, as isTranFailCode counts it among the codes below 5; here it
  // means that no handler was found. Both lookups come before the allocation, so a failure leaves
  // no unfinished PIC in the table.
  if (nm != 0 && isTranFailCode(nm)) return nm;
  nMethod *pic = allocPIC(nPICClosedSize, selector);
  if (pic == nullptr) return tranAllocationFailed;
  nmAddStatus(pic, nmStatusPIC);
  setNumArgs(pic, numArgs);
  setNumCases(pic, 2);
  if (isMNU) {
    setHasMNUCase(pic);
    writeMNUDispatch(pic);
    npicMNUMethod(pic) = nm;
  }
  writeEntry(pic, nmAddr(missmethod) + nMethodEntryNoCheck);
  q32 p = writeCase(pic, 1, rc.bits, caseTarget(pic, isMNU, nm));
  putMissCode(p, nmAddr(pic), glue_rtExtendClosedPIC);
  // The words were written as data, so the instruction cache has to be brought up to date before
  // the PIC is entered.
  flushCode(nmAddr(pic) + mnuDispatchOffset, nmAddr(pic) + nPICClosedSize);
  return nmAddr(pic);
}

q32 buildOpenPIC(nMethod *miss) {
  oop selector = miss->selector;
  // The miss may come from a native method or from a closed PIC, which keep the argument count in
  // different places.
  q32 numArgs = nmIsPIC(miss) ? npicNumArgs(miss) : nmGetXNumArgs(miss);
  nMethod *pic = allocPIC(nPICOpenSize ? nPICOpenSize : openPICFirstSize, selector);
  if (pic == nullptr) return tranAllocationFailed;
  // The second status bit is what sets an open PIC apart; the closed builders add nmStatusPIC
  // alone.
  nmAddStatus(pic, nmStatusPIC | nmStatusHasPrim);
  setNumArgs(pic, numArgs);
  if (traceOpenPICs) vmFailHere("can't implement linked-send tracing");
  q32 length = writeOpenPICCode(pic) - nmAddr(pic);
  // The length is not known until one open PIC has been written, so the first is allocated at 500
  // bytes and cut to size. Later ones must come out equal: the selector and its hash always take
  // two words each.
  if (nPICOpenSize == 0) {
    vmAssert(length <= openPICFirstSize);
    nPICOpenSize = length;
    nMethodShorten(pic, length);
  }
  vmAssert(length == nPICOpenSize);
  flushCode(nmAddr(pic) + mnuDispatchOffset, nmAddr(pic) + length);
  return nmAddr(pic);
}

// Starts with a single case that goes to the dispatch. [nm] is the handler for the MNU slot, or 0.
// The block has full size, so other classes can be added by CrtExtendClosedPIC.
q32 buildMNUPIC(oop selector, int numArgs, q32 nm) {
  nMethod *pic = allocPIC(nPICClosedSize, selector);
  if (pic == nullptr) return tranAllocationFailed;
  nmAddStatus(pic, nmStatusPIC);
  setNumArgs(pic, q32(numArgs));
  nmSetPackedCounts(pic, 0, 1, 1);
  writeMNUDispatch(pic);
  npicMNUMethod(pic) = nm;
  writeEntry(pic, nmAddr(pic) + mnuDispatchOffset);
  q32 end = putMissCode(patchSite(pic, 1), nmAddr(pic), glue_rtExtendClosedPIC);
  flushCode(nmAddr(pic) + mnuDispatchOffset, end);
  return nmAddr(pic);
}

// Whatever goes wrong, the answer is tranNotUnderstood, so that the caller is left with the plain
// not-understood send and the site stays unlinked.
q32 bindToMNUPIC(oop receiver, oop selector, int numArgs) {
  ReceiverClass rc = receiverClass(receiver);
  if (rc.inNewSpace) return tranNotUnderstood;
  q32 nm = dnuHandlerFor(rc.cls);
  if (nm != 0 && isTranFailCode(nm)) return tranNotUnderstood;
  q32 pic = buildMNUPIC(selector, numArgs, nm);
  return isTranFailCode(pic) ? tranNotUnderstood : pic;
}

// ---- Misses ---------------------------------------------------------------------------------

// The top of the stack is the return address into [cnm]'s class-miss code,
// the word below it the site's return address.
void CrtPICAbortSendMiss(oop receiver) {
  // The return address lies at a fixed offset in the method that missed, so subtracting that
  // offset gives the method back.
  nMethod *cnm = nmAt(topWord() - nMethodAbortSendMissReturnOffset);
  vmAssert(!nmIsPIC(cnm) && !nmHasStatus(cnm, nmStatusBlock));
  oop selector = cnm->selector;
  histSendTrace(receiver, selector, sendMiss);
  int numArgs = int(nmGetXNumArgs(cnm));
  q32 pic = buildClosedPIC(receiver, cnm);
  if (!isTranFailCode(pic)) {
    updateInlineCacheToPIC(*hostPtrTo<q32>(page()->sp + 4), nmAddr(cnm), pic);
    // The send is run again through the new PIC, whose glue entry pops the site's return address.
    // The word replaced here pointed into the old method and must not be returned to.
    topWord() = pic + nPICGlueEntry;
    return;
  }
  vmAssert(pic == tranAllocationFailed);
  // Without a PIC the word pointing into the old method is dropped, because continueWith pushes
  // its own target directly above the site's return address.
  popWord();
  continueWith(pic, receiverClass(receiver).cls, selector, numArgs, receiver);
}

// Adds the receiver's class as case n to a closed PIC. On entry the top of the stack is the site's
// return address, unlike in CrtPICAbortSendMiss, so results are pushed and not stored over it.
void CrtExtendClosedPIC(oop receiver, q32 npic) {
  nMethod *pic = nmAt(npic);
  vmAssert(nmIsClosedPIC(pic));
  histSendTrace(receiver, pic->selector, sendClosedPIC);
  ReceiverClass rc = receiverClass(receiver);
  q32 n = npicNumCases(pic);
  if (n == PICSIZE || rc.inNewSpace) return patchToOpenPIC(receiver, pic);
  oop selector = pic->selector;
  q32 nm = findMethod(selector, rc.cls);
  bool isMNU = nm == tranNotUnderstood;
  if (isMNU) {
    // A slot that is already 0 stays 0 whatever this class's handler is, so the handler is not
    // looked up.
    nm = npicHasMNUCase(pic) && npicMNUMethod(pic) == 0 ? 0 : dnuHandlerFor(rc.cls);
    if (nm != 0 && isTranFailCode(nm)) return CrtOpenPICSendMiss(receiver, npic);
  } else if (isTranFailCode(nm)) {
    return continueWith(nm, rc.cls, selector, int(npicNumArgs(pic)), receiver);
  }
  setNumCases(pic, n + 1);
  // The new case is written over the old miss code and a fresh miss code follows it. With n = 2
  // the case takes 20 bytes at the former end of the cases, and the miss code the next 24.
  q32 end = putMissCode(writeCase(pic, n, rc.bits, caseTarget(pic, isMNU, nm)), npic, glue_rtExtendClosedPIC);
  q32 lowest = patchSite(pic, n);
  if (isMNU) {
    if (!npicHasMNUCase(pic)) {
      setHasMNUCase(pic);
      writeMNUDispatch(pic);
      npicMNUMethod(pic) = nm;
    } else if (npicMNUMethod(pic) != nm) {
      // One slot serves all the not-understood classes of the PIC. When two of them have different
      // handlers it becomes 0, and the handler is looked up at each send.
      npicMNUMethod(pic) = 0;
    }
    // The dispatch and its slot lie below the cases and may have been written too, so the flush
    // has to start there.
    lowest = npic + mnuDispatchOffset;
  }
  flushCode(lowest, end);
  // A not-understood send goes back through the PIC to reach the dispatch; a found method is
  // entered directly.
  pushWord(isMNU ? npic + nPICGlueEntry : nm + nMethodGlueEntry);
}

// Reuses the open PIC of the selector when there is one, so sites with many classes share it. If
// none can be built, the send is completed once and the site stays linked to the closed PIC.
void patchToOpenPIC(oop receiver, nMethod *npic) {
  nMethod *open = openPICFor(npic->selector);
  if (open == nullptr) {
    q32 built = buildOpenPIC(npic);
    if (isTranFailCode(built)) return CrtOpenPICSendMiss(receiver, nmAddr(npic));
    open = nmAt(built);
  }
  updateInlineCacheToPIC(topWord(), nmAddr(npic), nmAddr(open));
  pushWord(nmAddr(open) + nPICGlueEntry);
}

// Also the way out for closed PICs that could not be extended or replaced. It completes this one
// send and leaves the site's link alone.
void CrtOpenPICSendMiss(oop receiver, q32 npic) {
  nMethod *pic = nmAt(npic);
  histSendTrace(receiver, pic->selector, sendClosedPIC);
  oop cls = receiverClass(receiver).cls;
  continueWith(findMethodForOpenPIC(pic->selector, cls, true), cls, pic->selector, int(npicNumArgs(pic)), receiver);
}

// The not-understood case of a closed PIC.  A resend tag asks for a new
// lookup first: a selector understood again relinks the site.  Otherwise
// the send goes to doesNotUnderstand:, whose handler the lookup finds
// through the method cache.
void CrtMNUFromPIC(oop receiver, oop, oop, q32 npic) {
  nMethod *pic = nmAt(npic);
  vmAssert(nmIsClosedPIC(pic) && npicHasMNUCase(pic));
  if (nPICMNUNMethod(pic) == mnuNMethodResendTag &&
      findMethod(pic->selector, receiverClass(receiver).cls) != tranNotUnderstood) {
    // Leaves the same kind of word that CrtPICAbortSendMiss decodes: the block's address plus the
    // abort return offset.
    pushWord(npic + nMethodAbortSendMissReturnOffset);
    return CrtAbortRelinkSendToUnlinked(receiver);
  }
  doesNotUnderstand(int(npicNumArgs(pic)), pic->selector, 0);
}

// The same entered from the PIC's glue, which takes a laid send: with up to
// two arguments and a handler the PIC keeps for all its not-understood
// classes, the doesNotUnderstand: send is laid at once, without the dnu
// entry's second call and the handler's look-up.
int CrtMNUFromPICLaying(oop receiver, oop arg1, oop arg2, q32 npic) {
  nMethod *pic = nmAt(npic);
  vmAssert(nmIsClosedPIC(pic) && npicHasMNUCase(pic));
  int n = int(npicNumArgs(pic));
  q32 handler = nPICMNUNMethod(pic);
  // The slot is checked as a number before it is used as an address: 0, the resend tag and failure
  // codes stop the test early. The handler must then be in use and still be a doesNotUnderstand:
  // method.
  bool known = handler > mnuNMethodResendTag && !isTranFailCode(handler) && !nmIsFree(nmAt(handler)) &&
               nmAt(handler)->selector == sysOop(doesNotUnderstandSelectorX);
  // More than two arguments do not fit the registers handed in, so the plain routine takes over
  // and 0 reports that nothing was laid.
  if (n > 2 || !known) {
    CrtMNUFromPIC(receiver, arg1, arg2, npic);
    return 0;
  }
  oop args[2] = {arg1, arg2};
  return layDoesNotUnderstandTo(handler, n, receiver, pic->selector, 0, args);
}

// ---- Maintenance ----------------------------------------------------------------------------

void flushCachedMNUMethodEntriesForMethod(oop vmethod) {
  nmForEachPIC([&](nMethod *pic) {
    if (!nmIsClosedPIC(pic) || !npicHasMNUCase(pic)) return;
    q32 &slot = npicMNUMethod(pic);
    if (slot > mnuNMethodResendTag && (vmethod == 0 || nmAt(slot)->ms == vmethod)) {
      slot = 0;
      flushCode(lowAddr(&slot), lowAddr(&slot) + 4);
    }
  });
}

// For a change to the methods of [selector]. A change to doesNotUnderstand: itself touches the
// handlers in all PICs; for the selector's own PICs the resend tag makes the next not-understood
// send look the selector up again.
void flushPICEntriesForSelector(oop selector) {
  if (selector == sysOop(doesNotUnderstandSelectorX)) flushCachedMNUMethodEntriesForMethod(0);
  nmForEachPIC([&](nMethod *pic) {
    if (!nmIsClosedPIC(pic) || !npicHasMNUCase(pic) || pic->selector != selector) return;
    npicMNUMethod(pic) = mnuNMethodResendTag;
    nmSetMarkField(pic, 0);
  });
}

// Whether the target of case [k] is gone.
static bool caseTargetFreed(nMethod *pic, q32 k) {
  // For an MNU case this is the slot: the resend tag counts as gone, while 0 names no method and
  // so cannot have been freed.
  q32 target = nPICNthTarget(pic, k);
  if (target == mnuNMethodResendTag) return true;
  return target != 0 && nmIsFree(nmAt(target));
}

bool shouldFreePIC(nMethod *npic, picFreeingCriterion criterion) {
  // An open PIC names no native method; it finds its targets through the method cache.
  if (nmIsOpenPIC(npic)) return false;
  vmAssert(nmIsClosedPIC(npic));
  // Case 0 is tested under either criterion, since nPICRelocateLinks can drop later cases but
  // needs case 0 to be alive.
  if (caseTargetFreed(npic, 0)) return true;
  if (criterion == nPICFirstTargetFree) return false;
  for (q32 k = 1; k < npicNumCases(npic); ++k)
    if (caseTargetFreed(npic, k)) return true;
  return false;
}

// Takes the PICs that [doomed] selects off their chains and frees them;
// answers whether one was on the new-reference list.
template <class Doomed> static bool freePICsWhere(Doomed doomed) {
  vToNTable *table = nPICtable();
  bool hadNewRef = false;
  for (q32 b = 0; table->table && b <= table->mask; ++b) {
    // [link] is the word that points to the current PIC. After a removal it stays put, because it
    // then points to the next one already.
    for (q32 *link = &table->table[b]; *link;) {
      nMethod *pic = nmAt(*link);
      if (!doomed(pic)) {
        link = &pic->link;
        continue;
      }
      *link = pic->link;
      hadNewRef |= nmHasStatus(pic, nmStatusNewRef);
      nMethodDealloc(pic);
    }
  }
  return hadNewRef;
}

// Run it after native methods were freed and before their blocks are used again: it recognises a
// lost target by its free status.
bool invalidatePostFreePICs(picFreeingCriterion criterion) {
  return freePICsWhere([&](nMethod *pic) { return shouldFreePIC(pic, criterion); });
}

void freeAllPICs() {
  freePICsWhere([](nMethod *) { return true; });
}

// ---- Printing -------------------------------------------------------------------------------

static FILE *streamOr(void *out) { return out ? static_cast<FILE *>(out) : pdDebugLog(0); }

static void printDescription(nMethod *pic, FILE *out) {
  if (nmIsFree(pic)) {
    fprintf(out, "free");
    return;
  }
  if (nmIsClosedPIC(pic)) {
    fprintf(out, " Closed");
    if (npicHasMNUCase(pic)) fprintf(out, " with MNU Case(s)=0x%lx", (unsigned long)npicMNUMethod(pic));
  } else {
    fprintf(out, " Open");
  }
  fprintf(out, " in-use");
  if (nmIsUnlinked(pic)) fprintf(out, " UNLINKED");
  if (nmMarkField(pic))
    fprintf(out, ", mark=%d", int(nmMarkField(pic)));
  else
    fprintf(out, ", unmarked");
  if (nmHasStatus(pic, nmStatusNewRef)) fprintf(out, ", has new ref");
}

void printNPIC(nMethod *pic, void *stream) {
  FILE *out = streamOr(stream);
  fprintf(out, "nPIC 0x%lx: ", (unsigned long)nmAddr(pic));
  printDescription(pic, out);
  oop sel = pic->selector;
  // The selector's bytes are printed only when it looks like a byte object; otherwise the text has
  // length 0 and just the address shows.
  bool text = oopIsObj(sel) && probablyObj(sel) && !objHasPtrs(sel);
  fprintf(out, " (entry: 0x%lx)\n  usedSize=0x%x link=0x%lx\n  numArgs=0x%x numCases=%d \n  selector=0x%lx (%.*s)\n",
          (unsigned long)(nmAddr(pic) + nMethodEntry), unsigned(nmUsedSize(pic)), (unsigned long)pic->link,
          unsigned(npicNumArgs(pic)), nmIsClosedPIC(pic) ? int(npicNumCases(pic)) : 0, (unsigned long)sel,
          text ? int(objByteDataSize(sel)) : 0, text ? reinterpret_cast<const char *>(objBytePtr(sel)) : "");
}

void printEntireNPIC(nMethod *pic, FILE *out) {
  out = streamOr(out);
  printNPIC(pic, out);
  if (!nmIsClosedPIC(pic)) return;
  fprintf(out, "mnuNMethod: 0x%lx\n", (unsigned long)npicMNUMethodFunc(pic));
  for (q32 k = 0; k < npicNumCases(pic); ++k) {
    q32 branch = branchTarget(nmAddr(pic) + nPICFirstTargetOffset + k * nPICTypeCaseSize - 4);
    bool mnu = branch == nmAddr(pic) + mnuDispatchOffset;
    // Case 0 has no class to print: it compares with r10, which comes from the send site, and the
    // PIC keeps no copy.
    if (k == 0) {
      if (mnu)
        fprintf(out, "case 0 is MNU\n");
      else
        fprintf(out, "case 0: 0x%lx\n", (unsigned long)nPICNthTarget(pic, 0));
    } else if (mnu) {
      fprintf(out, "case %d is MNU, class 0x%lx\n", int(k), (unsigned long)npicClass(pic, k));
    } else {
      fprintf(out, "case %d: 0x%lx, class 0x%lx\n", int(k), (unsigned long)nPICNthTarget(pic, k),
              (unsigned long)npicClass(pic, k));
    }
  }
}

// ---- Relocation -----------------------------------------------------------------------------
// While the zone compacts, the first code word of every used block holds
// its move distance; a PIC's is the word at 16.

static q32 moveDistanceOf(q32 block) { return codeWord(block + nMethodHeaderBytes); }

// Rewrites a closed PIC at its old address so that it will be right at its new one, dropping cases
// whose target was freed. It needs the move distances still in place in the PIC and in its
// targets.
void nPICRelocateLinks(nMethod *npic) {
  if (nmIsOpenPIC(npic)) return;
  vmAssert(nmIsClosedPIC(npic));
  q32 base = nmAddr(npic), delta = moveDistanceOf(base), dispatch = base + mnuDispatchOffset;
  bool mnuGone = false;
  if (npicHasMNUCase(npic) && npicMNUMethod(npic) > mnuNMethodResendTag) {
    q32 &slot = npicMNUMethod(npic);
    if (nmIsFree(nmAt(slot))) {
      mnuGone = true;
      nmSetPackedCounts(npic, 0, 0, npicNumCases(npic));
    } else {
      slot += moveDistanceOf(slot);
    }
  }
  // The kept cases: targets where they will be, seen from the PIC's old place.
  struct Kept {
    q32 cls, target;
  } kept[PICSIZE] = {};
  q32 numKept = 0;
  for (q32 k = 0; k < npicNumCases(npic); ++k) {
    q32 t = branchTarget(base + nPICFirstTargetOffset + k * nPICTypeCaseSize - 4);
    q32 cls = k == 0 ? 0 : npicClass(npic, k);
    if (t == dispatch) {
      // With the handler freed, the MNU cases after case 0 are left out; their classes will miss
      // and be added again when next met.
      if (mnuGone && k > 0) continue;
      kept[numKept++] = {cls, dispatch};
      continue;
    }
    q32 nm = t - nMethodEntryNoCheck;
    if (nmIsFree(nmAt(nm))) {
      vmAssert(k > 0);
      continue;
    }
    // Branches are relative, so the PIC's own move is taken off. If the PIC moves by -64 and the
    // target by -256, the branch is aimed at t - 192 now and reaches t - 256 after the move. The
    // dispatch moves along with the PIC and needs no change.
    kept[numKept++] = {cls, t + moveDistanceOf(nm) - delta};
  }
  vmAssert(numKept > 0);
  setNumCases(npic, numKept);
  putBranch(base + nMethodEntryNoCheck, kept[0].target);
  q32 p = base + nPICFirstTargetOffset;
  for (q32 k = 1; k < numKept; ++k) p = writeCase(npic, k, kept[k].cls, kept[k].target);
  // The r26 load is an absolute address, so it gets the PIC's new one, unlike the branches.
  putMissCode(p, base + delta, glue_rtExtendClosedPIC);
}

// Puts back the first dispatch word, which held the move distance, and loads the new address. The
// distance is overwritten by this, so whatever still needs it has to run earlier.
void restoreNPICPostRelocation(nMethod *npic) {
  q32 base = nmAddr(npic);
  putPair(base + mnuDispatchOffset, rThisPIC, base + moveDistanceOf(base));
}

// ---- Collector hook -------------------------------------------------------------------------

static bool unmarkedObject(oop o) { return (o & 3) == 0 && o != 0 && !objIsMarked(o); }
static bool goneOrUnmarked(q32 nm) { return nmIsFree(nmAt(nm)) || nmIsUnlinked(nmAt(nm)) || nmMarkField(nmAt(nm)) == 0; }

// Answers whether the PIC refers to an object or native method that is unmarked, or to a method
// freed or unlinked. An open PIC is judged by its selector alone, and the class of case 0 is not
// in the PIC to be tested.
bool nPICHasLinksToUnmarked(nMethod *npic) {
  if (unmarkedObject(npic->selector)) return true;
  if (nmIsOpenPIC(npic)) return false;
  q32 dispatch = nmAddr(npic) + mnuDispatchOffset;
  if (npicHasMNUCase(npic)) {
    q32 slot = npicMNUMethod(npic);
    // A pending resend counts as a lost link, as it does in caseTargetFreed, while a slot of 0
    // refers to nothing.
    if (slot == mnuNMethodResendTag || (slot > mnuNMethodResendTag && goneOrUnmarked(slot))) return true;
  }
  for (q32 k = 0; k < npicNumCases(npic); ++k) {
    q32 t = branchTarget(nmAddr(npic) + nPICFirstTargetOffset + k * nPICTypeCaseSize - 4);
    if (t != dispatch && goneOrUnmarked(t - nMethodEntryNoCheck)) return true;
    if (k > 0 && unmarkedObject(npicClass(npic, k))) return true;
  }
  return false;
}

// ---- Checks ---------------------------------------------------------------------------------

int picNotOKReason;
picAvailability picAvailabilityCounts;

namespace {
// Notes that rule [text] broke for [reason]; reported while assertions are on.
bool picNotOK(int reason, const char *text, const char *file, int line) {
  picNotOKReason = reason;
  return checkFailed(file, line, text, reportWhileAsserting);
}
// A broken rule leaves the calling function at once. The number stays in picNotOKReason and tells
// which rule it was.
#define PIC_RULE(reason, c)                                                        \
  do {                                                                             \
    if (!(c)) return picNotOK(reason, #c, __FILE__, __LINE__);                     \
  } while (0)

bool plausibleSelector(oop sel) { return oopIsImm(sel) || (sel != 0 && (sel & 3) == 0 && probablyObj(sel)); }
bool loadsItselfAt16(nMethod *pic) { return fetchLiteralOperandFunc(nmAddr(pic) + mnuDispatchOffset, 0) == nmAddr(pic); }
bool liveNonPICNMethod(q32 nm) { return isNMethod(nm) && !nmIsFree(nmAt(nm)) && !nmIsPIC(nmAt(nm)); }
// A case compares with an immediate or hybrid-context tag, or with an old class.
bool caseClassOK(q32 cls) { return (cls & 1) != 0 || ((cls & 3) == 0 && probablyObj(cls) && !objIsNew(cls)); }
q32 caseBranch(nMethod *pic, q32 k) { return branchTarget(nmAddr(pic) + nPICFirstTargetOffset + k * nPICTypeCaseSize - 4); }

bool closedPICOK(nMethod *pic) {
  q32 base = nmAddr(pic), dispatch = base + mnuDispatchOffset, n = npicNumCases(pic);
  bool hasMNU = npicHasMNUCase(pic);
  PIC_RULE(3, n > 0);
  if (hasMNU) {
    q32 slot = npicMNUMethod(pic);
    PIC_RULE(4, slot <= mnuNMethodResendTag || liveNonPICNMethod(slot));
    // While blocks are being relocated the word at 16 holds a move distance and not code, so the
    // self-load cannot be checked.
    PIC_RULE(6, relocatingNMethods || loadsItselfAt16(pic));
  }
  q32 end = patchSite(pic, n) + 24;
  for (q32 k = 0; k < n; ++k) {
    q32 t = caseBranch(pic, k);
    PIC_RULE(7, k == 0 || caseClassOK(npicClass(pic, k)));
    // A case may leave the PIC or go to its dispatch; any other address inside the block means a
    // badly written branch.
    PIC_RULE(10, t < base || t >= end || t == dispatch);
    PIC_RULE(9, t != dispatch || hasMNU);
    // During relocation a branch may already be aimed for the PIC's new place, so no method need
    // lie where it points.
    if (t == dispatch || relocatingNMethods) continue;
    q32 target = t - nMethodEntryNoCheck;
    PIC_RULE(11, liveNonPICNMethod(target) && nmAt(target)->selector == pic->selector);
  }
  return true;
}
}  // namespace

bool picOK(nMethod *npic) {
  picNotOKReason = 0;
  PIC_RULE(1, isNMethod(nmAddr(npic)) && nmIsPIC(npic));
  PIC_RULE(2, relocatingNMethods || plausibleSelector(npic->selector));
  if (nmIsClosedPIC(npic)) return closedPICOK(npic);
  if (relocatingNMethods) return true;
  PIC_RULE(12, loadsItselfAt16(npic));
  return true;
}
#undef PIC_RULE

nMethod *firstBadPIC() {
  nMethod *bad = nullptr;
  nmForEachPIC([&](nMethod *pic) {
    // Once a bad PIC is found picOK is not called again, since it would reset picNotOKReason to 0
    // and lose the reason.
    if (bad == nullptr && !picOK(pic)) bad = pic;
  });
  return bad;
}

bool allPICTargetsValid(nMethod *npic) {
  if (nmIsOpenPIC(npic)) return true;
  q32 dispatch = nmAddr(npic) + mnuDispatchOffset;
  bool hasMNU = npicHasMNUCase(npic);
  for (q32 k = 0; k < npicNumCases(npic); ++k) {
    q32 t = caseBranch(npic, k);
    q32 target = t == dispatch && hasMNU ? npicMNUMethod(npic) : t - nMethodEntryNoCheck;
    // In a PIC with an MNU case 0 and the resend tag are accepted, as they are states of the slot
    // and not addresses.
    if (!(hasMNU && target <= mnuNMethodResendTag) && !liveNonPICNMethod(target)) return false;
  }
  return true;
}

// Counts [nm] once, in the first that applies: a closed PIC with a case for exactly this method,
// an open PIC for its selector, or neither.
void checkPICAvailability(nMethod *nm) {
  bool inClosed = false, inOpen = false;
  nmForEachPIC([&](nMethod *pic) {
    if (pic->selector != nm->selector) return;
    if (nmIsOpenPIC(pic)) {
      inOpen = true;
      return;
    }
    for (q32 k = 0; k < npicNumCases(pic); ++k)
      if (caseBranch(pic, k) == nmAddr(nm) + nMethodEntryNoCheck) inClosed = true;
  });
  ++(inClosed ? picAvailabilityCounts.inClosedPIC
              : inOpen ? picAvailabilityCounts.inOpenPIC : picAvailabilityCounts.inNoPIC);
}

void printPICSelectors(int numCases) {
  nmForEachPIC([&](nMethod *pic) {
    // A count above PICSIZE, which no closed PIC reaches, asks for the open PICs; otherwise the
    // closed PICs with exactly that many cases are listed.
    bool wanted = numCases >= int(PICSIZE) + 1 ? nmIsOpenPIC(pic)
                                               : nmIsClosedPIC(pic) && int(npicNumCases(pic)) == numCases;
    if (wanted) printSelector(stdout, pic->selector);
  });
  fflush(stdout);
}
