// The register-name table, the run-time linkage, the emitter's hard end of
// buffer and the disassembler.
#include "plat/lnxArena.h"
#include "plat/ppcTestKit.h"
#include "support/assertReports.h"
#include "support/testZone.h"
#include "tran/nmServices.h"
#include "tran/nmZone.h"
#include "tran/tCgen.h"
#include "tran/tDis.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// The last check pins the null name to index 17 of the table, so a name added in front of it must
// raise that index here.
TEST(TCgen, RegisterNamesTakeTheFirstEntry) {
  const std::pair<int, const char *> cases[] = {
      {12, "rTemp"}, {14, "rReceiver"}, {10, "rClass"}, {17, "bFrame"}, {18, "bSP"},
      {26, "bAux"},  {31, "rCs"},       {21, "bRuntimeBase"},
  };
  for (auto [reg, name] : cases) EXPECT_STREQ(tableRegName(reg), name) << reg;
  EXPECT_EQ(tableRegName(15), nullptr);
  EXPECT_EQ(tableRegName(3), nullptr);
  EXPECT_EQ(names[17].name, nullptr);
}

// Zeroed just before the run, so a single arrival at the glue reads as exactly 1.
q32 sendGlueCalls;
void countSend(PpcRegs &) {
  sendGlueCalls++;
  ppcStop();   // the bl replaced the link register: nothing to return to
}

// Each send type's thunk, run on the processor, reaches its glue routine;
// thunks are the four-word jump; zone addresses need none.
TEST(TCgen, RunTimeLinkageReachesTheSendGlue) {
  PpcMachine m;
  setUpTestZone();
  // Being static, the glue is registered once per process, and a repeated run of this test reuses
  // its address.
  static q32 glue = ppcGlueAdd(countSend);
  // SendTable is global and is put back by the last loop. The checks in between are EXPECTs
  // because they go on after a failure; an ASSERT would return early and leave the made-up targets
  // behind.
  q32 saved[sendTableSize];
  for (int i = 0; i < sendTableSize; i++) {
    saved[i] = SendTable[i];
    // Only slot 7 gets a routine that can run. The others get distinct addresses 16 apart, such as
    // 0x100030 for slot 3, which are compared but never jumped to.
    SendTable[i] = i == 7 ? glue : 0x100000 + 16 * i;
  }
  // Needs both the zone, where the thunks are placed, and the filled SendTable, whose targets they
  // are built from.
  initRtLinkage();
  EXPECT_EQ(gti, sendTableSize);
  for (int i = 0; i < sendTableSize; i++) {
    EXPECT_EQ(glueMap[i].target, SendTable[i]);
    EXPECT_TRUE(glueMap[i].thunk >= minNZonePC && glueMap[i].thunk < maxNZonePC + 1) << i;
    if (i > 0) { EXPECT_GT(glueMap[i].thunk, glueMap[i - 1].thunk) << "generated last to first, downwards"; }
  }
  const q32 *thunk = hostPtrTo<q32>(glueMap[3].thunk);
  q32 t = SendTable[3];
  // The addic sign-extends its low half, so ppcHa must make up for a low half of 0x8000 or more.
  // Here 0x100030 splits into 0x10 and 0x30 with no correction.
  EXPECT_EQ(std::vector<q32>(thunk, thunk + 4),
            (std::vector<q32>{ppcLis(22, ppcHa(t)), ppcAddic(22, 22, int16_t(ppcLo(t))), 0x7EC903A6,
                              0x4E800420}));
  EXPECT_EQ(tRtEntrySend(glue), glueMap[7].thunk);
  EXPECT_EQ(tRtEntrySend(nmZone.bottom + 64), nmZone.bottom + 64);
  // bl from code in the zone to the thunk, and on to the glue.
  q32 site = nmZone.bottom + 256;
  q32 *code = hostPtrTo<q32>(site);
  // A bl holds a signed distance from its own address; the subtraction is done in longlong so that
  // a backward distance would stay negative instead of wrapping as q32.
  code[0] = ppcBl(longlong(tRtEntrySend(glue)) - longlong(site));
  code[1] = ppcBlr;
  // The two words were stored as data, so the instruction cache must be brought up to date before
  // they run.
  pdFlushICache(code, code + 2);
  sendGlueCalls = 0;
  ppcRegs.gpr[0] = 0;
  EXPECT_EQ(m.runAt(site), 0);
  EXPECT_EQ(sendGlueCalls, 1u);
  for (int i = 0; i < sendTableSize; i++) SendTable[i] = saved[i];
}

