// The PowerPC disassembler of listings.  Table-driven: a format string per
// primary opcode, tables for the extended opcodes of primary opcodes 31 and
// 63, and a small directive language inside the formats (see oprintf).
// Instructions are read as the processor reads them, in host order.
#include "tran/tDis.h"

#include <cstdint>
#include <cstring>

namespace {

// Working state of one decoded instruction. Both entry points build a zeroed one, decode fills r
// and s from the word, and the format directives read those fields and append text at out. That
// pointer stays on the terminating NUL inside outBuf, so every print continues the line.
struct workspace {
  char *out;           // write position in outBuf
  FILE *outFile;
  const q8 *inPtr;     // the next instruction byte
  // Callbacks are called without a null test, so the entry points put noProc here when the caller
  // passes null.
  disNameProc regProc, lblProc;
  long r[10];          // r[0] the word, r[1] its low 16 bits
  int16_t s[10];       // s[0] low 16 bits signed, s[1] field A, s[2] field B, s[3] field D/S
  char outBuf[200];
};

const char *noProc(long) { return nullptr; }

// ---- Output ---------------------------------------------------------------------

void p(workspace &w, const char *str) {
  // Keeps one byte for the terminator, so a line holds at most 199 characters and longer text,
  // such as a long label name, is cut rather than overrunning outBuf.
  size_t room = w.outBuf + sizeof w.outBuf - 1 - w.out;
  size_t n = strlen(str);
  if (n > room) n = room;
  memcpy(w.out, str, n);
  w.out += n;
  *w.out = 0;
}
void pf(workspace &w, const char *fmt, long v) {
  char num[32];
  snprintf(num, sizeof num, fmt, v);
  p(w, num);
}
void pc(workspace &w) { p(w, ","); }
void dis_pd(workspace &w, long v) { pf(w, "%ld", v); }
void dis_pr(workspace &w, long v) { pf(w, "%lx", v); }
// Up to 9 the decimal and hex digits agree, so the prefix is dropped: 9 prints as 9, 10 as 0xa.
void dis_px(workspace &w, unsigned long v) { pf(w, v <= 9 ? "%ld" : "0x%lx", long(v)); }
// Signed counterpart of dis_px: -9 prints as -9, while -16 becomes -0x10, with the sign put before
// the hex digits.
void dis_pxs(workspace &w, long v) {
  if (v >= -9 && v <= 9) dis_pd(w, v);
  else if (v < 0) pf(w, "-0x%lx", -v);
  else pf(w, "0x%lx", v);
}
// The [n]th of a list of NUL-terminated strings.
const char *dis_sw(const char *list, int n) {
  while (n-- > 0) list += strlen(list) + 1;
  // Nothing marks the end of the list, so n must be below its number of strings. Empty strings
  // count as entries.
  return list;
}
void dis_psw(workspace &w, const char *list, int n) { p(w, dis_sw(list, n)); }
// Registers share one numbering: 0 to 31 are general and 32 up are floating-point, so 33 prints as
// f1. The register callback sees the same numbers.
void printReg(workspace &w, long reg) {
  p(w, reg < 32 ? "r" : "f");
  dis_pd(w, reg < 32 ? reg : reg - 32);
}
void dis_preg(workspace &w, long reg) {
  const char *name = w.regProc(reg);
  if (name && *name) p(w, name);
  else printReg(w, reg);
}
void dis_pl(workspace &w, long addr) {
  const char *name = w.lblProc(addr);
  if (name && *name) {
    p(w, name);
    return;
  }
  p(w, "_");
  dis_pr(w, addr);
}

// ---- Reading ----------------------------------------------------------------------

q32 disb4(workspace &w) {
  const q8 *b = w.inPtr;
  w.inPtr += 4;
  // The casts come before the shifts because a byte promotes to int, where a high bit moved by 24
  // would reach the sign bit.
  return q32(b[0]) << 24 | q32(b[1]) << 16 | q32(b[2]) << 8 | b[3];
}
q32 disl4(workspace &w) {
  const q8 *b = w.inPtr;
  w.inPtr += 4;
  return q32(b[3]) << 24 | q32(b[2]) << 16 | q32(b[1]) << 8 | b[0];
}
q32 dise4(workspace &w, bool little) { return little ? disl4(w) : disb4(w); }
constexpr bool hostIsLittle = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

// ---- Tables ------------------------------------------------------------------------

const char *const primaryFormats[64] = {
    nullptr, nullptr, nullptr, "ti", nullptr, nullptr, nullptr, "muli R,A,I",
    "sfi R,A,I", "dozi R,A,I", "cmpli C,A,J", "cmpi C,A,I", "ai R,A,I", "ai. R,A,I", "cal R,IZ",
    "cau R,HZ", "bcLO,", "svc", "bL", nullptr, "rlimi", "rlinm", "rlmi", "rlnm", "oril A,R,J",
    "oriu A,R,H", "xoril A,R,J", "xoriu A,R,H", "andil. A,R,J", "andiu. A,R,H", nullptr, nullptr,
    "lM", "luM", "lbzM", "lbzuM", "stM", "stuM", "stbM", "stbuM", "lhzM", "lhzuM", "lhaM",
    "lhauM", "sthM", "sthuM", "lmM", "stmM", "lfsN", "lfsuN", "lfdN", "lfduN", "stfsN",
    "stfsuN", "stfdN", "stfduN", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr};

// One extended opcode: an instruction matches when its word under the mask equals xop. The values
// are kept in place in the word, not shifted down to bit 0.
struct xop {
  q16 mask, xop;
  const char *format;
};
// Both masks leave out bit 0, the record bit. The arithmetic one also leaves out 0x400, the
// overflow bit, so a single entry covers all four variants and the ';' directive prints the
// suffixes.
constexpr q16 xoArith = 0x03FE, xoOther = 0x07FE;

// Searched from the top and ended by the entry whose mask is zero, which must stay last.
const xop xops[] = {
    {xoArith, 0x014, "a;T"},        {xoArith, 0x2D0, "abs; R,A"},   {xoArith, 0x114, "ae;T"},
    {xoArith, 0x1D4, "ame; R,A"},   {xoOther, 0x038, "and:S"},      {xoOther, 0x078, "andc:S"},
    {xoArith, 0x194, "aze; R,A"},   {xoArith, 0x214, "cax;T"},      {xoOther, 0x000, "cmp C,A,B"},
    {xoOther, 0x040, "cmpl C,A,B"}, {xoOther, 0x034, "cntlz: R,A"}, {xoArith, 0x296, "div;T"},
    {xoArith, 0x2D6, "divs;T"},     {xoArith, 0x3D6, "divw;T"},     {xoArith, 0x210, "doz;T"},
    {xoOther, 0x238, "eqv:S"},      {xoOther, 0x734, "exts: A,R"},  {xoOther, 0x42C, "lbrxT"},
    {xoOther, 0x0EE, "lbzuxT"},     {xoOther, 0x0AE, "lbzxT"},      {xoOther, 0x4EE, "lfdux F,A,B"},
    {xoOther, 0x4AE, "lfdx F,A,B"}, {xoOther, 0x46E, "lfsux F,A,B"}, {xoOther, 0x42E, "lfsx F,A,B"},
    {xoOther, 0x2EE, "lhauxT"},     {xoOther, 0x2AE, "lhaxT"},      {xoOther, 0x62C, "lhbrxT"},
    {xoOther, 0x26E, "lhzuxT"},     {xoOther, 0x22E, "lhzxT"},      {xoOther, 0x22A, "lscbx:?"},
    {xoOther, 0x4AA, "lsi?"},       {xoOther, 0x42A, "lsx?"},       {xoOther, 0x06E, "luxT"},
    {xoOther, 0x02E, "lxT"},        {xoOther, 0x03A, "maskg:?"},    {xoOther, 0x43A, "maskir:S"},
    {xoOther, 0x400, "mcrxr: C"},   {xoOther, 0x026, "mfcr: R"},    {xoOther, 0x0A6, "mfmsr: R"},
    {xoOther, 0x2A6, "mfspr R,P"},  {xoOther, 0x3A6, "mtspr P,R"},  {xoArith, 0x0D6, "mul;T"},
    {xoArith, 0x1D6, "muls;T"},     {xoArith, 0x3D0, "nabs; R,A"},  {xoOther, 0x3B8, "nand:S"},
    {xoArith, 0x0D0, "neg; R,A"},   {xoOther, 0x0F8, "nor:S"},      {xoOther, 0x378, "or:S"},
    {xoOther, 0x338, "orc:S"},      {xoOther, 0x432, "rrib:S"},     {xoArith, 0x010, "sf;T"},
    {xoArith, 0x110, "sfe;T"},      {xoArith, 0x1D0, "sfme; R,A"},  {xoArith, 0x190, "sfze R,A"},
    {xoOther, 0x030, "sl:S"},       {xoOther, 0x132, "sle:S"},      {xoOther, 0x1B2, "sleq:S"},
    {xoOther, 0x170, "sliq: A,R,Q"}, {xoOther, 0x1F0, "slliq: A,R,Q"}, {xoOther, 0x1B0, "sllq:S"},
    {xoOther, 0x130, "slq:S"},      {xoOther, 0x430, "sr:S"},       {xoOther, 0x630, "sra:S"},
    {xoOther, 0x670, "srai: A,R,Q"}, {xoOther, 0x770, "sraiq: A,R,Q"}, {xoOther, 0x730, "sraq:S"},
    {xoOther, 0x532, "sre:S"},      {xoOther, 0x732, "srea:S"},     {xoOther, 0x5B2, "sreq:S"},
    {xoOther, 0x570, "sriq: A,R,Q"}, {xoOther, 0x5F0, "srliq: A,R,Q"}, {xoOther, 0x5B0, "srlq:S"},
    {xoOther, 0x530, "srq:S"},      {xoOther, 0x52C, "stbrxT"},     {xoOther, 0x1EE, "stbuxT"},
    {xoOther, 0x1AE, "stbxT"},      {xoOther, 0x5EE, "stfdux F,A,B"}, {xoOther, 0x5AE, "stfdx F,A,B"},
    {xoOther, 0x56E, "stfsux F,A,B"}, {xoOther, 0x52E, "stfsx F,A,B"}, {xoOther, 0x72C, "sthbrxT"},
    {xoOther, 0x36E, "sthuxT"},     {xoOther, 0x32E, "sthxT"},      {xoOther, 0x5AA, "stsi?"},
    {xoOther, 0x52A, "stsx?"},      {xoOther, 0x16E, "stuxT"},      {xoOther, 0x12E, "stxT"},
    {xoArith, 0x050, "subf"},       {xoOther, 0x278, "xor:S"},      {0, 0, nullptr},
};
// The count includes the terminating entry, so adding or removing an instruction means changing
// this number too.
static_assert(sizeof xops / sizeof xops[0] == 90);

const xop fops[] = {
    {xoOther, 0x090, "fmr: F,B"},   {xoOther, 0x050, "fneg: F,B"},  {xoOther, 0x210, "fabs: F,B"},
    {xoOther, 0x110, "fnabs: F,B"}, {xoOther, 0x018, "frsp: F,B"},  {xoOther, 0x000, "fcmpu C,A,B"},
    {xoOther, 0x040, "fcmpo C,A,B"}, {xoOther, 0x48E, "mffs: F"},   {xoOther, 0x080, "mcrfs C,?"},
    {xoOther, 0x58E, "mtfsf: ?,B"}, {xoOther, 0x10C, "mtfsfi: ?,?"}, {xoOther, 0x04C, "mtfsb1: ?"},
    {xoOther, 0x08C, "mtfsb0: ?"},  {0, 0, nullptr},
};

// Indexed by bits 1 to 4 of the word, once bit 0x20 has marked the arithmetic form. Extended
// opcode 21 has that bit set and leaves 5, which is "fa:".
const char *const floatArith[16] = {nullptr, nullptr, "fd: F,A,B", nullptr, "fs: F,A,B",
                                    "fa: F,A,B", nullptr, nullptr, nullptr, "fm: F,A,D",
                                    nullptr, nullptr, "fms: F,A,D,B", "fma: F,A,D,B",
                                    "fnms: F,A,D,B", "fnma: F,A,D,B"};

// Sixteen strings indexed by the branch's BO field without its lowest bit. BO 12 gives index 6, an
// empty string (branch if true); BO 4 gives 2, "~" (if false); BO 20 gives 10, "a" (always).
const char branchConds[] = "dnz&~\0dz&~\0~\0~\0dnz&\0dz&\0\0\0dnz\0dz\0a\0a\0dnz\0dz\0a\0a";
const char crBits[] = "lt\0gt\0eq\0so\0fx\0fex\0vx\0ox";
const char sprNames[] = "mq\0xer\0spr2?\0spr3?\0rtcu\0rtcl\0dec\0spr7?\0lr\0ctr";

// ---- Formats ------------------------------------------------------------------------

long fieldA(const workspace &w) { return w.s[1]; }
long fieldB(const workspace &w) { return w.s[2]; }
long fieldD(const workspace &w) { return w.s[3]; }

void oprintf(workspace &w, const char *fmt);

// Prints what one format character stands for. The format pointer is passed by reference because
// the backslash directive consumes the character after it.
void directive(workspace &w, char c, const char *&fmt) {
  long word = w.r[0];
  switch (c) {
  case '!': break;
  case ':': if (word & 1) p(w, "."); break;
  case ';':
    // The order gives the usual suffixes: "a;T" with both bits set prints as "ao." followed by its
    // operands.
    if (word & 0x400) p(w, "o");
    if (word & 1) p(w, ".");
    break;
  case 'A': dis_preg(w, fieldA(w)); break;
  case 'B': dis_preg(w, fieldB(w)); break;
  case 'R': dis_preg(w, fieldD(w)); break;
  // The condition register field is the upper three bits of this five-bit field, hence the
  // division: 28 means field 7.
  case 'C': dis_pd(w, fieldD(w) / 4); break;
  case 'D': dis_preg(w, 32 + (word >> 6 & 31)); break;
  // The 32 is added here because decode raises only fields A and B for opcode 63, and the
  // floating-point loads and stores raise none.
  case 'F': dis_preg(w, 32 + fieldD(w)); break;
  case 'H': dis_px(w, (unsigned long)(w.r[1]) << 16); break;
  case 'I': dis_pxs(w, w.s[0]); break;
  case 'J': dis_px(w, (unsigned long)w.r[1]); break;
  // The two low bits are the link bit (1) and the absolute bit (2). Each string ends in the blank
  // that separates the mnemonic from its operands.
  case 'L': dis_psw(w, " \0l \0a \0la ", int(word & 3)); break;
  case 'M': oprintf(w, " R,I(A)"); break;
  case 'N': oprintf(w, " F,I(A)"); break;
  case 'O': {
    int bo = int(fieldD(w));
    dis_psw(w, branchConds, bo >> 1);
    // BO bit 0x10 means the condition is ignored, so no condition bit is named. Otherwise BO 4
    // with BI 2 prints "~eq".
    if (!(bo & 0x10)) {
      long bi = fieldA(w);
      if (bi > 7) {
        p(w, "cr");
        dis_pd(w, bi);
      } else {
        dis_psw(w, crBits, int(bi));
      }
    }
    break;
  }
  case 'P': {
    long spr = fieldA(w);
    // The name list has ten entries, and dis_sw would run past its end for a larger number.
    if (spr <= 9) {
      dis_psw(w, sprNames, int(spr));
    } else {
      p(w, "spr");
      dis_pd(w, spr);
      p(w, "?");
    }
    break;
  }
  case 'Q': dis_pd(w, fieldB(w)); break;
  case 'S': oprintf(w, " A,R,B"); break;
  case 'T': oprintf(w, " R,A,B"); break;
  // In this address form a zero in field A means the value zero and not register 0, so no base
  // register is shown.
  case 'Z': if (fieldA(w) != 0) oprintf(w, "(A)"); break;
  case '\\':
    // The test keeps a trailing backslash from moving the pointer past the format's terminator.
    if (*fmt) {
      char one[2] = {*fmt++, 0};
      p(w, one);
    }
    break;
  // Punctuation such as commas, dots and parentheses falls in the directive range but has no case,
  // so it prints as itself.
  default: {
    char one[2] = {c, 0};
    p(w, one);
  }
  }
}

// Characters from '!' to the backslash go to directive; blanks and lowercase letters lie outside
// that range and are copied. Directives such as M and T call back here with a shared operand list,
// so those lists must not name themselves.
void oprintf(workspace &w, const char *fmt) {
  while (char c = *fmt++) {
    if (c >= '!' && c <= '\\') {
      directive(w, c, fmt);
    } else {
      char one[2] = {c, 0};
      p(w, one);
    }
  }
}

const char *matchExtended(const xop *table, long word) {
  for (const xop *x = table; x->mask; x++)
    if ((word & x->mask) == x->xop) return x->format;
  return nullptr;
}

void dotWord(workspace &w) {
  p(w, ".word ");
  dis_px(w, (unsigned long)(q32)w.r[0]);
}

// Writes the line, if there is a file and any text, and then empties the buffer.
void disExit(workspace &w) {
  if (w.outFile && w.out != w.outBuf) fputs(w.outBuf, w.outFile);
  w.out = w.outBuf;
  w.outBuf[0] = 0;
}

// Decodes the instruction at w.inPtr into w.outBuf.
void decode(workspace &w) {
  // Taken before dise4 advances inPtr, since relative branches count from the branch's own
  // address.
  long addr = long(uintptr_t(w.inPtr));
  q32 word = dise4(w, hostIsLittle);
  w.r[0] = word;
  w.r[1] = word & 0xFFFF;
  w.s[0] = int16_t(word & 0xFFFF);
  w.s[1] = int16_t(word >> 16 & 31);
  w.s[2] = int16_t(word >> 11 & 31);
  w.s[3] = int16_t(word >> 21 & 31);
  int op = int(word >> 26);
  const char *format = primaryFormats[op];
  // For branches and rotates this prints only the beginning, and the switch adds the rest. Opcodes
  // 19, 31 and 63 have no format here and are printed wholly by their cases.
  if (format) oprintf(w, format);
  switch (op) {
  case 16: {
    // The mask clears the absolute and link bits, and the cast extends the sign: 0xFFF8 becomes
    // -8.
    long target = int16_t(word & 0xFFFC);
    dis_pl(w, (word & 2) ? target : addr + target);
    break;
  }
  case 18: {
    // Shifting left by 6 drops the opcode and shifting back extends the sign of the 26-bit offset.
    // The word 0x4BFFFFFC gives -4, the instruction before this one.
    long target = int32_t(word << 6) >> 6 & ~3L;
    dis_pl(w, (word & 2) ? target : addr + target);
    break;
  }
  case 19: {
    q32 xo = word >> 1 & 0x3FF;
    // Extended opcode 16 branches to the link register and 528 to the count register. In the word,
    // 528 sets 0x400 and 16 does not. A plain return, 0x4E800020, prints as "bcr a".
    if (xo == 16 || xo == 528) oprintf(w, (word & 0x400) ? "bccLO" : "bcrLO");
    else dotWord(w);
    break;
  }
  // The table has already printed the mnemonic. What follows is the record dot, two registers,
  // then the shift field and the first and last mask bits as plain numbers.
  case 20: case 21: case 22: case 23:
    oprintf(w, ": R,A,");
    dis_pd(w, word >> 11 & 31);
    pc(w);
    dis_pd(w, word >> 6 & 31);
    pc(w);
    dis_pd(w, word >> 1 & 31);
    break;
  case 31:
    if (const char *x = matchExtended(xops, word)) oprintf(w, x);
    else dotWord(w);
    break;
  case 63: {
    // Moves fields A and B into the floating-point numbering before any format runs, so the
    // directives A and B print f registers.
    w.s[1] += 32;
    w.s[2] += 32;
    // Arithmetic instructions have a short extended opcode, with a third operand in bits 6 to 10.
    // The fops masks cover those bits, so such words need their own table.
    const char *f = (word & 0x20) ? floatArith[word >> 1 & 15] : matchExtended(fops, word);
    if (f) oprintf(w, f);
    else dotWord(w);
    break;
  }
  default:
    // An opcode with a table format has been printed above; only one without gets its raw word.
    if (!format) dotWord(w);
  }
}

}  // namespace

const q8 *disRS6000ToString(const q8 *inPtr, char *buf, size_t size, disNameProc regProc,
                            disNameProc lblProc) {
  workspace w{};
  w.out = w.outBuf;
  w.inPtr = inPtr;
  w.regProc = regProc ? regProc : noProc;
  w.lblProc = lblProc ? lblProc : noProc;
  decode(w);
  // Text that does not fit is cut and still terminated, as long as size is not zero. The answer is
  // four bytes past the input either way.
  snprintf(buf, size, "%s", w.outBuf);
  return w.inPtr;
}

const q8 *disRS6000(const q8 *inPtr, FILE *outFile, disNameProc regProc, disNameProc lblProc) {
  workspace w{};
  w.out = w.outBuf;
  w.outFile = outFile;
  w.inPtr = inPtr;
  w.regProc = regProc ? regProc : noProc;
  w.lblProc = lblProc ? lblProc : noProc;
  decode(w);
  // Unlike the buffer version, the text reaches the caller only through this flush, without a line
  // end.
  disExit(w);
  return w.inPtr;
}
