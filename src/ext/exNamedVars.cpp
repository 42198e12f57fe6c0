// The table of named engine variables and the environment primitives: the
// engine's identification bytes, the platform string encoding and the
// primitive error-code table.
#include "ext/exNamedVars.h"

#include "ext/exBbModule.h"
#include "ext/exError.h"
#include "mman/mmAlloc.h"
#include "mman/mmImageFile.h"
#include "mman/mmInteger.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "mman/mmRestartRecord.h"
#include "plat/lnxArena.h"
#include "plat/unxGui.h"
#include "prim/prUserApi.h"
#include "stack/flavour.h"
#include "stack/primCall.h"
#include "stack/processes.h"
#include "stack/requests.h"
#include "stack/settings.h"
#include "stack/stackDepth.h"
#include "tran/nmLookup.h"
#include "tran/nmPrimTable.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

bool acceptQuitEvents;

namespace {

constexpr const char *noGuiEncoding = "ISO8859L1";
constexpr int staticRecords = 8;

oop regNop(oop, registeredNamedObject *) { return 0; }

// Slots 0-7 exist before the engine runs; start-up appends the rest.
HOST_PRIVATE registeredNamedObject namedObjects[maxRegisteredNamedObjects] = {
    {"ISA", const_cast<char *>("x86_64"), regNop, 3, namedConstantString, 0},
    {"moniker", const_cast<char *>("linux"), regNop, 7, namedConstantString, 0},
    {"ScavengeSemaphore", &scavengeSemaphoreX, regSemaphoreOrNil, 17, namedSemaphore, 0},
    {"imageName", &startUpSettings.imageFilename, regStringOrNil, 9, namedStringOrNil, 0},
    {"sysOopRegistry", &sysOopRegistryOop, nullptr, 14, namedRegistry, 0},
    {"acceptQuitEvents", &acceptQuitEvents, regBoolean, 16, namedBoolean, 0},
    {"vmIsUnicode", nullptr, nullptr, 11, namedUnicodeFlag, 0},
    {"structLayoutAlgorithm", const_cast<char *>("x86_64SysVLayout"), regNop, 21, namedConstantString, 0},
};
int namedObjectCount = staticRecords;

// The C copies regStringOrNil made, by the variable they were stored in,
// so that a later setting frees the copy it replaces (and nothing else).
struct OwnedCopy {
  void *variable;
  char *copy;
};
OwnedCopy ownedCopies[maxRegisteredNamedObjects];

char **ownedSlotFor(void *variable) {
  for (OwnedCopy &c : ownedCopies)
    if (c.variable == variable) return &c.copy;
  for (OwnedCopy &c : ownedCopies)
    if (!c.variable) {
      c.variable = variable;
      return &c.copy;
    }
  return nullptr;
}

// Replaces the char * [variable] with [copy], freeing the previous copy
// when it was one of ours.
void replaceString(void *variable, char *copy) {
  char **current = static_cast<char **>(variable);
  char **owned = ownedSlotFor(variable);
  if (owned && *owned && *owned == *current) free(*owned);
  *current = copy;
  if (owned) *owned = copy;
}

// The characters of a byte or two-byte string (by class or basic access
// class) with the size of one character, or -1 for anything else.
longlong stringLength(oop value, int *unit) {
  if (!oopIsObj(value) || objHasPtrs(value)) return -1;
  oop cls = objClass(value), access = basicAccessClass(cls, 0);
  auto is = [&](int slot) { return cls == sysOop(slot) || access == sysOop(slot); };
  if (is(byteStringClassX)) return *unit = 1, objDataSize(value);
  if (is(twoByteStringClassX)) return *unit = 2, objDataSize(value) / 2;
  return -1;
}

// Copies [length] characters into [out]; false for a two-byte character
// beyond 255, which has no C character.
bool copyChars(oop value, int unit, longlong length, char *out) {
  const q8 *p = objBytePtr(value);
  for (longlong i = 0; i < length; ++i) {
    q16 c = p[i];
    if (unit == 2) memcpy(&c, p + 2 * i, 2);
    if (c > 255) return false;
    out[i] = char(c);
  }
  out[length] = 0;
  return true;
}

// The record named by the bytes of [name]: null when the name is no byte
// object (noName set), null when no record has it.
registeredNamedObject *infoForName(oop name, bool *noName) {
  *noName = !oopIsObj(name) || objHasPtrs(name);
  if (*noName) return nullptr;
  q32 size = objDataSize(name);
  for (int i = 0; i < namedObjectCount; ++i) {
    registeredNamedObject &r = namedObjects[i];
    if (q32(r.nameLength) == size && memcmp(r.name, objBytePtr(name), size) == 0) return &r;
  }
  return nullptr;
}

oop newArray(q32 slots) { return allocSmallObjInline(sysOop(arrayClassX), oopInt(4 * slots), hasPtrsBit, nilOop()); }

oop stringOrNil(const char *text) { return text ? STStringWithSize(text, q32(strlen(text))) : nilOop(); }

// Type 10: one Array {function name, address, argument count} per export.
oop pluginDescription(const BbExport *exports) {
  q32 count = 0;
  while (exports[count].moduleName) count++;
  oop result = newArray(count);
  if (result == nonOop) return 0;
  for (q32 i = 0; i < count; ++i) {
    oop entry = newArray(3);
    oop name = entry == nonOop ? 0 : stringOrNil(hostPtrTo<const char>(exports[i].functionName));
    oop address = name ? cUnsignedToOop(exports[i].function) : 0;
    if (!address) return 0;
    objStoreSlot(entry, 0, name);
    objStoreSlot(entry, 1, address);
    objSetSlotNoCheck(entry, 2, oopFromInt(oopInt(exports[i].argCount)));
    objStoreSlot(result, i, entry);
  }
  return result;
}

// A copy of the registry for the image to read: a store into the registry
// itself would break the engine, and the slots of its own bookkeeping (the
// remembered tables, the finalization queue, the tombstone, and the private
// slots of its tables and records) read nil.
oop registryCopy() {
  q32 slots = objOopDataSlots(sysOopRegistryOop);
  oop copy = newArray(slots);
  if (copy == nonOop) return 0;
  for (q32 i = 0; i < slots; ++i) {
    bool bookkeeping = i == rtOopX || (i >= oldRtOopX && i <= weakRefTombstoneOopX) || sysOopSlotIsPrivate(int(i));
    objStoreSlot(copy, i, bookkeeping ? nilOop() : sysOop(int(i)));
  }
  return copy;
}

// The value of a record by its type; 0 when an object cannot be allocated.
oop readRecord(const registeredNamedObject &r) {
  switch (r.type) {
  case namedSemaphore: {
    int slot = *static_cast<int *>(r.address);
    return slot < 0 ? nilOop() : sysOop(slot);
  }
  case namedSignalSemaphore: {
    int slot = *static_cast<int *>(r.address);
    return slot <= 0 ? nilOop() : sysOop(slot);
  }
  case namedStringOrNil:
    if (r.tag > 0) {
      const char *buffer = static_cast<const char *>(r.address);
      return STStringWithSize(buffer, q32(strnlen(buffer, size_t(r.tag))));
    }
    return stringOrNil(*static_cast<const char **>(r.address));
  case namedConstantString: return stringOrNil(static_cast<const char *>(r.address));
  case namedRegistry: return registryCopy();
  case namedBoolean: return boolOop(*static_cast<bool *>(r.address));
  case namedUnicodeFlag: return boolOop(r.address != nullptr);
  case namedIntVar: return cSignedToOop(*static_cast<int *>(r.address));
  case namedIntConstant: return cSignedToOop(longlong(reinterpret_cast<intptr_t>(r.address)));
  case namedPlugin: return pluginDescription(static_cast<const BbExport *>(r.address));
  default: vmAssert(!"bogus registration type returned by infoForName"); return nilOop();
  }
}

// A Semaphore registered by name is registered again when a saved image
// starts, under the name of its variable.
static_assert(maxRegisteredNamedObjects <= keptNamedVariables, "a named variable without a restart key");
static void keepNamedSemaphore(const registeredNamedObject *r, oop receiver, oop object) {
  oop name = STStringWithSize(r->name, q32(r->nameLength));
  if (name) keepRegistration(keptNamedSemaphore + int(r - namedObjects), receiver, {object, name});
}

// Primitive 140.
oop primRegisterObjectByName(oop receiver, oop object, oop purpose) {
  bool noName;
  registeredNamedObject *r = infoForName(purpose, &noName);
  if (noName) FAIL_PRIM(primErrBadArgument, 2);
  if (!r) FAIL_PRIM(primErrNotFound, 2);
  if (!r->setter) FAIL_PRIM(primErrUnsupported, 2);
  if (oop error = r->setter(object, r)) FAIL_PRIM_CODE(error, 2);
  switch (r->type) {
  case namedSemaphore:
  case namedSignalSemaphore: {
    int &slot = *static_cast<int *>(r->address);
    if (slot < 1) {
      int fresh = allocSysOopSlot();
      if (fresh < 0) FAIL_PRIM(primErrNoMemory, 2);
      slot = fresh;
    }
    registerSysOop(object, slot);
    keepNamedSemaphore(r, receiver, object);
    break;
  }
  case namedStringOrNil:
  case namedBoolean:
  case namedIntVar: break;
  default: FAIL_PRIM(primErrUnsupported, 2);
  }
  // Called from C (a restart registering again) there is no frame to commit.
  return anyReq != anyAck && primitiveCalledFromNativeCode() ? commitPrimitiveAndHandleRequests(receiver) : receiver;
}

// Primitive 141.
oop primRegisteredObject(oop, oop name) {
  bool noName;
  registeredNamedObject *r = infoForName(name, &noName);
  if (noName) FAIL_PRIM(primErrBadArgument, 1);
  if (!r) FAIL_PRIM(primErrNotFound, 1);
  oop value = readRecord(*r);
  if (!value || value == nonOop) FAIL_PRIM(primErrNoMemory, 1);
  return value;
}

// Primitive 142.
oop primRegistrationNames(oop) {
  oop names = newArray(q32(namedObjectCount));
  if (names == nonOop) FAIL_PRIM(primErrNoMemory, 0);
  for (int i = 0; i < namedObjectCount; ++i) {
    oop name = STStringWithSize(namedObjects[i].name, q32(namedObjects[i].nameLength));
    if (!name) FAIL_PRIM(primErrNoMemory, 0);
    objStoreSlot(names, q32(i), name);
  }
  return names;
}

oop primTurnOffUnicode(oop) { return falseOop(); }
oop primTurnOnUnicode(oop receiver) { return receiver; }

// Primitive 302: the engine's identification, then the loaded image's
// signature and thumbprint.
oop getVersionId(oop) {
  oop id = allocSmallObjInline(sysOop(byteArrayClassX), 12, 0, 0);
  if (id == nonOop) FAIL_PRIM(primErrGeneral, 0);
  q8 *p = objBytePtr(id);
  p[0] = vm_id0, p[1] = vm_id1, p[2] = vm_id2, p[3] = vm_id3;
  memcpy(p + 4, viSig, 4);
  memcpy(p + 8, vmThumb, 4);
  return id;
}

// Primitive 340: {encoding name, map of 256 character codes}.
oop platformStringEncoding(oop) {
  const char *name = noGuiEncoding;
  const q16 *map = nullptr;
  pdStringEncoding(&name, &map);
  oop text = STStringWithSize(name, q32(strlen(name)));
  oop codes = text ? allocSmallObjInline(sysOop(twoByteStringClassX), 512, 0, 0) : nonOop;
  oop pair = codes == nonOop ? nonOop : newArray(2);
  if (pair == nonOop) FAIL_PRIM(primErrNoMemory, 0);
  q8 *p = objBytePtr(codes);
  for (q16 i = 0; i < 256; ++i) {
    q16 code = map ? map[i] : i;
    memcpy(p + 2 * i, &code, 2);
  }
  objStoreSlot(pair, 0, text);
  objStoreSlot(pair, 1, codes);
  return pair;
}

// Primitive 341: 256 codes in a TwoByteString.  No character table of a GUI
// receives a copy.
oop bePreferredStringClass(oop receiver, oop encoding) {
  if (!oopIsObj(encoding) || objClass(encoding) != sysOop(twoByteStringClassX) || objDataSize(encoding) < 512)
    FAIL_PRIM(primErrBadArgument, 1);
  q16 codes[256];
  memcpy(codes, objBytePtr(encoding), sizeof codes);
  if (!setStringEncoding(receiver, codes, nullptr)) FAIL_PRIM(primErrBadReceiver, 1);
  return receiver;
}

// Primitive 400.
oop queryErrorCodes(oop) {
  oop table = sysOop(errorCodeTableX);
  oop copy = createShallowCopyOf(table);
  if (copy == nonOop) FAIL_PRIM_WITH(primErrNoMemory, oopFromInt(oopInt(objDataSize(table))), 0);
  return copy;
}

// Primitive 401: an Array of at least 27 entries becomes the table.
oop setErrorCodes(oop receiver, oop table) {
  if (!oopIsObj(table) || objClass(table) != sysOop(arrayClassX) || objDataSize(table) <= 107)
    FAIL_PRIM(primErrBadArgument, 1);
  oop copy = createShallowCopyOf(table);
  if (copy == nonOop) FAIL_PRIM_WITH(primErrNoMemory, oopFromInt(oopInt(objDataSize(table))), 1);
  registerSysOop(copy, errorCodeTableX);
  return receiver;
}

}  // namespace

