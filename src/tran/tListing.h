// Listings and traces of the translator (normal build only; the others
// keep the calls but print nothing).  Output goes to the debug stream
// pdDebugLog(1) unless a stream is given.
#pragma once
#include "mman/mmTypes.h"
#include "tran/tRegs.h"
#include "tran/tStack.h"

#include <cstdio>

struct nMethod;

// The method being translated: its counts, literals and bytes.
void fprintCurrentVMethod(FILE *f);
// The native method [nm] (header with debugMask bit 1, code, primitive
// offsets and pc map with bit 8); [pcMap] is a mapping translation's table or null.
void printNMethodFields(nMethod *nm, const q32 *pcMap, q32 debugMask, FILE *out);
void printEntireNMethod(q32 nmeth, const q32 *pcMap, FILE *out, bool regNames, bool relAddrs);
// Annotated disassembly of [ipfrom, ipto); [nm] (0: none) gives the labels.
void fprintNCode(FILE *f, const q32 *ipfrom, const q32 *ipto, q32 nm, const q32 *pcMap);
const q8 *fprintBytes(FILE *f, const q8 *from, const q8 *to);
// The bytecode trace's helpers.
void traceOp(const char *str);
void traceSel(oop sel);
void traceSym(FILE *f, oop sym);
void traceStatic(oop alit);
// "%s %x": the code less [base]; a long jump's target position; a send's
// argument count and literal; two operand bytes as a signed number.
void traceOp1x(const char *str, const q8 *vptr, int base);
void traceOp2j(const char *str, const q8 *vptr, int base);
void traceOp2x(const char *str, const q8 *vptr);
void traceOp3x(const char *str, const q8 *vptr);
// The trace line of the bytecode at [vptr] (tDebug 0x2), [end] ending the bytecodes.
void traceBytecode(const q8 *vptr, const q8 *end);
// The code one bytecode made, [prevnp] to [nptr], with the simulated stack
// up to [ssp] and the register summary (tDebug 0x4).
void printCode(const stackEntry *ssp, const q32 *prevnp, const q32 *nptr, regSummary prevrsum, regSummary rsum);
