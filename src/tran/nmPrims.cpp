// The native-method primitives: flushing lookups and a method's code, the
// inlining switch, and the diagnostics (entry offsets and sizes, a stack
// dump, the listing of a method's native code).
#include "tran/nmPrims.h"

#include "mman/mmAlloc.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "plat/lnxArena.h"
#include "prim/prUserApi.h"
#include "stack/contexts.h"
#include "stack/dumps.h"
#include "stack/frames.h"
#include "stack/primCall.h"
#include "tran/nmCompact.h"
#include "tran/nmLookup.h"
#include "tran/nmMapPCs.h"
#include "tran/nmPIC.h"
#include "tran/nmPrimTable.h"
#include "tran/nmZone.h"
#include "tran/tAux.h"
#include "tran/tInline.h"
#include "tran/tListing.h"
#include "tran/tMain.h"
#include "tran/tServices.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// A program that gave Array an at: or at:put: of its own, or its own back,
// flushes the lookups: the native code goes when it assumed otherwise (its
// frames become contexts first), and the primitive answers from the context.
oop dropCodeOfChangedSubscripts(oop receiver) {
  if (tInlinedSubscriptsHold()) return receiver;
  auto forget = [](bool) { tForgetInlinedSubscripts(); };
  if (!discardAllNativeCode(receiver, forget, true)) FAIL_PRIM(primErrGeneral, 0);
  return receiver;
}

oop primFlushCache(oop receiver) {
  nmFlushLookupCache();
  return dropCodeOfChangedSubscripts(receiver);
}

oop primFlushEntries(oop receiver, oop selector) {
  nmFlushLookupEntriesForSelector(selector);
  return dropCodeOfChangedSubscripts(receiver);
}

// The frames running [method] become contexts before its code goes.
oop primFlushCachedCodeForMethod(oop method) {
  if (!isPointerObject(method)) FAIL_PRIM(primErrGeneral, 0);
  if (vToNMethod(method, 0) == 0) return method;
  commitPrimitive(method);
  registerSysOop(suspendTopContext(), temp1RegisteredOopX);
  bool stable = stabilizeContextsWithMethod(method);
  if (stable) nmFlushCachedCodeForMethod(method);
  resumeContext(sysOop(temp1RegisteredOopX));
  registerSysOop(nilOop(), temp1RegisteredOopX);
  if (!stable) FAIL_PRIM(primErrNoMemory, 0);
  return method;
}

// Queries or changes the inlining of the special selectors that are not
// arithmetic.  A change discards every native method, since methods are
// then translated differently: the frames become contexts first, and the
// native pcs of all contexts become bytecode pcs, which stay valid.
oop primQuerySetInlineNonArithSpecialSelectors(oop, oop queryOrSet) {
  bool current = tsMaxIndex == tsInlineAllMaxIndex;
  bool wanted = current;
  if (queryOrSet == trueOop())
    wanted = true;
  else if (queryOrSet == falseOop())
    wanted = false;
  else if (queryOrSet != nilOop())
    FAIL_PRIM(primErrBadArgument, 1);
  if (wanted == current) return boolOop(current);
  auto setInlining = [](bool all) { tsMaxIndex = all ? tsInlineAllMaxIndex : tsInlineOnlyArithMaxIndex; };
  if (!discardAllNativeCode(boolOop(current), setInlining, wanted)) FAIL_PRIM(primErrGeneral, 1);
  return boolOop(current);
}

struct InfoPair {
  const char *name;
  q32 value;
};

oop primNMethodInfo(oop) {
  const InfoPair pairs[] = {
      {"entry", nMethodEntry},
      {"entryNonImm", nMethodEntryNonImmediate},
      {"entryNoCheck", nMethodEntryNoCheck},
      {"glueEntry", nMethodGlueEntry},
      {"blockEntry", nMethodBlockEntry},
      {"blockGlueEntry", nMethodBlockGlueEntry},
      {"abortSendMissReturnOffset", nMethodAbortSendMissReturnOffset},
      {"cannotResumeEntry", nMethodCannotResumeEntry},
      {"primitiveJumpSize", nMethodPrimitiveJumpSize},
      {"PICTypeCaseSize", nPICTypeCaseSize},
      {"PICFirstTargetOffset", nPICFirstTargetOffset},
      {"ClosedPICSize", nPICClosedSize},
      {"OpenPICSize", nPICOpenSize},
  };
  constexpr q32 count = sizeof pairs / sizeof pairs[0];
  oop info = allocVSObj(sysOop(arrayClassX), 2 * count);
  if (info == nonOop) FAIL_PRIM(primErrNoMemory, 0);
  for (q32 i = 0; i < count; ++i) {
    oop name = STStringWithSize(pairs[i].name, q32(std::char_traits<char>::length(pairs[i].name)));
    if (name == 0 || name == nonOop) FAIL_PRIM(primErrNoMemory, 0);
    objStoreSlot(info, 2 * i, name);
    objStoreSlot(info, 2 * i + 1, oopFromInt(oopInt(pairs[i].value)));
  }
  return info;
}

