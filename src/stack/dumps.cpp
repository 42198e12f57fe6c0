// The printers of the stack zone and the dumps built on them.
#include "stack/dumps.h"

#include "ext/exError.h"
#include "mman/mmClassNames.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmImageFile.h"
#include "mman/mmObj.h"
#include "mman/mmObjCheck.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "mman/mmSearch.h"
#include "mman/mmVerify.h"
#include "plat/lnxExit.h"
#include "plat/unxIO.h"
#include "prim/prCApi.h"
#include "stack/contexts.h"
#include "stack/flavour.h"
#include "stack/frames.h"
#include "stack/glue.h"
#include "stack/processes.h"
#include "stack/sendLog.h"
#include "stack/stackChecks.h"
#include "stack/stackZone.h"
#include "stack/zemOptions.h"
#include "tran/nmLookup.h"
#include "tran/nmQueries.h"
#include "tran/nmZone.h"

#include <cstdint>
#include <cstring>
#include <ctime>
#include <initializer_list>  // keep

// Prints stack frames, contexts, stack pages and processes for debugging, and appends whole dumps
// of them to text files. The frame and page printers fetch their stream from chooseDebugLog, so a
// file dump redirects them by pointing debugLog at its file, and must set it back to null once the
// file is closed. A walk goes from callee to sender through checkGetSender, carrying a frame
// pointer or, when that is 0, a context. Objects are checked for a plausible shape before their
// names or slots are printed, and a bad one gets a placeholder text. dumpAllProcesses hands its
// settings to the scan callback through printBriefly and processClassForScan, so both must be set
// before the scan starts.
int printBriefly = 0;

// The log is looked up on first use and kept in debugLog. Setting debugLog to null makes the next
// call ask pdDebugLog again, which the file dumps depend on after closing their file.
FILE *chooseDebugLog() {
  if (debugLog == nullptr) debugLog = pdDebugLog(0);
  return debugLog;
}

namespace {

FILE *out() { return chooseDebugLog(); }
// The formats use %lx, which needs an unsigned long, so each q32 is widened before it goes into a
// variable argument list.
unsigned long ul(q32 v) { return (unsigned long)v; }

// The zero and low-bit tests come first, so probablyObj is asked only about nonzero, 4-byte
// aligned words.
bool plausibleObj(oop o) { return o != 0 && (o & 3) == 0 && probablyObj(o); }
bool plausiblePtrObj(oop o) { return plausibleObj(o) && objHasPtrs(o); }
bool plausibleByteObj(oop o) { return plausibleObj(o) && !objHasPtrs(o); }

// Slot [i] of [o] when [o] is a plausible pointer object that has it.
bool readSlot(oop o, oopInt i, oop *value) {
  // On failure [value] is left untouched, so a caller may preset a default and ignore the answer,
  // as printContextLine does with nil.
  if (i < 0 || !plausiblePtrObj(o) || objOopDataSlots(o) <= q32(i)) return false;
  *value = objSlot(o, q32(i));
  return true;
}

// The name of class [cls]: a byte object in its name slot.
bool nameOf(oop cls, const char **bytes, int *length) {
  oop name;
  // The bytes handed back lie inside the name object and have no terminator, so callers must print
  // them with the length, as in %.*s.
  if (!readSlot(cls, classNameSlot(), &name) || !plausibleByteObj(name)) return false;
  *bytes = reinterpret_cast<const char *>(objBytePtr(name));
  *length = int(objDataSize(name));
  return true;
}

// The sole instance of metaclass [o], when [o] is shaped as one.
bool soleInstanceOf(oop o, oop *instance) {
  classNameSlot();  // finds thisClassX and metaclassInstSize too
  oop t;
  if (!plausiblePtrObj(o) || metaclassInstSize == 0 || objOopDataSlots(o) != metaclassInstSize) return false;
  // A slot count equal to metaclassInstSize is not proof enough: the supposed instance must also
  // name [o] as its class. Without that back reference, another object of the same size would pass
  // as a metaclass.
  if (!readSlot(o, thisClassX, &t) || !plausiblePtrObj(t) || objClassTag(t) != o) return false;
  *instance = t;
  return true;
}

// A native pc is 4-byte aligned and starts 16 bytes into the nMethod: for one at 0x1000 the first
// address accepted is 0x1010.
bool isNMethodPC(q32 pc, q32 nm) { return (pc & 3) == 0 && pc >= nm + 16 && pc <= lastValidNPCOf(nmAt(nm)); }
bool nmInZone(q32 nm) { return nm >= minNZonePC && nm <= maxNZonePC; }

// The stack pointer of frame [fp]: from the frame above, or the page's.
q32 spOfFrame(q32 fp) {
  // The frame above starts with its saved frame pointer and return pc, two words, so this frame's
  // own words begin 8 bytes past it: with the frame above at 0x5000 the answer is 0x5008. The top
  // frame has none above it and uses the page's saved sp.
  q32 above = frameAbove(fp);
  return above ? above + 8 : stackAt(stackPageOf(fp))->sp;
}

void printContextLine(oop ctx) {
  fprintf(out(), "context 0x%08lx ", ul(ctx));
  // Both start as nil because readSlot leaves them alone when the context is damaged, so
  // printMethodName still gets defined values.
  oop receiver = nilOop(), method = nilOop();
  readSlot(ctx, ctxReceiver, &receiver);
  readSlot(ctx, ctxMethod, &method);
  printMethodName(out(), receiver, method);
}

void printFrameOf(q32 fp, q32 sp, int brief) { brief ? briefPrintFrame(fp, sp) : printFrame(fp, sp); }

// One step of a walk from frame [fp], or context [ctx] when [fp] is 0, to
// its sender; false at the chain's end.
bool stepToSender(q32 &fp, oop &ctx) { return checkGetSender(fp, fp ? nonOop : ctx, &fp, &ctx) != noSender; }

// The activations after frame [fp] (or context [ctx]) to the chain's end,
// or -1 for a chain of contexts that runs in a circle (a program may set a
// sender): a second walker, twice as fast, meets the first there.
long long activationsAfter(q32 fp, oop ctx) {
  q32 slowFp = fp, fastFp = fp;
  oop slowCtx = ctx, fastCtx = ctx;
  // [n] counts the steps of the fast walker, two per round. With three activations left, round one
  // takes two steps, and in the round with n = 2 the first step succeeds and the second fails,
  // giving 3.
  for (long long n = 0;; n += 2) {
    if (!stepToSender(fastFp, fastCtx)) return n;
    if (!stepToSender(fastFp, fastCtx)) return n + 1;
    // The answer can be ignored, since the fast walker has already passed over this step.
    stepToSender(slowFp, slowCtx);
    // Equal nonzero frame pointers are enough to show a meeting. When both are 0 the walkers stand
    // on contexts, and only then do the contexts decide.
    if (slowFp == fastFp && (slowFp != 0 || slowCtx == fastCtx)) return -1;
  }
}

// The walk of printNFramesAndContextsFrom after its first activation.  A
// walk cut short says how many activations it leaves out, so that the
// trace of a runaway recursion tells its depth.
void printChainFrom(q32 fp, oop ctx, int n, int brief) {
  // [n] is tested only against zero, so callers pass -1 to print the chain to its end.
  for (; n != 0; --n) {
    int step = checkGetSender(fp, fp ? nonOop : ctx, &fp, &ctx);
    if (step == senderIsFrame) printFrameOf(fp, fp + 8, brief);
    else if (step == senderIsContext) printContextLine(ctx);
    else return;
  }
  // Reached only when the count ran out. The position of the last printed activation is where the
  // counting starts, so that one is not included in the number.
  long long left = activationsAfter(fp, fp ? nonOop : ctx);
  if (left < 0) fputs("  ... and more frames, whose senders run in a circle\n", out());
  else if (left > 0) fprintf(out(), "  ... and %lld more frames\n", left);
}

}  // namespace