// Nothing is stored at or past the limit: the overflow is noted and the
// pointer still advances.
TEST(TCgen, EmitterStopsAtTheHardEnd) {
  // The buffer is longer than the limit allows, so a store past the limit lands in owned memory
  // and shows up as a nonzero word.
  q32 buf[8] = {};
  cgenLimit = buf + 4;
  cgenOverflow = false;
  // The call takes four words, buf[2] to buf[5]; the first two fit below the limit at buf + 4 and
  // the last two are dropped.
  q32 *p = tGenCallAbs(buf + 2, 0x12345678);
  EXPECT_EQ(p, buf + 6);
  EXPECT_TRUE(cgenOverflow);
  EXPECT_EQ(buf[2], ppcLis(22, 0x1234));
  EXPECT_EQ(buf[4], 0u);
  EXPECT_EQ(buf[5], 0u);
  // A rewrite of a dropped word is dropped too.
  p = tcbL(10, cgenPutW(ppcCmpwi(5, -1), buf + 4));
  EXPECT_EQ(buf[4], 0u);
  EXPECT_FALSE(tPatchBranch(buf + 7, buf) && buf[6] != 0);
  // The limit is a global pointing into this stack frame, so it must not outlive the test.
  cgenLimit = nullptr;
  cgenOverflow = false;
}

// ---- The disassembler ----------------------------------------------------------------

std::string dis(q32 word, disNameProc regs = nullptr, disNameProc labels = nullptr) {
  char buf[200];
  const q8 *at = reinterpret_cast<const q8 *>(&word);
  // The word is decoded at the address of the parameter, which varies, so callers with fixed
  // expected text must avoid relative branches.
  EXPECT_EQ(disRS6000ToString(at, buf, sizeof buf, regs, labels), at + 4);
  return buf;
}

const char *regNamer(long r) { return tableRegName(int(r)); }

