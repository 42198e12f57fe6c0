// Translator listings and traces.
#include "tran/tListing.h"

#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "plat/lnxArena.h"
#include "plat/unxIO.h"
#include "tran/nmZone.h"
#include "tran/tAux.h"
#include "tran/tCgen.h"
#include "tran/tDis.h"
#include "tran/tLoop.h"
#include "tran/tMain.h"
#include "tran/tMapTran.h"
#include "tran/tServices.h"

#include <cstdint>

namespace {

// The native method being listed, for the label namer.
q32 listedNMethod;

// Role names appear only while tDebug has 0x40 set, which printEntireNMethod switches for the
// length of its own listing. The two argument registers are tested first, so their role names win
// over tableRegName's.
const char *regProc(long reg) {
  if (!(tDebug & 0x40)) return nullptr;
  if (reg == long(rArg1)) return "rArg1";
  if (reg == long(rArg2)) return "rArg2";
  return tableRegName(int(reg));
}

// Names an address only when it lies within the used size of the method in listedNMethod;
// otherwise the answer is null and fprintNCode prints the bare address. With 0x1000 set the label
// is relative: in a method at 0x2000, address 0x2024 becomes nm@024. The buffer is static, so a
// label must be printed before the next call overwrites it.
const char *lblProc(long label) {
  if (listedNMethod == 0) return nullptr;
  q32 a = q32(label);
  if (a < listedNMethod || a >= listedNMethod + nmUsedSize(nmAt(listedNMethod))) return nullptr;
  static char buf[32];
  if (tDebug & 0x1000) snprintf(buf, sizeof buf, "nm@%03x", a - listedNMethod);
  else snprintf(buf, sizeof buf, "_%x", a);
  return buf;
}

// Separator before item [i]: a new indented line every [perLine] items.
const char *separator(int i, int perLine) { return i % perLine == 0 ? "\n  " : " "; }

}  // namespace

// Prints nothing for an immediate, a pointer object or more than 99 bytes, so callers may pass an
// oop that is no symbol. The length comes from the object, not from a terminating zero.
void traceSym(FILE *f, oop sym) {
  if (!oopIsObj(sym) || objHasPtrs(sym)) return;
  q32 n = objByteDataSize(sym);
  if (n > 99) return;
  fprintf(f, " (%.*s)", int(n), reinterpret_cast<const char *>(objBytePtr(sym)));
}

void traceOp(const char *str) { fprintf(pdDebugLog(1), "%s\n", str); }

void traceSel(oop sel) {
  FILE *f = pdDebugLog(1);
  fprintf(f, "\t\tselector = %x", sel);
  if (tDebug & 0x100) traceSym(f, sel);
  fputc('\n', f);
}

// Reads the translator's globals, so it describes whichever method they are set up for at the time
// of the call.
void fprintCurrentVMethod(FILE *f) {
  const vMethodInfo &v = tVInfo;
  fprintf(f, "\n------ Translating 0x%x", tVMethod);
  if (tSelector) {
    fprintf(f, "/0x%x", tSelector);
    if (oopIsObj(tSelector) && !objHasPtrs(tSelector) && objByteDataSize(tSelector) <= 99)
      fprintf(f, " (%.*s)", int(objByteDataSize(tSelector)), reinterpret_cast<const char *>(objBytePtr(tSelector)));
  }
  if (tPVToN) fputs(" [for PC mapping]", f);
  fprintf(f, " ------\nnumArgs=%d  numTemps=%d  frameSize=%d", v.numArgs, v.numTemps, v.frameSize);
  const q8 *from = v.startVBytes, *to = v.endVBytes;
  if (tVMethod && oopIsObj(tVMethod)) {
    oop bytes = objSlot(tVMethod, 0);
    fprintf(f, "  bytes=0x%x  ", bytes);
    // The dump starts at the beginning of the bytes object, so anything ahead of startVBytes is
    // listed too. The end stays endVBytes, which must point into the same object for the count to
    // hold.
    if (oopIsObj(bytes) && !objHasPtrs(bytes)) from = objBytePtr(bytes);
  }
  fprintf(f, "\n%d literals:", v.numLits);
  for (int i = 0; i < v.numLits; ++i) fprintf(f, "%s0x%x", separator(i, 5), v.literals[i]);
  fprintf(f, "\n%d bytes:", int(to - from));
  for (int i = 0; from + i < to; ++i) fprintf(f, "%s0x%s%x", separator(i, 10), from[i] < 16 ? "0" : "", from[i]);
  fputs("\n\n", f);
  fflush(f);
}

