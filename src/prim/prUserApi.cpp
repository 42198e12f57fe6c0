// The parts of the user-primitive support that the object memory needs.
#include "prim/prUserApi.h"

#include "ext/exError.h"
#include "ext/exInflate.h"
#include "mman/mmAlloc.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "plat/lnxShell.h"
#include "stack/primCall.h"
#include "stack/requests.h"

#include <cstring>

const char *versionString = flavourAssert
    ? "Tessaray(R) 7.6 Feb 28 2008\n[ thapi ephemerons immutability assert ]"
    : "Tessaray(R) 7.6 Feb 28 2008\n[ thapi ephemerons immutability debug assert ]";

oop cloneErrorWith(oop error, oop parameter) {
  if (!oopIsObj(error) || !objHasPtrs(error) || objDataSize(error) < 4 || parameter == 0) return error;
  oop copy = createShallowCopyOf(error);
  if (copy == nonOop) return error;
  objStoreSlot(copy, 0, parameter);
  return copy;
}

bool copyToCString(oop string, char *buffer, q32 maxLen) {
  if (!oopIsObj(string) || objHasPtrs(string)) return false;
  q32 bytes = objDataSize(string);
  bool twoByte = objClass(string) == sysOop(twoByteStringClassX);
  q32 chars = twoByte ? bytes / 2 : bytes;
  if (chars > maxLen) return false;
  const q8 *p = objBytePtr(string);
  for (q32 i = 0; i < chars; ++i) {
    q16 c;
    if (twoByte) memcpy(&c, p + 2 * i, 2); else c = p[i];
    buffer[i] = char(c);
  }
  buffer[chars] = 0;
  return true;
}

int setStringEncoding(oop, const q16 *, q16 *) { return 0; }

bool isKindOf(oop object, oop cls) {
  oop nil = nilOop();
  int guard = 0;
  for (oop c = objClass(object); oopIsObj(c) && c != nil && guard < 10000; ++guard) {
    if (c == cls) return true;
    if (!objHasPtrs(c) || objDataSize(c) < 4) return false;
    c = classSuperclass(c);
  }
  return false;
}

oop STStringWithSize(const char *bytes, q32 length) {
  oop s = allocVSObj(sysOop(byteStringClassX), length);
  if (s == nonOop) return 0;
  memcpy(objBytePtr(s), bytes, length);
  return s;
}

struct LinkSymbol {
  const char *name;
  void *address;
};
static LinkSymbol linkRegistry[512];
static int linkCount;

void UPRegisterSymbolAndHandle(const char *name, void *address) {
  for (int i = 0; i < linkCount; ++i)
    if (strcmp(linkRegistry[i].name, name) == 0) { linkRegistry[i].address = address; return; }
  if (linkCount < int(sizeof linkRegistry / sizeof linkRegistry[0])) linkRegistry[linkCount++] = {name, address};
}

void *UPLookupSymbol(const char *name) {
  for (int i = 0; i < linkCount; ++i)
    if (strcmp(linkRegistry[i].name, name) == 0) return linkRegistry[i].address;
  return nullptr;
}

// The zlib functions, then the platform's own symbols.  The user's symbols
// and primitive 333 come with the call-out interface.
void initLinkRegistryPrimitives() {
  qvInitZlibLinkRegistry();
  UPInitInternalLinkRegistry();
}
void initMessagePrimitives() {}
void initUserPrimitives() {}

// ---- Ending a user primitive ------------------------------------------------
UPLanding *upLanding;
oop upLandingAnswer;

[[noreturn]] static void leaveUserPrimitive(oop answer) {
  if (upLanding == nullptr)
    doReportError("A user primitive ended outside a primitive call.", errFatal, engineSourcePath(__FILE__), __LINE__);
  upLandingAnswer = answer;
  siglongjmp(upLanding->jump, 1);
}

static bool requestPending() { return anyReq != anyAck; }

void UPReturn(oop returnValue) {
  oop answer = returnValue == nonOop ? nilOop() : returnValue;
  if (primFields().primRcvr != 0 && !requestPending()) leaveUserPrimitive(answer);
  commitPrimitive(answer);
  if (returnValue == nonOop) failPrimitive(primErrorEntry(primErrGeneral), -1, __FILE__, __LINE__);
  if (requestPending()) handleAsyncRequests();
  leaveUserPrimitive(returnValue == nonOop ? nonOop : answer);
}

[[noreturn]] static void failCommitted(oop failure, int line) {
  commitPrimitive(failure);
  failPrimitive(failure, -1, __FILE__, line);
  leaveUserPrimitive(nonOop);
}

void UPFailPrimitive(int errorValue) { failCommitted(oop(q32(errorValue) * 4 + 3), __LINE__); }

void UPFailPrimitiveAtLine(int line) {
  failCommitted(cloneErrorWith(primErrorEntry(primErrGeneral), oopFromInt(line)), line);
}
