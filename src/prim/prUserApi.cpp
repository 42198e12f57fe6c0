// The primitive utilities, the link registry with primitive 333, and the
// endings of user primitives.
#include "prim/prUserApi.h"

#include "ext/exError.h"
#include "mman/mmAlloc.h"
#include "mman/mmInflate.h"
#include "mman/mmInteger.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "plat/unxSignal.h"
#include "prim/prQvCore.h"
#include "stack/cEntries.h"
#include "stack/glue.h"
#include "stack/primCall.h"
#include "stack/requests.h"
#include "stack/rtStack.h"
#include "stack/sendLog.h"
#include "stack/stackZone.h"
#include "stack/zemOptions.h"
#include "tran/nmLookup.h"
#include "tran/nmPrimTable.h"

#include <cstdlib>
#include <cstring>
#include <utility>
#include <zlib.h>

// ---- Failure objects -------------------------------------------------------------------
oop cloneErrorWith(oop error, oop parameter) {
  // A body under 4 bytes has no first field to hold the parameter, so such an error is passed on
  // as it is.
  if (!oopIsObj(error) || !objHasPtrs(error) || objDataSize(error) < 4 || parameter == 0) return error;
  // The parameter goes into a copy because [error] is usually an entry of the shared error-code
  // table, where a stored parameter would show up in later failures.
  oop copy = createShallowCopyOf(error);
  if (copy == nonOop) return error;
  objStoreSlot(copy, 0, parameter);
  return copy;
}

// Entries the error-code table holds (the default table: those the engine names).
static int errorTableEntries() {
  oop table = sysOop(errorCodeTableX);
  // Entries are numbered from 0, so the last named one plus 1 is the count.
  return oopIsObj(table) && objHasPtrs(table) ? int(objOopDataSlots(table)) : primErrFinalQueueOverflow + 1;
}

// Works in two steps: the parameter is chosen from the type, code and pc words, then the error
// object from the type word alone. Table entries travel in the type word as the SmallInteger
// -(entry + 1), which keeps entry 0 distinct from a type word of 0; a type that is no negative
// SmallInteger is itself the error object.
oop cloneCallCError(const int32_t errorCodes[3]) {
  int32_t type = errorCodes[0], code = errorCodes[1], pc = errorCodes[2];
  oop faultWord = oopFromInt(-(primErrCalloutFault + 1)), osErrorWord = oopFromInt(-(primErrOsError + 1));
  oop parameter = 0;
  if (q32(type) == faultWord) {
    parameter = allocVSObj(sysOop(arrayClassX), 2);
    if (parameter != nonOop) {
      oop signal = cUnsignedToOop(q32(code));
      oop where = parameter == nonOop ? 0 : cUnsignedToOop(q32(pc));
      // A conversion that answers 0 is stored as nil, so the array never holds a zero word where
      // an object is expected.
      objStoreSlot(parameter, 0, signal ? signal : nilOop());
      objStoreSlot(parameter, 1, where ? where : nilOop());
    }
  } else if (code != 0) {
    parameter = cSignedToOop(code);
  } else if (q32(type) == osErrorWord) {
    // A zero OS error code still becomes a parameter, as a tagged 0. A raw 0 would mean "no
    // parameter" to cloneErrorWith, which would then answer the bare table entry.
    parameter = oopFromInt(0);
  }
  oop error;
  if (type == 0) {
    error = primErrorEntry(primErrBadArgument);
  } else if (oopIsInt(q32(type)) && oopIntVal(q32(type)) < 0) {
    // Undoes the -(entry + 1) coding: -1 gives entry 0 and -3 gives entry 2.
    int entry = -oopIntVal(q32(type)) - 1;
    if (entry < errorTableEntries()) {
      error = primErrorEntry(entry);
    } else {
      error = primErrorEntry(primErrGeneral);
      // The unknown type word replaces whatever parameter the code word gave above.
      parameter = q32(type);
    }
  } else {
    error = q32(type);
  }
  if (zemOptionSet(zem_traceCallouts)) histSendTrace(error, parameter ? parameter : nilOop(), 8);
  return cloneErrorWith(error, parameter);
}

