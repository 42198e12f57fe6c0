// The two-level primitive table.  Its sub-tables lie in a region of their
// own, apart from the native-method zone (emptying the zone never loses
// registrations), which is read-only once start-up has registered its
// primitives: an entry holds a host function's address, which no store by
// generated code may change.
#include "tran/nmPrimTable.h"

#include "plat/lnxArena.h"
#include "stack/flavour.h"
#include "tran/tServices.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

HOST_PRIVATE primTableEntry nullPrimTableEntry = {0, 0, primTypeVarArgC, 0, 0};
HOST_PRIVATE primTableEntry mismatchedPrimTableEntry = {0, 0, primTypeVarArgC, 0, 0};
HOST_PRIVATE q32 PrimitiveTable[256];

namespace {

// Sub-table k, once made, is at subTables + k * primSubTableBytes: each
// lies within one page, which a registration after the seal opens for its
// write alone (start-up's thousand registrations write before it).
static_assert(arenaPageSize % primSubTableBytes == 0);
constexpr q32 subTablesBytes = 256 * primSubTableBytes;
HOST_PRIVATE q32 subTables;
HOST_PRIVATE bool sealed;

q32 subTableAt(q32 k) {
  if (subTables == 0) subTables = arenaMap(subTablesBytes, sealed ? arenaRead : arenaRW);
  if (subTables == 0) tranAbort("Can't allocate primitive sub-table");
  return subTables + k * primSubTableBytes;
}

void writeEntry(q32 index, const primTableEntry &entry) {
  q32 &sub = PrimitiveTable[index >> 8];
  q32 table = sub ? sub : subTableAt(index >> 8);
  q32 page = table & ~(arenaPageSize - 1);
  if (sealed && !arenaProtect(page, arenaPageSize, arenaRW)) tranAbort("Can't write the primitive table");
  primTableEntry *entries = hostPtrTo<primTableEntry>(table);
  if (sub == 0) std::fill_n(entries, primSubTableEntries, nullPrimTableEntry);
  entries[index & 255] = entry;
  if (sealed) arenaProtect(page, arenaPageSize, arenaRead);
  sub = table;
}

}  // namespace

void initPrimitiveTable() {
  nullPrimTableEntry = {0, 0, primTypeVarArgC, 0, 0};
  mismatchedPrimTableEntry = nullPrimTableEntry;
  for (q32 &t : PrimitiveTable) t = 0;
  // Empty, the table is open again until the next seal.
  if (sealed && subTables) arenaProtect(subTables, subTablesBytes, arenaRW);
  sealed = false;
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
  writeEntry(index, {proc, q8(numArgs), q8(type), q8(info), 0});
}

void sealPrimitiveTable() {
  sealed = true;
  if (subTables) arenaProtect(subTables, subTablesBytes, arenaRead);
}

PrimTableOpen::PrimTableOpen() : reseal(sealed) {
  if (sealed && subTables && !arenaProtect(subTables, subTablesBytes, arenaRW))
    tranAbort("Can't write the primitive table");
  sealed = false;
}

PrimTableOpen::~PrimTableOpen() {
  if (reseal) sealPrimitiveTable();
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

const primTableEntry *getPrimEntry(q32 index) {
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
    const primTableEntry *entries = hostPtrTo<primTableEntry>(PrimitiveTable[k]);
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
