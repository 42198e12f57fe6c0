// The send log, the watch lists and the send history.
#include "stack/sendLog.h"

#include "mman/mmClassNames.h"
#include "mman/mmNewSpace.h"
#include "mman/mmObj.h"
#include "mman/mmObjCheck.h"
#include "mman/mmObjLayout.h"
#include "plat/lnxExit.h"
#include "plat/unxIO.h"
#include "stack/dumps.h"
#include "stack/flavour.h"
#include "stack/rtRoutines.h"
#include "stack/stackChecks.h"
#include "stack/stackZone.h"
#include "stack/zemOptions.h"
#include "tran/nmZone.h"

#include <cstdio>
#include <cstring>

// The ring keeps at least one empty record as an end mark, so it holds at most 99 sends, one fewer
// than its size.
sendRecord sendLog[sendLogSize];
int sLindex = -1;

char cSels[watchListSlots][watchNameBytes];
// The lengths of the names in cSels, kept in step by makeWatched, so that matchCSel compares bytes
// only where the size already agrees.
int selLen[watchListSlots];
int numCSels = 0;
char cClss[watchListSlots][watchNameBytes];
int numCCls = 0;
int checkSelectors = 0, checkClasses = 0, checkXlateSelectors = 0, checkDNUSelectors = 0, breakOnCheck = 0,
    dumpOnCheck = 0;

// The count is raised before it is compared, so the first send is number 1 and a breakCount of 0
// does not stop there.
q32 sendCount = 0, breakCount = 0;
bool beQuiet = false;
// Indexed by HistoryKind, so the order here must follow that enum.
const char *const hdbNames[12] = {"Ord", "Sup", "Imm", "Noc", "Miss", "Perf", "Build", "ExtCall", "ExtCallFail", "Lnk", "CPIC", "OPIC"};

// ---- The send log ------------------------------------------------------------------

void logSend(oop rcvr, oop sel, int) {
  if (sLindex < 0) {
    memset(sendLog, 0, sizeof sendLog);
    sLindex = 0;
  }
  sendLog[sLindex] = {rcvr, sel};
  sLindex = (sLindex + 1) % sendLogSize;
  // Emptying the slot after the newest record gives backward readers their stop. When slot 99 is
  // filled, the index wraps to 0 and the oldest record, in slot 0, is cleared.
  sendLog[sLindex] = {0, 0};
}

void printSendLog() { printSendLogFor(sendLogSize); }

void printSendLogFor(int numElem) {
  FILE *f = chooseDebugLog();
  fputs("Send log (most recent first):\n", f);
  if (sLindex >= 0) {
    // Adding the size before the modulo keeps the index from going negative: with sLindex 0 the
    // walk starts at (0 + 99) % 100 = 99.
    for (int i = (sLindex + sendLogSize - 1) % sendLogSize; sendLog[i].receiver != 0 && numElem > 0;
         i = (i + sendLogSize - 1) % sendLogSize, --numElem) {
      char classN[256];
      snprintf(classN, sizeof classN, "%s", className(sendLog[i].receiver));
      // strchr also finds the terminating zero, so the second test keeps an empty name from
      // getting "an".
      const char *article = strchr("aeiouyAEIOUY", classN[0]) && classN[0] ? "an" : "a";
      // A set high bit in the first character marks a class as the receiver; it is cleared before
      // the name is printed.
      if (classN[0] & 0x80) {
        classN[0] = char(classN[0] & 0x7F);
        article = "class";
      }
      fprintf(f, "\treceiver 0x%lx (%s %s) selector 0x%lx (%s)\n", (unsigned long)sendLog[i].receiver, article, classN,
              (unsigned long)sendLog[i].selector, selectorName(sendLog[i].selector));
    }
  }
  fputs("\n", f);
}

// ---- Watch lists --------------------------------------------------------------------

namespace {

// Reads up to ten names from [fileName] into [make]'s slots; each line
// loses its newline (and a carriage return before it), nothing else.
int loadWatchList(const char *fileName, int (*make)(const char *, int)) {
  if (!zemOptionSet(zem_debuggerOnAssertFail)) return 0;
  FILE *f = fopen(fileName, "r");
  if (!f) return 0;
  // One byte more than a slot, so a name of 99 characters is read together with its newline.
  char line[watchNameBytes + 1];
  int n = 0;
  while (n < watchListSlots && fgets(line, sizeof line, f)) {
    size_t len = strlen(line);
    if (len > 0 && line[len - 1] == '\n') line[--len] = 0;
    if (len > 0 && line[len - 1] == '\r') line[--len] = 0;
    // A blank line still uses up a slot, so slot numbers follow the line numbers in the file, from
    // 0.
    make(line, n++);
  }
  fclose(f);
  // Once names are loaded, hits are reported without stopping in the debugger until breakOnCheck
  // is set again.
  if (n > 0) breakOnCheck = 0;
  return n;
}

// Puts [str] into slot [indx] of a list, or empties it; keeps the count
// of slots in use and the list's switch.
int makeWatched(char (*names)[watchNameBytes], int *lengths, int *count, int *watching, const char *str, int indx) {
  if (indx < 0 || indx >= watchListSlots) return -1;
  if (str == nullptr) {
    // The count drops past trailing empty slots only: with five slots in use and slot 3 already
    // empty, emptying slot 4 leaves three. A hole in the middle stays counted.
    names[indx][0] = 0;
    if (lengths) lengths[indx] = 0;
    while (*count > 0 && names[*count - 1][0] == 0) --*count;
    if (*count == 0) *watching = 0;
    return indx;
  }
  snprintf(names[indx], watchNameBytes, "%s", str);
  // Measured on the stored copy, which snprintf may have cut to 99 characters.
  if (lengths) lengths[indx] = int(strlen(names[indx]));
  if (*count < indx + 1) *count = indx + 1;
  *watching = 1;
  return indx;
}

}  // namespace