// ---- The platform code table ---------------------------------------------------------------
// cCodes sorted ascending, indices permuted with it: the platform byte of
// code cCodes[i] is indices[i].  Until the image installs an encoding the
// table is Latin-1 (byte b is code b), so that two-byte strings of
// characters up to 255 reach C as they always have.
struct CodeTable {
  q16 cCodes[256];
  q8 indices[256];
  CodeTable() {
    for (int b = 0; b < 256; ++b) cCodes[b] = q16(b), indices[b] = q8(b);
  }
};
static CodeTable codeTable;
// These two names are references into codeTable, not copies, so assigning a whole new CodeTable
// also changes what they read.
static q16 (&cCodes)[256] = codeTable.cCodes;
static q8 (&indices)[256] = codeTable.indices;
// A registry index, not a class. While it equals byteStringClassX no slot has been allocated for a
// platform class, which is how setStringEncoding knows that it must get one.
static int platformStringClassX = byteStringClassX;

// The platform string class; ByteString while the image has none (the
// registry slot is nil again after the image is restarted).
static oop platformStringClass() {
  oop cls = sysOop(platformStringClassX);
  return platformStringClassX == byteStringClassX || (oopIsObj(cls) && cls != nilOop()) ? cls : sysOop(byteStringClassX);
}


// The platform byte for character code [c], or -1.
static int platformByte(q16 c) {
  // Binary search, which needs cCodes ascending. In the Latin-1 table code 65 is met after probing
  // 127, 63, 95, 79, 71 and 67. The answer is the byte stored beside the code, not the position;
  // the two differ once an encoding has been sorted.
  int lo = 0, hi = 255;
  while (lo <= hi) {
    int mid = (lo + hi) / 2;
    if (cCodes[mid] == c) return indices[mid];
    if (cCodes[mid] < c) lo = mid + 1;
    else hi = mid - 1;
  }
  return -1;
}

enum class StringKind { none, platform, bytes, twoBytes };

// A class matches if it is [known] itself or if its basic access class is. The nonOop test keeps
// an unset registry entry from matching.
static bool classOrAccess(oop cls, oop known) { return known != nonOop && (cls == known || basicAccessClass(cls, false) == known); }

static StringKind stringKind(oop s) {
  if (!oopIsObj(s) || objHasPtrs(s)) return StringKind::none;
  oop cls = objClass(s);
  if (!oopIsObj(cls)) return StringKind::none;
  // The platform class is tested first. Until an encoding is installed it is ByteString itself, so
  // byte strings come out as platform strings and are copied without translation.
  if (classOrAccess(cls, platformStringClass())) return StringKind::platform;
  if (classOrAccess(cls, sysOop(byteStringClassX))) return StringKind::bytes;
  if (classOrAccess(cls, sysOop(twoByteStringClassX))) return StringKind::twoBytes;
  return StringKind::none;
}

static q32 characterCount(oop s, StringKind kind) {
  return kind == StringKind::twoBytes ? objDataSize(s) / 2 : objDataSize(s);
}

static q16 codeAt(oop s, StringKind kind, q32 i) {
  if (kind != StringKind::twoBytes) return objBytePtr(s)[i];
  q16 c;
  // Copied by memcpy rather than read through a q16 pointer, as the body is addressed as bytes;
  // the code is in the machine's own byte order.
  memcpy(&c, objBytePtr(s) + 2 * i, 2);
  return c;
}

char *copySubStringToC(oop string, char *cString, q32 count) {
  StringKind kind = stringKind(string);
  if (kind == StringKind::none || characterCount(string, kind) < count) return nullptr;
  if (kind == StringKind::platform) {
    // A platform string already holds platform bytes, so running it through the table would
    // translate it twice.
    memcpy(cString, objBytePtr(string), count);
    return cString;
  }
  for (q32 i = 0; i < count; ++i) {
    int b = platformByte(codeAt(string, kind, i));
    // One character without a platform byte refuses the whole string. The bytes before it are
    // already in [cString], so the buffer's contents mean nothing after a null answer.
    if (b < 0) return nullptr;
    cString[i] = char(b);
  }
  return cString;
}

char *copyToCString(oop string, char *cString, q32 maxLen) {
  StringKind kind = stringKind(string);
  if (kind == StringKind::none) return nullptr;
  q32 count = characterCount(string, kind);
  // With count at most maxLen, the NUL lands no further than cString[maxLen], the extra byte the
  // caller must provide.
  if (count > maxLen) return nullptr;
  cString[count] = 0;
  return copySubStringToC(string, cString, count);
}