// ---- Names ------------------------------------------------------------------------------

// className may be asked of any object the engine holds, so it checks
// shapes (a slot is read only from a pointer object that has it, a name
// only from a byte object) rather than where an object lies.
namespace {
bool shapedSlot(oop o, oopInt i, oop *value) {
  if (i < 0 || !oopIsObj(o) || !objHasPtrs(o) || objOopDataSlots(o) <= q32(i)) return false;
  *value = objSlot(o, q32(i));
  return true;
}
bool shapedName(oop cls, oop *name) {
  return shapedSlot(cls, classNameSlot(), name) && oopIsObj(*name) && !objHasPtrs(*name);
}
}  // namespace

// Except for the fixed texts, the answer points to one static buffer that the next call
// overwrites, so a caller needing two names must copy the first. Names are cut at 255 bytes.
const char *className(oop o) {
  static char buffer[256];
  if (o == nonOop) return "<Bogus Oop>";
  if (oopIsInt(o)) return "SmallInteger";
  if (oopIsChar(o)) return "Character";
  if (oopIsImm(o)) return "<Bogus Oop>";
  // A hybrid context carries a tag where other objects have their class, so this test must come
  // before the class word is read as an object.
  if (isHybridContextClassTag(objClassTag(o))) return "HybridContext";
  oop name;
  if (!shapedSlot(objClassTag(o), classNameSlot(), &name)) return "<Bogus Class>";
  // A class's name slot holds a Symbol; a metaclass's does not, and then
  // [o] is itself a class, named by its own name.
  bool isClass = !oopIsObj(name) || objHasPtrs(name);
  if (isClass && !shapedName(o, &name)) return "<Bogus Class>";
  q32 length = objDataSize(name) > 255 ? 255 : objDataSize(name);
  memcpy(buffer, objBytePtr(name), length);
  buffer[length] = 0;
  // The high bit of the first character marks the answer as the name of a class itself rather than
  // of an instance's class: 'O' (0x4F) becomes 0xCF. describedByClass takes the bit off again. An
  // empty name is left alone so that its terminator survives.
  if (isClass && length > 0) buffer[0] = char(buffer[0] | 0x80);
  return buffer;
}

