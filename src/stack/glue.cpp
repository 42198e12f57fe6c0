// The glue routines on the processor's register file, and re-entry.  The
// ending of a primitive goes on with the road that gives up levels of
// messages from C (stack/cEntries) when its own level was given up, or
// gives up the orphaned levels on top.
#include "stack/glue.h"

#include "mman/mmRegistry.h"
#include "plat/lnxArena.h"
#include "plat/ppcCpu.h"
#include "plat/ppcJitLeaf.h"
#include "stack/cEntries.h"
#include "stack/contexts.h"
#include "stack/flavour.h"
#include "stack/glueFloatLeaf.h"
#include "stack/primCall.h"
#include "stack/primFallback.h"
#include "stack/rtRoutines.h"
#include "stack/stackZone.h"
#include "stack/zemOptions.h"
#include "tran/nmPrimTable.h"
#include "tran/nmServices.h"
#include "tran/nmZone.h"
#include "tran/tCgen.h"
#include "tran/tServices.h"

#include <cstdint>
#include <utility>

q32 minGluePC, maxGluePC;
q32 cantReturnPC;
q32 dnuPChAddr[5];
q32 primFailGlueShort, primFailGlueLong;
q32 entryTable[8];
q32 PrimGlueTable[5];
q32 UserPrimGlueTable[5];
q32 rtAbortRelinkSendToUnlinkedAddr;
q32 CStack, CFrame;