char *tempCString(oop string) {
  if (!oopIsObj(string) || objHasPtrs(string)) return nullptr;
  q32 size = objDataSize(string);
  // The size is in bytes, which is enough for either width: a two-byte string of 5 characters gets
  // 11 bytes and uses 6 of them, NUL included.
  oop copy = allocVSObj(sysOop(byteArrayClassX), size + 1);
  if (copy == nonOop) return nullptr;
  return copyToCString(string, reinterpret_cast<char *>(objBytePtr(copy)), size);
}

bool isValidPlatformString(oop string) {
  StringKind kind = stringKind(string);
  if (kind == StringKind::none) return false;
  bool fixed = objDataInFixedSpace(string) || objDataInHandleSpace(string);
  if (kind == StringKind::platform) {
    // Only an exact instance of the platform class in unmoving space passes without a look at its
    // characters. Instances of subclasses, and strings in movable space, go on to the checks below
    // as plain bytes.
    if (fixed && objClass(string) == platformStringClass()) return true;
    kind = StringKind::bytes;
  }
  q32 count = characterCount(string, kind), unit = kind == StringKind::twoBytes ? 2 : 1;
  if (!fixed) {
    // A body outside fixed and handle space must contain a zero unit, and the padding up to the
    // next multiple of 4 counts. Five bytes pad to 8, so three padding bytes are looked at too;
    // eight bytes have no padding and need a zero among themselves. An empty body pads to 0, finds
    // none and is refused.
    q32 padded = (objDataSize(string) + 3) & ~3u;
    bool zero = false;
    // Runs from the end, where a terminator usually is. [at] is unsigned, so the test against
    // [unit] ends the loop before the subtraction could wrap.
    for (q32 at = padded; at >= unit && !zero; at -= unit) {
      q16 u = 0;
      memcpy(&u, objBytePtr(string) + at - unit, unit);
      zero = u == 0;
    }
    if (!zero) return false;
  }
  for (q32 i = 0; i < count; ++i) {
    q16 c = codeAt(string, kind, i);
    // Each code must be its own platform byte, or C would read a different character. A code
    // missing from the table gives -1, which no q16 equals.
    if (platformByte(c) != c) return false;
  }
  return true;
}

oop STStringWithSize(const char *bytes, q32 length) {
  if (bytes == nullptr) return 0;
  oop s = allocVSObjWithBytes(platformStringClass(), bytes, length);
  return s == nonOop ? 0 : s;
}

// With the slot index back at byteStringClassX, the next setStringEncoding allocates a fresh slot
// instead of writing to one of an earlier registry.
void resetStringEncoding() {
  codeTable = CodeTable();
  platformStringClassX = byteStringClassX;
}

bool setStringEncoding(oop prefStringClass, const q16 *codes, q16 *systemTable) {
  if (!oopIsObj(prefStringClass)) return false;
  oop access = basicAccessClass(prefStringClass, false);
  if (access == 0 || (access != sysOop(byteArrayClassX) && access != sysOop(byteStringClassX))) return false;
  // The slot is allocated once; a later encoding registers its class in the same slot. Both
  // refusals come before the first change to the table.
  if (platformStringClassX == byteStringClassX) {
    int slot = allocSysOopSlot();
    if (slot < 0) return false;
    platformStringClassX = slot;
  }
  registerSysOop(prefStringClass, platformStringClassX);
  for (int b = 0; b < 256; ++b) {
    cCodes[b] = codes[b];
    indices[b] = q8(b);
    // The caller's table stays in byte order, filled before the sort below rearranges cCodes.
    if (systemTable) systemTable[b] = codes[b];
  }
  // An exchange sort, quadratic but over just 256 entries, that gives platformByte the ascending
  // order it needs.
  for (int i = 0; i < 255; ++i)
    for (int j = i + 1; j < 256; ++j)
      if (cCodes[i] > cCodes[j]) {
        std::swap(cCodes[i], cCodes[j]);
        // Each byte travels with its code. If codes[128] is 8364, that code moves up among the
        // larger ones with 128 still beside it, and platformByte(8364) answers 128.
        std::swap(indices[i], indices[j]);
      }
  return true;
}

// ---- Classes --------------------------------------------------------------------------------
// The superclass of [cls], or nil when [cls] cannot be read as a class.
static oop superclassOrNil(oop cls) {
  if (!oopIsObj(cls) || !objHasPtrs(cls) || objOopDataSlots(cls) < 1) return nilOop();
  return classSuperclass(cls);
}