// Callers must use the returned pointer and not [buffer], which stays unwritten for nil, the
// booleans and hybrid contexts, where a literal is answered.
const char *describedByClass(oop o, char *buffer, size_t size) {
  if (o == nilOop()) return "nil";
  if (o == trueOop()) return "true";
  if (o == falseOop()) return "false";
  if (oopIsInt(o)) {
    snprintf(buffer, size, "%d", int(oopIntVal(o)));
    return buffer;
  }
  if (oopIsObj(o) && objIsHybridContext(o)) return "a context";
  const char *name = className(o);
  // Tests the mark className sets in the high bit. The class Object itself gives "the class
  // Object", an instance of it "an Object". In the article choice the check for an empty name is
  // needed because strchr would find the terminator and answer non-null.
  if (name[0] & 0x80)
    snprintf(buffer, size, "the class %c%.60s", name[0] & 0x7f, name + 1);
  else
    snprintf(buffer, size, "%s %.60s", name[0] && strchr("AEIOU", name[0]) ? "an" : "a", name);
  return buffer;
}

// Has a static buffer of its own, so one result of this and one of className can be used together,
// but two results of this function cannot.
const char *selectorName(oop sel) {
  static char buffer[256];
  if (sel == nonOop || !plausibleByteObj(sel) || objDataSize(sel) == 0) return "<no selector>";
  q32 n = objDataSize(sel) > 255 ? 255 : objDataSize(sel);
  memcpy(buffer, objBytePtr(sel), n);
  buffer[n] = 0;
  return buffer;
}

// Every branch ends the line itself, so callers add no newline. An object whose size field is 0
// skips the byte-object test.
void printSelector(FILE *stream, oop sel) {
  if (oopIsImm(sel)) {
    fprintf(stream, "Immediate selector %lx\n", ul(sel));
  } else if (!plausibleObj(sel)) {
    fprintf(stream, "0x%lx %s selector\n", ul(sel), sel == 0 ? "no" : "invalid");
  } else if (objSizeField(sel) != 0 && !plausibleByteObj(sel)) {
    fprintf(stream, "0x%x has invalid dataPtr\a\n", sel);
  } else {
    fprintf(stream, "%.*s\n", int(objDataSize(sel)), reinterpret_cast<const char *>(objBytePtr(sel)));
  }
}

// The metaclass case is tried first, because a metaclass is named after its sole instance: the one
// belonging to Array prints as "Array class".
void printNameOfClass(FILE *stream, oop cls) {
  const char *bytes;
  int length;
  oop instance;
  if (!dbObjMayBeClass(cls)) {
    fputs("<Bogus Class>", stream);
  } else if (soleInstanceOf(cls, &instance) && nameOf(instance, &bytes, &length)) {
    fprintf(stream, "%.*s class", length, bytes);
  } else if (nameOf(cls, &bytes, &length)) {
    fprintf(stream, "%.*s", length, bytes);
  } else {
    fputs("<Bogus Class>", stream);
  }
}

void printClassName(oop o) {
  FILE *f = out();
  const char *bytes;
  int length;
  oop instance, cls;
  // An aligned word that is no plausible object may still be a code address, as return pcs turn up
  // among the stack words printFrame shows, so the glue and nMethod ranges are tried before it is
  // called bogus.
  if ((o & 3) == 0 && !plausibleObj(o)) {
    fputs(o >= minGluePC && o <= maxGluePC   ? "<Glue PC>"
          : o >= minNZonePC && o <= maxNZonePC ? "<NMethod PC>"
                                               : "<Bogus Object>",
          f);
  } else if (oopIsInt(o)) {
    fprintf(f, "SmallInteger [ %d ]", int(oopIntVal(o)));
  } else if (oopIsChar(o)) {
    fprintf(f, "Character [ %c ]", int(oopCharVal(o)));
  } else if (oopIsImm(o)) {
    fputs("<Bogus Immediate>", f);
  } else if (isHybridContextClassTag(cls = objClassTag(o))) {
    // [cls] was set by the condition above and serves the branches below. The hybrid tags are
    // ruled out here first, so that plausibleObj(cls) is asked only of words meant to be classes.
    fprintf(f, "<Hybrid %s Context>", cls == hybridBlockContextTag ? "Block" : "Method");
  } else if (o == nilOop() || o == trueOop() || o == falseOop()) {
    fputs(o == nilOop() ? "<nil>" : o == trueOop() ? "<true>" : "<false>", f);
  } else if (!plausibleObj(cls)) {
    fprintf(f, "<Bogus Class 0x%lx>", ul(cls));
  } else if (soleInstanceOf(o, &instance) && nameOf(instance, &bytes, &length)) {
    fprintf(f, "a Metaclass (%.*s class)", length, bytes);
  } else if (soleInstanceOf(cls, &instance) && instance == o && nameOf(o, &bytes, &length)) {
    // [o] is a class when its own class is a metaclass whose sole instance is [o]. The branch
    // before has already taken the case where [o] is a metaclass.
    fprintf(f, "a Class (%.*s)", length, bytes);
  } else if (nameOf(cls, &bytes, &length)) {
    fprintf(f, "%s %.*s", length > 0 && strchr("aeiouyAEIOUY", bytes[0]) ? "an" : "a", length, bytes);
  } else {
    fprintf(f, "an instance of 0x%lx", ul(cls));
  }
}

// ---- Frames ------------------------------------------------------------------------------

