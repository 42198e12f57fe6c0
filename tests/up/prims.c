/* The user primitives of the test user engine, linked with engine-fastlg.o:
 * each exercises one road of the C API from a running Smalltalk program. */
#include "prim/prCApi.h"

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

const char *versionString = "User-primitive test engine\n[ test ]";

static int handlerCalls, handlerLastCode;
static void countingHandler(int code) {
  handlerCalls++;
  handlerLastCode = code;
}

/* 10000: the sum of two SmallIntegers. */
static void add(upHandle receiver, upHandle a, upHandle b) { UPReturn(UPCtoSTint(UPSTtoCint(a) + UPSTtoCint(b))); }

/* 10001: returns without answering, so the primitive fails with -14. */
static void returnsPlainly(upHandle receiver) {}

/* 10002: its fifteen arguments in an Array, in order. */
static void fifteen(upHandle r, upHandle a1, upHandle a2, upHandle a3, upHandle a4, upHandle a5, upHandle a6,
                    upHandle a7, upHandle a8, upHandle a9, upHandle a10, upHandle a11, upHandle a12, upHandle a13,
                    upHandle a14, upHandle a15) {
  upHandle args[15] = {a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15};
  upHandle array = UPallocArray(UPnil(), 15);
  for (int i = 0; i < 15; i++) UPbasicAtPut(array, i + 1, args[i]);
  UPReturn(array);
}

/* 10003: fails with -77. */
static void failWith77(upHandle receiver) { UPFailPrimitive(-77); }

/* 10004: converts its argument with the counting error handler installed. */
static void convertWithHandler(upHandle receiver, upHandle a) {
  UPinstallErrorHandler((voidFunc)countingHandler);
  upInt v = UPSTtoCint(a);
  UPinstallErrorHandler(NULL);
  UPReturn(UPCtoSTint(v));
}

/* 10005: a must-be check with the handler installed (the handler is not called). */
static void mustBeInteger(upHandle receiver, upHandle a) {
  UPinstallErrorHandler((voidFunc)countingHandler);
  UPmustBeInteger(a);
  UPinstallErrorHandler(NULL);
  UPReturn(a);
}

/* 10006: sends [selector] with [argument] back into Smalltalk and answers the result. */
static void sendBack(upHandle receiver, upHandle selector, upHandle argument) {
  UPReturn(UPSendMessage1(receiver, selector, argument, NULL, 0));
}

/* 10007: how often the handler ran, and its last code. */
static void handlerCount(upHandle receiver) {
  upHandle pair = UPallocArray(UPnil(), 2);
  UPbasicAtPut(pair, 1, UPCtoSTint(handlerCalls));
  UPbasicAtPut(pair, 2, UPCtoSTint(handlerLastCode));
  UPReturn(pair);
}

/* 10008: keeps its argument in a registry slot across calls; nil answers what is kept. */
static upInt keptSlot = -1;
static void keep(upHandle receiver, upHandle value) {
  if (keptSlot < 0) keptSlot = UPallocRegistrySlot();
  if (value != UPnil()) UPregisteredHandleAtPut(keptSlot, value);
  UPReturn(UPregisteredHandleAt(keptSlot));
}

/* 10009: what the refused registrations answered at start-up. */
static upInt refusals[5];
static void refused(upHandle receiver) {
  upHandle array = UPallocArray(UPnil(), 5);
  for (int i = 0; i < 5; i++) UPbasicAtPut(array, i + 1, UPCtoSTint(refusals[i]));
  UPReturn(array);
}

/* 10010: UPtitle as a String. */
static void title(upHandle receiver) {
  size_t n = strlen(UPtitle);
  upHandle s = UPallocString(' ', (upInt)n);
  UPcopyCtoSTstring(s, UPtitle, (upInt)n, 1);
  UPReturn(s);
}

/* 10011: a message back into Smalltalk whose answer comes after a keep
 * variable was moved by the image: keeps [kept], sends, answers
 * Array(result, kept). */
static void sendKeeping(upHandle receiver, upHandle selector, upHandle argument, upHandle kept) {
  upHandle k = kept;
  upHandle result = UPSendMessage1(receiver, selector, argument, &k, 0);
  upHandle pair = UPallocArray(UPnil(), 2);
  UPbasicAtPut(pair, 1, result);
  UPbasicAtPut(pair, 2, k);
  UPReturn(pair);
}

