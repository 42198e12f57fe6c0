// The primitive table: one entry per primitive number 0-65535, in 256
// sub-tables of 256 entries made on the first registration in their range,
// read-only once sealed.
// Entries are 8 bytes of 32-bit and 8-bit fields because generated code and
// the code generator read them.
#pragma once
#include "mman/mmTypes.h"

#include <cstddef>
#include <cstdint>

enum primType : q8 {
  primTypeC = 0,           // a function with a fixed argument count
  primTypeTranslated = 1,  // generated inline by the code generator
  primTypeUserC = 2,       // a user primitive, called through the user glue
  primTypeVarArgC = 3,     // a function that receives the argument count
  primTypeVarArgUserC = 4, // a user primitive with a variable argument count
};

struct primTableEntry {
  q32 proc;    // the function (or translated definition) as a 32-bit address
  q8 numArgs;  // argument count, 0 for the variable-argument kinds
  q8 ptype;    // a primType
  q8 info;     // code generator flags; 0 for function primitives
  q8 pad;
};
static_assert(sizeof(primTableEntry) == 8);
static_assert(offsetof(primTableEntry, numArgs) == 4 && offsetof(primTableEntry, ptype) == 5 &&
              offsetof(primTableEntry, info) == 6);

constexpr q32 maxPrimIndex = 65535;
constexpr int primSubTableEntries = 256;
constexpr q32 primSubTableBytes = primSubTableEntries * sizeof(primTableEntry);
constexpr int MaxNonVarArgPrimNumArgs = 15;
constexpr int MAXARGSUSERPRIMITIVE = 15;

// Function primitives take the receiver and their arguments as oops and
// answer an oop (or what failPrimitive answered).  A variable-argument
// function takes the receiver, the count and the address of the word below
// its stacked arguments.
typedef oop (*primFn0)(oop);
typedef oop (*primFn1)(oop, oop);
typedef oop (*primFn2)(oop, oop, oop);
typedef oop (*primFn3)(oop, oop, oop, oop);
typedef oop (*primFn4)(oop, oop, oop, oop, oop);
typedef oop (*primFnVarArg)(oop, int, q32);

extern primTableEntry nullPrimTableEntry;
// The entry getPrimEntry answers for index maxPrimIndex + 1, which a method
// whose argument count differs from its primitive's calls instead: the null
// entry until the native-method primitives give it a function that fails
// with the wrong-argument-count code.
extern primTableEntry mismatchedPrimTableEntry;
// The sub-table pointers (32-bit addresses, 0 when absent).
extern q32 PrimitiveTable[256];

void initPrimitiveTable();
// Sets entry [index]; an index above 65535 or an argument count beyond the
// kind's limit is reported and registers nothing.
void addPrimitiveWithParams(q32 index, q32 proc, int numArgs, primType type, int info);
// The same for a host function: one at an address that does not fit the
// entry's 32 bits (in a library loaded above 4 GiB) is reported and
// registers nothing.
void addPrimitiveFunction(q32 index, uintptr_t function, int numArgs, primType type);
// The registration routine of every subsystem.  [function] is any of the
// primFn types.
template <class Fn> inline void addCPrimitive(q32 index, Fn function, int numArgs) {
  addPrimitiveFunction(index, reinterpret_cast<uintptr_t>(function), numArgs, primTypeC);
}
// Makes the sub-tables read-only from here on, where a store by generated
// code faults; a later registration opens the page it writes for that write
// alone.  Start-up seals the table once its registrations are done, before
// the image's process runs.
void sealPrimitiveTable();
// Opens a sealed table for a run of registrations during which no
// generated code runs (the translator's own primitives, a library's), and
// seals it again at its end.
struct PrimTableOpen {
  bool reseal;
  PrimTableOpen();
  ~PrimTableOpen();
};
void addVarArgCPrimitive(q32 index, primFnVarArg function);
void addVarArgCPrimitiveForRange(q32 start, q32 end, primFnVarArg function);
template <class Fn> inline void addUPrimitive(q32 index, Fn function, int numArgs) {
  addPrimitiveFunction(index, reinterpret_cast<uintptr_t>(function), numArgs, primTypeUserC);
}
void addVarArgUPrimitive(q32 index, q32 proc);
// The entry of [index]: the null entry when none was registered.
const primTableEntry *getPrimEntry(q32 index);
// The density report on standard output.
void printPrimTableDensity();
