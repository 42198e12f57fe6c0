// The differential rig of the translated primitives: a translated
// primitive's code runs on the processor beside the primitive function it
// stands in for, with the same receiver and arguments, and the two must
// agree.  The primitive functions are the oracle:
// - an answer given in line must be the function's answer (objects compared
//   by class, flags, size and contents, so that fresh objects compare);
// - the failure exit that lets the method's own code run at once (li r10,0)
//   is taken only where the same code with the error code used calls the
//   function;
// - the fallback call is reached with the receiver and arguments as they
//   came (and the function's own answer is then the primitive's by
//   construction).
// Generated code must never leave XER's summary-overflow bit set.
//
// Add cases with check(number, receiver, {args}); a test of generators of
// another table passes its own table to defOf.
#pragma once
#include "plat/ppcDecoded.h"
#include "plat/ppcTestKit.h"
#include "prim/numFixture.h"
#include "prim/prUtf8.h"
#include "tran/tCgen.h"
#include "tran/tMain.h"
#include "tran/tPrim.h"

#include <sstream>
#include <string>
#include <vector>

// What the processor did with one run of a primitive's code.
struct TPrimRun {
  enum Kind { answered, fellBack, failedDiscarded, faulted } kind;
  oop answer;       // r14 on return
  q32 regs[3];      // r14, r15, r16 where the code left its inline path
  q32 xer;
  q32 words;        // the code's length in words
};

class TPrimRig : public NumPrimsTest {
protected:
  PpcMachine m;
  static inline q32 exitRegs[3];
  static inline TPrimRun::Kind exitKind;

  static void atFallback(PpcRegs &r) { leave(r, TPrimRun::fellBack); }
  static void atMethodCode(PpcRegs &r) { leave(r, TPrimRun::failedDiscarded); }
  static void leave(PpcRegs &r, TPrimRun::Kind k) {
    exitKind = k;
    for (int i = 0; i < 3; i++) exitRegs[i] = r.gpr[14 + i];
    ppcStop();
  }

  void SetUp() override {
    NumPrimsTest::SetUp();
    initUtf8Primitives();  // the functions of the character primitives
    tNil = heap.nil;
    tTrue = heap.trueObj;
    tFalse = heap.falseObj;
    // A translation an earlier test ran leaves its method's class here, an
    // object of that test's heap: each test's code belongs to no class until
    // the test names one.
    tVInfo.mclass = 0;
    generatingRuntimeRoutines = false;
    startNMethod = m.code;
  }

  // The record of [number] in [table], as a copy whose fallback is the
  // registered primitive function and whose glue ends the run.
  tPrimDef defOf(tPrimDef *table, q32 number) {
    for (tPrimDef *d = table; tpPrimIndex(*d) != 0; d++) {
      if (tpPrimIndex(*d) != number) continue;
      tPrimDef copy = *d;
      static q32 fallbackGlue = ppcGlueAdd(atFallback);
      copy.cGlue = fallbackGlue;
      if (copy.cProc == 0) copy.cProc = cFunction(number);
      return copy;
    }
    ADD_FAILURE() << "no translated primitive " << number;
    return {};
  }
  static q32 cFunction(q32 number) {
    const primTableEntry *e = getPrimEntry(number);
    if (e->ptype == primTypeTranslated) return hostPtrTo<tPrimDef>(e->proc)->cProc;
    return e->proc;
  }

  // Emits [def]'s code followed by the method's own code (a glue routine
  // that ends the run) and runs it with r14, r15, r16.
  TPrimRun runTranslated(tPrimDef def, bool errorCodeDiscarded, oop rcvr, const std::vector<oop> &args) {
    static q32 methodCodeGlue = ppcGlueAdd(atMethodCode);
    q32 *start = m.codeWords();
    // Without a method class of its own, the code is a method of the
    // receiver's class.
    oop savedClass = tVInfo.mclass;
    if (savedClass == 0) tVInfo.mclass = objClass(rcvr);
    q32 *end = tpGenerator(def)(start, &def, errorCodeDiscarded);
    tVInfo.mclass = savedClass;
    end = tGenJumpAbs(end, methodCodeGlue);
    ppcDropDecoded(m.code, m.code + PpcMachine::codeBytes);
    pdFlushICache(start, end);
    ppcRegs.gpr[14] = rcvr;
    ppcRegs.gpr[15] = args.size() > 0 ? args[0] : 0x5AFE0000;
    ppcRegs.gpr[16] = args.size() > 1 ? args[1] : 0x5AFE0004;
    ppcRegs.xer = 0;
    exitKind = TPrimRun::answered;
    TPrimRun run{};
    run.words = q32(end - start);
    if (m.runAt(m.code) != 0) {
      run.kind = TPrimRun::faulted;
      return run;
    }
    run.kind = exitKind;
    run.answer = ppcRegs.gpr[14];
    for (int i = 0; i < 3; i++) run.regs[i] = run.kind == TPrimRun::answered ? ppcRegs.gpr[14 + i] : exitRegs[i];
    run.xer = ppcRegs.xer;
    return run;
  }

