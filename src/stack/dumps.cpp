// The debug stream and the class-name helper; the dumps are placeholders
// until stacks exist.
#include "stack/dumps.h"

#include "mman/mmObj.h"

#include <cstring>

FILE *debugLog = nullptr;

// The slot of a class that holds its name: the first slot of Array that is
// a byte object spelling "Array".
static int classNameSlot() {
  oop array = sysOop(arrayClassX);
  if (!oopIsObj(array) || !objHasPtrs(array)) return -1;
  for (q32 i = 0; i < objOopDataSlots(array); ++i) {
    oop s = objSlot(array, i);
    if (oopIsObj(s) && !objHasPtrs(s) && objDataSize(s) == 5 && memcmp(objBytePtr(s), "Array", 5) == 0)
      return int(i);
  }
  return -1;
}

const char *className(oop o) {
  static char buffer[257];
  if (o == nonOop) return "<Bogus Oop>";
  if (oopIsInt(o)) return "SmallInteger";
  if (oopIsChar(o)) return "Character";
  if (classTagIsIndex(objClassTag(o))) return "HybridContext";
  oop cls = objClass(o);
  int slot = classNameSlot();
  if (slot < 0 || !oopIsObj(cls) || !objHasPtrs(cls) || q32(slot) >= objOopDataSlots(cls))
    return "<Bogus Class>";
  oop name = objSlot(cls, q32(slot));
  if (!oopIsObj(name) || objHasPtrs(name)) return "<Bogus Class>";
  q32 n = objDataSize(name);
  if (n > 256) n = 256;
  memcpy(buffer, objBytePtr(name), n);
  buffer[n] = 0;
  return buffer;
}

void dumpAllToFileWithChars(int, int, const char *) {}