/* 10012: sends value: [x] to [block] with -1 as failure value and counts
 * the sends whose C code went on after them, and the failures it saw. */
static int sendsFinished, failuresSeen;
static void valueFromC(upHandle receiver, upHandle block, upHandle x) {
  upHandle answer = UPCSendMessage1(block, "value:", x, NULL, UPCtoSTint(-1));
  sendsFinished++;
  if (answer == NULL || (UPisInteger(answer) && UPSTtoCint(answer) == -1)) failuresSeen++;
  UPReturn(answer);
}

/* 10013: Array(sends finished, failures seen, resident kilobytes). */
static void sendCounts(upHandle receiver) {
  long pages = 0, resident = 0;
  FILE *f = fopen("/proc/self/statm", "r");
  if (f) {
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    fclose(f);
  }
  upHandle a = UPallocArray(UPnil(), 3);
  UPbasicAtPut(a, 1, UPCtoSTint(sendsFinished));
  UPbasicAtPut(a, 2, UPCtoSTint(failuresSeen));
  UPbasicAtPut(a, 3, UPCtoSTint((upInt)(resident * 4)));
  UPReturn(a);
}

/* 10014: sends [selector] with [argument] to the receiver, -1 the failure value. */
static void sendOrMinusOne(upHandle receiver, upHandle selector, upHandle argument) {
  UPReturn(UPSendMessage1(receiver, selector, argument, NULL, UPCtoSTint(-1)));
}

/* 10017: the user poll handler sends value: to [block] (kept in a registry
 * slot) with -1 as failure value, until a send is given up; on the first
 * call the handler is installed and a thread posts the interrupt every
 * 100 microseconds, so that most sends find no process running.
 * 10018: stops the thread, removes the handler and answers Array(sends,
 * failures seen). */
static upInt idleBlockSlot = -1;
static int idleSends, idleFailures, idleStop;
static pthread_t idlePoster;

static void idlePoll(void) {
  static int running; /* an interrupt served while the block runs sends nothing */
  upHandle block = UPregisteredHandleAt(idleBlockSlot);
  if (block == UPnil() || running) return;
  running = 1;
  upHandle answer = UPCSendMessage1(block, "value:", UPCtoSTint(idleSends), NULL, UPCtoSTint(-1));
  running = 0;
  idleSends++;
  if (answer != NULL && UPisInteger(answer) && UPSTtoCint(answer) == -1) {
    idleFailures++;
    UPregisteredHandleAtPut(idleBlockSlot, UPnil());
  }
}

static void *postIdle(void *unused) {
  for (int i = 0; i < 200000 && !__atomic_load_n(&idleStop, __ATOMIC_SEQ_CST); i++) {
    UPpostInterrupt();
    usleep(100);
  }
  return NULL;
}

static void idleSend(upHandle receiver, upHandle block) {
  if (idleBlockSlot < 0) {
    idleBlockSlot = UPallocRegistrySlot();
    UPinstallPollHandler((voidFunc)idlePoll);
    if (pthread_create(&idlePoster, NULL, postIdle, NULL) != 0) UPFailPrimitive(-1);
  }
  UPregisteredHandleAtPut(idleBlockSlot, block);
  UPReturn(receiver);
}

static void idleCounts(upHandle receiver) {
  __atomic_store_n(&idleStop, 1, __ATOMIC_SEQ_CST);
  if (idleBlockSlot >= 0) pthread_join(idlePoster, NULL);
  UPinstallPollHandler(NULL);
  upHandle a = UPallocArray(UPnil(), 2);
  UPbasicAtPut(a, 1, UPCtoSTint(idleSends));
  UPbasicAtPut(a, 2, UPCtoSTint(idleFailures));
  UPReturn(a);
}

/* 10015: the sum of two SmallIntegers, answered while a request it posted
   is pending; the poll handler that serves it counts. */
static int pollsServed;
static void countPoll(void) { pollsServed++; }
static void addWithRequest(upHandle receiver, upHandle a, upHandle b) {
  UPinstallPollHandler(countPoll);
  UPpostInterrupt();
  UPReturn(UPCtoSTint(UPSTtoCint(a) + UPSTtoCint(b)));
}

/* 10016: the requests served so far. */
static void pollCount(upHandle receiver) { UPReturn(UPCtoSTint(pollsServed)); }