namespace {

q32 glueAddr[glueCount];
// The processor's machine stack: run-time routines are host code, so only
// the re-entry frame and the call-out marshalling use it.
constexpr q32 machineStackBytes = 64 * 1024;
q32 machineStackLow;

// ---- Register-file helpers ----------------------------------------------------------
inline q32 &word(q32 address) { return *hostPtrTo<q32>(address); }
inline stackS *pageVia(PpcRegs &r) { return stackAt(word(r.gpr[regCs])); }
inline void push(PpcRegs &r, q32 w) {
  r.gpr[regStack] -= 4;
  word(r.gpr[regStack]) = w;
}
inline q32 pop(PpcRegs &r) {
  q32 w = word(r.gpr[regStack]);
  r.gpr[regStack] += 4;
  return w;
}
// A word the routine has just stored, read alone: a wider load of two
// words stored singly (the page's fp and sp) waits for the stores to drain.
inline q32 singly(const q32 &w) { return *static_cast<const volatile q32 *>(&w); }
inline void savePointers(PpcRegs &r) {
  stackS *page = pageVia(r);
  page->fp = singly(r.gpr[regFrame]);
  page->sp = singly(r.gpr[regStack]);
}
// Reloads fp and sp from the page now current and continues at the word it
// pops (the link register then holds the continuation itself).
inline void continueFromPage(PpcRegs &r) {
  stackS *page = pageVia(r);
  r.gpr[regFrame] = singly(page->fp);
  r.gpr[regStack] = singly(page->sp);
  r.gpr[regReturn] = pop(r);
  r.lr = r.pc = r.gpr[regReturn];
}
// The same for a send the routine laid above the continuation: the [n]
// words on top go into r14, r15 and r16 first, and the entry below them is
// where execution goes on, as the re-entry routines would go.
inline void continueIntoLaidSend(PpcRegs &r, q32 n) {
  static constexpr GlueReg loaded[] = {regRcvr, regArg1, regArg2};
  stackS *page = pageVia(r);
  r.gpr[regFrame] = singly(page->fp);
  r.gpr[regStack] = singly(page->sp);
  for (q32 i = 0; i < n; i++) r.gpr[loaded[i]] = pop(r);
  r.gpr[regReturn] = pop(r);
  vmAssert(couldBeNPC(r.gpr[regReturn]));
  r.lr = r.pc = r.gpr[regReturn];
}

// How many times native code was entered afresh from the engine: only that
// changes the register file while a run-time routine runs.
q32 reentries;

// Calls a run-time routine as the calling convention does: whatever native
// code it ran meanwhile (a message sent from C), r1, r2 and r13 to r31 are
// the caller's again afterwards.  The registers are copied a word at a
// time: the processor has just stored them so, and a wider load of words
// stored singly waits for the stores to drain.  Put back only when native
// code did run.
// The copy is unrolled: a loop over volatile words runs five instructions
// a word.
template <size_t... I> inline void keepRegisters(const volatile q32 *gpr, q32 *kept, std::index_sequence<I...>) {
  kept[0] = gpr[1];
  kept[1] = gpr[2];
  ((kept[I + 2] = gpr[I + 13]), ...);
}
template <class Call> q32 callRuntime(PpcRegs &r, Call call) {
  q32 kept[21];
  keepRegisters(r.gpr, kept, std::make_index_sequence<19>());
  q32 before = reentries;
  q32 answer = call();
  if (reentries == before) return answer;
  r.gpr[1] = kept[0];
  r.gpr[2] = kept[1];
  for (int i = 13; i < 32; i++) r.gpr[i] = kept[i - 11];
  return answer;
}

// ---- Run-time stubs -------------------------------------------------------------------
enum class Push { returnAddress, r9First, nothing };
// What the routine answers: nothing, r14's value, or how many words of the
// send it laid go into registers (continueIntoLaidSend).
enum class Result { none, toR14, laidSend };

struct StubSpec {
  Push push;
  Result result;
  bool zeroR10;          // continues into a PIC whose case 0 compares r10
  GlueRuntimeCall call;  // the routine with its operands
};

HOST_PRIVATE GlueRuntimeCall runtimeCalls[glueCount];

// Runs the doesNotUnderstand: entry the registers continue at, if they do.
void runDnuEntryIfThere(PpcRegs &r);

template <const StubSpec &spec, GlueId id> void stub(PpcRegs &r) {
  if (spec.push == Push::r9First) push(r, r.gpr[regSuper]);
  if (spec.push != Push::nothing) {
    r.gpr[regReturn] = r.lr;
    push(r, r.lr);
  }
  savePointers(r);
  GlueRuntimeCall call = runtimeCalls[id];
  q32 answer = callRuntime(r, [&] { return call(r); });
  if (spec.result == Result::toR14) r.gpr[regRcvr] = answer;
  // A routine that laid no send (answering 0, or no count at all) leaves
  // the continuation it came with.
  bool laid = spec.result == Result::laidSend && answer >= 1 && answer <= 3;
  if (laid) continueIntoLaidSend(r, answer);
  else continueFromPage(r);
  if (spec.zeroR10) r.gpr[regClass] = 0;
  // A send that found no method goes on in a doesNotUnderstand: entry,
  // which runs at once rather than after a return to native code.
  if (spec.push != Push::nothing && spec.result != Result::toR14 && !laid) runDnuEntryIfThere(r);
}

#define R(n) r.gpr[n]
#define VOID_CALL(expr) [](const PpcRegs &r) -> q32 { expr; return 0; }
#define VALUE_CALL(expr) [](const PpcRegs &r) -> q32 { return expr; }
constexpr StubSpec plain(GlueRuntimeCall call) { return {Push::returnAddress, Result::none, false, call}; }
constexpr StubSpec valued(GlueRuntimeCall call) { return {Push::returnAddress, Result::toR14, false, call}; }
constexpr StubSpec unpushed(GlueRuntimeCall call) { return {Push::nothing, Result::none, false, call}; }
constexpr StubSpec unpushedSend(GlueRuntimeCall call) { return {Push::nothing, Result::laidSend, false, call}; }

// Unlinked sends: one family per send kind, the count constant below four.
template <int n> constexpr StubSpec sendSpec = plain(VOID_CALL(CunlinkedSend(R(regRcvr), R(regClass), n < 4 ? n : int(R(regNumArgs)))));
template <int n> constexpr StubSpec noCheckSpec = plain(VOID_CALL(CunlinkedSendNoCheck(R(regRcvr), R(regClass), n < 4 ? n : int(R(regNumArgs)))));
template <int n>
constexpr StubSpec nonImmediateSpec = plain(VOID_CALL(CunlinkedSendNonImmediate(R(regRcvr), R(regClass), n < 4 ? n : int(R(regNumArgs)))));
template <int n>
constexpr StubSpec superSpec = plain(VOID_CALL(CunlinkedSendSuper(R(regRcvr), R(regClass), R(regSuper), n < 4 ? n : int(R(regNumArgs)))));

constexpr StubSpec picAbortSendMissSpec = {Push::r9First, Result::none, true, VOID_CALL(CrtPICAbortSendMiss(R(regRcvr)))};
constexpr StubSpec abortRelinkSpec = {Push::r9First, Result::none, false, VOID_CALL(CrtAbortRelinkSendToUnlinked(R(regRcvr)))};
constexpr StubSpec extendClosedPICSpec = {Push::returnAddress, Result::none, true,
                                          VOID_CALL(CrtExtendClosedPIC(R(regRcvr), R(regAux)))};
constexpr StubSpec openPICSendMissSpec = plain(VOID_CALL(CrtOpenPICSendMiss(R(regRcvr), R(regAux))));
constexpr StubSpec mnuFromPICSpec = {Push::returnAddress, Result::laidSend, false,
                                     VALUE_CALL(q32(CrtMNUFromPICLaying(R(regRcvr), R(regArg1), R(regArg2), R(regAux))))};
constexpr StubSpec dnu0Spec = unpushedSend(VALUE_CALL(q32(Cdnu0(R(regRcvr)))));
constexpr StubSpec dnu1Spec = unpushedSend(VALUE_CALL(q32(Cdnu1(R(regRcvr), R(regArg1)))));
constexpr StubSpec dnu2Spec = unpushedSend(VALUE_CALL(q32(Cdnu2(R(regRcvr), R(regArg1), R(regArg2)))));
constexpr StubSpec dnu3Spec = unpushedSend(VALUE_CALL(q32(Cdnu3(R(regRcvr), R(regArg1), R(regArg2)))));
constexpr StubSpec dnuManySpec = unpushedSend(VALUE_CALL(q32(CdnuMany(R(regRcvr), R(regArg1), R(regArg2)))));
void runDnuEntryIfThere(PpcRegs &r) {
  static constexpr PpcGlueRoutine entries[] = {stub<dnu0Spec, glue_dnu0>, stub<dnu1Spec, glue_dnu1>,
                                               stub<dnu2Spec, glue_dnu2>, stub<dnu3Spec, glue_dnu3>,
                                               stub<dnuManySpec, glue_dnuMany>};
  q32 k = (r.pc - dnuPChAddr[0]) / 4;
  if (r.pc >= dnuPChAddr[0] && r.pc <= dnuPChAddr[4] && dnuPChAddr[0] != 0) entries[k](r);
}
constexpr StubSpec cantReturnSpec = unpushed(VOID_CALL(CcantReturn(R(regRcvr))));
constexpr StubSpec rootReturnSpec = plain(VOID_CALL(CrootReturn()));
constexpr StubSpec abortSendSpec = plain(VOID_CALL(CrtAbortSend()));
constexpr StubSpec abortPrimFailSpec = plain(VOID_CALL(CrtAbortPrimFail(R(regClass))));
constexpr StubSpec endLoopSpec = plain(VOID_CALL(CrtEndLoop()));
constexpr StubSpec carefulCallPrimSpec = valued(VALUE_CALL(CrtCarefulCallPrim(R(regRcvr))));
constexpr StubSpec notBooleanSpec = plain(VOID_CALL(CrtNotBoolean(R(regRcvr), R(regNumArgs))));
constexpr StubSpec notBooleanTrueSpec = plain(VOID_CALL(CrtNotBooleanTrue(R(regRcvr), R(regNumArgs))));
constexpr StubSpec notBooleanFalseSpec = plain(VOID_CALL(CrtNotBooleanFalse(R(regRcvr), R(regNumArgs))));
constexpr StubSpec makeFullBlockSpec = valued(VALUE_CALL(CrtMakeFullBlock(R(regRcvr))));
constexpr StubSpec makeFullCopyingBlockSpec = valued(VALUE_CALL(CrtMakeFullCopyingBlock(R(regRcvr), R(regArg1))));
constexpr StubSpec makeCopyingBlockSpec = valued(VALUE_CALL(CrtMakeCopyingBlock(R(regRcvr), R(regArg1))));
constexpr StubSpec makeCopyingBlock1Spec = valued(VALUE_CALL(CrtMakeCopyingBlock1(R(regRcvr), R(regArg1))));
constexpr StubSpec consArraySpec = valued(VALUE_CALL(CrtConsArray(R(regRcvr))));
constexpr StubSpec createArraySpec = valued(VALUE_CALL(CrtCreateArray(R(regArg1))));
constexpr StubSpec loadThisContextSpec = valued(VALUE_CALL(CLoadThisContext()));
constexpr StubSpec loadContextInstVarSpec = valued(VALUE_CALL(CLoadContextInstVar(R(regRcvr), R(regNumArgs))));
constexpr StubSpec storeContextInstVarSpec = valued(VALUE_CALL(CrtStoreContextInstVar(R(regArg1), R(regRcvr), R(regNumArgs))));
constexpr StubSpec checkStoreSpec = plain(VOID_CALL(CrtCheckStore(R(regArg1), R(regRcvr))));
constexpr StubSpec attemptToAssignSpec = plain(VOID_CALL(CrtAttemptToAssign(R(regArg1), R(regRcvr), R(regNumArgs))));
constexpr StubSpec checkObjOkSpec = plain(VOID_CALL(CrtCheckObjOk(R(regArg1))));
constexpr StubSpec badBytecodeSpec = plain(VOID_CALL(CrtBadBytecode(R(regRcvr))));
constexpr StubSpec methodReturnSpec = valued(VALUE_CALL(CrtMethodReturn(R(regRcvr), R(regArg1))));
constexpr StubSpec cannotResumeSpec = plain(VOID_CALL(CrtCannotResume()));
constexpr StubSpec traceLinkedSendSpec = plain(VOID_CALL(CrtTraceLinkedSend(R(regRcvr), R(regAux))));
constexpr StubSpec traceOpenPICSpec = plain(VOID_CALL(CrtTraceOpenPIC(R(regRcvr), R(regAux))));

// The fast paths answer without touching the Smalltalk stack or the page.
void rtLoadThisContext(PpcRegs &r) {
  q32 method = word(r.gpr[regFrame] - 8);
  if (method & 1) {
    r.gpr[regRcvr] = word(r.gpr[regFrame] - 4);
    return;
  }
  stub<loadThisContextSpec, glue_LoadThisContext>(r);
}

void rtLoadContextInstVar(PpcRegs &r) {
  oop context = r.gpr[regRcvr];
  // The object-table entry: body pointer, then the class word, whose bit 0
  // marks a hybrid context.
  if ((word(context + 4) & 1) == 0) {
    r.gpr[regRcvr] = word(word(context) + r.gpr[regNumArgs]);
    return;
  }
  stub<loadContextInstVarSpec, glue_LoadContextInstVar>(r);
}

void bareReturn(PpcRegs &) {}

// ---- Primitive glue ---------------------------------------------------------------------
// Records the primitive in progress: r9 pushed, the pointers and the failure
// address (the link register) saved, the receiver and [regArgs] register
// arguments stored.  The error field starts as nil so that an answer of 0
// without failPrimitive fails with nil rather than a stale error.
stackS *enterPrimitive(PpcRegs &r, int regArgs) {
  push(r, r.gpr[regSuper]);
  stackS *page = pageVia(r);
  page->sp = r.gpr[regStack];
  page->fp = r.gpr[regFrame];
  page->primFailAddr = r.lr;
  page->primRcvr = r.gpr[regRcvr];
  page->primError = sysOopRegistry ? nilOop() : nonOop;
  if (regArgs >= 1) page->primRegArg[0] = r.gpr[regArg1];
  if (regArgs >= 2) page->primRegArg[1] = r.gpr[regArg2];
  return page;
}

void primFailGlue(PpcRegs &r);
void primFailShort(PpcRegs &r);

// After the function answered [answer]: a committed primitive's answer
// replaces the provisional one in its frame; an uncommitted answer of 0 is a
// failure whatever the arity (failPrimitive answered 0, or the function broke
// its contract, which must not hand oop 0 to Smalltalk).
void leavePrimitive(PpcRegs &r, oop answer) {
  if (cSideAbandoned()) continueAbandoning();  // the primitive's level was given up
  stackS *page = pageVia(r);
  if (orphanedLevelOnTop) giveUpOrphanedLevels(answer, page->primRcvr == 0 && page->fp != r.gpr[regFrame]);
  // A committed primitive whose frame is gone again (a careful call from
  // inside it ran the method's primitive and returned from that frame)
  // answers the sender straight away: the word above the continuation is
  // the sender's own.
  bool frameOnTop = page->fp != r.gpr[regFrame];
  r.gpr[regFrame] = singly(page->fp);
  r.gpr[regStack] = singly(page->sp);
  if (page->primRcvr == 0 && frameOnTop) {
    if (answer == nonOop) answer = word(r.gpr[regStack] + 4);  // keep the provisional answer
    word(r.gpr[regStack] + 4) = answer;
    page->primNumArgs = 0;
  } else if (answer == nonOop) {
    if (page->primRcvr != 0) return primFailGlue(r);
    answer = sysOopRegistry ? nilOop() : nonOop;  // a broken contract; with the frame gone it cannot fail
  }
  r.gpr[regRcvr] = answer;
  page->primRcvr = 0;
  r.gpr[regReturn] = pop(r);
  r.lr = r.pc = r.gpr[regReturn];
  // A failure: the word failPrimitive pushed is the short failure glue,
  // whose work is done here, so that native code goes on at the failure
  // address without a second glue call and a round through the interpreter.
  if (r.pc == primFailGlueShort) primFailShort(r);
}

// The receiver and arguments of a primitive of [n] arguments: the last two
// in r15 and r16, the others on the Smalltalk stack above the pushed r9
// (argument 1 at sp + 4n - 8, the receiver above it).
int gatherArgs(const PpcRegs &r, int n, oop *a) {
  a[0] = r.gpr[regRcvr];
  q32 arg1 = r.gpr[regStack] + 4 * q32(n) - 8;
  for (int k = 1; k <= n - 2; k++) a[k] = word(arg1 - 4 * q32(k - 1));
  if (n >= 2) a[n - 1] = r.gpr[regArg1];
  if (n >= 1) a[n] = r.gpr[n >= 2 ? regArg2 : regArg1];
  return n;
}

// A primitive of no or one argument whose fast path answered: the state the
// full road leaves after such an answer (r9 pushed and popped again, the
// page's pointers saved, no primitive in progress), the answer in r14 and
// the return through r9.  No record of the primitive is written: with
// nothing in progress nothing reads it.
template <class Answer> bool answeredWith(PpcRegs &r, Answer fast) {
  q32 back = r.gpr[regSuper];
  if ((back & 3) != 0 || back < minNZonePC || back > maxNZonePC) return false;
  oop answer = fast();
  if (answer == nonOop) return false;
  q32 sp = r.gpr[regStack] - 4;
  word(sp) = back;
  stackS *page = pageVia(r);
  page->sp = sp;
  page->fp = r.gpr[regFrame];
  page->primRcvr = 0;
  r.gpr[regRcvr] = answer;
  r.gpr[regReturn] = back;
  r.lr = r.pc = back;
  return true;
}
bool answeredBy(PpcRegs &r, FastPrimFn1 fast) {
  return answeredWith(r, [&] { return fast(r.gpr[regRcvr], r.gpr[regArg1]); });
}
bool answeredBy(PpcRegs &r, FastPrimFn0 fast) {
  return answeredWith(r, [&] { return fast(r.gpr[regRcvr]); });
}
bool answeredFast0(PpcRegs &r) {
  FastPrimFn0 fast = fastPrimitive0Of(r.gpr[regPrimFn]);
  return fast && answeredBy(r, fast);
}

bool answeredFast(PpcRegs &r) {
  FastPrimFn1 fast = fastPrimitiveOf(r.gpr[regPrimFn]);
  return fast && answeredBy(r, fast);
}

// A one-argument primitive that fails at once: the state the full road
// leaves at the failure address (r9 pushed, the page's record of the
// failed primitive with the word failPrimitive pushes below r9, r14 the
// receiver, r10 the error object, r15 and r16 the register arguments),
// without calling the function.  A traced failure takes the full road.
// The fast path that answers for a failed primitive's fallback (see
// primFallback.h), or null.
FastPrimFn1 fallbackFor(const PpcRegs &r) {
  return fallbackFastPath(r.gpr[regSuper], r.gpr[regPrimFn], r.gpr[regRcvr]);
}

bool failedBy(PpcRegs &r, QuickFailFn1 fails) {
  if (zemOptionSet(zem_tracePrimFailures)) return false;
  oop error = fails(r.gpr[regRcvr], r.gpr[regArg1]);
  if (error == nonOop) return false;
  // A fallback that only sends the argument on answers as its send would.
  FastPrimFn1 fallback = fallbackFor(r);
  if (fallback && answeredBy(r, fallback)) return true;
  stackS *page = enterPrimitive(r, 1);
  page->primNumArgs = 1;
  page->primError = error;
  page->sp = r.gpr[regStack] - 4;
  word(page->sp) = primFailGlueShort;
  page->primRcvr = 0;
  r.gpr[regReturn] = primFailGlueShort;
  primFailShort(r);
  return true;
}

// The fast path's answer or the quick failure of a one-argument primitive.
bool answeredOrFailedFast(PpcRegs &r) {
  const FastPrimSlot *s = fastPrimSlotFor(r.gpr[regPrimFn]);
  if (!s) return false;
  return (s->fast && answeredBy(r, s->fast)) || (s->fails && failedBy(r, s->fails));
}

// The same for translated code, which calls it from the block itself; a
// block that loads the primitive's function itself has its fast path
// bound once, when it is translated.
q32 primGlue1Leaf(PpcRegs &r) { return answeredFast(r) ? r.gpr[regReturn] : 0; }
q32 boundPrimGlue1Leaf(PpcRegs &r, uintptr_t fast) {
  return answeredBy(r, reinterpret_cast<FastPrimFn1>(fast)) ? r.gpr[regReturn] : 0;
}
// A function without a fast path but with a quick failure binds the leaf
// of its failure: where the function fails at once and its method's
// fallback only sends the argument on, the fast path of that send's method
// answers in the calling block; everything else declines to the full road.
q32 boundFallbackLeaf(PpcRegs &r, uintptr_t fails) {
  if (zemOptionSet(zem_tracePrimFailures)) return 0;
  if (reinterpret_cast<QuickFailFn1>(fails)(r.gpr[regRcvr], r.gpr[regArg1]) == nonOop) return 0;
  FastPrimFn1 fallback = fallbackFor(r);
  return fallback && answeredBy(r, fallback) ? r.gpr[regReturn] : 0;
}
PpcLeafBinding bindPrimGlue1Leaf(q32 fn) {
  const FastPrimSlot *s = fastPrimSlotFor(fn);
  if (!s) return {};
  if (s->fast) return {boundPrimGlue1Leaf, reinterpret_cast<uintptr_t>(s->fast)};
  if (s->fails) return {boundFallbackLeaf, reinterpret_cast<uintptr_t>(s->fails)};
  return {};
}
// The zero-argument glue's leaves, alike.
q32 primGlue0Leaf(PpcRegs &r) { return answeredFast0(r) ? r.gpr[regReturn] : 0; }
q32 boundPrimGlue0Leaf(PpcRegs &r, uintptr_t fast) {
  return answeredBy(r, reinterpret_cast<FastPrimFn0>(fast)) ? r.gpr[regReturn] : 0;
}
PpcLeafBinding bindPrimGlue0Leaf(q32 fn) {
  FastPrimFn0 fast = fastPrimitive0Of(fn);
  if (!fast) return {};
  return {boundPrimGlue0Leaf, reinterpret_cast<uintptr_t>(fast)};
}
// The two-argument glue's bound leaves, for the few functions with a fast
// path of two arguments.
struct FastPrim2 {
  q32 fn;
  FastPrimFn2 fast;
};
constexpr int maxFastPrims2 = 4;
FastPrim2 fastPrims2[maxFastPrims2];
int fastPrim2Count;
q32 boundPrimGlue2Leaf(PpcRegs &r, uintptr_t fast) {
  return answeredWith(r, [&] {
    return reinterpret_cast<FastPrimFn2>(fast)(r.gpr[regRcvr], r.gpr[regArg1], r.gpr[regArg2]);
  }) ? r.gpr[regReturn] : 0;
}
PpcLeafBinding bindPrimGlue2Leaf(q32 fn) {
  for (int n = 0; n < fastPrim2Count; n++)
    if (fastPrims2[n].fn == fn) return {boundPrimGlue2Leaf, reinterpret_cast<uintptr_t>(fastPrims2[n].fast)};
  return {};
}
// The emitters of fast paths of the floors above, which the runtime knows
// only through them: one list for each count of arguments.
template <class Emitter> struct FastLeafEmitters {
  static constexpr int most = 4;
  Emitter emitters[most];
  int count;
  void add(Emitter emit) {
    for (int n = 0; n < count; n++)
      if (emitters[n] == emit) return;  // registered again on a restart
    vmAssert(count < most);
    if (count < most) emitters[count++] = emit;
  }
  template <class Fast>
  bool emit(Xbyak::CodeGenerator &g, Fast fast, PpcForward &declined, PpcLeafChanges &changes) const {
    for (int n = 0; n < count; n++)
      if (emitters[n](g, fast, declined, changes)) return true;
    return false;
  }
};
FastLeafEmitters<FastLeafEmitter> fastLeafEmitters1;
FastLeafEmitters<FastLeafEmitter2> fastLeafEmitters2;
bool emitFastLeafAbove(Xbyak::CodeGenerator &g, FastPrimFn1 fast, PpcForward &declined, PpcLeafChanges &changes) {
  return fastLeafEmitters1.emit(g, fast, declined, changes);
}
bool emitFastLeafAbove(Xbyak::CodeGenerator &g, FastPrimFn2 fast, PpcForward &declined, PpcLeafChanges &changes) {
  return fastLeafEmitters2.emit(g, fast, declined, changes);
}
}  // namespace