void printFrame(q32 fp, q32 sp) {
  FILE *f = out();
  // The warning does not stop the printing, so a doubtful address can still be looked at.
  if (!isFP(fp)) fprintf(f, "Arg 0x%lx isn't a frame pointer, but....\n", ul(fp));
  bool root = frameIsRoot(fp);
  // The low two bits of the method slot are not part of the nMethod's address and are masked off
  // before it is used.
  q32 nm = frameMethodSlot(fp) & ~q32(3);
  int i = 0;
  // Goes up from sp to the word just below the receiver at fp - 12. With an sp of fp + 8, as
  // printContext and the chain walk pass, the range is empty and only the frame's summary appears.
  // The second test ends the loop if [a] wraps around.
  for (q32 a = sp; a <= fp - 16 && a >= sp; a += 4, ++i) {
    if (i % 2 == 0) fprintf(f, "\n 0x%08lx: ", ul(a));
    q32 w = *frameWord(a, 0);
    fprintf(f, " 0x%08lx ", ul(w));
    // In a frame that is not the root, the word at sp may be a pc in the frame's own nMethod, and
    // is then shown as an offset: 0x1024 in an nMethod at 0x1000 prints as <nm@024>.
    if (i == 0 && !root && isNMethod(nm) && isNMethodPC(w, nm)) fprintf(f, "<nm@%03lx>", ul(w - nm));
    else printClassName(w);
  }
  fprintf(f, "\n>Frame at 0x%lx is %s and %s", ul(fp), root ? "Root" : "NonRoot", frameIsHybrid(fp) ? "Hybrid" : "Volatile");
  if (root) {
    fputs("\n", f);
  } else {
    if (!nmInZone(nm)) {
      fprintf(f, "\nNumArgs ? NumTemps ?\tSelector ? (nMethod 0x%lx bogus)\n", ul(nm));
      // Zero makes the argument listing further down skip this frame, since the argument count
      // could not be read from a bogus nMethod.
      nm = 0;
    } else {
      nMethod *m = nmAt(nm);
      const char *mark = nmHasStatus(m, nmStatusUnwind)   ? " marked for unwind"
                         : nmHasStatus(m, nmStatusHandle) ? " marked for handle"
                                                          : "";
      fprintf(f, "%s\n NumArgs %d  NumTemps %d\t", mark, int(nmGetXNumArgs(m)), int(nmGetXNumTemps(m)));
      printSelector(f, m->selector);
      fprintf(f, " VMethod 0x%lx\n", ul(m->ms));
    }
    fprintf(f, " Caller 0x%lx\t", ul(frameCaller(fp)));
    fprintf(f, "nMethod 0x%lx\t", ul(nm));
    fprintf(f, " PC 0x%lx\n", ul(frameReturnPC(fp)));
    if (frameIsHybrid(fp)) fprintf(f, "Context 0x%lx\n", ul(frameContext(fp)));
    if (nm) {
      int n = int(nmGetXNumArgs(nmAt(nm)));
      for (int k = 0; k < n; ++k) {
        // Up to two arguments lie below the receiver, at fp - 16 and fp - 20. With more, the last
        // two lie there and the earlier ones are above the return pc, the first one highest: for n
        // = 4 the offsets of a0 to a3 are 12, 8, -16 and -20.
        oopInt off = n < 3 ? -16 - 4 * k : k < n - 2 ? 4 * (n - 1 - k) : 4 * (n - k - 6);
        fprintf(f, " a%d 0x%lx\t ", k, ul(*frameWord(fp, off)));
        if (k % 4 == 3 || k == n - 1) fputs("\n", f);
      }
    }
  }
  fprintf(f, " Receiver 0x%lx\"", ul(frameReceiver(fp)));
  printClassName(frameReceiver(fp));
  fputs("\"\n", f);
  fflush(f);
}

void briefPrintFrame(q32 fp, q32) {
  FILE *f = out();
  fprintf(f, "frame 0x%08lx ", ul(fp));
  printClassName(frameReceiver(fp));
  q32 nm = frameMethodSlot(fp) & ~q32(3);
  if (frameIsRoot(fp)) {
    fputs("\n", f);
  } else if (!nmInZone(nm)) {
    fprintf(f, " (nMethod 0x%lx bogus)\n", ul(nm));
  } else {
    fputs(" ", f);
    // For a block's nMethod the name is worked out from the receiver and the compiled method
    // instead of being taken from the selector field.
    if (nmHasStatus(nmAt(nm), nmStatusBlock)) printMethodName(f, frameReceiver(fp), nmAt(nm)->ms);
    else printSelector(f, nmAt(nm)->selector);
  }
  fflush(f);
}