const q8 *fprintBytes(FILE *f, const q8 *from, const q8 *to) {
  for (const q8 *p = from; p < to; ++p) fprintf(f, " %02x", *p);
  return to;
}

// With nm zero no address gets a label and no word is taken for the abort offset. The previous
// listedNMethod is put back at the end, so lblProc never keeps naming addresses after this
// listing.
void fprintNCode(FILE *f, const q32 *ipfrom, const q32 *ipto, q32 nm, const q32 *) {
  q32 saved = listedNMethod;
  listedNMethod = nm;
  for (const q32 *ip = ipfrom; ip < ipto; ++ip) {
    const char *label = lblProc(long(lowAddr(ip)));
    if (label) fprintf(f, "%s:\t", label);
    else fprintf(f, "_%x:\t", lowAddr(ip));
    const q8 *p = reinterpret_cast<const q8 *>(ip);
    // This word of the method is data, so it must not go through the disassembler.
    if (nm && lowAddr(ip) == nm + nMethodAbortOffsetOffset) fprintf(f, ".word 0x%04x(abort offset)", *ip);
    else disRS6000(p, f, regProc, lblProc);
    fputs("\t!", f);
    fprintBytes(f, p, p + 4);
    fputc('\n', f);
  }
  listedNMethod = saved;
  fflush(f);
}

// Finds the end of the code from the back: the PC map ends the method, before three more bytes in
// an extended one, and its end byte has the lowest address. The backward scan stops at that byte,
// or at the header if there is none.
void printNMethodFields(nMethod *nm, const q32 *pcMap, q32 debugMask, FILE *out) {
  q32 base = nmAddr(nm);
  const q8 *end = nmTrailerEnd(nm) - (nmIsExtended(nm) ? 3 : 0);
  const q8 *mapStart = end;
  while (mapStart > hostPtrTo<q8>(base + nMethodHeaderBytes) && *--mapStart != mapEndByte) {}
  // Code consists of whole words, so the address is rounded down: an end byte at 0x2036 puts the
  // code end at 0x2034.
  const q32 *codeEnd = reinterpret_cast<const q32 *>(uintptr_t(mapStart) & ~uintptr_t(3));
  bool prim = nmHasStatus(nm, nmStatusHasPrim);
  // A method with a primitive keeps two data words between code and map. They are left out of the
  // disassembly and shown below as Restart and Return.
  if (prim) codeEnd -= 2;
  if (debugMask & 1) printNMethod(nm, out);
  fprintNCode(out, hostPtrTo<q32>(base + nMethodHeaderBytes), codeEnd, base, pcMap);
  if (debugMask & 8) {
    if (prim) {
      fprintf(out, "Restart: 0x%06x\n", codeEnd[0]);
      fprintf(out, "Return:  0x%06x\n", codeEnd[1]);
    }
    fputs("PC map:\n", out);
    // The map is read towards lower addresses, and the last byte printed is the end byte itself.
    for (const q8 *p = end; p > mapStart;) {
      fprintPCMapByte(out, *--p);
      fputc('\n', out);
    }
    fputc('\n', out);
  }
  fflush(out);
}

void printEntireNMethod(q32 nmeth, const q32 *pcMap, FILE *out, bool regNames, bool relAddrs) {
  if (!isNMethod(nmeth)) {
    printf("0x%x is not an nmethod\n", nmeth);
    return;
  }
  q32 saved = tDebug;
  // Only the two naming bits are replaced; regProc and lblProc read them from tDebug, so the
  // caller's value must be restored afterwards.
  tDebug = (tDebug & ~q32(0x1040)) | (regNames ? 0x40 : 0) | (relAddrs ? 0x1000 : 0);
  printNMethodFields(nmAt(nmeth), pcMap, ~q32(0), out ? out : pdDebugLog(0));
  tDebug = saved;
}

// ---- The bytecode trace and the code listing of the main loop ----------------

