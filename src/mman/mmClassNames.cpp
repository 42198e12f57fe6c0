// The names of classes as object memory holds them: which slot of a class
// holds its name and which slot of a metaclass its sole instance, found once
// from the Array class, and the readers that describe an object by its
// class or test a class's name.  The printers, the send log, the dumps and
// the lookup's reports read names through here.  Oops handed to them may be
// anything: every read of a class or a name goes through the plausibility
// test first.
#include "mman/mmClassNames.h"

#include "mman/mmNewSpace.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmOldSpace.h"
#include "mman/mmRegistry.h"
#include "plat/unxIO.h"

#include <cstring>
#include <cwchar>

oopInt classNameX = -1;
oopInt thisClassX = -1;
memUIndex metaclassInstSize = 0;

// ---- Plausibility and small readers ----------------------------------------------

namespace {

bool inUsedPart(q32 a, q32 firstSlot, q32 firstFreeSlot) { return a >= firstSlot && a < firstFreeSlot; }

bool inUsedNewSpace(q32 a) {
  return inUsedPart(a, eden.firstSlot, eden.firstFreeSlot) ||
         inUsedPart(a, pastSpace.firstSlot, pastSpace.firstFreeSlot) ||
         inUsedPart(a, futureSpace.firstSlot, futureSpace.firstFreeSlot);
}

// Word aligned, and in the used part of a new-space area or in an object table.
bool plausibleObj(oop o) { return o != 0 && (o & 3) == 0 && (inUsedNewSpace(o) || addressInAnyOt(o) != 0); }

memUIndex slotCount(oop o) { return (objDataSize(o) + 3) / 4; }

bool plausiblePtrObj(oop o) { return plausibleObj(o) && objHasPtrs(o); }
bool plausibleByteObj(oop o) { return plausibleObj(o) && !objHasPtrs(o); }

// Slot [i] of [o] when it is a plausible pointer object with more than i slots.
bool readSlot(oop o, oopInt i, oop &value) {
  if (i < 0 || !plausiblePtrObj(o) || slotCount(o) <= memUIndex(i)) return false;
  value = objOopPtr(o)[i];
  return true;
}

// A class's name: its slot classNameX when that is a plausible byte object.
bool classNameOf(oop cls, const char *&bytes, int &length) {
  oop name;
  if (classNameX < 0 || !readSlot(cls, classNameX, name) || !plausibleByteObj(name)) return false;
  bytes = reinterpret_cast<const char *>(objBytePtr(name));
  length = int(objDataSize(name));
  return true;
}

bool nameEquals(const char *n, const char *bytes, int length, const char *suffix = "") {
  size_t nl = std::strlen(n), sl = std::strlen(suffix);
  return nl == size_t(length) + sl && (length == 0 || std::memcmp(n, bytes, size_t(length)) == 0) &&
         std::memcmp(n + length, suffix, sl) == 0;
}

// [o] has the shape of a metaclass whose sole instance has [o] as class word;
// leaves that instance in [cls].
bool isMetaclassShaped(oop o, oop &cls) {
  if (!plausiblePtrObj(o) || slotCount(o) != metaclassInstSize) return false;
  if (!readSlot(o, thisClassX, cls) || oopIsImm(cls) || !plausibleObj(cls)) return false;
  return objClassTag(cls) == o;
}

// [o]'s class has the shape of a metaclass; leaves its sole instance in [t].
bool classIsMetaclassShaped(oop o, oop &t) {
  oop meta = objClassTag(o);
  if (oopIsImm(meta) || !plausiblePtrObj(meta) || slotCount(meta) != metaclassInstSize) return false;
  return readSlot(meta, thisClassX, t);
}

const char *hybridName(oop tag) {
  return tag == hybridMethodContextTag ? "HybridMethodContext" : "HybridBlockContext";
}

}  // namespace

// The load checked the shapes of the Array class, its metaclass and the
// selector; each object read here is tested again before it is followed.
void findClassLayout() {
  oop arrayClass = sysOop(arrayClassX);
  oop selector = sysOop(doesNotUnderstandSelectorX);
  if (!plausiblePtrObj(arrayClass) || !plausibleObj(selector)) return;
  oop metaclass = objClassTag(arrayClass);
  oop symbolClass = objClassTag(selector);
  for (memUIndex i = 0, n = slotCount(arrayClass); i < n; i++) {
    oop s = objOopPtr(arrayClass)[i];
    if (!plausibleByteObj(s) || objClassTag(s) != symbolClass || objDataSize(s) != 5) continue;
    if (std::memcmp(objBytePtr(s), "Array", 5) != 0) continue;
    classNameX = oopInt(i);
    break;
  }
  if (plausiblePtrObj(metaclass)) {
    metaclassInstSize = slotCount(metaclass);
    for (memUIndex i = 0; i < metaclassInstSize; i++)
      if (objOopPtr(metaclass)[i] == arrayClass) {
        thisClassX = oopInt(i);
        break;
      }
  }
}

oopInt classNameSlot() {
  if (classNameX < 0) findClassLayout();
  return classNameX;
}

// ---- Readers ------------------------------------------------------------------------