void addFastLeafEmitter(FastLeafEmitter emit) { fastLeafEmitters1.add(emit); }
void addFastLeafEmitter(FastLeafEmitter2 emit) { fastLeafEmitters2.add(emit); }

void addFastPrimitive(oop (*fn)(oop, oop, oop), FastPrimFn2 fast) {
  uintptr_t at = reinterpret_cast<uintptr_t>(fn);
  if (at != q32(at)) return;  // the glue names functions by 32 bits
  for (int n = 0; n < fastPrim2Count; n++)
    if (fastPrims2[n].fn == at) {
      fastPrims2[n].fast = fast;
      return;
    }
  vmAssert(fastPrim2Count < maxFastPrims2);
  if (fastPrim2Count < maxFastPrims2) fastPrims2[fastPrim2Count++] = {q32(at), fast};
}

namespace {
// The bound leaf as code of the block itself, where there is such code.
bool emitPrimGlueLeaf(Xbyak::CodeGenerator &g, const PpcLeafBinding &bound, PpcForward &declined,
                      PpcLeafChanges &changes) {
  if (bound.routine == boundPrimGlue0Leaf)
    return emitFloatLeaf0(g, reinterpret_cast<FastPrimFn0>(bound.bound), declined, changes);
  if (bound.routine == boundPrimGlue2Leaf)
    return emitFastLeafAbove(g, reinterpret_cast<FastPrimFn2>(bound.bound), declined, changes);
  if (bound.routine != boundPrimGlue1Leaf) return false;
  FastPrimFn1 fast = reinterpret_cast<FastPrimFn1>(bound.bound);
  return emitFloatLeaf(g, fast, declined, changes) || emitIntegerLeaf(g, fast, declined, changes) ||
         emitFastLeafAbove(g, fast, declined, changes);
}

// The primitive the glue has called and waits for: where its activation
// lies (page, sp, failure address) and, once it has laid a send for the
// glue to enter, how many words of it go into registers.  A primitive that
// ends in a send (perform, block evaluation) hands it over this way rather
// than re-entering native code itself.
struct AwaitedPrimitive {
  q32 stack, sp, failAddr;
  q32 laidWords;
};
AwaitedPrimitive awaited;

// Calls primitive function [fn] on [a] for [page]'s primitive in progress,
// then answers it, or enters the send it laid.
void callAndLeavePrimitive(PpcRegs &r, stackS *page, q32 fn, const oop *a, int n) {
  AwaitedPrimitive outer = awaited;
  awaited = {currentStack, page->sp, page->primFailAddr, 0};
  oop answer = callRuntime(r, [&] { return callPrimFunction(fn, a, n); });
  q32 laid = awaited.laidWords;
  awaited = outer;
  if (laid) return continueIntoLaidSend(r, laid);
  leavePrimitive(r, answer);
}

// The primitive whose usual case ends its run (setRunEndingPrimitive).
struct RunEndingPrimitive {
  q32 fn;
  bool (*endsRun)(oop receiver);
};
RunEndingPrimitive runEnding;

template <int n> void rtPrimGlue(PpcRegs &r) {
  if (n == 0 && r.gpr[regPrimFn] == runEnding.fn && runEnding.fn != 0 && runEnding.endsRun(r.gpr[regRcvr])) {
    // The run has stopped: the page is left as the call of the function
    // would have left it, its registers no longer matter.
    enterPrimitive(r, 0)->primRcvr = 0;
    return;
  }
  if (n == 0 && answeredFast0(r)) return;
  if (n == 1 && answeredOrFailedFast(r)) return;
  stackS *page = enterPrimitive(r, n);
  oop a[3];
  gatherArgs(r, n, a);
  callAndLeavePrimitive(r, page, r.gpr[regPrimFn], a, n);
}

void primGlueMany(PpcRegs &r, int n) {
  if (n < 0 || n > MaxNonVarArgPrimNumArgs) n = MaxNonVarArgPrimNumArgs;
  stackS *page = enterPrimitive(r, 2);
  page->primNumArgs = n;
  oop a[MaxNonVarArgPrimNumArgs + 1];
  gatherArgs(r, n, a);
  callAndLeavePrimitive(r, page, r.gpr[regPrimFn], a, n);
}

void rtPrimGlue3(PpcRegs &r) {
  r.gpr[regNumArgs] = 3;
  primGlueMany(r, 3);
}
void rtPrimGlueMany(PpcRegs &r) { primGlueMany(r, int(r.gpr[regNumArgs])); }
template <int n> void pentry(PpcRegs &r) { primGlueMany(r, n); }

void rtPrimGlueVarArgMany(PpcRegs &r) {
  int n = int(r.gpr[regNumArgs]);
  stackS *page = enterPrimitive(r, 2);
  page->primNumArgs = n;
  q32 fn = r.gpr[regPrimFn], rcvr = r.gpr[regRcvr], r9Word = r.gpr[regStack];
  oop answer = callRuntime(r, [&] { return reinterpret_cast<primFnVarArg>(uintptr_t(fn))(rcvr, n, r9Word); });
  leavePrimitive(r, answer);
}

// The user function's ending re-enters native code from the page, through
// the landing of this processor run: no landing is set per call.
template <int n> void rtUPrimGlue(PpcRegs &r) {
  stackS *page = enterPrimitive(r, n < 2 ? n : 2);
  if (n > 3) page->primNumArgs = r.gpr[regNumArgs];
  nativeUPrimGlue(n, r.gpr[regPrimFn], r.gpr[regRcvr], r.gpr[regArg1], r.gpr[regArg2], int(r.gpr[regNumArgs]));
}

// The failure address with r14 the receiver, r10 the error object, r15 and
// r16 the register arguments, and r9 still on top of the Smalltalk stack.
void primFailGlue(PpcRegs &r) {
  stackS *page = pageVia(r);
  r.gpr[regRcvr] = page->primRcvr;
  page->primRcvr = 0;
  r.gpr[regClass] = page->primError;
  r.gpr[regArg1] = page->primRegArg[0];
  r.gpr[regArg2] = page->primRegArg[1];
  r.lr = r.pc = page->primFailAddr;
}

// Reached by popping the word failPrimitive pushed: r14 already holds the
// receiver it answered, and primRcvr was cleared on the way out.
void primFailShort(PpcRegs &r) {
  stackS *page = pageVia(r);
  r.gpr[regClass] = page->primError;
  r.gpr[regArg1] = page->primRegArg[0];
  r.gpr[regArg2] = page->primRegArg[1];
  r.lr = r.pc = page->primFailAddr;
}

#undef R
#undef VOID_CALL
#undef VALUE_CALL

// ---- The block ----------------------------------------------------------------------------
// A stub's routine; its default run-time call is recorded on the way.
template <const StubSpec &spec, GlueId id> PpcGlueRoutine stubFor() {
  runtimeCalls[id] = spec.call;
  return stub<spec, id>;
}

PpcGlueRoutine routineOf(GlueId id) {
  switch (id) {
  case glue_minGlueInstr: return bareReturn;
  case glue_maxGlueInstr: return bareReturn;
  case glue_unlinkedSend0: return stubFor<sendSpec<0>, glue_unlinkedSend0>();
  case glue_unlinkedSend1: return stubFor<sendSpec<1>, glue_unlinkedSend1>();
  case glue_unlinkedSend2: return stubFor<sendSpec<2>, glue_unlinkedSend2>();
  case glue_unlinkedSend3: return stubFor<sendSpec<3>, glue_unlinkedSend3>();
  case glue_unlinkedSendMany: return stubFor<sendSpec<4>, glue_unlinkedSendMany>();
  case glue_unlinkedSendNoCheck0: return stubFor<noCheckSpec<0>, glue_unlinkedSendNoCheck0>();
  case glue_unlinkedSendNoCheck1: return stubFor<noCheckSpec<1>, glue_unlinkedSendNoCheck1>();
  case glue_unlinkedSendNoCheck2: return stubFor<noCheckSpec<2>, glue_unlinkedSendNoCheck2>();
  case glue_unlinkedSendNoCheck3: return stubFor<noCheckSpec<3>, glue_unlinkedSendNoCheck3>();
  case glue_unlinkedSendNoCheckMany: return stubFor<noCheckSpec<4>, glue_unlinkedSendNoCheckMany>();
  case glue_unlinkedSendNonImmediate0: return stubFor<nonImmediateSpec<0>, glue_unlinkedSendNonImmediate0>();
  case glue_unlinkedSendNonImmediate1: return stubFor<nonImmediateSpec<1>, glue_unlinkedSendNonImmediate1>();
  case glue_unlinkedSendNonImmediate2: return stubFor<nonImmediateSpec<2>, glue_unlinkedSendNonImmediate2>();
  case glue_unlinkedSendNonImmediate3: return stubFor<nonImmediateSpec<3>, glue_unlinkedSendNonImmediate3>();
  case glue_unlinkedSendNonImmediateMany: return stubFor<nonImmediateSpec<4>, glue_unlinkedSendNonImmediateMany>();
  case glue_unlinkedSendSuper0: return stubFor<superSpec<0>, glue_unlinkedSendSuper0>();
  case glue_unlinkedSendSuper1: return stubFor<superSpec<1>, glue_unlinkedSendSuper1>();
  case glue_unlinkedSendSuper2: return stubFor<superSpec<2>, glue_unlinkedSendSuper2>();
  case glue_unlinkedSendSuper3: return stubFor<superSpec<3>, glue_unlinkedSendSuper3>();
  case glue_unlinkedSendSuperMany: return stubFor<superSpec<4>, glue_unlinkedSendSuperMany>();
  case glue_rtPICAbortSendMiss: return stubFor<picAbortSendMissSpec, glue_rtPICAbortSendMiss>();
  case glue_rtAbortRelinkSendToUnlinked: return stubFor<abortRelinkSpec, glue_rtAbortRelinkSendToUnlinked>();
  case glue_rtExtendClosedPIC: return stubFor<extendClosedPICSpec, glue_rtExtendClosedPIC>();
  case glue_rtOpenPICSendMiss: return stubFor<openPICSendMissSpec, glue_rtOpenPICSendMiss>();
  case glue_rtMNUFromPIC: return stubFor<mnuFromPICSpec, glue_rtMNUFromPIC>();
  case glue_dnu0: return stubFor<dnu0Spec, glue_dnu0>();
  case glue_dnu1: return stubFor<dnu1Spec, glue_dnu1>();
  case glue_dnu2: return stubFor<dnu2Spec, glue_dnu2>();
  case glue_dnu3: return stubFor<dnu3Spec, glue_dnu3>();
  case glue_dnuMany: return stubFor<dnuManySpec, glue_dnuMany>();
  case glue_cantReturn: return stubFor<cantReturnSpec, glue_cantReturn>();
  case glue_rootReturn: return stubFor<rootReturnSpec, glue_rootReturn>();
  case glue_rtAbortSend: return stubFor<abortSendSpec, glue_rtAbortSend>();
  case glue_rtAbortPrimFail: return stubFor<abortPrimFailSpec, glue_rtAbortPrimFail>();
  case glue_rtEndLoop: return stubFor<endLoopSpec, glue_rtEndLoop>();
  case glue_rtCarefulCallPrim: return stubFor<carefulCallPrimSpec, glue_rtCarefulCallPrim>();
  case glue_rtNotBoolean: return stubFor<notBooleanSpec, glue_rtNotBoolean>();
  case glue_rtNotBooleanTrue: return stubFor<notBooleanTrueSpec, glue_rtNotBooleanTrue>();
  case glue_rtNotBooleanFalse: return stubFor<notBooleanFalseSpec, glue_rtNotBooleanFalse>();
  case glue_rtMakeFullBlock: return stubFor<makeFullBlockSpec, glue_rtMakeFullBlock>();
  case glue_rtMakeFullCopyingBlock: return stubFor<makeFullCopyingBlockSpec, glue_rtMakeFullCopyingBlock>();
  case glue_rtMakeCopyingBlock: return stubFor<makeCopyingBlockSpec, glue_rtMakeCopyingBlock>();
  case glue_rtMakeCopyingBlock1: return stubFor<makeCopyingBlock1Spec, glue_rtMakeCopyingBlock1>();
  case glue_rtConsArray: return stubFor<consArraySpec, glue_rtConsArray>();
  case glue_rtCreateArray: return stubFor<createArraySpec, glue_rtCreateArray>();
  case glue_CreateArray: return stubFor<createArraySpec, glue_CreateArray>();
  case glue_MakeCopyingBlock1: return stubFor<makeCopyingBlock1Spec, glue_MakeCopyingBlock1>();
  case glue_MakeCopyingBlock: return stubFor<makeCopyingBlockSpec, glue_MakeCopyingBlock>();
  case glue_MakeFullCopyingBlock: return stubFor<makeFullCopyingBlockSpec, glue_MakeFullCopyingBlock>();
  case glue_MethodReturn: return stubFor<methodReturnSpec, glue_MethodReturn>();
  case glue_rtLoadThisContext: return rtLoadThisContext;
  case glue_LoadThisContext: return stubFor<loadThisContextSpec, glue_LoadThisContext>();
  case glue_rtLoadContextInstVar: return rtLoadContextInstVar;
  case glue_LoadContextInstVar: return stubFor<loadContextInstVarSpec, glue_LoadContextInstVar>();
  case glue_rtStoreContextInstVar: return stubFor<storeContextInstVarSpec, glue_rtStoreContextInstVar>();
  case glue_rtCheckStore: return stubFor<checkStoreSpec, glue_rtCheckStore>();
  case glue_rtAttemptToAssign: return stubFor<attemptToAssignSpec, glue_rtAttemptToAssign>();
  case glue_rtCheckObjOk: return stubFor<checkObjOkSpec, glue_rtCheckObjOk>();
  case glue_rtBadBytecode: return stubFor<badBytecodeSpec, glue_rtBadBytecode>();
  case glue_rtMethodReturn: return stubFor<methodReturnSpec, glue_rtMethodReturn>();
  case glue_rtCannotResume: return stubFor<cannotResumeSpec, glue_rtCannotResume>();
  case glue_rtTraceLinkedSend: return stubFor<traceLinkedSendSpec, glue_rtTraceLinkedSend>();
  case glue_rtTraceOpenPIC: return stubFor<traceOpenPICSpec, glue_rtTraceOpenPIC>();
  case glue_rtPrimGlue0: return rtPrimGlue<0>;
  case glue_rtPrimGlue1: return rtPrimGlue<1>;
  case glue_rtPrimGlue2: return rtPrimGlue<2>;
  case glue_rtPrimGlue3: return rtPrimGlue3;
  case glue_rtPrimGlueMany: return rtPrimGlueMany;
  case glue_pentry0: return pentry<0>;
  case glue_pentry1: return pentry<1>;
  case glue_pentry2: return pentry<2>;
  case glue_pentry3: return pentry<3>;
  case glue_pentry4: return pentry<4>;
  case glue_pentry5: return pentry<5>;
  case glue_pentry6: return pentry<6>;
  case glue_pentry7: return pentry<7>;
  case glue_rtPrimGlueVarArgMany: return rtPrimGlueVarArgMany;
  case glue_rtUPrimGlue0: return rtUPrimGlue<0>;
  case glue_rtUPrimGlue1: return rtUPrimGlue<1>;
  case glue_rtUPrimGlue2: return rtUPrimGlue<2>;
  case glue_rtUPrimGlue3: return rtUPrimGlue<3>;
  case glue_rtUPrimGlueMany: return rtUPrimGlue<4>;
  case glue_primFailGlue: return primFailGlue;
  case glue_primFailShort: return primFailShort;
  case glueCount: break;
  }
  return nullptr;
}

void fillTables() {
  auto at = [](GlueId id) { return glueAddr[id]; };
  minGluePC = at(glue_minGlueInstr);
  maxGluePC = at(glue_maxGlueInstr);
  rootReturnPC = at(glue_rootReturn);
  cantReturnPC = at(glue_cantReturn);
  for (int i = 0; i < 5; i++) {
    dnuPChAddr[i] = at(GlueId(glue_dnu0 + i));
    PrimGlueTable[i] = at(GlueId(glue_rtPrimGlue0 + i));
    UserPrimGlueTable[i] = at(GlueId(glue_rtUPrimGlue0 + i));
  }
  for (int i = 0; i < sendTableSize; i++) SendTable[i] = at(GlueId(glue_unlinkedSend0 + i));
  for (int i = 0; i < 8; i++) entryTable[i] = at(GlueId(glue_pentry0 + i));
  primFailGlueShort = at(glue_primFailShort);
  primFailGlueLong = at(glue_primFailGlue);
  rtAbortRelinkSendToUnlinkedAddr = at(glue_rtAbortRelinkSendToUnlinked);
#define RT(name) tRtRoutines[tRt_##name] = at(glue_##name);
#include "tran/tRuntime.def"
#undef RT
}

// ---- Re-entry -----------------------------------------------------------------------------
// Loads the registers for entering native code at the continuation on the
// current page, after popping [popped] words into r14, r15, r16.
void prepareReentry(int popped) {
  vmAssert(CStack != 0 && currentStack != 0);
  awaited = {};  // whichever glue call waited, its host frame is left behind
  ++reentries;
  PpcRegs &r = ppcRegs;
  r.gpr[regCs] = q32(uintptr_t(&currentStack));
  r.gpr[regBase] = runtimeBase;
  r.gpr[regSP] = CStack - 64;
  word(r.gpr[regSP]) = CStack;
  stackS *page = stackAt(currentStack);
  r.gpr[regFrame] = page->fp;
  r.gpr[regStack] = page->sp;
  q32 continuation;
  if (popped == 0) {
    continuation = pop(r);
    r.gpr[regRcvr] = word(r.gpr[regStack]);
  } else {
    static const GlueReg loaded[] = {regRcvr, regArg1, regArg2};
    for (int i = 0; i < popped; i++) r.gpr[loaded[i]] = pop(r);
    continuation = pop(r);
  }
  vmAssert(couldBeNPC(continuation));
  r.lr = r.pc = continuation;
}

[[noreturn]] void reenter(int popped) {
  prepareReentry(popped);
  ppcResume();
}

}  // namespace