/* 10019: the README's keep idiom: [n] sends of makeGarbage: to the receiver,
 * each keeping it (the garbage moves it), then answers it. */
static void sendsKeepingSelf(upHandle receiver, upHandle n) {
  upHandle self = receiver;
  for (upInt i = 0; i < UPSTtoCint(n); i++) UPCSendMessage1(self, "makeGarbage:", UPCtoSTint(20000), &self, 0);
  UPReturn(self);
}

/* ---- The thread rules: another thread's calls are refused. ---- */

/* What a thread other than the Smalltalk thread got from each entry that
 * reads the registry, makes, stores, signals or sends (each must answer 0,
 * or -1 for a slot),
 * and its own error code afterwards. */
static upHandle offThreadTarget, offThreadSemaphore;
static int offThreadRefusals, offThreadCode;
static void *callEntriesOffThread(void *unused) {
  int zero = 0;
  upByte bytes[2] = {1, 2};
  zero += UPallocString('a', 3) == NULL;
  zero += UPnil() == NULL;
  zero += qvTrue() == NULL;
  zero += qvArrayClass() == NULL;
  zero += UPallocArray(UPnil(), 2) == NULL;
  zero += qvAllocByteArray(0, 4) == NULL;
  zero += UPCtoSTint(7) == NULL;
  zero += qvCtoQVdouble(1.5) == NULL;
  zero += qvBasicAtPut(offThreadTarget, 1, UPnil()) == NULL;
  zero += UPcopyCtoSTbytes(offThreadTarget, bytes, 2, 1) == 0;
  zero += qvSignalSemaphore(offThreadSemaphore) == 0;
  zero += UPallocRegistrySlot() == -1;
  zero += qvCSendMessage0(offThreadTarget, "size", NULL, NULL) == NULL;
  UPbasicAtPut(offThreadTarget, 1, UPnil());
  offThreadRefusals = zero;
  offThreadCode = qvGetErrorCode();
  return NULL;
}
/* 10030: runs callEntriesOffThread on a thread of its own on [target] (an
 * Array of two whose first element must stay) and [sem] (a Semaphore that
 * must not be signalled); answers the refusals, the thread's code and this
 * thread's code, which the other thread's refusals leave alone. */
static void entriesOffThread(upHandle receiver, upHandle target, upHandle sem) {
  pthread_t thread;
  offThreadTarget = target;
  offThreadSemaphore = sem;
  qvAllocArray(UPnil(), -1); /* this thread's code: QVerrorCrange */
  if (pthread_create(&thread, NULL, callEntriesOffThread, NULL) != 0) UPFailPrimitive(-1);
  pthread_join(thread, NULL);
  upHandle answer = UPallocArray(UPnil(), 3);
  UPbasicAtPut(answer, 1, UPCtoSTint(offThreadRefusals));
  UPbasicAtPut(answer, 2, UPCtoSTint(offThreadCode));
  UPbasicAtPut(answer, 3, UPCtoSTint(qvGetErrorCode()));
  UPReturn(answer);
}

/* 10031: another thread ends "its" primitive with UPReturn, UPFailPrimitive
 * or a failing UP entry ([which] 1, 2, 3): each is refused and ends that
 * thread; this primitive then answers how many threads got past the
 * ending (none). */
static int pastEnding;
static void *endOffThread(void *which) {
  switch ((int)(intptr_t)which) {
  case 1: UPReturn(UPnil());
  case 2: UPFailPrimitive(-5);
  default: UPSTtoCint(UPnil());
  }
  pastEnding++;
  return NULL;
}
static void endingsOffThread(upHandle receiver) {
  for (intptr_t which = 1; which <= 3; which++) {
    pthread_t thread;
    if (pthread_create(&thread, NULL, endOffThread, (void *)which) != 0) UPFailPrimitive(-1);
    pthread_join(thread, NULL);
  }
  UPReturn(UPCtoSTint(pastEnding));
}

/* Called out to on a worker of a threaded call: an ending there fails the
 * call instead. */
int upEndsOnWorker(void) {
  UPReturn(UPnil());
}

/* 10032: sends to and with implausible handles: how many answered 0 with
 * QVerrorNonOop (all six), and then one plausible send's answer. */
