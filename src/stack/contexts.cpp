// Contexts until frames exist: every field is the context's own slot, and a
// hybrid context becomes stable by getting its real class.
#include "stack/contexts.h"
#include "stack/stackZone.h"

#include "mman/mmObj.h"

// Tests read the calls and set the next answer to 0 to see a failure.
q32 stabilizeThisContextCalls = 0;
int stabilizeThisContextAnswer = 1;

oop CLoadContextInstVar(oop context, q32 byteOffset) { return objSlot(context, byteOffset / 4); }
oop contextInstVarNoReify(oop obj, q32 index) { return objSlot(obj, index); }
oop storeContextInstVar(oop context, oop value, q32 index) {
  objStoreSlot(context, index, value);
  return value;
}

int stabilizeThisContext(oop ctx, int canFail) {
  ++stabilizeThisContextCalls;
  if (stabilizeThisContextAnswer == 0 && canFail) return 0;
  if (objIsHybridContext(ctx)) objStoreClass(ctx, objClass(ctx));
  return 1;
}

void resumeContext(oop) {}
oop suspendTopContext() { return sysOop(nilOopX); }

void initContextPrimitives() {}

bool stackStabilize(stackS *stk) {
  if (!stackIsEmpty(stk)) return false;
  stackDeAlloc(stk);
  return true;
}