void rawPrintFrame(q32 fp, q32 sp) {
  FILE *f = out();
  if (!isFP(fp)) fprintf(f, "Arg 0x%lx isn't a frame pointer, but....\n", ul(fp));
  // sp must be below fp by at most 1040 bytes. The loops below run down to sp, so a wrong value
  // would print a long stretch of unrelated memory.
  if (!(sp < fp && fp <= sp + 1040)) {
    fprintf(f, "Abort because %lx isn't sp of fp.\n", ul(sp));
    return;
  }
  auto line = [&](const char *label, q32 a) { fprintf(f, "%-16s0x%08lx\t\t@0x%lx\n", label, ul(*frameWord(a, 0)), ul(a)); };
  q32 nm = frameMethodSlot(fp) & ~q32(3);
  // The range test comes before isNMethod, and the header is read only when both hold. Otherwise
  // the counts are 0 and the words below the receiver are printed without a label.
  bool known = !frameIsRoot(fp) && nmInZone(nm) && isNMethod(nm);
  q32 n = known ? nmGetXNumArgs(nmAt(nm)) : 0;
  // Only with more than two arguments are there a receiver and arguments above the return pc. For
  // n = 4 the receiver is at fp + 16 and the pushed arguments at fp + 12 and fp + 8.
  if (n > 2) {
    line("pushed receiver:", fp + 4 * n);
    for (q32 a = fp + 4 * (n - 1); a >= fp + 8; a -= 4) line("pushed arg:", a);
  }
  line("retpc:", fp + 4);
  line("saved fp:", fp);
  line("thisContext:", fp - 4);
  line("nMethod:", fp - 8);
  line("receiver:", fp - 12);
  q32 temps = known ? nmGetXNumTemps(nmAt(nm)) : 0;
  q32 a = fp - 16;
  // Both loops share [a], so the second goes on where the temporaries end. They stop short of sp,
  // whose word gets its own line last.
  for (q32 t = 0; t < temps && a > sp; ++t, a -= 4) line("temp:", a);
  for (; a > sp; a -= 4) line("", a);
  line("sp->", sp);
  fflush(f);
}

void printThisFrame(q32 fp) {
  if (!isFP(fp)) {
    fprintf(out(), "frame 0x%08lx is bogus\n", ul(fp));
    return;
  }
  printFrame(fp, spOfFrame(fp));
}

void rawPrintThisFrame(q32 fp) {
  if (!isFP(fp)) {
    fprintf(out(), "frame 0x%08lx is bogus\n", ul(fp));
    return;
  }
  rawPrintFrame(fp, spOfFrame(fp));
}

void printContext(oop ctx) {
  if (shouldBeLiveHybrid(ctx)) {
    // A live hybrid's sender slot holds its frame's address plus 1, so a slot of 0x5001 means the
    // frame at 0x5000.
    q32 fp = objSlot(ctx, ctxSender) - 1;
    printFrame(fp, fp + 8);
    return;
  }
  printContextLine(ctx);
  // The live case has returned already, so a hybrid tag found here belongs to a context whose
  // frame is gone.
  if (plausibleObj(ctx) && isHybridContextClassTag(objClassTag(ctx)))
    fprintf(pdDebugLog(1), "(context 0x%08lx is a dead hybrid)\n", ul(ctx));
}

void printNFrames(stackS *stk, int n, int brief) {
  q32 sp = stk->sp;
  // A negative [n] prints down to the root frame, which is printed before the loop ends. This walk
  // stays within frames and does not go on to the contexts below the page.
  for (q32 fp = stk->fp; n != 0 && isFP(fp); --n) {
    printFrameOf(fp, sp, brief);
    if (frameIsRoot(fp)) break;
    // Must be taken before fp moves on: the caller's words begin just past this frame's saved fp
    // and return pc.
    sp = fp + 8;
    fp = frameCaller(fp);
  }
}

void printAllFrames(stackS *stk) { printNFrames(stk, -1, 0); }
void briefPrintAllFrames(stackS *stk) { printNFrames(stk, -1, 1); }
void briefPrintFrames() {
  if (currentStack) briefPrintAllFrames(stackAt(currentStack));
}

void printNFramesAndContextsFrom(q32 fp, q32 sp, int n, int brief) {
  if (n == 0) return;
  fputs("\n", out());
  printFrameOf(fp, sp, brief);
  printChainFrom(fp, nonOop, n, brief);
}

void printAllFramesAndContextsFrom(q32 fp, q32 sp, int brief) { printNFramesAndContextsFrom(fp, sp, -1, brief); }
void dPrintAllFramesAndContextsFrom(q32 fp, q32 sp, int brief) { printAllFramesAndContextsFrom(fp, sp, brief); }
void dPrintNFramesAndContextsFrom(q32 fp, q32 sp, int n, int brief) { printNFramesAndContextsFrom(fp, sp, n, brief); }
void printNFramesAndContexts(stackS *stk, int n, int brief) { printNFramesAndContextsFrom(stk->fp, stk->sp, n, brief); }

void printAllFramesAndContextsFromContext(oop ctx, int brief) {
  fputs("\n", out());
  q32 fp = 0;
  if (shouldBeLiveHybrid(ctx)) {
    fp = objSlot(ctx, ctxSender) - 1;
    printFrameOf(fp, fp + 8, brief);
    // From here on the frame stands for the activation, so the walk starts from fp and the context
    // is cleared.
    ctx = nonOop;
  } else {
    printContextLine(ctx);
  }
  printChainFrom(fp, ctx, -1, brief);
}