static void implausibleSends(upHandle receiver) {
  upHandle bad[3] = {(upHandle)0, (upHandle)(uintptr_t)0x10, (upHandle)(uintptr_t)0xdeadbeef0ull};
  int refused = 0;
  for (int i = 0; i < 3; i++) {
    refused += qvCSendMessage0(bad[i], "yourself", NULL, NULL) == NULL && qvGetErrorCode() == QVerrorNonOop;
  }
  refused += UPCSendMessage1(receiver, "double:", bad[2], NULL, NULL) == NULL && qvGetErrorCode() == QVerrorNonOop;
  upHandle kept = bad[1];
  refused += UPCSendMessage0(receiver, "yourself", &kept, NULL) == NULL && qvGetErrorCode() == QVerrorNonOop;
  refused += UPSendMessage0(receiver, bad[2], NULL, NULL) == NULL && qvGetErrorCode() == QVerrorNonOop;
  upHandle answer = UPallocArray(UPnil(), 2);
  UPbasicAtPut(answer, 1, UPCtoSTint(refused));
  upHandle doubled = UPCSendMessage1(receiver, "double:", UPCtoSTint(21), &answer, NULL);
  UPbasicAtPut(answer, 2, doubled);
  UPReturn(answer);
}

/* 10033: an Array of [n] elements; too many fail the primitive (-10). */
static void bigArray(upHandle receiver, upHandle n) { UPReturn(UPallocVsObject(qvArrayClass(), UPSTtoCint(n))); }

/* 10034: [n] bytes of 'A' written into [s] from its first byte, by
 * UPcopyCtoSTstring when [byByte] is false, else by UPbyteAtPut. */
static void fillWithA(upHandle receiver, upHandle s, upHandle n, upHandle byByte) {
  char text[512];
  upInt count = UPSTtoCint(n);
  if (count < 0 || count > (upInt)sizeof text) UPFailPrimitive(-1);
  memset(text, 'A', sizeof text);
  if (!UPSTtoCbool(byByte)) UPcopyCtoSTstring(s, text, count, 1);
  else
    for (upInt i = 1; i <= count; i++) UPbyteAtPut(s, i, 'A');
  UPReturn(s);
}

/* 10035: stores into [o] the way [how] names (1 UPbyteAtPut, 2
 * UPbasicAtPut, 3 UPintegerAtPut, 4 UPfloatAtPut, 5 UPcopyCtoSTstring,
 * 6 UPcopyCtoSTbytes, 7 UPcopyCtoSTintArray, 8 UPcopyCtoSTfloatArray) and
 * answers it; a refused store fails the primitive with its code. */
static void storeInto(upHandle receiver, upHandle o, upHandle how) {
  static const upInt ints[2] = {5, 6};
  static const upFloat floats[2] = {0.5f, 1.5f};
  switch (UPSTtoCint(how)) {
  case 1: UPbyteAtPut(o, 1, 'x'); break;
  case 2: UPbasicAtPut(o, 1, UPnil()); break;
  case 3: UPintegerAtPut(o, 1, 5); break;
  case 4: UPfloatAtPut(o, 1, 2.5f); break;
  case 5: UPcopyCtoSTstring(o, "xy", 2, 1); break;
  case 6: UPcopyCtoSTbytes(o, (const upByte *)"xy", 2, 1); break;
  case 7: UPcopyCtoSTintArray(o, ints, 2, 1); break;
  case 8: UPcopyCtoSTfloatArray(o, floats, 2, 1); break;
  default: UPFailPrimitive(-1);
  }
  UPReturn(o);
}

/* 10036: sends the image could not make, each answering 0 before anything
 * is sent: an Array of their error codes, then what a good send to [a]
 * answered. */