// A name registered again keeps one record, the newer.
void addRegisteredNamedObject(const registeredNamedObject &record) {
  if (registeredNamedObject *same = findRegisteredNamedObject(record.name)) {
    *same = record;
    return;
  }
  if (namedObjectCount >= maxRegisteredNamedObjects - 1) {
    reportErrorHere("RegisteredObjectTable overflow", 0x8B400);
    return;
  }
  namedObjects[namedObjectCount++] = record;
}

registeredNamedObject *findRegisteredNamedObject(const char *name) {
  for (int i = 0; i < namedObjectCount; ++i)
    if (strcmp(namedObjects[i].name, name) == 0) return &namedObjects[i];
  return nullptr;
}

int registeredNamedObjectCount() { return namedObjectCount; }

// The engine's boolean variables are C++ bools.
oop regBoolean(oop value, registeredNamedObject *record) {
  if (value != trueOop() && value != falseOop()) return primErrorEntry(primErrInappropriate);
  *static_cast<bool *>(record->address) = value == trueOop();
  return 0;
}

oop regOopIntVar(oop value, registeredNamedObject *record) {
  if (!oopIsInt(value)) return primErrorEntry(primErrBadArgument);
  *static_cast<int *>(record->address) = int(oopIntVal(value));
  return 0;
}