oop primDumpStack(oop receiver, oop message) {
  if (message == nilOop()) {
    dumpAllToFileWithChars(1, 0, nullptr);
    return receiver;
  }
  if (!oopIsObj(message) || objHasPtrs(message)) FAIL_PRIM(primErrGeneral, 1);
  std::string text(reinterpret_cast<const char *>(objBytePtr(message)), objByteDataSize(message));
  dumpAllToFileWithChars(1, 0, text.c_str());
  return receiver;
}

// Two translations: one to list, one for its bytecode-to-native map.
bool translateTwice(oop method, q32 *nm, q32 *mapped, q32 *pcMap) {
  *nm = nmTranslate(method, 0, nullptr);
  *mapped = nmTranslate(method, 0, pcMap);
  return !isTranFailCode(*nm) && !isTranFailCode(*mapped);
}

void freeTranslated(q32 nm) {
  if (!isTranFailCode(nm)) nMethodDealloc(nmAt(nm));
}

oop primNMethodFor(oop method, oop) {
  q32 nm = 0, mapped = 0, pcMap = 0;
  if (!translateTwice(method, &nm, &mapped, &pcMap)) {
    freeTranslated(nm);
    freeTranslated(mapped);
    compactNMethods();
    if (!translateTwice(method, &nm, &mapped, &pcMap)) {
      freeTranslated(nm);
      freeTranslated(mapped);
      FAIL_PRIM(primErrTranslation, 1);
    }
  }
  nmAt(nm)->link = 0;
  oop listing = 0;
  int e = decompileNMethod(nmAt(nm), hostPtrTo<q32>(pcMap), &listing, nullptr);
  nMethodDealloc(nmAt(mapped));
  nMethodDealloc(nmAt(nm));
  if (e != 0) FAIL_PRIM(e, 1);
  return listing;
}

// The listing's stream: a temporary file, else "nmdc.txt".
FILE *listingStream() {
  FILE *f = tmpfile();
  return f ? f : fopen("nmdc.txt", "wb+");
}

}  // namespace

int decompileNMethod(nMethod *nm, const q32 *pcMap, oop *object, char **text) {
  FILE *stream = listingStream();
  if (stream == nullptr) return primErrOsError;
  printEntireNMethod(nmAddr(nm), pcMap, stream, true, true);
  fseek(stream, 0, SEEK_END);
  long n = ftell(stream);
  if (n < 0) {
    fclose(stream);
    return primErrOsError;
  }
  char *bytes = nullptr;
  if (object) {
    oop s = allocVSObj(sysOop(byteStringClassX), q32(n));
    if (s == nonOop) {
      fclose(stream);
      return primErrNoMemory;
    }
    *object = s;
    bytes = reinterpret_cast<char *>(objBytePtr(s));
  } else {
    bytes = static_cast<char *>(malloc(size_t(n) + 1));
    if (bytes == nullptr) {
      fclose(stream);
      return primErrNoCMemory;
    }
    bytes[n] = 0;
    *text = bytes;
  }
  rewind(stream);
  size_t got = fread(bytes, 1, size_t(n), stream);
  fclose(stream);
  return got == size_t(n) ? 0 : primErrOsError;
}

// The primitive of a method whose argument count is not its primitive's.
static oop primMismatchedArgCount(oop, int numArgs, q32) { FAIL_PRIM(primErrWrongArgCount, numArgs); }

void initNMethodPrims() {
  mismatchedPrimTableEntry.proc = q32(reinterpret_cast<uintptr_t>(primMismatchedArgCount));
  addCPrimitive(89, primFlushCache, 0);
  addCPrimitive(522, primFlushEntries, 1);
  addCPrimitive(526, primFlushCachedCodeForMethod, 0);
  addCPrimitive(537, primQuerySetInlineNonArithSpecialSelectors, 1);
  addCPrimitive(1003, primNMethodInfo, 0);
  addCPrimitive(1004, primDumpStack, 1);
  addCPrimitive(1005, primNMethodFor, 1);
}