// Needs currentStack to be a real page; dumpAll tests that with isStack before calling.
void printAllFramesAndContexts(int brief) {
  stackS *stk = stackAt(currentStack);
  printStackHeader(stk);
  printNFramesAndContexts(stk, -1, brief);
}

// ---- Pages and lists ---------------------------------------------------------------------

void printStackHeader(stackS *stk) {
  FILE *f = out();
  if (!isStack(stackAddr(stk))) {
    fprintf(f, "Arg 0x%lx isn't a stack.\n", ul(stackAddr(stk)));
    return;
  }
  fprintf(f, "Stack at 0x%lx:\n", ul(stackAddr(stk)));
  auto pair = [&](const char *a, q32 va, const char *b, q32 vb) { fprintf(f, "%s0x%lx\t%s0x%lx\n", a, ul(va), b, ul(vb)); };
  pair(" ->fp       ", stk->fp, " ->sp       ", stk->sp);
  // The limit alone is loaded atomically, so a store made to it meanwhile cannot be seen half
  // done. The relaxed order says nothing about how it relates to the other fields.
  pair(" ->limit    ", __atomic_load_n(&stk->limit, __ATOMIC_RELAXED), " ->realLim  ", stk->realLimit);
  pair(" ->numArgs  ", stk->primNumArgs, "\t\t ->receiver ", stk->primRcvr);
  pair(" ->arg[0]   ", stk->primRegArg[0], " ->arg[1]   ", stk->primRegArg[1]);
  pair(" ->failAddr ", stk->primFailAddr, " ->primErr  ", stk->primError);
  pair(" ->next     ", stk->next, " ->previous ", stk->previous);
  fprintf(f, "%.58s\n", "----------------------------------------------------------");
}

void printStack(stackS *stk) {
  printStackHeader(stk);
  if (isStack(stackAddr(stk))) printAllFrames(stk);
}

void printTopFrame(stackS *stk) {
  printStackHeader(stk);
  if (isStack(stackAddr(stk))) printThisFrame(stk->fp);
}

void printCurrent() {
  fprintf(out(), "currentStack at 0x%lx\t", ul(currentStack));
  fprintf(out(), "\tNewest 0x%lx\tOldest 0x%lx\n", ul(allocatedStacks.next), ul(allocatedStacks.previous));
  printStack(stackAt(currentStack));
}

namespace {
template <class Next> void printList(const char *title, q32 first, q32 end, Next next) {
  FILE *f = out();
  fputs(title, f);
  int n = 0;
  // The count bounds the walk in case the links never reach [end]. At most NumStacks + 1 pages are
  // shown, so a total above NumStacks means the list is damaged.
  for (q32 p = first; p != end && n <= NumStacks; p = next(p)) {
    ++n;
    fprintf(f, n % 5 == 0 ? "0x%0lx ...\n\t-> " : "0x%0lx --> ", ul(p));
  }
  fprintf(f, " (null)  %d total\n", n);
}
}  // namespace

void printChain() {
  fprintf(out(), "Current stack at 0x%lx\n", ul(currentStack));
  printList("Free chain: ", freeStacks, 0, [](q32 p) { return stackAt(p)->next; });
  // The allocated list is a ring through allocatedStacks itself, so its end is that head's
  // address, where the free list ends in 0.
  printList("Allocated chain: ", allocatedStacks.next, q32(uintptr_t(&allocatedStacks)),
            [](q32 p) { return stackAt(p)->next; });
}

// ---- Dumps -----------------------------------------------------------------------------------

void dumpVMID() {
  FILE *f = out();
  time_t now = time(nullptr);
  const char *herald = viHeraldString[0] ? viHeraldString : versionString;
  // vm_id3 packs two numbers: the upper part plus one is the second half of the release, and the
  // low four bits are the flags. A value of 0x35 gives release part 4 and flags 5.
  fprintf(f, "%s\nVM version: %d platform: %d release: %d.%d flags: %d\n%s\n", herald, vm_id0, vm_id1, vm_id2,
          (vm_id3 >> 4) + 1, vm_id3 & 0xF, ctime(&now));
}

namespace {

// Writes the first object diagnostic that [o] fails as the [what] of a
// dump, or nothing; answers whether [o] passed.
bool objectUsable(const char *what, oop o, bool withAddress) {
  FILE *f = out();
  if (!plausibleObj(o)) {
    if (withAddress) fprintf(f, "!probablyObj(%s:0x%lx)\n", what, ul(o));
    else fprintf(f, "!probablyObj(%s)\n", what);
    return false;
  }
  if (!objHasPtrs(o)) {
    fprintf(f, "!objHasPtrs(%s)\n", what);
    return false;
  }
  return true;
}

// The suspended context of [process] when it is usable, else nonOop with
// the diagnostic written.
oop usableSuspendedContext(oop process, bool withAddress) {
  oop ctxt = objSlot(process, suspendedContextX);
  if (ctxt == nilOop()) {
    fputs("!(ctxt != sysOop(nilOopX))\n", out());
    return nonOop;
  }
  if (!objectUsable("ctxt", ctxt, withAddress)) return nonOop;
  if (objOopDataSlots(ctxt) < contextSlots) {
    fputs("!(objOopDataSlots(ctxt) >= oopsizeof(context))\n", out());
    return nonOop;
  }
  return ctxt;
}

// Answers nonOop when the scheduler cannot be read. Otherwise the slot's content comes back
// unchecked and may be nil, so callers test it before reading from it. With [report] false nothing
// is written.
oop schedulerActiveProcess(bool report) {
  oop scheduler = sysOop(processorSchedulerX);
  if (!plausibleObj(scheduler)) {
    if (report) fprintf(out(), "!probablyObj(scheduler:0x%lx)\n", ul(scheduler));
    return nonOop;
  }
  if (!objHasPtrs(scheduler) || objOopDataSlots(scheduler) <= activeProcessX) {
    if (report) fputs("!objHasPtrs(scheduler)\n", out());
    return nonOop;
  }
  return objSlot(scheduler, activeProcessX);
}

}  // namespace