void initCSels() {
  for (int i = 0; i < numCSels; ++i) selLen[i] = int(strlen(cSels[i]));
  if constexpr (!aidsBuilt) return;
  loadWatchList("selectors.txt", makeCSel);
}

void initCClss() {
  if constexpr (!aidsBuilt) return;
  loadWatchList("classes.txt", makeCCls);
}

int makeCSel(const char *str, int indx) { return makeWatched(cSels, selLen, &numCSels, &checkSelectors, str, indx); }
int makeCCls(const char *str, int indx) { return makeWatched(cClss, nullptr, &numCCls, &checkClasses, str, indx); }

// Immediates and pointer objects are turned away before the size and bytes are read. The search
// runs downwards, so the highest slot wins when a name is listed twice.
int matchCSel(oop theSel) {
  if (theSel == nonOop || oopIsImm(theSel) || objHasPtrs(theSel)) return -1;
  int n = int(objDataSize(theSel));
  for (int i = numCSels - 1; i >= 0; --i)
    if (selLen[i] == n && memcmp(cSels[i], objBytePtr(theSel), size_t(n)) == 0) return i;
  return -1;
}

int matchCCls(oop theClass) {
  classNameSlot();  // the name test needs the class layout found
  for (int i = numCCls - 1; i >= 0; --i)
    if (cClss[i][0] && dbClassNameIs(cClss[i], theClass)) return i;
  return -1;
}

// The report is written before the debugger is entered, so it is there to read at the stop. The
// frame dump needs a current stack and is left out without one.
int aha(int id, oop cls, oop selector) {
  FILE *err = pdDebugLog(0);
  fputs("\nbreak for ", err);
  printSelector(err, selector);
  if (cls != nonOop) {
    fputs(" class ", err);
    dbfObjClassName(cls, "", err);
  }
  fputs("\n", err);
  if (breakOnCheck) pdInvokeDebugger();
  if (dumpOnCheck) {
    if (debugLog == nullptr) debugLog = pdDebugLog(2);
    if (cls != nonOop) {
      fputs("\n\n", debugLog);
      printClassName(cls);
    } else {
      fputs("\n\nunknownClass", debugLog);
    }
    fputs(">>", debugLog);
    printSelector(debugLog, selector);
    if (currentStack) printAllFramesAndContextsFrom(stackAt(currentStack)->fp, stackAt(currentStack)->sp, 1);
  }
  return id;
}

// ---- Send history ----------------------------------------------------------------------

static bool edenAllocPtrOk() { return eden.firstFreeSlot >= eden.firstSlot && eden.firstFreeSlot <= eden.boundary; }

// Whether a send of kind [from] is traced under the option word.
static bool traced(int from) {
  if (beQuiet) return false;
  q32 traceBits = zem_traceCallouts | zem_traceOpenCaches | zem_tracePrimFailures;
  if ((zemOptions & traceBits) == 0) return false;
  // With callouts as the sole trace option, just the two external-call kinds are traced; adding
  // any of the other three bits lets every kind through.
  bool calloutsOnly = zemOptionSet(zem_traceCallouts) &&
                      (zemOptions & (zem_traceLinkedSends | zem_traceOpenCaches | zem_tracePrimFailures)) == 0;
  return !calloutsOnly || from == sendExtCall || from == sendExtCallFail;
}

void histSendTrace(oop receiver, oop selector, int from) {
  if constexpr (!checksBuilt) return;
  // Counts untraced sends too. The number printed at the end of a trace line is this count, so it
  // can serve as breakCount in a repeat run.
  if (++sendCount == breakCount) pdInvokeDebugger();
  vmDeepAssertText(1, edenAllocPtrOk(), "edenAllocPtrOk()");
  vmDeepAssertText(2, stackObjsOK(), "stackObjsOK()");
  vmDeepAssertText(3, objectMemoryOk(false), "objectMemoryOk(FALSE)");
  if (!traced(from)) return;
  FILE *f = pdDebugLog(1);
  fprintf(f, "---From%s---", from >= 0 && from < 12 ? hdbNames[from] : "?");
  dbfObjClassName(receiver, "", f);
  // Only a byte object has characters to print. They are printed by size, not up to a terminator,
  // and 4 is the length of the "NULL" used otherwise.
  bool named = selector != nonOop && oopIsObj(selector) && !objHasPtrs(selector);
  fprintf(f, ">>%.*s %d\n", named ? int(objDataSize(selector)) : 4,
          named ? reinterpret_cast<const char *>(objBytePtr(selector)) : "NULL", int(sendCount));
  fflush(f);
}

// The caller passes a native method rather than a selector, so the selector is read from that
// method's header.
void CrtTraceLinkedSend(oop receiver, q32 nm) { histSendTrace(receiver, nmAt(nm)->selector, sendLinked); }
void CrtTraceOpenPIC(oop receiver, q32 pic) { histSendTrace(receiver, nmAt(pic)->selector, sendOpenPIC); }