const char *classNameText(oop cls, char *buffer, size_t size) {
  classNameSlot();
  const char *name;
  int len;
  oop instance;
  if (isMetaclassShaped(cls, instance) && classNameOf(instance, name, len))
    std::snprintf(buffer, size, "%.*s class", len, name);
  else if (classNameOf(cls, name, len))
    std::snprintf(buffer, size, "%.*s", len, name);
  else
    std::snprintf(buffer, size, "a class without a name");
  return buffer;
}

void dbfObjClassName(oop o, const char *lfs, FILE *f) {
  if (f == nullptr) f = pdDebugLog(0);
  const char *name;
  int len;
  if (classNameX < 0) {
    std::fprintf(f, "classNameX uninitialized!\n");
    return;
  }
  if ((o & 3) == 0 && inUsedPart(o, futureSpace.firstSlot, futureSpace.firstFreeSlot)) {
    std::fprintf(f, "Object 0x%lx in futureSpace...%s", (unsigned long)o, lfs);
    return;
  }
  if (!plausibleObj(o)) {
    if (oopIsInt(o))
      std::fprintf(f, "SmallInteger %ld%s", long(oopIntVal(o)), lfs);
    else if (oopIsChar(o))
      std::fprintf(f, "Character %lc (0%lo 0x%lx)%s", wint_t(oopCharVal(o)), (unsigned long)oopCharVal(o),
                   (unsigned long)oopCharVal(o), lfs);
    else
      std::fprintf(f, "Bogus Oop 0x%lx%s", (unsigned long)o, lfs);
    return;
  }
  oop cls = objClassTag(o);
  if (cls == 0) {
    std::fprintf(f, "%sDummyObject has no valid class.%s", lfs, lfs);
    return;
  }
  if (classTagIsIndex(cls)) {
    std::fprintf(f, "Hybrid%sContext%s", cls == hybridMethodContextTag ? "Method" : "Block", lfs);
    return;
  }
  oop t;
  if (isMetaclassShaped(o, t) && classNameOf(t, name, len)) {
    std::fprintf(f, "a Metaclass (%.*s class)%s", len, name, lfs);
    return;
  }
  if (classIsMetaclassShaped(o, t) && plausiblePtrObj(t) && classNameOf(o, name, len)) {
    if (t == o) {
      std::fprintf(f, "a Class (%.*s)%s", len, name, lfs);
      return;
    }
    if (slotCount(t) == slotCount(o) && objClassTag(t) == cls) {
      std::fprintf(f, "an Obsolete Class (%.*s) ??%s", len, name, lfs);
      return;
    }
  }
  if (classNameOf(cls, name, len)) {
    std::fprintf(f, "a %.*s%s", len, name, lfs);
    return;
  }
  oop nameOop = 0;
  readSlot(cls, classNameX, nameOop);
  std::fprintf(f, "bad class 0x%lx or class name oop 0x%lx!%s", (unsigned long)cls, (unsigned long)nameOop, lfs);
}

bool dbClassNameIs(const char *n, oop clss) {
  if (oopIsImm(clss)) return isHybridContextClassTag(clss) && std::strcmp(n, hybridName(clss)) == 0;
  if (!plausiblePtrObj(clss) || objClassTag(clss) == 0 || classNameX < 0 || slotCount(clss) <= memUIndex(classNameX))
    return false;
  const char *name;
  int len;
  oop inst;
  if (slotCount(clss) == metaclassInstSize && readSlot(clss, thisClassX, inst) && !oopIsImm(inst) &&
      plausibleObj(inst) && objClassTag(inst) == clss)
    return classNameOf(inst, name, len) && nameEquals(n, name, len, " class");
  return classNameOf(clss, name, len) && nameEquals(n, name, len);
}

int printIfClassNameIs(const char *n, oop clss) {
  if (dbClassNameIs(n, clss)) std::printf("0x%07lx is named %s\n", (unsigned long)clss, n);
  return 0;
}

bool dbObjClassNameIs(const char *n, oop o) {
  if (!plausibleObj(o)) {
    if (oopIsInt(o)) return std::strcmp(n, "SmallInteger") == 0;
    if (oopIsChar(o)) return std::strcmp(n, "Character") == 0;
    return false;
  }
  oop cls = objClassTag(o);
  if (cls == 0) return std::strcmp(n, "dummyObj") == 0;
  if (classTagIsIndex(cls)) return std::strcmp(n, hybridName(cls)) == 0;
  const char *name;
  int len;
  oop t;
  if (isMetaclassShaped(o, t)) return classNameOf(t, name, len) && nameEquals(n, name, len, " class class");
  if (classIsMetaclassShaped(o, t) && t == o) return classNameOf(o, name, len) && nameEquals(n, name, len, " class");
  return classNameOf(cls, name, len) && nameEquals(n, name, len);
}

int printIfObjClassNameIs(const char *n, oop obj) {
  if (!oopIsImm(obj) && plausibleObj(obj) && dbClassNameIs(n, objClassTag(obj)))
    std::printf("0x%07lx\n", (unsigned long)obj);
  return 0;
}

bool dbObjMayBeClass(oop o) {
  if (!plausiblePtrObj(o) || slotCount(o) <= 2) return false;
  oop cls = objClassTag(o);
  if (oopIsImm(cls) || !plausibleObj(cls)) return false;
  oop t;
  if (isMetaclassShaped(o, t)) return true;
  return classIsMetaclassShaped(o, t) && t == o;
}