void dumpAll(int brief) {
  // While there is a current page the running activations are on it, so the walk starts there.
  // Without one, the active process is found through the scheduler and its suspended context is
  // followed instead.
  if (currentStack != 0) {
    if (isStack(currentStack)) printAllFramesAndContexts(brief);
    else fprintf(out(), "currentStack 0x%lx isn't a stack.\n", ul(currentStack));
    return;
  }
  oop process = schedulerActiveProcess(true);
  if (process == nonOop) return;
  if (process == nilOop()) {
    fputs("!(process != sysOop(nilOopX))\n", out());
    return;
  }
  if (!objectUsable("process", process, true)) return;
  if (objOopDataSlots(process) < suspendedContextX) {
    fputs("!(objOopDataSlots(process) >= suspendedCtxX)\n", out());
    return;
  }
  if (objOopDataSlots(process) <= suspendedContextX) return;
  oop ctxt = usableSuspendedContext(process, true);
  if (ctxt != nonOop) printAllFramesAndContextsFromContext(ctxt, brief);
}

int printIfProcess(oop processClass, oop process) {
  // The class must match exactly, so instances of subclasses are passed over.
  if (!plausiblePtrObj(process) || objClassTag(process) != processClass || objOopDataSlots(process) <= priorityX)
    return 0;
  FILE *f = out();
  bool active = process == schedulerActiveProcess(false);
  oop priority = objSlot(process, priorityX);
  fprintf(f, "\nprocess 0x%lx%s priority: %ld\n", ul(process), active ? " (activeProcess)" : "",
          long(oopIsInt(priority) ? oopIntVal(priority) : 0));
  oop ctxt = objSlot(process, suspendedContextX);
  // For the active process nil is expected, because its activations are on the current page, and
  // these are printed instead. For another process it is only noted.
  if (ctxt == nilOop()) {
    if (!active) fputs("suspendedContext is nil\n", f);
    else if (currentStack && isStack(currentStack))
      printAllFramesAndContextsFrom(stackAt(currentStack)->fp, stackAt(currentStack)->sp, printBriefly);
    else fputs("activeProcess's currentStack is NULL\n", f);
    return 0;
  }
  ctxt = usableSuspendedContext(process, false);
  if (ctxt != nonOop) printAllFramesAndContextsFromContext(ctxt, printBriefly);
  return 0;
}

namespace {

bool isProcessNamed(oop, oop candidate) { return dbObjClassNameIs("Process", candidate); }

// The first process waiting on the semaphore in registry slot [index].
oop firstWaiterOf(int index) {
  if (index < 1) return nonOop;
  oop s = sysOop(index), first;
  if (s == nilOop() || !readSlot(s, 0, &first) || first == nilOop() || !plausiblePtrObj(first)) return nonOop;
  return first;
}

// Tries the cheap sources first: the active process, then the first waiter on each of three system
// semaphores. Only when these give nothing is the object memory scanned for an instance of a class
// named Process.
oop someProcess() {
  oop active = schedulerActiveProcess(false);
  if (active != nonOop && active != nilOop() && plausiblePtrObj(active)) return active;
  for (int index : {int(scavengeSemaphoreX), timerSemaphoreX, inputSemaphoreX})
    if (oop p = firstWaiterOf(index); p != nonOop) return p;
  oop found = nonOop;
  q32 one[1];
  // The two addresses bound the result buffer, which has room for a single match. [one] is read
  // only when the scan reports that it found something.
  if (scanObjectMemory(nonOop, isProcessNamed, q32(uintptr_t(one)), q32(uintptr_t(one + 1))) != 0) found = one[0];
  return found;
}

// The scan's callback has no parameter for the class to look for, so dumpAllProcesses leaves it
// here beforehand.
oop processClassForScan;
bool printProcessCandidate(oop, oop candidate) {
  printIfProcess(processClassForScan, candidate);
  // The printing is the whole purpose, so no candidate is reported as a match, and the scan is
  // given no result buffer.
  return false;
}

}  // namespace

void dumpAllProcesses(int brief) {
  oop process = someProcess();
  if (process == nonOop) {
    fputs("Could not find any processes!\n", out());
    return;
  }
  printBriefly = brief;
  // The class is taken from a process already found, so the scan compares class words and need not
  // look up names.
  processClassForScan = objClassTag(process);
  scanObjectMemory(nonOop, printProcessCandidate, 0, 0);
}

