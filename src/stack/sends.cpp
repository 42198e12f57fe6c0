// Unlinked sends, relinking, translation-failure recovery, and the sends the
// engine makes itself when a lookup fails: doesNotUnderstand:,
// cannotReturn: and cannot-resume.
#include "stack/sends.h"

#include "ext/exError.h"
#include "mman/mmLoad.h"
#include "mman/mmNewSpace.h"
#include "mman/mmObj.h"
#include "mman/mmObjCheck.h"
#include "mman/mmObjLayout.h"
#include "mman/mmOldSpace.h"
#include "mman/mmRegistry.h"
#include "plat/ppcCpu.h"
#include "stack/contexts.h"
#include "stack/fatal.h"
#include "stack/flavour.h"
#include "stack/frames.h"
#include "stack/glue.h"
#include "stack/rtRoutines.h"
#include "stack/rtStack.h"
#include "stack/sendLog.h"
#include "stack/stackZone.h"
#include "tran/nmCompact.h"
#include "tran/nmLookup.h"
#include "tran/nmSend.h"
#include "tran/nmServices.h"
#include "tran/nmZone.h"
#include "tran/tMain.h"
#include "tran/tServices.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

bool doLogSends;

oop lookupClassOf(oop receiver) { return oopIsImm(receiver) ? immediateTable[receiver & 2] : objClassTag(receiver); }

q32 runtimeHandlerFor(oop cls, oop selector) {
  q32 nm = findMethod(selector, cls);
  if (isTranFailCode(nm) && nm != tranNotUnderstood) nm = handleTranFailure(cls, selector, nm);
  return nm;
}

namespace {

// Lays [words] on the stack, the first deepest and the last on top, as
// pushWord one after another would, with one move of sp.
void pushWords(std::initializer_list<q32> words) {
  stackS *stack = page();
  q32 at = stack->sp;
  stack->sp -= 4 * q32(words.size());
  for (q32 w : words) stackWord(at -= 4) = w;
}

// The class tag a bound site loads: the immediate's tag bits, else the class.
oop siteClassTag(oop receiver, oop lkpClass) { return oopIsImm(receiver) ? receiver & 3 : lkpClass; }

q32 nmArgCount(q32 nm) { return nmGetXNumArgs(nmAt(nm)); }

// The text of [selector] for a report: its characters, at most 127, when
// it is a byte object, else "<unknown>".
void selectorText(oop selector, char *out, size_t size) {
  if (!oopIsObj(selector) || objHasPtrs(selector) || !probablyObj(selector)) {
    snprintf(out, size, "<unknown>");
    return;
  }
  q32 n = std::min<q32>(objByteDataSize(selector), 127);
  snprintf(out, size, "%.*s", int(n), reinterpret_cast<const char *>(objBytePtr(selector)));
}

// ---- The unlinked-send procedure -----------------------------------------------
enum class Kind { normal, nonImmediate, noCheck, super };

q32 entryOffsetFor(Kind kind) {
  switch (kind) {
  case Kind::normal: return nMethodEntry;
  case Kind::nonImmediate: return nMethodEntryNonImmediate;
  default: return nMethodEntryNoCheck;
  }
}

bool mayBind(Kind kind, oop receiver, oop lkpClass) {
  if (!allowLinking) return false;
  if (kind != Kind::nonImmediate && oopIsImm(receiver)) return true;
  return isHybridContextClassTag(lkpClass) || lkpClass >= oldNewSpaceBoundary;
}

HistoryKind historyKind(Kind kind) {
  switch (kind) {
  case Kind::normal: return sendOrdinary;
  case Kind::nonImmediate: return sendNonImmediate;
  case Kind::noCheck: return sendNoCheck;
  default: return sendSuper;
  }
}

void unlinkedSend(Kind kind, oop receiver, oop selector, oop mclass, int numA) {
  vmAssert(couldBeNPC(topWord()));
  histSendTrace(receiver, selector, historyKind(kind));
  if (aidsBuilt && doLogSends) logSend(receiver, selector, numA);
  oop lkpClass;
  q32 nm;
  if (kind == Kind::super) {
    lkpClass = objSlot(mclass, 0);
    nm = lkpClass == nilOop() ? tranNotUnderstood : findMethod(selector, lkpClass);
  } else {
    lkpClass = kind == Kind::nonImmediate ? objClassTag(receiver) : lookupClassOf(receiver);
    nm = findMethod(selector, lkpClass);
    if (nm == tranNotUnderstood) nm = bindToMNUPIC(receiver, selector, numA);
  }
  if (nm == tranNotUnderstood) return doesNotUnderstand(numA, selector, kind == Kind::super ? mclass : 0);
  if (isTranFailCode(nm)) nm = retryTranslation(lkpClass, selector, nm);
  if (nm == tranAllocationFailed) sendAlone(receiver, numA);
  if (isTranFailCode(nm)) nm = handleTranFailure(lkpClass, selector, nm);
  if (nm == tranNotUnderstood) return doesNotUnderstand(numA, selector, kind == Kind::super ? mclass : 0);
  if (mayBind(kind, receiver, lkpClass))
    smashInlineCache(topWord(), siteClassTag(receiver, lkpClass), nm + entryOffsetFor(kind));
  pushWord(nm + nMethodGlueEntry);
  vmAssert(couldBeNPC(topWord()));
  vmAssert(page()->sp >= currentStack + 48);
}

}  // namespace