static void badSends(upHandle receiver, upHandle a) {
  upHandle codes = UPallocArray(UPnil(), 6);
  upHandle one = UPCtoSTint(1);
  upHandle answers[5];
  answers[0] = UPCSendMessage1(a, "at:put:", one, &codes, NULL);
  UPbasicAtPut(codes, 1, UPCtoSTint(qvGetErrorCode()));
  answers[1] = UPCSendMessage2(a, "size", one, one, &codes, NULL);
  UPbasicAtPut(codes, 2, UPCtoSTint(qvGetErrorCode()));
  answers[2] = UPCSendMessage0(a, "+", &codes, NULL);
  UPbasicAtPut(codes, 3, UPCtoSTint(qvGetErrorCode()));
  answers[3] = UPSendMessage1(a, UPCtoSTint(7), one, &codes, NULL);
  UPbasicAtPut(codes, 4, UPCtoSTint(qvGetErrorCode()));
  answers[4] = UPSendMessageMany(a, UPbasicAt(a, 1), one, &codes, NULL);
  UPbasicAtPut(codes, 5, UPCtoSTint(qvGetErrorCode()));
  for (int i = 0; i < 5; i++)
    if (answers[i] != NULL) UPFailPrimitive(-1);
  UPbasicAtPut(codes, 6, UPCSendMessage2(a, "at:put:", UPCtoSTint(2), UPCtoSTint(42), &codes, NULL));
  UPReturn(codes);
}

/* 10037: stores [value] into slot [index] of [o], a named one when [named]
 * is true (UPinstVarAtPut), else an indexed one (UPbasicAtPut), and
 * answers [value]; a store the engine refuses fails the primitive. */
static void storeSlot(upHandle receiver, upHandle o, upHandle index, upHandle value, upHandle named) {
  if (UPSTtoCbool(named)) UPinstVarAtPut(o, UPSTtoCint(index), value);
  else UPbasicAtPut(o, UPSTtoCint(index), value);
  UPReturn(value);
}

static char titleText[] = "user primitives of the test engine";
static int linkedVariable = 42;

char *UPinstall(void) {
  UPaddPrimitive(10000, (voidFunc)add, 2);
  UPaddPrimitive(10001, (voidFunc)returnsPlainly, 0);
  UPaddPrimitive(10002, (voidFunc)fifteen, 15);
  UPaddPrimitive(10003, (voidFunc)failWith77, 0);
  UPaddPrimitive(10004, (voidFunc)convertWithHandler, 1);
  UPaddPrimitive(10005, (voidFunc)mustBeInteger, 1);
  UPaddPrimitive(10006, (voidFunc)sendBack, 2);
  UPaddPrimitive(10007, (voidFunc)handlerCount, 0);
  UPaddPrimitive(10008, (voidFunc)keep, 1);
  UPaddPrimitive(10009, (voidFunc)refused, 0);
  UPaddPrimitive(10010, (voidFunc)title, 0);
  qvAddPrimitive(10011, (QVvoidFuncPtr)sendKeeping, 3);
  UPaddPrimitive(10012, (voidFunc)valueFromC, 2);
  UPaddPrimitive(10013, (voidFunc)sendCounts, 0);
  UPaddPrimitive(10014, (voidFunc)sendOrMinusOne, 2);
  UPaddPrimitive(10015, (voidFunc)addWithRequest, 2);
  UPaddPrimitive(10016, (voidFunc)pollCount, 0);
  UPaddPrimitive(10017, (voidFunc)idleSend, 1);
  UPaddPrimitive(10018, (voidFunc)idleCounts, 0);
  UPaddPrimitive(10019, (voidFunc)sendsKeepingSelf, 1);
  UPaddPrimitive(10030, (voidFunc)entriesOffThread, 2);
  UPaddPrimitive(10031, (voidFunc)endingsOffThread, 0);
  UPaddPrimitive(10032, (voidFunc)implausibleSends, 0);
  UPaddPrimitive(10033, (voidFunc)bigArray, 1);
  UPaddPrimitive(10034, (voidFunc)fillWithA, 3);
  UPaddPrimitive(10035, (voidFunc)storeInto, 2);
  UPaddPrimitive(10036, (voidFunc)badSends, 1);
  UPaddPrimitive(10037, (voidFunc)storeSlot, 4);
  refusals[0] = UPaddPrimitive(9999, (voidFunc)add, 2);
  refusals[1] = UPaddPrimitive(65536, (voidFunc)add, 2);
  refusals[2] = UPaddPrimitive(10020, (voidFunc)add, 16);
  refusals[3] = UPaddPrimitive(10021, NULL, 0);
  refusals[4] = UPaddPrimitive(65535, (voidFunc)add, 15);
  return titleText;
}

void UPInitLinkRegistry(void) { UPRegisterSymbolAndHandle("upTestVariable", &linkedVariable); }

int main(int argc, char **argv, char **env) { return qvMain(argc, argv, env); }
