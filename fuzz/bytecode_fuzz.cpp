// libFuzzer target over the translator: the input is a compiled method (its
// header, bytecodes and literal frame), which is translated once for running
// and once as a throw-away mapping translation.  The translator must either
// translate it or refuse it (into the bad-bytecode method, or as no method);
// it must never read outside the method or write outside the native
// method's space (AddressSanitizer watches), and never report a translator
// problem (that ends the process, which the fuzzer counts as a crash).
// The method's code is then run on the processor, in a heap made afresh for
// every input, with the special selectors of the real kernel so that the
// inlined arithmetic and comparisons are translated and run too.  The run
// ends at the method's return, at its first send or call of a run-time
// routine (each reaches a stop), at a fault of its own code (the receiver
// need not suit the method), or at the first loop back-edge after a short
// time, which the stack limit turns into a trap that stops as well.  Code
// that runs on for a second after that has a loop without its check: the
// run aborts, which the fuzzer counts as a crash.  libFuzzer's own alarm
// (its -timeout) is handed back after every run.
//
// Input: byte 0 chooses the form: bits 0-2 the literal count, bit 3 the
// SmallInteger form, bits 4-5 the method's class (any, SmallInteger,
// Character).  The SmallInteger form then takes 4 bytes of packed header and
// 4 of a last literal; the byte form takes the rest as its bytes object.
// One byte per literal picks nil, a SmallInteger, a selector or a class.
// The pc mappers then run on two pcs the first byte picks.
#include "mman/mmRegistry.h"
#include "plat/ppcCpu.h"
#include "plat/ppcFlush.h"
#include "stack/requests.h"
#include "stack/stackZone.h"
#include "support/testHeap.h"
#include "support/testZone.h"
#include "tran/nmPrimTable.h"
#include "tran/nmServices.h"
#include "tran/nmZone.h"
#include "tran/tAux.h"
#include "tran/tCgen.h"
#include "tran/tMain.h"
#include "tran/tPpcEncode.h"
#include "tran/tServices.h"

#include <csignal>
#include <cstdint>
#include <cstring>
#include <sys/time.h>
#include <unistd.h>