void CunlinkedSend(oop receiver, oop selector, int numA) { unlinkedSend(Kind::normal, receiver, selector, 0, numA); }
void CunlinkedSendNonImmediate(oop receiver, oop selector, int numA) {
  unlinkedSend(Kind::nonImmediate, receiver, selector, 0, numA);
}
void CunlinkedSendNoCheck(oop receiver, oop selector, int numA) {
  unlinkedSend(Kind::noCheck, receiver, selector, 0, numA);
}
void CunlinkedSendSuper(oop receiver, oop selector, oop mclass, int numA) {
  unlinkedSend(Kind::super, receiver, selector, mclass, numA);
}

void relinkSend(oop receiver, oop lkpClass, oop selector, q32 cnm) {
  q32 nm = findMethod(selector, lkpClass);
  if (isTranFailCode(nm)) {
    q32 top = popWord();
    if (nm == tranNotUnderstood) return doesNotUnderstand(int(nmArgCount(cnm)), selector, 0);
    nm = retryTranslation(lkpClass, selector, nm);
    if (nm == tranAllocationFailed) sendAlone(receiver, int(nmArgCount(cnm)));
    if (isTranFailCode(nm)) nm = handleTranFailure(lkpClass, selector, nm);
    pushWord(top);
    if (nm == tranNotUnderstood) {
      popWord();
      return doesNotUnderstand(int(nmArgCount(cnm)), selector, 0);
    }
  } else if (allowLinking && lkpClass >= oldNewSpaceBoundary && !isHybridContextClassTag(lkpClass)) {
    updateInlineCache(stackWord(page()->sp + 4), siteClassTag(receiver, lkpClass), cnm, nm);
  }
  stackWord(page()->sp) = nm + nMethodGlueEntry;
}

void CrtAbortSendMiss(oop receiver) {
  q32 callee = topWord() - nMethodAbortSendMissReturnOffset;
  histSendTrace(receiver, nmAt(callee)->selector, sendMiss);
  relinkSend(receiver, lookupClassOf(receiver), nmAt(callee)->selector, callee);
}

q32 retryTranslation(oop lookupClass, oop selector, q32 reason) {
  vmAssert(isTranFailCode(reason));
  if (reason == tranAllocationFailed) {
    compactNMethods();
    reason = findMethod(selector, lookupClass);
    if (reason == tranAllocationFailed) {
      stabilizeMostStacks();
      compactAllNMethods();
      reason = findMethod(selector, lookupClass);
    }
  }
  return reason;
}