TEST(TDis, PrintsThePowerMnemonics) {
  // Immediates print in decimal when small and in hex when larger: 7 stays 7, 16 becomes 0x10.
  // Shifted immediates print in place, so 0x1234 gives 0x12340000. ppcRlwinm takes its source
  // first, hence (3, 4, ...) prints r4,r3.
  const std::pair<q32, const char *> cases[] = {
      {0x3651FFF8, "ai. r18,r17,-8"},
      {0x64830000, "oriu r3,r4,0"},
      {0x4E800420, "bcc a"},
      {0x4E800020, "bcr a"},
      {0x4E800421, "bccl a"},
      {0x00000100, ".word 0x100"},
      {0x00000005, ".word 5"},
      {ppcLi(3, -2), "cal r3,-2"},
      {ppcAddi(3, 5, 100), "cal r3,0x64(r5)"},
      {ppcLis(22, 0x1234), "cau r22,0x12340000"},
      {ppcAddic(22, 22, 16), "ai r22,r22,0x10"},
      {ppcLwz(19, 0, 18), "l r19,0(r18)"},
      {ppcStw(14, 8, 8), "st r14,8(r8)"},
      {ppcLbz(12, -4, 12), "lbz r12,-4(r12)"},
      {ppcCmpwi(5, -1), "cmpi 0,r5,-1"},
      {ppcCmplwi(5, 7), "cmpli 0,r5,7"},
      {ppcCmpw(12, 22), "cmp 0,r12,r22"},
      {ppcCmplw(3, 4), "cmpl 0,r3,r4"},
      {ppcOri(3, 4, 0x8001), "oril r3,r4,0x8001"},
      {ppcAndiRc(22, 14, 1), "andil. r22,r14,1"},
      {ppcAndisRc(22, 16, 0x800), "andiu. r22,r16,0x8000000"},
      {ppcRlwinm(3, 4, 2, 0, 29), "rlinm r4,r3,2,0,29"},
      {ppcRlwinm(3, 4, 2, 0, 29) | 1, "rlinm. r4,r3,2,0,29"},
      {ppcAddc(18, 22, 17), "a r18,r22,r17"},
      {ppcAddcoRc(14, 0, 14), "ao. r14,r0,r14"},
      {ppcSubfcoRc(3, 4, 5), "sfo. r3,r4,r5"},
      {ppcOrRc(3, 4, 5), "or. r3,r4,r5"},
      {ppcXorRc(3, 4, 5), "xor. r3,r4,r5"},
      {ppcStwx(14, 8, 13), "stx r14,r8,r13"},
      {ppcLwzx(10, 12, 10), "lx r10,r12,r10"},
      {ppcSrawi(14, 14, 2), "srai r14,r14,2"},
      {ppcMcrxr(0), "mcrxr 0"},
      {ppcMflr(9), "mfspr r9,lr"},
      {ppcMtctr(22), "mtspr ctr,r22"},
      {0x7C0004AC, ".word 0x7c0004ac"},   // sync: no entry
      {0xFC200890, "fmr f1,f1"},
      {0xFC22182A, "fa f1,f2,f3"},
  };
  for (auto [word, text] : cases) EXPECT_EQ(dis(word), text) << std::hex << word;
}

TEST(TDis, BranchesNameConditionsAndTargets) {
  // Targets are relative to the instruction's own address, printed "_%lx".
  q32 words[2] = {0x41820008, 0x4BFFFFFD};   // beq +8; bl -4
  char buf[200], want[64];
  const q8 *at = reinterpret_cast<const q8 *>(words);
  disRS6000ToString(at, buf, sizeof buf, nullptr, nullptr);
  snprintf(want, sizeof want, "bc eq,_%lx", (unsigned long)uintptr_t(at + 8));
  EXPECT_STREQ(buf, want);
  disRS6000ToString(at + 4, buf, sizeof buf, nullptr, nullptr);
  snprintf(want, sizeof want, "bl _%lx", (unsigned long)uintptr_t(at));
  EXPECT_STREQ(buf, want);
  EXPECT_EQ(dis(0x40820000 | 2, nullptr, [](long) -> const char * { return "there"; }), "bca ~eq,there");
  // Bit value 2 makes the target absolute, so 16 prints as _10 wherever the word lies in memory.
  EXPECT_EQ(dis(0x42800000 | 2 | 16, nullptr, nullptr), "bca a,_10");
  EXPECT_EQ(dis(0x42000000 | 2 | 16, nullptr, nullptr), "bca dnz,_10");
  EXPECT_EQ(dis(0x41990000 | 2 | 16, nullptr, nullptr), "bca cr25,_10");
  // Registers through the caller's names when it has them.
  EXPECT_EQ(dis(0x3651FFF8, regNamer), "ai. bSP,bFrame,-8");
}

TEST(TDis, WritesTheLineToItsFile) {
  q32 word = 0x3651FFF8;
  char *text = nullptr;
  size_t size = 0;
  FILE *out = open_memstream(&text, &size);
  const q8 *at = reinterpret_cast<const q8 *>(&word);
  EXPECT_EQ(disRS6000(at, out, nullptr, nullptr), at + 4);
  // open_memstream guarantees text and size only after a flush or close, so the stream is closed
  // before the comparison; the buffer is then the caller's to free.
  fclose(out);
  EXPECT_STREQ(text, "ai. r18,r17,-8");
  free(text);
}

}  // namespace