bool glueAwaitsPrimitive() {
  stackS *page = stackAt(currentStack);
  return awaited.stack != 0 && awaited.stack == currentStack && awaited.laidWords == 0 && page->primRcvr != 0 &&
         page->sp == awaited.sp && page->primFailAddr == awaited.failAddr && awaited.failAddr != 0;
}

oop glueEntersLaidSend(int words) {
  vmAssert(words >= 1 && words <= 3 && awaited.stack == currentStack);
  awaited.laidWords = q32(words);
  return nilOop();
}

bool initGlue() {
  if (glueAddr[0]) {
    fillTables();
    return true;
  }
  if (!ppcInit()) return false;
  machineStackLow = arenaMap(machineStackBytes, arenaRW);
  if (!machineStackLow) return false;
  for (q32 id = 0; id < glueCount; id++) {
    q32 pc = ppcGlueAdd(routineOf(GlueId(id)));
    if (pc == 0 || (id > 0 && pc != glueAddr[id - 1] + 4)) {
      for (q32 j = 0; j < id; j++) ppcGlueSet((glueAddr[j] - ppcGlueFirstPC()) / 4, nullptr);
      if (pc) ppcGlueSet((pc - ppcGlueFirstPC()) / 4, nullptr);
      glueAddr[0] = 0;
      return false;
    }
    glueAddr[id] = pc;
  }
  q32 slot0 = (glueAddr[glue_rtPrimGlue0] - ppcGlueFirstPC()) / 4;
  ppcGlueSetLeaf(slot0, primGlue0Leaf);
  ppcGlueSetLeafBinder(slot0, regPrimFn, bindPrimGlue0Leaf);
  q32 slot1 = (glueAddr[glue_rtPrimGlue1] - ppcGlueFirstPC()) / 4;
  ppcGlueSetLeaf(slot1, primGlue1Leaf);
  ppcGlueSetLeafBinder(slot1, regPrimFn, bindPrimGlue1Leaf);
  q32 slot2 = (glueAddr[glue_rtPrimGlue2] - ppcGlueFirstPC()) / 4;
  ppcGlueSetLeafBinder(slot2, regPrimFn, bindPrimGlue2Leaf);
  ppcLeafEmitter = emitPrimGlueLeaf;
  fillTables();
  return true;
}