q32 handleTranFailure(oop lookupClass, oop selector, q32 reason) {
  reason = retryTranslation(lookupClass, selector, reason);
  if (!isTranFailCode(reason) || reason == tranNotUnderstood) return reason;
  if (reason == tranAllocationFailed) endForZoneTooSmall(foundVMethod);
  if (reason == tranBadMethod) {
    const char *why = unreadableMethodReason(foundVMethod);
    char found[200];
    snprintf(found, sizeof found, "a method that cannot be translated: %s", why ? why : "it is damaged");
    reportUnrunnableMethod(lookupClass, selector, found);
  }
  char text[128], message[200];
  selectorText(selector, text, sizeof text);
  snprintf(message, sizeof message, "unexpected translation failure (selector '%s'), code = %d\n", text, int(reason));
  doReportError(message, 0x61406, __FILE__, 317);
  abort();
}

namespace {
constexpr ulonglong largestZoneBytes = ulonglong(maxNMethodZoneSlots) * 4;

// A -z that gives [method] the room it lacked: the zone grown by what the
// last translation asked for beyond the [room] it had, in whole 64 KiB.
ulonglong zoneAdvice(q32 room) {
  constexpr ulonglong step = 64 * 1024;
  q32 shortfall = nmAllocRequest > room ? nmAllocRequest - room : nmAllocRequest;
  ulonglong wanted = (ulonglong(nmZoneBlockBytes) + shortfall + step - 1) / step * step;
  return std::min(wanted, largestZoneBytes);
}
}  // namespace

void endForZoneTooSmall(oop method) {
  char name[300] = "a method";
  if (FILE *out = fmemopen(name, sizeof name - 1, "w")) {
    printMethod(out, method);
    fclose(out);
    name[strcspn(name, "\n")] = 0;  // the printer ends the name with a line
  }
  q32 room = nMethodRoom();
  ulonglong advice = zoneAdvice(room);
  char tail[160], text[600];
  if (advice > nmZoneBlockBytes)
    snprintf(tail, sizeof tail, "a zone of %u bytes has free; run with -z %lluk%s", nmZoneBlockBytes,
             static_cast<unsigned long long>(advice / 1024), advice < largestZoneBytes ? " or more" : "");
  else
    snprintf(tail, sizeof tail, "the largest zone (%u bytes) has free", nmZoneBlockBytes);
  snprintf(text, sizeof text,
           "the native code of %s does not fit the native-method zone: it needs more than the %u bytes %s", name,
           room, tail);
  doReportError(text, errBlameUser | errError, nullptr, 0);
  vmExit(1);
}