// Walks from [cls] up; [match] answers whether a class ends the walk.
template <class Match> static bool walkUp(oop cls, Match match) {
  // [match] sees each class before the end test, so it is also offered the nil that ends a chain:
  // isKindOf matches a nil class that way, while inheritsFrom4 has to exclude nil itself. The
  // guard ends a cyclic superclass chain after 100000 steps with false.
  oop nil = nilOop();
  for (int guard = 0; guard < 100000; ++guard) {
    if (match(cls)) return true;
    if (cls == nil || !oopIsObj(cls)) return false;
    cls = superclassOrNil(cls);
  }
  return false;
}

bool isKindOf(oop object, oop cls) {
  return walkUp(objClass(object), [&](oop c) { return c == cls; });
}
bool inheritsFrom4(oop cls, oop c1, oop c2, oop c3, oop c4) {
  oop nil = nilOop();
  return walkUp(cls, [&](oop c) { return c != nil && (c == c1 || c == c2 || c == c3 || c == c4); });
}
// The shorter forms repeat their last class to fill the four places, which cannot change the
// answer.
bool inheritsFrom1(oop cls, oop c1) { return inheritsFrom4(cls, c1, c1, c1, c1); }
bool inheritsFrom2(oop cls, oop c1, oop c2) { return inheritsFrom4(cls, c1, c2, c2, c2); }
bool inheritsFrom3(oop cls, oop c1, oop c2, oop c3) { return inheritsFrom4(cls, c1, c2, c3, c3); }

// ---- The link registry ----------------------------------------------------------------------
struct UPLink {
  const char *reg_name;
  void *reg_handle;
};
static UPLink *UPLinkRegistry;
// The number of entries in use and the number allocated. The index never exceeds the maximum, and
// both are 0 while the array is still null.
static int UPLinkIndex, UPLinkMax;

extern "C" {

// Names are not copied: every registered name lives as long as the process.
void UPRegisterSymbolAndHandle(const char *name, void *handle) {
  // A full array doubles, starting at 8: the 9th, 17th and 33rd registrations move the entries to
  // 16, 32 and 64 places. Entry addresses therefore do not last across a registration.
  if (UPLinkIndex == UPLinkMax) {
    int grown = UPLinkMax ? 2 * UPLinkMax : 8;
    auto *bigger = static_cast<UPLink *>(malloc(sizeof(UPLink) * size_t(grown)));
    if (bigger == nullptr)
      doReportError("Can't allocate enough memory", errFatal | errMsgNoSpace, __FILE__, __LINE__);
    // The first growth has no old array, and memcpy must not be given a null source even for zero
    // bytes.
    if (UPLinkIndex) memcpy(bigger, UPLinkRegistry, sizeof(UPLink) * size_t(UPLinkIndex));
    free(UPLinkRegistry);
    UPLinkRegistry = bigger;
    UPLinkMax = grown;
  }
  UPLinkRegistry[UPLinkIndex++] = {name, handle};
}

void qvRegisterSymbolAndHandle(const char *name, void *handle) { UPRegisterSymbolAndHandle(name, handle); }

void *UPHandleForSymbol(const char *name) {
  // Searches from the front, so a name registered twice keeps its later entry in the array but is
  // never found there.
  for (int i = 0; i < UPLinkIndex; ++i)
    if (strcmp(UPLinkRegistry[i].reg_name, name) == 0) return UPLinkRegistry[i].reg_handle;
  return nullptr;
}

}  // extern "C"

// Primitive 333: the address of a linked-in symbol, named by a string.
static oop mapLinkedInExternalName(oop receiver, oop name) {
  char buffer[1024];
  // Passing one less than the buffer size leaves room for the NUL, so names of up to 1023
  // characters work. A longer name, a non-string, an untranslatable character and an unregistered
  // name all fail alike as a bad argument.
  void *address = copyToCString(name, buffer, sizeof buffer - 1) ? UPHandleForSymbol(buffer) : nullptr;
  if (address == nullptr) FAIL_PRIM(primErrBadArgument, 1);
  oop answer = cUnsignedToOop(reinterpret_cast<uintptr_t>(address));
  if (answer == 0) FAIL_PRIM(primErrNoMemory, 1);
  return answer;
}