void setRunEndingPrimitive(q32 fn, bool (*endsRun)(oop receiver)) { runEnding = {endsRun ? fn : 0, endsRun}; }

q32 glueAddress(GlueId id) { return id < glueCount ? glueAddr[id] : 0; }

GlueRuntimeCall setGlueRuntimeCall(GlueId id, GlueRuntimeCall call) {
  if (id >= glueCount || !runtimeCalls[id]) return nullptr;
  GlueRuntimeCall old = runtimeCalls[id];
  if (call) runtimeCalls[id] = call;
  return old;
}

bool couldBeNPC(q32 pc) {
  return (pc & 3) == 0 && ((pc >= minGluePC && pc <= maxGluePC && minGluePC != 0) ||
                           (pc >= minNZonePC && pc <= maxNZonePC && minNZonePC != 0));
}

// Only the first mark sets the glue up: filling the tables again would put
// the glue's slow paths back over the eden fast paths the translator made
// (array creation, copying blocks), and it ran on every message from C.
__attribute__((noinline)) int markStack(q32 *slot) {
  if (glueAddr[0] == 0) initGlue();
  q32 sp = ppcRegs.gpr[regSP];
  bool inOwnStack = sp > machineStackLow + 1024 && sp <= machineStackLow + machineStackBytes;
  CStack = inOwnStack ? sp & ~15u : machineStackLow + machineStackBytes - 64;
  CFrame = ppcRegs.gpr[regCs];
  *slot = q32(uintptr_t(__builtin_return_address(0)));
  return 0;
}

void inToNcode() { reenter(0); }
void backToNcode() { reenter(0); }
void inToNcodePopResult() { reenter(1); }
void backToNcodePop0() { reenter(1); }
void backToNcodePopResult() { reenter(1); }
void backToNcodePop1() { reenter(2); }
void backToNcodePop2() { reenter(3); }
void backToNcodePopping() { reenter(3); }

void backToNcodeAnswering(oop result) {
  prepareReentry(0);
  ppcRegs.gpr[regRcvr] = result;
  ppcResume();
}

void runNcodeNestedPopping() {
  prepareReentry(3);
  ppcRun();
}