// ---- doesNotUnderstand: ------------------------------------------------------------
namespace {

oop dnuSelector;
int dnuNumArgs;
oop dnuMClass;

// A nil-filled pointer object of [slots] slots of class [cls], in new space
// when it fits, else in old space with its reserve; fatal when neither has room.
oop allocRuntimeObject(oop cls, q32 slots, const char *what) {
  oop nil = nilOop();
  oop o = allocInNewSpace(cls, oopInt(4 * slots), hasPtrsBit, nil);
  if (o == nonOop) o = allocInOldSpace(cls, oopInt(4 * slots), hasPtrsBit, nil, true);
  if (o == nonOop) reportAllocFailure(what, __FILE__, __LINE__);
  return o;
}

[[noreturn]] void fatalReport(const char *text, errorStatus code) {
  doReportError(text, code, __FILE__, __LINE__);
  abort();
}

oop newElseOld(oop cls, oopInt bytes, oopUInt flags, oop fill) {
  oop o = allocInNewSpace(cls, bytes, flags, fill);
  return o != nonOop ? o : allocInOldSpace(cls, bytes, flags, fill, true);
}

// Bumped in eden where it has room (a forwarder's every send makes one),
// its body written here.
oop argumentArray(int na, const oop *va) {
  oop array = allocInEdenInline(sysOop(arrayClassX), 4 * q32(na), hasPtrsBit, 1, newElseOld);
  if (array == nonOop) reportAllocFailure("doesNotUnderstand arguments", __FILE__, __LINE__);
  // A new object needs no store check; one in old space (eden was full) does.
  if (objIsNew(array)) {
    for (int i = 0; i < na; i++) objSetSlotNoCheck(array, q32(i), va[i]);
  } else {
    for (int i = 0; i < na; i++) objStoreSlot(array, q32(i), va[i]);
  }
  return array;
}

// The Message for a one-argument handler: selector, arguments and, for a
// class of exactly three named slots, mclass.  A class of fewer than two
// named slots cannot hold it.
oop messageFor(oop selector, oop array, oop mclass) {
  oop cls = sysOop(messageClassX);
  q32 named = classFixedFields(cls);
  if (named < 2) {
    char text[120];
    snprintf(text, sizeof text, "Message class 0x%x has %u named instance variables, fewer than two", cls, named);
    fatalReport(text, 0x62400);
  }
  oop message = allocRuntimeObject(cls, named, "doesNotUnderstand message");
  objStoreSlot(message, 0, selector);
  objStoreSlot(message, 1, array);
  if (named == 3) objStoreSlot(message, 2, mclass ? mclass : nilOop());
  return message;
}

// Drops the receiver and first n - 2 arguments that the caller pushed for a
// send of n > 2 arguments: the return pc on top moves over the receiver.
void dropPushedArguments(int n) {
  q32 rpc = popWord();
  page()->sp += 4 * q32(n - 2);
  stackWord(page()->sp) = rpc;
}

// The stacked arguments 1 .. n - 2 (argument 1 deepest) into [out], then
// r15 and r16.
void collectArguments(int n, oop arg1, oop arg2, oop *out) {
  q32 sp = page()->sp;  // the return pc; argument n - 2 above it
  for (int k = 1; k <= n - 2; k++) out[k - 1] = stackWord(sp + 4 * q32(n - 1 - k));
  out[n - 2] = arg1;
  out[n - 1] = arg2;
}

int dnuStacked(int n, oop receiver, oop arg1, oop arg2) {
  oop args[256];
  collectArguments(n, arg1, arg2, args);
  dropPushedArguments(n);
  return layDoesNotUnderstand(n, receiver, dnuSelector, dnuMClass, args);
}

// ---- Forwarders -------------------------------------------------------------------
// Object>>doesNotUnderstand: asks System to explain the selector and, when
// it has no explanation, sends doesNotUnderstand:arguments:.  A class that
// overrides that second method and inherits the first (a proxy, a
// forwarder) has it called at once with the selector and the argument
// Array, without the Message and the two steps between.  The selectors the
// engine itself sends, which System>>explain:to:with: explains, still take
// the whole road.

constexpr char forwardText[] = "doesNotUnderstand:arguments:";
constexpr q32 forwardTextSize = sizeof forwardText - 1;

bool engineExplains(oop selector) {
  for (int x : {mustBeBooleanSelectorX, attemptToAssignSelectorX, cannotReturnSelectorX, cannotResumeSelectorX,
                badBytecodeSelectorX})
    if (selector == sysOop(x)) return true;
  return false;
}

bool readableClass(oop cls) { return oopIsObj(cls) && objHasPtrs(cls) && objOopDataSlots(cls) >= 3; }

// The class every kernel class descends from, reached from Message; 0
// when the chain cannot be read.
oop rootClass() {
  oop cls = sysOop(messageClassX);
  for (int depth = 0; readableClass(cls) && depth < 64; ++depth) {
    oop super = objSlot(cls, 0);
    if (super == nilOop()) return cls;
    cls = super;
  }
  return 0;
}

bool isForwardSelector(oop o) {
  return isByteObject(o) && objClassTag(o) == sysOop(byteSymbolClassX) && objByteDataSize(o) == forwardTextSize &&
         memcmp(objBytePtr(o), forwardText, forwardTextSize) == 0;
}

// The Symbol doesNotUnderstand:arguments:, found once among the keys of
// [root]'s method dictionary and checked again on every use; 0 when the
// root class has no such method.
oop forwardSelector(oop root) {
  static oop found;
  if (found && isForwardSelector(found)) return found;
  found = 0;
  oop dict = objSlot(root, 1);
  if (!oopIsObj(dict) || !objHasPtrs(dict) || !readableClass(objClass(dict))) return 0;
  q32 named = classFixedFields(objClass(dict)), slots = objOopDataSlots(dict);
  for (q32 k = named; k + 1 < slots; k += 2)
    if (isForwardSelector(objSlot(dict, k))) return found = objSlot(dict, k);
  return 0;
}

// The last class found to be a forwarder: its doesNotUnderstand: and
// doesNotUnderstand:arguments: as compiled methods, which stay what they
// are while their native methods may move, and the native method of the
// second with the lookup generation it was found in.  In that generation
// it is the answer; in a later one, one look-up confirms it.
struct Forwarder {
  oop cls, handlerMethod, forward, forwarderMethod;
  q32 own;
  ulonglong generation;
};
Forwarder lastForwarder;

// The doesNotUnderstand:arguments: of [cls] to call at once, whose
// doesNotUnderstand: handler is [handler]; 0 for the whole road.  Plain
// lookups only: a failure of any leaves the decision to the whole road.
q32 forwarderFor(oop cls, q32 handler, oop selector) {
  if (engineExplains(selector)) return 0;
  Forwarder &last = lastForwarder;
  if (last.cls == cls && last.handlerMethod == nmAt(handler)->ms) {
    if (last.generation == lookupGeneration) return last.own;
    q32 own = findMethod(last.forward, cls);
    if (!isTranFailCode(own) && nmAt(own)->ms == last.forwarderMethod) {
      last.own = own;
      last.generation = lookupGeneration;
      return own;
    }
  }
  last = {};
  oop root = rootClass();
  oop forward = root ? forwardSelector(root) : 0;
  if (forward == 0 || findMethod(sysOop(doesNotUnderstandSelectorX), root) != handler) return 0;
  q32 kernels = findMethod(forward, root);
  if (isTranFailCode(kernels)) return 0;
  q32 own = findMethod(forward, cls);
  if (isTranFailCode(own) || own == kernels || nmArgCount(own) != 2) return 0;
  last = {cls, nmAt(handler)->ms, forward, nmAt(own)->ms, own, lookupGeneration};
  return own;
}

}  // namespace

