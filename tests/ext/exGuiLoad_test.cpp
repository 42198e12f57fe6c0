// The GUI loader's placeholder as a primitive method's prologue calls it:
// after loading, it runs the GUI's own primitive of the method's number,
// and only when the method passes that primitive's argument count; the
// placeholder has committed by then, so a refusal goes on at the method's
// first bytecode with the error.  The loader's state is the process's, so
// each case runs in a child.
#include "ext/exGuiLoad.h"
#include "mman/mmObj.h"
#include "stack/glue.h"
#include "stack/primCall.h"
#include "support/childRun.h"
#include "support/frameBuilder.h"
#include "support/runtimeSends.h"
#include "tran/nmPrimTable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr q32 guiNumber = 950;
int realCalls;

// The GUI's own primitive of [guiNumber]: one argument, answered back.
oop echoArgument(oop, oop argument) {
  ++realCalls;
  return argument;
}
int initEchoGUI(const GuiHookEntry *, int) {
  addCPrimitive(guiNumber, echoArgument, 1);
  return 1;
}

class GuiPlaceholder : public RuntimePage {
protected:
  // A method of [numArgs] declaring primitive [guiNumber], its native
  // method's frame pushed as the caller's, and the placeholder called
  // through the variable-argument glue with [args]; answers r3's marker.
  int callPlaceholder(const std::vector<oop> &args) {
    q32 numArgs = q32(args.size());
    oop method = heap.array(fixtureOld, 2);
    objSetSlotNoCheck(method, 0, oopFromInt(oopInt(numArgs << 2 | 254u << 22 | guiNumber << 6)));
    PrimMethodPoints p = sends.primitiveMethod(method, sends.sel("gui"), numArgs, 0);
    stackReInit();
    page = stackAlloc(false);
    FrameBuilder fb;
    fb.start(page);
    fb.pushFrame(testNMethod(heap.array(fixtureOld, 2), 0, 4), heap.nil, {}, {heap.nil});
    runPrimitiveGlue(glueAddress(glue_rtPrimGlueVarArgMany), q32(reinterpret_cast<uintptr_t>(primLoadGUIPrimOrFail)),
                     heap.nil, args, page->sp + 4, p.ret, p.failAddr);
    return int(ppcRegs.gpr[3]);
  }
};

TEST_F(GuiPlaceholder, TheGuisPrimitiveRunsOnlyWithItsOwnArgumentCount) {
  struct Case {
    const char *what;
    int numArgs;
  } cases[] = {{"no argument", 0}, {"one argument", 1}, {"two arguments", 2}, {"three arguments", 3}};
  for (const Case &c : cases) {
    ChildRun run = runInChild([&] {
      guiSubsystemLinked = 1;
      linkedInitGUI = initEchoGUI;
      nMethodPrimitiveJumpSize = 8;  // as the primitive-method points lie
      std::vector<oop> args;
      for (int k = 0; k < c.numArgs; k++) args.push_back(oopFromInt(40 + k));
      int marker = callPlaceholder(args);
      if (c.numArgs == 1) {
        if (marker != primReturnMarker || ppcRegs.gpr[14] != oopFromInt(40) || realCalls != 1) puts("not answered");
      } else if (marker != firstBytecodeMarker || ppcRegs.gpr[14] != primErrorEntry(primErrWrongArgCount) ||
                 realCalls != 0) {
        printf("not failed with entry 7 (r3 %d, %d calls)\n", marker, realCalls);
      }
    });
    EXPECT_TRUE(run.returned) << c.what << ": " << run.err;
    EXPECT_EQ(run.out, "") << c.what;
  }
}

}  // namespace
