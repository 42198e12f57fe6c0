// The PowerPC disassembler of listings (being built).
#include "tran/tDis.h"

const q8 *disRS6000ToString(const q8 *inPtr, char *buf, size_t size, disNameProc, disNameProc) {
  snprintf(buf, size, ".word 0x%x", *reinterpret_cast<const q32 *>(inPtr));
  return inPtr + 4;
}
const q8 *disRS6000(const q8 *inPtr, FILE *outFile, disNameProc regProc, disNameProc lblProc) {
  char buf[200];
  const q8 *next = disRS6000ToString(inPtr, buf, sizeof buf, regProc, lblProc);
  fputs(buf, outFile);
  return next;
}