void sendAlone(oop receiver, int numA) {
  oop args[256];
  // The glue of the send under way left its last two arguments in r15 and r16.
  oop arg1 = oop(ppcRegs.gpr[regArg1]), arg2 = oop(ppcRegs.gpr[regArg2]);
  if (numA == 1) args[0] = arg1;
  if (numA >= 2) collectArguments(numA, arg1, arg2, args);
  if (numA > 2) dropPushedArguments(numA);
  runAloneFromContext(foundVMethod, receiver, args, q32(numA));
}


void doesNotUnderstand(int numArgs, oop selector, oop superMClass) {
  dnuSelector = selector;
  dnuNumArgs = numArgs;
  dnuMClass = superMClass;
  pushWord(dnuPChAddr[std::min(numArgs, 4)]);
}

int layDoesNotUnderstand(int na, oop receiver, oop selector, oop mclass, const oop *va) {
  q32 nm = runtimeHandlerFor(lookupClassOf(receiver), sysOop(doesNotUnderstandSelectorX));
  if (nm == tranNotUnderstood) fatalReport("No method found for doesNotUnderstand:", 0x22400);
  return layDoesNotUnderstandTo(nm, na, receiver, selector, mclass, va);
}

int layDoesNotUnderstandTo(q32 nm, int na, oop receiver, oop selector, oop mclass, const oop *va) {
  oop cls = lookupClassOf(receiver);
  q32 handlerArgs = nmArgCount(nm);
  vmAssert(handlerArgs == 1 || handlerArgs == 2 || handlerArgs == 3);
  if (handlerArgs == 1) {
    if (q32 forwarder = forwarderFor(cls, nm, selector)) {
      nm = forwarder;
      handlerArgs = 2;
    }
  }
  oop array = argumentArray(na, va);
  if (handlerArgs == 2) {  // the send laid in one step: entry, arguments, receiver
    pushWords({nm + nMethodGlueEntry, array, selector, receiver});
    return 3;
  }
  pushWord(nm + nMethodGlueEntry);
  if (handlerArgs == 1) {
    oop message = messageFor(selector, array, mclass);
    pushWords({message, receiver});
    return 2;
  }
  fatalReport("Three-argument doesNotUnderstand: dispatch not implemented", 0x62400);
}