oop regStringOrNil(oop value, registeredNamedObject *record) {
  if (value == nilOop()) {
    if (record->tag > 0) std::memset(record->address, 0, 4);
    else replaceString(record->address, nullptr);
    return 0;
  }
  int unit = 1;
  longlong length = stringLength(value, &unit);
  if (length < 0) return primErrorEntry(primErrInappropriate);
  if (record->tag > 0) {
    if (length >= record->tag) return primErrorEntry(primErrBadArgument);
    char converted[0x10000];
    if (length >= longlong(sizeof converted) || !copyChars(value, unit, length, converted))
      return primErrorEntry(primErrInappropriate);
    memcpy(record->address, converted, size_t(length) + 1);
    return 0;
  }
  char *copy = static_cast<char *>(std::malloc(size_t(length) + 1));
  if (!copy) return primErrorEntry(primErrNoCMemory);
  if (!copyChars(value, unit, length, copy)) {
    free(copy);
    return primErrorEntry(primErrInappropriate);
  }
  replaceString(record->address, copy);
  return 0;
}

oop regSemaphoreOrNil(oop value, registeredNamedObject *) {
  if (value == nilOop()) return 0;
  if (objIsSemaphore(value)) return 0;
  return primErrorEntry(primErrInappropriate);
}

void initEnvironmentPrimitives() {
  if (!findRegisteredNamedObject("StackDepthSemaphore")) {
    addRegisteredNamedObject({"StackDepthSemaphore", &stackDepthSemaphoreX, regSemaphoreOrNil, 19, namedSemaphore, 0});
    addRegisteredNamedObject({"stackDepthLimit", &stackDepthLimit, nullptr, 15, namedIntVar, 0});
  }
  addCPrimitive(140, primRegisterObjectByName, 2);
  addCPrimitive(141, primRegisteredObject, 1);
  addCPrimitive(142, primRegistrationNames, 0);
  addCPrimitive(255, primTurnOffUnicode, 0);
  addCPrimitive(302, getVersionId, 0);
  addCPrimitive(340, platformStringEncoding, 0);
  addCPrimitive(341, bePreferredStringClass, 1);
  addCPrimitive(400, queryErrorCodes, 0);
  addCPrimitive(401, setErrorCodes, 1);
  addCPrimitive(470, primTurnOnUnicode, 0);
}