  // The primitive function's outcome for the same receiver and arguments.
  PrimOutcome runFunction(q32 number, q32 fn, oop rcvr, const std::vector<oop> &args) {
    primTableEntry saved = *getPrimEntry(number);
    addPrimitiveWithParams(number, fn, int(args.size()), primTypeC, 0);
    PrimOutcome out = call(number, rcvr, args);
    restoreEntry(number, saved);
    return out;
  }
  // Puts back an entry saved before a test changed it.
  static void restoreEntry(q32 number, const primTableEntry &e) {
    addPrimitiveWithParams(number, e.proc, e.numArgs, primType(e.ptype), e.info);
  }

  // Same object: identical oops, or two objects of one class with the same
  // flags (less the hash), size and contents.
  static bool sameValue(oop a, oop b) {
    if (a == b) return true;
    if (!oopIsObj(a) || !oopIsObj(b)) return false;
    const otEntry *x = oteOf(a), *y = oteOf(b);
    if (x->classOop != y->classOop || (x->misc & ~0x3FFFu) != (y->misc & ~0x3FFFu)) return false;
    q32 bytes = objDataSize(a);
    return bytes == objDataSize(b) && memcmp(objBytePtr(a), objBytePtr(b), bytes) == 0;
  }

  static std::string describe(q32 number, oop rcvr, const std::vector<oop> &args, bool discarded) {
    std::ostringstream s;
    s << "primitive " << number << " rcvr 0x" << std::hex << rcvr;
    for (oop a : args) s << " arg 0x" << a;
    s << (discarded ? " (error code discarded)" : "");
    return s.str();
  }

  // Runs primitive [number] of [table] with the error code used and
  // discarded, and checks the runs against each other and the function.
  // Answers the run with the error code used.
  TPrimRun check(tPrimDef *table, q32 number, oop rcvr, const std::vector<oop> &args) {
    tPrimDef def = defOf(table, number);
    TPrimRun used = runTranslated(def, false, rcvr, args);
    TPrimRun discarded = runTranslated(def, true, rcvr, args);
    checkRun(def, used, false, rcvr, args);
    checkRun(def, discarded, true, rcvr, args);
    // The exit into the method's code stands only where the fallback call is.
    if (discarded.kind == TPrimRun::failedDiscarded) {
      EXPECT_EQ(used.kind, TPrimRun::fellBack) << describe(number, rcvr, args, true) << ": method code without cause";
      EXPECT_TRUE(runFunction(number, def.cProc, rcvr, args).failed)
          << describe(number, rcvr, args, true) << ": method code where the function answers";
    }
    EXPECT_FALSE(used.kind == TPrimRun::failedDiscarded) << describe(number, rcvr, args, false) << ": no fallback call";
    return used;
  }

  void checkRun(const tPrimDef &def, const TPrimRun &run, bool discarded, oop rcvr, const std::vector<oop> &args) {
    q32 number = tpPrimIndex(def);
    std::string what = describe(number, rcvr, args, discarded);
    EXPECT_NE(run.kind, TPrimRun::faulted) << what;
    EXPECT_EQ(run.xer & xerSO, 0u) << what << ": summary overflow left set";
    if (run.kind == TPrimRun::fellBack || run.kind == TPrimRun::failedDiscarded) {
      EXPECT_EQ(run.regs[0], rcvr) << what << ": receiver not restored";
      for (size_t i = 0; i < args.size() && i < 2; i++)
        EXPECT_EQ(run.regs[1 + i], args[i]) << what << ": argument " << i << " not restored";
    }
    if (run.kind != TPrimRun::answered) return;
    PrimOutcome c = runFunction(number, def.cProc, rcvr, args);
    EXPECT_FALSE(c.failed) << what << ": answered 0x" << std::hex << run.answer << " where the function fails with 0x" << c.error;
    if (!c.failed) {
      EXPECT_TRUE(sameValue(run.answer, c.answer))
          << what << ": answered 0x" << std::hex << run.answer << ", the function 0x" << c.answer;
    }
  }
};
