// Failure and commit of primitives called from C.  Without stack pages a
// commit only records the provisional answer.
#include "stack/primCall.h"
#include "stack/zemOptions.h"
#include "stack/requests.h"
#include "tran/nmPrimTable.h"
#include "mman/mmObj.h"
#include "plat/unxIO.h"
#include <cstdio>

PrimitiveState primState;
q32 minGluePC = 0, maxGluePC = 0;

void initEvaluationPrimitives() {}
bool primFailed;
static oop provisionalAnswer;

oop primErrorEntry(int entry) {
  oop table = sysOopRegistry ? sysOop(errorCodeTableX) : nonOop;
  if (oopIsObj(table) && objHasPtrs(table) && entry >= 0 && q32(entry) < objOopDataSlots(table))
    return objSlot(table, q32(entry));
  return oopFromInt(-(entry + 1));
}

oop failPrimitive(oop failureCode, int numA, const char *file, int line) {
  if (zemOptionSet(zem_tracePrimFailures)) {
    fprintf(pdDebugLog(1), "Prim fail in %s @ %d\n", file, line);
    fflush(pdDebugLog(1));
  }
  primState.primNumArgs = q32(numA);
  primState.primError = failureCode;
  primFailed = true;
  return numA < 3 ? primState.primRcvr : nonOop;
}

void commitPrimitive(oop returnValue) {
  primState.primRcvr = 0;
  provisionalAnswer = returnValue;
}

// No restart points until primitives run in frames: a restart commits as
// a return would.
void commitPrimitiveWithRestart(oop answer) { commitPrimitive(answer); }
void convertRestartToReturn(oop) {}

oop commitPrimitiveAndHandleRequests(oop result) {
  commitPrimitive(result);
  handleAsyncRequests();
  return provisionalAnswer;
}

oop topOfStack(oop) { return provisionalAnswer; }

static oop callEntry(const primTableEntry *e, oop rcvr, const oop *a, int n) {
  switch (n) {
  case 0: return reinterpret_cast<primFn0>(uintptr_t(e->proc))(rcvr);
  case 1: return reinterpret_cast<primFn1>(uintptr_t(e->proc))(rcvr, a[0]);
  case 2: return reinterpret_cast<primFn2>(uintptr_t(e->proc))(rcvr, a[0], a[1]);
  case 3: return reinterpret_cast<primFn3>(uintptr_t(e->proc))(rcvr, a[0], a[1], a[2]);
  case 4: return reinterpret_cast<primFn4>(uintptr_t(e->proc))(rcvr, a[0], a[1], a[2], a[3]);
  default: return nonOop;
  }
}

PrimOutcome callPrimitive(q32 number, oop rcvr, std::initializer_list<oop> args) {
  const primTableEntry *e = getPrimEntry(number);
  int n = int(args.size());
  oop nil = sysOopRegistry ? nilOop() : nonOop;
  bool callable = e->proc != 0 && (e->ptype == primTypeC || e->ptype == primTypeUserC) && e->numArgs == n && n <= 4;
  if (!callable) return {true, nonOop, nil};
  primFailed = false;
  primState.primRcvr = rcvr;
  primState.primRegArg[0] = n >= 1 ? args.begin()[n >= 2 ? n - 2 : 0] : 0;
  primState.primRegArg[1] = n >= 2 ? args.begin()[n - 1] : 0;
  oop answer = callEntry(e, rcvr, args.begin(), n);
  bool committed = primState.primRcvr == 0;
  primState.primRcvr = 0;
  if (primFailed) return {true, nonOop, primState.primError};
  if (committed && answer == nonOop) answer = provisionalAnswer;
  return {false, answer, nonOop};
}
