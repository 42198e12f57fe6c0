// The code generator's switches and shared settings (debug bits, translated
// primitives in use, how many special selectors are inlined, the stack-limit
// operand) and its abort report.
#include "tran/tServices.h"

#include "ext/exError.h"

#include <cstdlib>

q32 tDebug = 0;
int enableTP = 1, enableTFP = 1;
int hasTransFloatPrims = 0;

void tranAbort(const char *message) {
  reportErrorHere(message, 0x60400);
  abort();
}

tOperandDesc seStackLimit;
bool tHasCleanSends;
q32 runtimeBase;
int tsMaxIndex = tsInlineAllMaxIndex;

// Every super send's class load ends this far before its return address.
int superLookupClassLoadOffset = -16;
