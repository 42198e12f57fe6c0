// The two-level primitive table.  Sub-tables live in the permanent area of
// the native-method zone, so emptying the zone never loses registrations.
#include "tran/nmPrimTable.h"

#include "plat/lnxArena.h"
#include "stack/flavour.h"
#include "tran/nmZone.h"
#include "tran/tServices.h"

#include <cstdint>
#include <cstdio>

primTableEntry nullPrimTableEntry = {0, 0, primTypeVarArgC, 0, 0};
primTableEntry mismatchedPrimTableEntry = {0, 0, primTypeVarArgC, 0, 0};
q32 PrimitiveTable[256];

void initPrimitiveTable() {
  nullPrimTableEntry = {0, 0, primTypeVarArgC, 0, 0};
  mismatchedPrimTableEntry = nullPrimTableEntry;
  for (q32 &t : PrimitiveTable) t = 0;
}

static bool primLimitsOk(q32 index, int numArgs, primType type) {
  if (index > maxPrimIndex) return false;
  if (numArgs < 0 || numArgs > 255) return false;
  if (type == primTypeVarArgC || type == primTypeVarArgUserC) return true;
  if (type == primTypeTranslated) return numArgs < 32;
  if (type == primTypeUserC) return numArgs <= MAXARGSUSERPRIMITIVE;
  return numArgs <= MaxNonVarArgPrimNumArgs;
}

// A registration beyond the limits is reported while assertions are on and
// refused in every build: an index above 65535 has no sub-table pointer, and
// a count beyond the kind's limit would be truncated in its 8-bit field.
void addPrimitiveWithParams(q32 index, q32 proc, int numArgs, primType type, int info) {
  if (!primLimitsOk(index, numArgs, type)) {
    vmFailHere("index <= 65535 && ( type == primTypeVarArgC || type == primTypeVarArgUserC || type == "
               "primTypeUserC && numArgs <= MAXARGSUSERPRIMITIVE || numArgs <= MaxNonVarArgPrimNumArgs)",
               reportWhileAsserting);
    return;
  }
  q32 &sub = PrimitiveTable[index >> 8];
  if (sub == 0) {
    q32 table = nMethodPermAlloc(primSubTableBytes);
    if (table == 0) tranAbort("Can't allocate primitive sub-table");
    primTableEntry *entries = hostPtrTo<primTableEntry>(table);
    for (int i = 0; i < primSubTableEntries; ++i) entries[i] = nullPrimTableEntry;
    sub = table;
  }
  hostPtrTo<primTableEntry>(sub)[index & 255] = {proc, q8(numArgs), q8(type), q8(info), 0};
}

void addPrimitiveFunction(q32 index, uintptr_t function, int numArgs, primType type) {
  if (function > 0xFFFFFFFFu) {
    vmFailHere("function <= 0xFFFFFFFF", reportWhileAsserting);
    return;
  }
  addPrimitiveWithParams(index, q32(function), numArgs, type, 0);
}

void addVarArgCPrimitive(q32 index, primFnVarArg function) {
  addPrimitiveFunction(index, reinterpret_cast<uintptr_t>(function), 0, primTypeVarArgC);
}

void addVarArgCPrimitiveForRange(q32 start, q32 end, primFnVarArg function) {
  for (q32 i = start; i < end; ++i) addVarArgCPrimitive(i, function);
}

void addVarArgUPrimitive(q32 index, q32 proc) {
  addPrimitiveWithParams(index, proc, 0, primTypeVarArgUserC, 0);
}

primTableEntry *getPrimEntry(q32 index) {
  if (index == maxPrimIndex + 1) return &mismatchedPrimTableEntry;
  if (index > maxPrimIndex) return &nullPrimTableEntry;
  q32 sub = PrimitiveTable[index >> 8];
  if (sub == 0) return &nullPrimTableEntry;
  return &hostPtrTo<primTableEntry>(sub)[index & 255];
}

void printPrimTableDensity() {
  long total = 0, printed = 0;
  for (long k = 0; k < 256; ++k) {
    if (PrimitiveTable[k] == 0) continue;
    primTableEntry *entries = hostPtrTo<primTableEntry>(PrimitiveTable[k]);
    long used = 0;
    for (int i = 0; i < primSubTableEntries; ++i) used += entries[i].proc != 0;
    if (used == 0) continue;
    printf("range %ld - %ld has %ld used\n", 256 * k, 256 * k + 256, used);
    total += used;
    ++printed;
  }
  double density = printed ? total * 100.0 / (256.0 * printed) : 0.0;
  printf("%ld total entries occupying %ld bytes; density %.1f%%\n", total, printed * 2048, density);
  fflush(stdout);
}