namespace {

FixtureHeap heap;
oop methodClass, selectors[4], receivers[3];
q32 stack;

// The special selectors of the kernel (registry slot 17), with their counts.
struct SpecialSelector {
  const char *sel;
  int args;
};
constexpr SpecialSelector specialSelectors[32] = {
    {"+", 1},      {"-", 1},     {"<", 1},       {">", 1},     {"<=", 1},  {">=", 1},      {"=", 1},
    {"~=", 1},     {"*", 1},     {"/", 1},       {"\\\\", 1},  {"@", 1},   {"bitShift:", 1}, {"//", 1},
    {"bitAnd:", 1}, {"bitOr:", 1}, {"at:", 1},   {"at:put:", 2}, {"size", 0}, {"~~", 1},    {"class", 0},
    {"isNil", 0},  {"==", 1},    {"value", 0},   {"value:", 1}, {"value", 0}, {"new", 0},    {"new:", 1},
    {"x", 0},      {"y", 0},     {"notNil", 0},  {"yourself", 0},
};

void stopHere(PpcRegs &) { ppcStop(); }
q32 stopGlue() {
  static q32 stop = (ppcInit(), ppcGlueAdd(stopHere));
  return stop;
}
void faultStops(const PpcFault &) {}

// The ticks of a run: the first sets the stack limit, so that the next
// stack-limit check traps (and stops); 200 more, a second, find none.
constexpr long tickMicroseconds = 5000;
constexpr int ticksWithoutCheck = 200;
volatile sig_atomic_t ticks;
void limitReached(int) {
  stackLimit = ~q32(0);
  if (++ticks <= ticksWithoutCheck) return;
  static const char text[] = "bytecode_fuzz: the method's code loops without a stack-limit check\n";
  ssize_t ignored = write(2, text, sizeof text - 1);
  (void)ignored;
  abort();
}

// A fresh heap with the objects the inputs use.
void makeHeap() {
  heap.setUp(false);
  methodClass = heap.makeClass("CompiledMethod", heap.objectClass, fmtPointers | fmtIndexable | 2);
  const char *names[4] = {"foo", "bar:", "at:put:", "with:with:with:with:"};
  for (int i = 0; i < 4; ++i) selectors[i] = heap.string(fixtureOld, names[i]);
  oop specials = heap.array(fixtureOld, 64);
  for (q32 i = 0; i < 32; ++i) {
    objSetSlotNoCheck(specials, 2 * i, heap.string(fixtureOld, specialSelectors[i].sel));
    objSetSlotNoCheck(specials, 2 * i + 1, oopFromInt(specialSelectors[i].args));
  }
  objSetSlotNoCheck(heap.registry, specialSelectorsX, specials);
  receivers[0] = heap.array(fixtureOld, 16);
  receivers[1] = oopFromInt(7);
  receivers[2] = oop(q32('a') << 2 | 1);
  stack = heap.obj(fixtureOld, heap.byteArrayClass, 8192, false, 0);
}

// The zone with every send and every run-time routine leading to a stop.
q32 makeZone() {
  setUpTestZone();
  initPrimitiveTable();
  q32 thunk = nMethodPermAlloc(16);
  pdFlushICache(hostPtrTo<q32>(thunk), tGenJumpAbs(hostPtrTo<q32>(thunk), stopGlue()));
  for (int i = 0; i < sendTableSize; ++i) SendTable[i] = thunk;
  seStackLimit = {9, lowAddr(&stackLimit)};
  nMethodPrimitiveJumpSize = 8;
  return thunk;
}

uint32_t take32(const uint8_t *&p, const uint8_t *end) {
  uint32_t v = 0;
  for (int i = 0; i < 4 && p < end; ++i) v = v << 8 | *p++;
  return v;
}

oop literalFor(uint8_t kind) {
  switch (kind & 3) {
  case 0: return heap.nil;
  case 1: return oopFromInt(kind >> 2);
  case 2: return selectors[(kind >> 2) & 3];
  default: return heap.objectClass;
  }
}

// Runs [nm] from its no-check entry with [receiver] and SmallInteger
// arguments, for at most a few milliseconds of loops.
void runBounded(q32 nm, oop receiver) {
  PpcFaultHook savedHook = ppcFaultHook;
  ppcFaultHook = faultStops;
  stackLimit = 0;
  ticks = 0;
  struct sigaction ours = {}, theirs;
  ours.sa_handler = limitReached;
  sigemptyset(&ours.sa_mask);
  sigaction(SIGALRM, &ours, &theirs);
  itimerval limit = {{0, tickMicroseconds}, {0, tickMicroseconds}}, theirTimer;
  setitimer(ITIMER_REAL, &limit, &theirTimer);
  PpcRegs &r = ppcRegs;
  r = PpcRegs{};
  q32 sp = objDataPtr(stack) + 4096;
  r.gpr[14] = receiver;
  r.gpr[15] = oopFromInt(3);
  r.gpr[16] = oopFromInt(-2);
  r.gpr[17] = sp + 64;
  r.gpr[18] = sp;
  r.gpr[31] = q32(uintptr_t(&currentStack));
  r.lr = stopGlue();
  r.pc = nm + nMethodEntryNoCheck;
  ppcRun();
  setitimer(ITIMER_REAL, &theirTimer, nullptr);
  sigaction(SIGALRM, &theirs, nullptr);
  stackLimit = 0;
  ppcFaultHook = savedHook;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  if (heap.base) heap.tearDown();
  makeHeap();
  q32 stopThunk = makeZone();

  const uint8_t *p = data, *end = data + size;
  uint8_t form = *p++;
  int numLits = form & 7;
  int classKind = form >> 4 & 3;
  oop mclass = classKind == 1 ? heap.smallIntegerClass : classKind == 2 ? heap.characterClass : 0;
  oop bytes;
  std::vector<oop> literals;
  for (int i = 0; i < numLits; ++i) literals.push_back(literalFor(p < end ? *p++ : 0));
  if (form & 8) {
    bytes = oopFromInt(oopInt(take32(p, end) & 0x3FFFFFFF));
    if (!literals.empty()) literals.back() = oopFromInt(oopInt(take32(p, end) & 0x3FFFFFFF));
  } else {
    bytes = heap.byteObj(fixtureOld, heap.byteArrayClass, q32(end - p));
    memcpy(objBytePtr(bytes), p, size_t(end - p));
  }
  oop m = heap.ptrObj(fixtureOld, methodClass, q32(2 + literals.size()));
  objSetSlotNoCheck(m, 0, bytes);
  objSetSlotNoCheck(m, 1, mclass ? mclass : heap.objectClass);
  for (size_t i = 0; i < literals.size(); ++i) objSetSlotNoCheck(m, q32(2 + i), literals[i]);

  // The translator's first-time set-up makes the run-time routines; after
  // it every routine the method's code calls leads to the stop.
  oop trivial = heap.ptrObj(fixtureOld, methodClass, 2);
  objSetSlotNoCheck(trivial, 0, heap.byteObj(fixtureOld, heap.byteArrayClass, 2));
  objBytePtr(objSlot(trivial, 0))[0] = 0x00;
  objBytePtr(objSlot(trivial, 0))[1] = 96;
  objSetSlotNoCheck(trivial, 1, heap.objectClass);
  q32 first = nmTranslate(trivial, selectors[0], nullptr);
  if (first > 3) nMethodDealloc(nmAt(first));
  for (q32 &routine : tRtRoutines) routine = stopThunk;

  q32 nm = nmTranslate(m, selectors[0], nullptr);
  if (nm > 3) {
    runBounded(nm, receivers[classKind == 3 ? 0 : classKind]);
    nMethodDealloc(nmAt(nm));
  }
  q32 map = 0;
  q32 copy = nmTranslate(m, 0, &map);
  if (copy > 3) nMethodDealloc(nmAt(copy));
  // The pc mappers on a native and a bytecode pc the input's first byte picks.
  mapNToVPC(m, 16 + 4 * (form >> 2));
  mapVToNPC(m, form & 31);
  return 0;
}
