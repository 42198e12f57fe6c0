// Placeholders of the stack subsystem's services.
#include "stack/stackServices.h"
#include "mman/mmObj.h"
#include "ext/exError.h"
#include <cstdlib>
#include <cstring>

FILE *debugLog = nullptr;
q32 stackCompactCount = 0;
q32 startOfStackZone = 0, endOfStackZone = 0;
q32 stabilizeThisContextCalls = 0;
int stabilizeThisContextAnswer = 1;

void asynchSignal(oop) {}
q32 currentStackPageFp() { return 0; }

// The slot of a class that holds its name: the first slot of Array that is
// a byte object spelling "Array".
static int classNameSlot() {
  // Array is the probe because its own name is known, so the slot found here can be used to read
  // the name of another class. Without a usable Array the answer is -1.
  oop array = sysOop(arrayClassX);
  if (!oopIsObj(array) || !objHasPtrs(array)) return -1;
  for (q32 i = 0; i < objOopDataSlots(array); ++i) {
    oop s = objSlot(array, i);
    // The size test comes before memcmp, so a shorter byte object is never read past its end and a
    // longer name that merely starts with "Array" does not match.
    if (oopIsObj(s) && !objHasPtrs(s) && objDataSize(s) == 5 && memcmp(objBytePtr(s), "Array", 5) == 0)
      return int(i);
  }
  return -1;
}

const char *className(oop o) {
  // Shared by all calls: a name copied here lasts only until the next call that copies one, so a
  // caller comparing two names must save the first.
  static char buffer[257];
  if (o == nonOop) return "<Bogus Oop>";
  if (oopIsInt(o)) return "SmallInteger";
  if (oopIsChar(o)) return "Character";
  if (classTagIsIndex(objClassTag(o))) return "HybridContext";
  oop cls = objClass(o);
  int slot = classNameSlot();
  // The slot number was found in Array, so it is checked against the size of this class before it
  // is used.
  if (slot < 0 || !oopIsObj(cls) || !objHasPtrs(cls) || q32(slot) >= objOopDataSlots(cls))
    return "<Bogus Class>";
  oop name = objSlot(cls, q32(slot));
  if (!oopIsObj(name) || objHasPtrs(name)) return "<Bogus Class>";
  q32 n = objDataSize(name);
  // A 300-byte name is cut to 256 bytes, which leaves buffer[256] for the terminating zero.
  if (n > 256) n = 256;
  memcpy(buffer, objBytePtr(name), n);
  buffer[n] = 0;
  return buffer;
}

oop CLoadContextInstVar(oop context, q32 byteOffset) { return objSlot(context, byteOffset / 4); }
oop contextInstVarNoReify(oop obj, q32 index) { return objSlot(obj, index); }
oop storeContextInstVar(oop context, oop value, q32 index) {
  objStoreSlot(context, index, value);
  return value;
}

void dumpAllToFileWithChars(int, int, const char *) {}
void initContextPrimitives() {}
void initProcessPrims() {}

void initStacksOnStack(int, void (*continuation)()) {
  continuation();
  abort();
}

void rebootSystem() {
  doReportError("Image has no processes ready to be activated.", 0x400, __FILE__, __LINE__);
  abort();
}

int reifyAllStacks() { return 1; }
void resumeContext(oop) {}
bool stabilizeAllStacks() { return true; }

// Without live frames a hybrid context is made stable by giving it its
// real class.
int stabilizeThisContext(oop ctx, int canFail) {
  ++stabilizeThisContextCalls;
  // With canFail 0 the failure setting is ignored and the context is converted.
  if (stabilizeThisContextAnswer == 0 && canFail) return 0;
  if (objIsHybridContext(ctx)) objStoreClass(ctx, objClass(ctx));
  return 1;
}

oop suspendTopContext() { return sysOop(nilOopX); }