void dumpStringOop(FILE *f, oop s) {
  if (s == nonOop || !plausibleByteObj(s)) return;
  fprintf(f, "%.*s\n\n", int(objDataSize(s)), reinterpret_cast<const char *>(objBytePtr(s)));
}

void dumpAllToFileCalling(int brief, int allProcs, void (*func)(FILE *, const void *), const void *arg) {
  // Appending keeps earlier dumps in the file. If it cannot be opened nothing is dumped and [func]
  // is not called.
  FILE *f = fopen("stack.txt", "a");
  if (!f) return;
  // Must be set before the first printer runs, since they all find the file through it. [func]
  // gets the file directly and writes between the version lines and the activations.
  debugLog = f;
  dumpVMID();
  if (func) func(f, arg);
  if (allProcs) dumpAllProcesses(brief);
  else dumpAll(brief);
  fputs("\nOldSpace:\n", f);
  printOldSpaceSegmentsTo(f);
  fputs("\nFixedSpace:\n", f);
  printFixedSpaceSegmentsTo(f);
  fputs("\n\n", f);
  fclose(f);
  // The file is closed, so the pointer must not stay behind. The next printer then gets the
  // default log from pdDebugLog.
  debugLog = nullptr;
}

void dumpAllToFileWithString(int brief, int allProcs, oop stringOop) {
  // The lambda must capture nothing to convert to a plain function pointer, so the oop travels as
  // the pointer argument and is turned back here.
  dumpAllToFileCalling(brief, allProcs, [](FILE *f, const void *s) { dumpStringOop(f, oop(uintptr_t(s))); },
                       reinterpret_cast<const void *>(uintptr_t(stringOop)));
}

void dumpAllToFileWithChars(int brief, int allProcs, const char *string) {
  // A null [string] is replaced by an empty one, because fputs needs a valid pointer.
  dumpAllToFileCalling(brief, allProcs, [](FILE *f, const void *s) { fputs(static_cast<const char *>(s), f); },
                       string ? string : "");
}

void dumpAllToFile(int brief, int allProcs) { dumpAllToFileCalling(brief, allProcs, nullptr, nullptr); }

// After a failed check's report: the dumps -X and -x ask for, -x's bail-out
// and the debugger call.
static void dumpAfterFailedCheck(const char *report) {
  if (dumpOnAssertFail || dumpAndExitOnAssertFail) dumpAllToFileWithChars(1, 1, report);
  // With this option two dumps are appended: the brief one of all processes above, then a full one
  // of the current activations, each with the report.
  if (dumpAndExitOnAssertFail) {
    dumpAllToFileWithChars(0, 0, report);
    reportErrorHere("bailing out", 0x400);
  }
  if (zemOptionSet(zem_debuggerOnAssertFail)) pdInvokeDebugger();
}
// Set from the program's start, before any test or start-up step runs.
[[maybe_unused]] static const bool failedChecksDump = (assertAftermathHook = dumpAfterFailedCheck, true);

void dumpAllProcessesToFile(int brief) {
  FILE *f = fopen("processes.txt", "a");
  if (!f) return;
  debugLog = f;
  dumpAllProcesses(brief);
  fclose(f);
  debugLog = nullptr;
}

// ---- The debugging entry points -------------------------------------------------------------

#define ENTRY(f) reinterpret_cast<void *>(f)
// The entries lose their signatures in the cast, so whoever calls one through the table must cast
// it back to the right type. The bound equals the number of entries: adding one means raising it,
// and removing one without lowering it leaves a null at the end.
HOST_PRIVATE void *_CheckFunctions[43] = {
    ENTRY(initCSels), ENTRY(matchCSel), ENTRY(makeCSel), ENTRY(stackPCsOK), ENTRY(allPCsOK), ENTRY(stackHybridsOK),
    ENTRY(allHybridsOK), ENTRY(stackBlocksOK), ENTRY(allBlockActivationsOK), ENTRY(stacksOK), ENTRY(isFreeStack),
    ENTRY(numFreeStacks), ENTRY(numAllocStacks), ENTRY(isFP), ENTRY(isStack), ENTRY(printStackHeader),
    ENTRY(printNameOfClass), ENTRY(printClassName), ENTRY(rawPrintThisFrame), ENTRY(printThisFrame),
    ENTRY(printAllFrames), ENTRY(printNFrames), ENTRY(briefPrintFrames), ENTRY(briefPrintAllFrames), ENTRY(frameAbove),
    ENTRY(checkGetSender), ENTRY(printAllFramesAndContexts), ENTRY(printAllFramesAndContextsFrom),
    ENTRY(printAllFramesAndContextsFromContext), ENTRY(printNFramesAndContexts), ENTRY(printNFramesAndContextsFrom),
    ENTRY(dPrintNFramesAndContextsFrom), ENTRY(dPrintAllFramesAndContextsFrom), ENTRY(dumpAll), ENTRY(dumpAllToFile),
    ENTRY(printStack), ENTRY(printTopFrame), ENTRY(printCurrent), ENTRY(printChain), ENTRY(logSend),
    ENTRY(selectorName), ENTRY(printSendLogFor), ENTRY(printSendLog),
};
#undef ENTRY