// Enters the zlib functions and the two zone initialisers into the link
// registry under their own names.
static void qvInitZlibLinkRegistry() {
  struct Entry {
    const char *name;
    void *address;
  };
  // The names are string literals, which satisfies the registry's rule that names outlive it. The
  // casts drop the signatures, so whoever calls through an address must know the function's real
  // type.
  static const Entry entries[] = {
      {"adler32", (void *)adler32},
      {"crc32", (void *)crc32},
      {"get_crc_table", (void *)get_crc_table},
      {"compress", (void *)compress},
      {"compress2", (void *)compress2},
      {"deflate", (void *)deflate},
      {"deflateCopy", (void *)deflateCopy},
      {"deflateEnd", (void *)deflateEnd},
      {"deflateInit_", (void *)deflateInit_},
      {"deflateInit2_", (void *)deflateInit2_},
      {"deflateParams", (void *)deflateParams},
      {"deflateReset", (void *)deflateReset},
      {"deflateSetDictionary", (void *)deflateSetDictionary},
      {"inflate", (void *)inflate},
      {"inflateEnd", (void *)inflateEnd},
      {"inflateInit_", (void *)inflateInit_},
      {"inflateInit2_", (void *)inflateInit2_},
      {"inflateReset", (void *)inflateReset},
      {"inflateSetDictionary", (void *)inflateSetDictionary},
      {"inflateSync", (void *)inflateSync},
      {"inflateSyncPoint", (void *)inflateSyncPoint},
      {"gzopen", (void *)gzopen},
      {"gzdopen", (void *)gzdopen},
      {"gzsetparams", (void *)gzsetparams},
      {"gzread", (void *)gzread},
      {"gzwrite", (void *)gzwrite},
      {"gzprintf", (void *)gzprintf},
      {"gzputs", (void *)gzputs},
      {"gzgets", (void *)gzgets},
      {"gzputc", (void *)gzputc},
      {"gzgetc", (void *)gzgetc},
      {"gzflush", (void *)gzflush},
      {"gzseek", (void *)gzseek},
      {"gztell", (void *)gztell},
      {"gzrewind", (void *)gzrewind},
      {"gzeof", (void *)gzeof},
      {"gzclose", (void *)gzclose},
      {"gzerror", (void *)gzerror},
      {"uncompress", (void *)uncompress},
      {"zError", (void *)zError},
      {"zlibVersion", (void *)zlibVersion},
      {"qvConflateInitHeapObj", (void *)qvConflateInitHeapObj},
      {"qvConflateInitAlloc", (void *)qvConflateInitAlloc},
  };
  // Pins the table's length: adding or removing an entry has to change this number too.
  static_assert(sizeof entries / sizeof entries[0] == 43);
  for (const Entry &e : entries) UPRegisterSymbolAndHandle(e.name, e.address);
}

void UPInitInternalLinkRegistry() {
  UPRegisterSymbolAndHandle("chdir", reinterpret_cast<void *>(&chdir));
}

void initLinkRegistryPrimitives() {
  // The order decides who wins a clash: the zlib and host names go in before the user's, so a user
  // symbol called "crc32" would not replace the one here.
  qvInitZlibLinkRegistry();
  UPInitInternalLinkRegistry();
  UPInitLinkRegistry();
  addCPrimitive(333, mapLinkedInExternalName, 1);
}

void initUserPrimitives() { installUserCode(); }

// ---- Ending a user primitive ------------------------------------------------
UPLanding *upLanding;
// Carries the answer across the long jump, which can pass only an int. runUserPrimitive reads it
// as soon as it lands.
oop upLandingAnswer;

[[noreturn]] static void leaveUserPrimitive(oop answer) {
  if (upLanding == nullptr)
    doReportError("A user primitive ended outside a primitive call.", errFatal, __FILE__, __LINE__);
  upLandingAnswer = answer;
  // The 1 makes sigsetjmp answer non-zero, which sends runUserPrimitive to its landing branch,
  // where it also unlinks the landing. The frames in between are dropped without an orderly
  // return, so nothing in them may depend on a destructor running.
  siglongjmp(upLanding->jump, 1);
}

static bool requestPending() { return requestsPosted(); }

// Whether the running user primitive was entered from native code, whose
// ending goes on in native code without a landing of its own.
static bool endsInNativeCode() { return upLanding != nullptr && upLanding->native; }