namespace {

// How a row of the bytecode set is traced: its name alone, with the code
// less the row's first code, a jump's target, a send's count and literal,
// or two operand bytes.
enum class TraceForm : q8 { op, op1x, op2j, op2x, op3x };
// A row covers count consecutive codes from first; length includes the opcode byte.
struct TraceRow {
  q8 first, count, length;
  const char *name;
};
// Codes in no row are refused and traced by number alone.
constexpr TraceRow traceRows[] = {
#define BYTECODE(name, first, count, length, text, ...) {first, count, length, text},
#include "tran/tBytecodes.def"
#undef BYTECODE
};

const TraceRow *traceRowOf(q8 code) {
  // The sum is computed as int, so a row reaching code 255 does not wrap.
  for (const TraceRow &row : traceRows)
    if (code >= row.first && code < row.first + row.count) return &row;
  return nullptr;
}

// The order matters: jumps and sends must be recognised before the count test, which would trace a
// row of several codes as op1x.
TraceForm traceFormOf(const TraceRow &row) {
  if (row.length == 3) return TraceForm::op3x;
  if (row.first >= opLongJump && row.first <= opLongJumpTrue) return TraceForm::op2j;
  if (row.first == opXSendNoCheck || row.first == opXSendNonImmediate || row.first == opXSend || row.first == opXSuper)
    return TraceForm::op2x;
  return row.count > 1 ? TraceForm::op1x : TraceForm::op;
}

}  // namespace

void traceOp1x(const char *str, const q8 *vptr, int base) { fprintf(pdDebugLog(1), "%s %x\n", str, *vptr - base); }

void traceOp2j(const char *str, const q8 *vptr, int base) {
  // Backward long jumps count down from the first forward code; the target is
  // counted from the byte after the operand.
  int dist = (int(*vptr) - base) * 256 + vptr[1];
  // The target is printed as an offset from startVBytes. For a code one below base at offset 10
  // with operand 0xFC, dist is -256 + 252 = -4 and the target 12 - 4 = 8.
  fprintf(pdDebugLog(1), "%s %x\n", str, unsigned(vptr + 2 - tVInfo.startVBytes + dist));
}

void traceOp2x(const char *str, const q8 *vptr) {
  // The operand packs the count in its top three bits and the literal index in the low five: 0x43
  // prints as 2+3.
  fprintf(pdDebugLog(1), "%s %x+%x\n", str, vptr[1] >> 5, vptr[1] & 31);
}

void traceOp3x(const char *str, const q8 *vptr) {
  // The operand is a signed 16-bit number, high byte first: FF FE prints as -2.
  fprintf(pdDebugLog(1), "%s %d\n", str, int(int16_t(q16(vptr[1] << 8 | vptr[2]))));
}

void traceStatic(oop alit) {
  FILE *f = pdDebugLog(1);
  fprintf(f, "\t\tbinding = %x", alit);
  if ((tDebug & 0x200) && oopIsObj(alit) && objHasPtrs(alit) && objOopDataSlots(alit) >= 2)
    traceSym(f, objSlot(alit, 0));
  fputc('\n', f);
}

void traceBytecode(const q8 *vptr, const q8 *end) {
  FILE *f = pdDebugLog(1);
  q8 code = *vptr;
  fprintf(f, "\t%lx: %02x ", (unsigned long)uintptr_t(vptr), code);
  if (code >= op2Bytes && vptr + 1 < end) fprintf(f, "%02x ", vptr[1]);
  if (code >= op3Bytes && vptr + 2 < end) fprintf(f, "%02x ", vptr[2]);
  const TraceRow *row = traceRowOf(code);
  if (row == nullptr) return traceOp("refused");
  // Operands past the method's end are traced by name alone: the verifier refuses them.
  if (end - vptr < row->length) return traceOp(row->name);
  switch (traceFormOf(*row)) {
  case TraceForm::op: return traceOp(row->name);
  case TraceForm::op1x: return traceOp1x(row->name, vptr, row->first);
  // The opLongJump row holds backward and forward codes, so its distances count from
  // opLongJumpForward; the conditional rows count from their own first code and only go forward.
  case TraceForm::op2j: return traceOp2j(row->name, vptr, row->first == opLongJump ? int(opLongJumpForward) : row->first);
  case TraceForm::op2x: return traceOp2x(row->name, vptr);
  case TraceForm::op3x: return traceOp3x(row->name, vptr);
  }
}

// Shows one translation step: the words emitted from prevnp up to nptr, then the simulated stack
// from the bottom. The register summary is spelled out only when the step changed it.
void printCode(const stackEntry *ssp, const q32 *prevnp, const q32 *nptr, regSummary prevrsum, regSummary rsum) {
  FILE *f = pdDebugLog(1);
  fprintf(f, "%x:", lowAddr(prevnp));
  for (const q32 *w = prevnp; w < nptr; ++w) fprintf(f, " %08x", *w);
  for (const stackEntry *e = stackEmpty + 1; e <= ssp; ++e) {
    fputc(' ', f);
    printStackEntry(e);
  }
  fputs(" regs=", f);
  if (rsum != prevrsum) printRegSummary(rsum);
  else fprintf(f, "%x", rsum);
  fputc('\n', f);
  fflush(f);
}