void doesNotUnderstandWA(int na, oop receiver, oop selector, oop mclass, const oop *va) {
  if (layDoesNotUnderstand(na, receiver, selector, mclass, va) == 2) backToNcodePop1();
  backToNcodePop2();
}

int Cdnu0(oop receiver) { return layDoesNotUnderstand(0, receiver, dnuSelector, dnuMClass, nullptr); }
int Cdnu1(oop receiver, oop arg1) { return layDoesNotUnderstand(1, receiver, dnuSelector, dnuMClass, &arg1); }
int Cdnu2(oop receiver, oop arg1, oop arg2) {
  oop args[2] = {arg1, arg2};
  return layDoesNotUnderstand(2, receiver, dnuSelector, dnuMClass, args);
}
int Cdnu3(oop receiver, oop arg1, oop arg2) { return dnuStacked(3, receiver, arg1, arg2); }
int CdnuMany(oop receiver, oop arg1, oop arg2) {
  vmAssert(dnuNumArgs > 2 && dnuNumArgs <= 255);
  return dnuStacked(std::clamp(dnuNumArgs, 3, 255), receiver, arg1, arg2);
}

void sendTwoArgumentsFromRuntime(oop receiver, oop selector, oop arg1, oop arg2) {
  q32 nm = runtimeHandlerFor(lookupClassOf(receiver), selector);
  if (nm == tranNotUnderstood) {
    oop args[2] = {arg1, arg2};
    doesNotUnderstandWA(2, receiver, selector, 0, args);
  }
  vmAssert(nmArgCount(nm) == 2);
  pushWords({nm + nMethodGlueEntry, arg2, arg1, receiver});
  backToNcodePop2();
}

// ---- cannotReturn: and cannot-resume -------------------------------------------------
void CcantReturn(oop result) {
  oop context = contextOnTop;
  oop selector = sysOop(cannotReturnSelectorX);
  q32 nm = runtimeHandlerFor(objClassTag(context), selector);
  if (nm == tranNotUnderstood) doesNotUnderstandWA(1, context, selector, 0, &result);
  vmAssert(nmArgCount(nm) == 1);
  pushWords({nm + nMethodGlueEntry, result, context});
  backToNcodePop1();
}

void CrtCannotResume() {
  q32 fp = page()->fp;
  vmAssert(!frameIsRoot(fp));
  oop context = frameIsHybrid(fp) ? frameContext(fp) : frameMakeHybrid(fp, false);
  stackWord(page()->sp) = nmAddr(frameNMethod(fp)) + nMethodCannotResumeEntry;
  oop selector = sysOop(cannotResumeSelectorX);
  q32 nm = runtimeHandlerFor(objClassTag(context), selector);
  if (nm == tranNotUnderstood) doesNotUnderstandWA(0, context, selector, 0, nullptr);
  vmAssert(nmArgCount(nm) == 0);
  pushWords({nm + nMethodGlueEntry, context});
  backToNcodePop0();
}