// The ending of a primitive whose level was given up: its answer has no taker.
[[noreturn]] static void leaveAbandoned() {
  if (!endsInNativeCode()) leaveUserPrimitive(nonOop);
  // A native landing is never jumped to, so its ending has to unlink it by hand before leaving.
  upLanding = upLanding->outer;
  continueAbandoning();
}

// UPReturn of a primitive native code called: native code goes on with the
// answer at once (committed: in the primitive's frame).
[[noreturn]] static void returnToNativeCode(oop answer, bool none) {
  // Unlinked first because the exits below do not return to runNativeUserPrimitive, which would
  // otherwise leave upLanding pointing into a dead frame.
  upLanding = upLanding->outer;
  // A terminated process's levels that are innermost again go first.
  if (orphanedLevelOnTop && !none) giveUpOrphanedLevels(answer, page()->primRcvr == 0);
  // The short way out, for a primitive not yet committed with no request waiting: clearing
  // primRcvr marks it finished, and the answer goes straight to native code. Otherwise the answer
  // is committed to the frame before requests are handled.
  if (page()->primRcvr != 0 && !requestPending()) {
    page()->primRcvr = 0;
    backToNcodeAnswering(answer);
  }
  commitPrimitive(answer);
  if (none) failPrimitive(primErrorEntry(primErrGeneral), -1, __FILE__, __LINE__);
  if (requestPending()) handleAsyncRequests();
  backToNcode();
}

extern "C" {

void UPReturn(upHandle returnHandle) {
  // Another thread's ending would long-jump into the Smalltalk thread's frames.
  if (!onSmalltalkThread()) refuseEndingOffThread();
  // An implausible answer fails here, before it can reach a frame.
  if (returnHandle != nullptr && !plausibleHandle(returnHandle)) upFailed(QVerrorNonOop);
  calloutResult = 0;
  // Tested before the handle is opened: an abandoned level's answer has no taker, so there is no
  // reason to read it.
  if (cSideAbandoned()) leaveAbandoned();
  oop returnValue = handleOop(returnHandle);
  oop answer = returnValue == nonOop ? nilOop() : returnValue;
  if (endsInNativeCode()) returnToNativeCode(answer, returnValue == nonOop);
  // The same short way out for a primitive called from C, ending in the long jump instead of
  // native code.
  if (primFields().primRcvr != 0 && !requestPending()) leaveUserPrimitive(answer);
  commitPrimitive(answer);
  if (returnValue == nonOop) failPrimitive(primErrorEntry(primErrGeneral), -1, __FILE__, __LINE__);
  if (requestPending()) handleAsyncRequests();
  // After the failure recorded above, nonOop is what tells runUserPrimitive's caller that there is
  // no answer.
  leaveUserPrimitive(returnValue == nonOop ? nonOop : answer);
}

}  // extern "C"

// The shared tail of the failure endings. Callers check the thread first, since calloutResult and
// upLanding belong to the Smalltalk thread.
[[noreturn]] static void failCommitted(oop failure, int line) {
  calloutResult = 0;
  if (cSideAbandoned()) leaveAbandoned();
  // A committed failure of a primitive native code called goes on in native
  // code itself.
  if (endsInNativeCode()) upLanding = upLanding->outer;
  commitPrimitive(failure);
  failPrimitive(failure, -1, __FILE__, line);
  leaveUserPrimitive(nonOop);
}

void failUserPrimitiveWith(oop failure) {
  if (!onSmalltalkThread()) refuseEndingOffThread();
  failCommitted(failure, __LINE__);
}

extern "C" {

void UPFailPrimitive(int errorValue) {
  if (!onSmalltalkThread()) refuseEndingOffThread();
  // Tags the code by hand, with both low bits set: 5 becomes 23. The unsigned arithmetic wraps
  // instead of overflowing, so -1 becomes 0xFFFFFFFF, and the top two bits of a larger value are
  // lost.
  failCommitted(oop(q32(errorValue) * 4 + 3), __LINE__);
}

void UPFailPrimitiveAtLine(int line) {
  if (!onSmalltalkThread()) refuseEndingOffThread();
  // The caller's line serves twice, as the parameter of the general error and as the line given to
  // failPrimitive. If no copy of the entry can be made, the error goes out without it.
  failCommitted(cloneErrorWith(primErrorEntry(primErrGeneral), oopFromInt(line)), line);
}

}  // extern "C"
