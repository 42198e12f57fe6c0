// The instruction encoders against binutils, and the code-buffer rules of the
// generators: conditional-branch encoders, the fix-up rule and the idioms.
#include "tran/tPpcEncode.h"

#include "plat/ppcForms.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>
#include "support/assertReports.h"

namespace {

// One word and the text objdump prints for it.  "@+n" / "@-n" in the text
// stands for the branch target: the word's own offset plus or minus n.
struct EncodeCase {
  q32 word;
  const char *text;
};

// A row's position matters, because its index gives the address objdump places the word at. The
// text is what objdump prints, so simplified mnemonics and signed decimal immediates are expected:
// 0x8001 given to lis reads back as 32769 - 65536 = -32767, while ori and oris print their
// immediates unsigned.
const EncodeCase encodeCases[] = {
    {ppcLi(3, -2), "li r3,-2"},
    {ppcLis(4, 0x8001), "lis r4,-32767"},
    {ppcLis(4, 0x7FFF), "lis r4,32767"},
    {ppcAddi(3, 5, -3), "addi r3,r5,-3"},
    {ppcAddis(3, 5, 1), "addis r3,r5,1"},
    {ppcAddic(22, 22, 0x1234), "addic r22,r22,4660"},
    {ppcAddicRc(18, 17, -8), "addic. r18,r17,-8"},
    {ppcOri(3, 4, 0x8001), "ori r3,r4,32769"},
    {ppcOris(3, 4, 0xFFFF), "oris r3,r4,65535"},
    {ppcMr(3, 4), "oris r3,r4,0"},
    {ppcAndiRc(10, 14, 2), "andi. r10,r14,2"},
    {ppcAndisRc(3, 4, 0x0F00), "andis. r3,r4,3840"},
    {ppcCmpwi(5, -1), "cmpwi r5,-1"},
    {ppcCmpwi(5, -1, 6), "cmpwi cr6,r5,-1"},
    {ppcCmplwi(5, 7), "cmplwi r5,7"},
    {ppcCmpw(12, 22), "cmpw r12,r22"},
    {ppcCmplw(3, 0, 1), "cmplw cr1,r3,r0"},
    {ppcLwz(19, 0, 18), "lwz r19,0(r18)"},
    {ppcLbz(3, 5, 4), "lbz r3,5(r4)"},
    {ppcLhz(3, -2, 4), "lhz r3,-2(r4)"},
    {ppcStw(3, -4, 1), "stw r3,-4(r1)"},
    {ppcStb(3, 32767, 4), "stb r3,32767(r4)"},
    {ppcSth(3, -32768, 4), "sth r3,-32768(r4)"},
    {ppcLwzx(10, 12, 10), "lwzx r10,r12,r10"},
    {ppcLbzx(3, 0, 5), "lbzx r3,0,r5"},
    {ppcStwx(3, 4, 5), "stwx r3,r4,r5"},
    {ppcStbx(3, 4, 5), "stbx r3,r4,r5"},
    {ppcB(8), "b @+8"},
    {ppcB(-0x2000000), "b @-33554432"},
    {ppcBl(-4), "bl @-4"},
    {ppcBc(boTrue, crEQ, 8), "beq @+8"},
    {ppcBc(boFalse, crGT, -8), "ble @-8"},
    {ppcBc(boFalse, crSO, 0x7FFC), "bns @+32764"},
    {ppcBc(boTrue, 4 * 6 + crLT, -0x8000), "blt cr6,@-32768"},
    {ppcBc(boAlways, 0, 16), "bc 20,lt,@+16"},
    {ppcBlr, "blr"},
    {ppcBctr, "bctr"},
    {ppcBctrl, "bctrl"},
    {ppcMcrf(1, 0), "mcrf cr1,cr0"},
    {ppcNop, "mcrf cr0,cr0"},
    {ppcRlwinm(3, 4, 8, 28, 3), "rlwinm r3,r4,8,28,3"},
    {ppcSlwi(10, 10, 2), "slwi r10,r10,2"},
    {ppcSrwi(3, 4, 4), "srwi r3,r4,4"},
    {ppcSrawi(6, 5, 31), "srawi r6,r5,31"},
    {ppcSraw(3, 4, 5), "sraw r3,r4,r5"},
    {ppcSlw(3, 4, 5), "slw r3,r4,r5"},
    {ppcAddc(18, 22, 17), "addc r18,r22,r17"},
    {ppcAddcoRc(14, 0, 14), "addco. r14,r0,r14"},
    {ppcSubfcoRc(3, 4, 5), "subfco. r3,r4,r5"},
    {ppcSubf(3, 4, 5), "subf r3,r4,r5"},
    {ppcNegoRc(3, 4), "nego. r3,r4"},
    {ppcMullw(3, 4, 5), "mullw r3,r4,r5"},
    {ppcMullwoRc(3, 4, 5), "mullwo. r3,r4,r5"},
    {ppcDivwoRc(3, 4, 5), "divwo. r3,r4,r5"},
    {ppcAndRc(3, 4, 5), "and. r3,r4,r5"},
    {ppcOrRc(3, 4, 5), "or. r3,r4,r5"},
    {ppcXorRc(3, 4, 5), "xor. r3,r4,r5"},
    {ppcAndc(3, 4, 5), "andc r3,r4,r5"},
    {ppcNand(3, 4, 5), "nand r3,r4,r5"},
    {ppcNor(3, 4, 5), "nor r3,r4,r5"},
    {ppcMcrxr(0), "mcrxr cr0"},
    {ppcMcrxr(3), "mcrxr cr3"},
    {ppcMflr(9), "mflr r9"},
    {ppcMtlr(19), "mtlr r19"},
    {ppcMtctr(22), "mtctr r22"},
};

// Leading blanks vanish because a space is remembered once out has text, and trailing ones because
// a remembered space is written just before the next visible character. Thus " li \t r3 " gives
// "li r3".
std::string collapseSpaces(const std::string &s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (c == ' ' || c == '\t') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// objdump's text for each word, in order, or an empty list when it is missing.
std::vector<std::string> disassemble(const std::vector<q32> &words) {
  // mkstemp replaces the X's in place, so this must be a writable array; the finished name is then
  // used for the command and for unlink.
  char bin[] = "/tmp/ppcEncodeXXXXXX";
  int fd = mkstemp(bin);
  if (fd < 0) return {};
  // The words go out in host byte order and -EL makes objdump read them as little-endian, so the
  // two agree on a little-endian host. A short write counts as failure.
  bool written = write(fd, words.data(), words.size() * 4) == ssize_t(words.size() * 4);
  close(fd);
  if (!written) return {};
  // The base address of 0x10000000 leaves room below the words: the branch of -33554432 still
  // lands on a positive address instead of wrapping below zero.
  std::string cmd = std::string("powerpc-linux-gnu-objdump -D -b binary -m powerpc -EL --adjust-vma=0x10000000 ") + bin +
                    " 2>/dev/null";
  std::vector<std::string> texts;
  if (FILE *p = popen(cmd.c_str(), "r")) {
    char line[256];
    while (fgets(line, sizeof line, p)) {
      std::string s(line);
      // Instruction lines have the form address, colon, tab, bytes, tab, text. Headings and blank
      // lines lack the colon and tab, so they are skipped and the results stay in step with the
      // words.
      size_t colon = s.find(":\t");
      if (colon == std::string::npos) continue;
      size_t tab = s.find('\t', colon + 2);   // after the four byte values
      if (tab == std::string::npos) continue;
      std::string text = s.substr(tab + 1);
      while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
      texts.push_back(collapseSpaces(text));
    }
    pclose(p);
  }
  unlink(bin);
  return texts;
}

// Turns the relative target of a table row into the absolute one objdump prints. "bl @-4" at
// offset 0x10000010 becomes "bl 0x1000000c"; text without an @ comes back unchanged. What follows
// the number is dropped, so the target has to be the last operand.
std::string expectedText(const char *text, size_t offset) {
  std::string s(text);
  size_t at = s.find('@');
  if (at == std::string::npos) return s;
  long delta = strtol(s.c_str() + at + 1, nullptr, 10);
  char target[32];
  snprintf(target, sizeof target, "0x%lx", long(offset) + delta);
  return s.substr(0, at) + target;
}

TEST(PpcEncode, AgreesWithObjdump) {
  if (system("command -v powerpc-linux-gnu-objdump >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "powerpc-linux-gnu-objdump is not installed";
  std::vector<q32> words;
  for (const EncodeCase &c : encodeCases) words.push_back(c.word);
  std::vector<std::string> texts = disassemble(words);
  // This has to be fatal, since the loop below indexes texts by word number. It also catches the
  // empty list that disassemble returns on failure.
  ASSERT_GE(texts.size(), words.size());
  for (size_t i = 0; i < std::size(encodeCases); i++) {
    size_t offset = 0x10000000 + i * 4;   // objdump places the words there
    EXPECT_EQ(texts[i], expectedText(encodeCases[i].text, offset))
        << std::hex << "word 0x" << encodeCases[i].word;
  }
}

// The forms list: each form's opcode is found as that form (no form listed
// before it takes its words), and every word an encoder makes is a form the
// decoder knows.
TEST(PpcEncode, EveryEncodedWordIsAForm) {
  // f is both the index into ppcFormBits and the form expected back, so the table has to follow
  // the order of the PpcForm values, with formNone after the last.
  for (q8 f = 0; f < formNone; f++)
    EXPECT_EQ(ppcFormOf(ppcFormBits[f].opcode), PpcForm(f)) << std::hex << ppcFormBits[f].opcode;
  for (const EncodeCase &c : encodeCases) EXPECT_NE(ppcFormOf(c.word), formNone) << c.text;
}

// The instruction words the generators' layouts are written in.
TEST(PpcEncode, MatchesTheLayoutWords) {
  // The expected values are literals, so a mistake shared by two encoders cannot hide here. In the
  // last entry 14 * 0x200800 puts 14 into the target field (from bit 21) and the second source
  // field (from bit 11) at once, leaving the first source as r0.
  const std::pair<q32, q32> words[] = {
      {ppcMtctr(22), 0x7EC903A6}, {ppcBctrl, 0x4E800421},      {ppcBctr, 0x4E800420},
      {ppcBlr, 0x4E800020},       {ppcMcrxr(0), 0x7C000400},   {ppcMflr(9), 0x7D2802A6},
      {ppcMtlr(19), 0x7E6803A6},  {ppcLwz(19, 0, 18), 0x82720000},
      {ppcAddicRc(18, 18, 4), 0x36520004}, {ppcAddc(18, 22, 17), 0x7E568814},
      {ppcAddc(12, 13, 12), 0x7D8D6014},   {ppcAndiRc(10, 14, 2), 0x71CA0002},
      {ppcSlwi(10, 10, 2), 0x554A103A},    {ppcLwzx(10, 12, 10), 0x7D4C502E},
      {ppcLwz(12, 4, 12), 0x818C0004},     {ppcLis(10, 0), 0x3D400000},
      {ppcAddic(9, 9, 0), 0x31290000},     {ppcAddic(22, 12, 0), 0x32CC0000},
      {ppcNop, 0x4C000000},                {ppcAddcoRc(14, 0, 14), 0x7C000415 + 14 * 0x200800},
  };
  for (auto [got, want] : words) EXPECT_EQ(got, want) << std::hex << want;
  // With all registers 0, the mask removes the primary opcode and keeps the low 11 bits: overflow
  // enable, extended opcode and record bit. For addco. that leaves 0x415, for addc 0x014.
  EXPECT_EQ(opcToOpTable[8], int(ppcSubfcoRc(0, 0, 0) & 0x7FF));
  EXPECT_EQ(opcToOpTable[12], int(ppcAddc(0, 0, 0) & 0x7FF));
  EXPECT_EQ(opcToOpTable[13], int(ppcAddcoRc(0, 0, 0) & 0x7FF));
  EXPECT_EQ(opcToOpTable[24], int(ppcOrRc(0, 0, 0) & 0x7FF));
  EXPECT_EQ(opcToOpTable[26], int(ppcXorRc(0, 0, 0) & 0x7FF));
  EXPECT_EQ(opcToOpTable[28], int(ppcAndRc(0, 0, 0) & 0x7FF));
  for (int op : {24, 26, 28}) EXPECT_TRUE(opcIsLogical(opcToOpTable[op]));
  for (int op : {8, 12, 13}) EXPECT_FALSE(opcIsLogical(opcToOpTable[op]));
}

// ---- Conditional-branch encoders ------------------------------------------------------
struct CondCase {
  const char *name;
  std::vector<q32> before;   // words already emitted
  // Index into both tCondProcs and tCondOps; it is also passed to the encoder itself.
  int opj;
  std::vector<q32> after;    // the whole buffer afterwards
  int fixupAt;               // fix-up point, in words from the start
};

// Branches are emitted with displacement 0, to be patched later. An unsigned test needs a logical
// compare: 7 can stay an immediate, but cmplwi would zero-extend -1 to 0xFFFF, so it goes through
// r0. addic. does not record overflow, hence the change to addco. when source and target are the
// same register. mcrxr moves SO, OV and CA into the LT, GT and EQ bits of CR0 and clears them in
// XER, so 0x4182 tests carry and 0x4181 overflow. tcbNV instead branches on the SO bit that addco.
// left in CR0, before its mcrxr.
const CondCase condCases[] = {
    {"tcbA", {ppcCmpw(3, 4)}, 5, {ppcCmpw(3, 4), 0x40820000}, 2},
    {"tcbL cmpw becomes cmplw", {ppcCmpw(3, 4)}, 10, {ppcCmplw(3, 4), 0x41800000}, 2},
    {"tcbL cmpwi 7 becomes cmplwi", {ppcCmpwi(5, 7)}, 12, {ppcCmplwi(5, 7), 0x41810000}, 2},
    {"tcbL cmpwi -1 becomes li, cmplw",
     {ppcCmpwi(5, -1)},
     13,
     {ppcLi(0, -1), ppcCmplw(5, 0), 0x40810000},
     3},
    {"tcbX", {ppcAddc(3, 4, 5)}, 6, {ppcAddc(3, 4, 5), 0x7C000400, 0x41820000}, 3},
    {"tcbV rewrites addic.",
     {ppcAddicRc(14, 14, -8)},
     8,
     {ppcLi(0, -8), ppcAddcoRc(14, 0, 14), 0x7C000400, 0x41810000},
     4},
    {"tcbNV rewrites addic.",
     {ppcAddicRc(14, 14, 8)},
     9,
     {ppcLi(0, 8), ppcAddcoRc(14, 0, 14), 0x40830000, 0x7C000400},
     4},
    {"tcbNV leaves other words",
     {ppcAddcoRc(14, 15, 14)},
     9,
     {ppcAddcoRc(14, 15, 14), 0x40830000, 0x7C000400},
     3},
    {"tcbV leaves addic. of two registers",
     {ppcAddicRc(14, 15, 8)},
     8,
     {ppcAddicRc(14, 15, 8), 0x7C000400, 0x41810000},
     3},
};

TEST(PpcEncode, ConditionalBranchEncoders) {
  for (const CondCase &c : condCases) {
    q32 buf[8] = {};
    q32 *p = buf;
    for (q32 w : c.before) p = cgenPutW(w, p);
    // An encoder may replace the word just before p, so the whole buffer is compared, not just
    // what was added. The returned fix-up point is one past the last word emitted, even where that
    // word is an mcrxr.
    q32 *fix = tCondProcs[c.opj](c.opj, p);
    EXPECT_EQ(fix - buf, c.fixupAt) << c.name;
    for (size_t i = 0; i < c.after.size(); i++)
      EXPECT_EQ(buf[i], c.after[i]) << c.name << " word " << i;
  }
  // Neighbouring entries are opposites: they differ in the one bit that separates branch-if-true
  // from branch-if-false, as 0x41820000 and 0x40820000 do.
  for (int opj = 0; opj < tCondCount; opj += 2) {
    q32 a = tCondOps[opj], b = tCondOps[opj + 1];
    if (opj == 8) continue;   // overflow and no-overflow test different bits
    EXPECT_EQ(a ^ b, 0x01000000u) << "opposite of " << opj;
  }
}

TEST(PpcEncode, BranchFixups) {
  q32 buf[16] = {};
  // A bc: displacement from the branch itself.
  q32 *fix = tcbA(4, buf);
  // The fix-up point is buf + 1 but the branch is buf[0], so the distance is 10 words, or 40
  // bytes.
  EXPECT_TRUE(tPatchBranch(fix, buf + 10));
  EXPECT_EQ(buf[0], ppcBc(boTrue, crEQ, 40));
  // After an mcrxr: the branch two words back.
  buf[4] = ppcAddicRc(14, 14, 8);
  // The addic. in buf[4] grows into li and addco. in words 4 and 5, the branch lands in word 6 and
  // the mcrxr in word 7. Patching to word 2 therefore gives (2 - 6) * 4 = -16.
  fix = tcbNV(9, buf + 5);
  EXPECT_TRUE(tPatchBranch(fix, buf + 2));
  EXPECT_EQ(buf[6], ppcBc(boFalse, crSO, -16));
  EXPECT_EQ(buf[7], ppcMcrxr(0));
  // A b keeps its link bit; backward targets too.
  buf[9] = ppcBl(0);
  // The bl is word 9 and the target word 1, so the displacement is -8 words, or -32 bytes.
  EXPECT_TRUE(tPatchBranch(buf + 10, buf + 1));
  EXPECT_EQ(buf[9], ppcBl(-32));
  // A bc cannot reach 32 KB: the word is left alone and the patch refused.
  std::vector<q32> big(0x3000, 0);
  // 0x2000 words are 0x8000 bytes, just past the 0x7FFC a bc can reach forward. The long
  // placeholder below covers the same distance because b has a 26-bit displacement.
  big[0] = ppcBranchAlwaysShort;
  EXPECT_FALSE(tPatchBranch(big.data() + 1, big.data() + 0x2000));
  EXPECT_EQ(big[0], ppcBranchAlwaysShort);
  big[0] = ppcBranchAlwaysLong;
  EXPECT_TRUE(tPatchBranch(big.data() + 1, big.data() + 0x2000));
  EXPECT_EQ(big[0], ppcB(0x8000));
}

TEST(PpcEncode, Idioms) {
  q32 buf[8];
  // Each generator returns the end of what it wrote, so the copy holds exactly its words. Every
  // call starts again at buf and overwrites the last result.
  auto emitted = [&](q32 *end) { return std::vector<q32>(buf, end); };
  EXPECT_EQ(emitted(tGenLoadConst(buf, 5, 0x00050000)), std::vector<q32>{ppcLis(5, 5)});
  EXPECT_EQ(emitted(tGenLoadConst(buf, 5, q32(-32768))), std::vector<q32>{ppcLi(5, -32768)});
  // addic sign-extends its immediate, so a low half of 0x8000 or more subtracts, and the high half
  // must be one larger: 1 * 65536 - 32768 = 32768.
  EXPECT_EQ(emitted(tGenLoadConst(buf, 5, 32768)),
            (std::vector<q32>{ppcLis(5, 1), ppcAddic(5, 5, -32768)}));
  EXPECT_EQ(emitted(tGenLoadConst(buf, 5, 0x18000)),
            (std::vector<q32>{ppcLis(5, 2), ppcAddic(5, 5, -32768)}));
  // The pair keeps its second word even when the low half is zero, where tGenLoadConst makes do
  // with one lis.
  EXPECT_EQ(emitted(tGenLoadPair(buf, 10, 0x20000)),
            (std::vector<q32>{ppcLis(10, 2), ppcAddic(10, 10, 0)}));
  // Rounding up the high half 0xFFFF wraps it to 0; adding -32768 to 0 then gives 0xFFFF8000
  // again.
  EXPECT_EQ(emitted(tGenLoadPair(buf, 10, 0xFFFF8000)),
            (std::vector<q32>{ppcLis(10, 0), ppcAddic(10, 10, -32768)}));
  EXPECT_EQ(emitted(tGenCallAbs(buf, 0x12348000)),
            (std::vector<q32>{ppcLis(22, 0x1235), ppcAddic(22, 22, -32768), 0x7EC903A6,
                              0x4E800421}));
  EXPECT_EQ(emitted(tGenJumpAbs(buf, 0x1234)).back(), 0x4E800420u);
  // The literal is addic. r18,r17 with the low 16 bits of -8 as its immediate.
  EXPECT_EQ(emitted(tGenSetSP(buf, -8)), std::vector<q32>{0x36510000 + 0xFFF8});
  // At -32768 the single addic. is no longer used: the offset is built in r22 and added by addc
  // r18,r22,r17.
  EXPECT_EQ(emitted(tGenSetSP(buf, -32768)),
            (std::vector<q32>{ppcLis(22, 0), ppcAddic(22, 22, -32768), 0x7E568814}));
  EXPECT_EQ(emitted(tGenBl(buf, buf + 3)), std::vector<q32>{0x48000001 + 12});
  EXPECT_EQ(emitted(tGenMove(buf, 3, 4)), std::vector<q32>{0x64830000});
  EXPECT_EQ(emitted(cNopGenTo(buf, buf + 3)), (std::vector<q32>(3, 0x4C000000)));
  // An empty range writes nothing and returns its end.
  EXPECT_EQ(cNopGenTo(buf + 2, buf + 2), buf + 2);
  unsigned char *bytes = reinterpret_cast<unsigned char *>(buf);
  EXPECT_EQ(cgenPutL(ppcBlr, bytes), bytes + 4);
  EXPECT_EQ(buf[0], ppcBlr);
}

// Operands that do not fit are reported, never truncated silently.
TEST(PpcEncode, ReportsOperandsThatDoNotFit) {
  ExpectAssertReports expected;  // the reports are what is tested
  q32 buf[4];
  testing::internal::CaptureStderr();
  // A start beyond the end is reported, and the result is the end pointer, not the start.
  EXPECT_EQ(cNopGenTo(buf + 2, buf), buf);
  (void)ppcLi(3, 40000);
  (void)ppcB(0x2000000);
  (void)ppcBc(boTrue, crEQ, 6);
  // The three operands each break one rule: 40000 exceeds 32767, 0x2000000 is one past the signed
  // 26-bit range, and 6 is not a multiple of 4. Each report is recognised by the text of the
  // failed condition, so renaming a parameter or check in the encoders changes what must be
  // searched for.
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("nptr <= endptr"), std::string::npos) << out;
  EXPECT_NE(out.find("fitsSigned16(simm)"), std::string::npos) << out;
  EXPECT_NE(out.find("fitsBranch26(disp)"), std::string::npos) << out;
  EXPECT_NE(out.find("fitsBranch16(disp)"), std::string::npos) << out;
}

}  // namespace
