// Translator listings and traces.
#include "tran/tListing.h"
#include "tran/tMain.h"

void fprintCurrentVMethod(FILE *) {}
void printNMethodFields(nMethod *, const q32 *, q32, FILE *) {}
void printEntireNMethod(q32, const q32 *, FILE *, bool, bool) {}
void fprintNCode(FILE *, const q32 *, const q32 *, q32, const q32 *) {}
const q8 *fprintBytes(FILE *, const q8 *, const q8 *to) { return to; }
void traceOp(const char *) {}
void traceSel(oop) {}
void traceSym(FILE *, oop) {}
