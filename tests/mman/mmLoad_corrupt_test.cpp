// Damaged images: truncated files, inconsistent headers and bodies whose
// words point anywhere are refused with the right report, never a crash,
// a hang or a write outside the heap.
#include "mman/mmFixedSpace.h"
#include "mman/mmImageFile.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmLoad.h"
#include "mman/mmObj.h"
#include "mman/mmObjCheck.h"
#include "mman/mmOldRt.h"
#include "mman/mmOldSpace.h"
#include "mman/mmPermSpace.h"
#include "mman/mmRt.h"
#include "mman/mmVerify.h"
#include "support/imageHeap.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include "support/assertReports.h"

using namespace imagewriter;

namespace {

std::string writeRich(bool gzip, WrittenImage *out = nullptr) {
  ImageOptions o;
  o.permSpace = o.newSpace = o.largeSpace = o.fixedSpace = o.freeOtEntries = o.freeData = true;
  o.oldSegments = 2;
  o.gzip = gzip;
  std::string path = testScratchDir() + (gzip ? "/richGzip.im" : "/rich.im");
  EXPECT_TRUE(writeTestImage(path, o, out));
  return path;
}

void putBytes(const std::string &path, const std::vector<unsigned char> &bytes) {
  FILE *f = fopen(path.c_str(), "wb");
  if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

// Loads [bytes] from a scratch file; answers the failure code (0: loaded).
int loadBytes(const std::vector<unsigned char> &bytes) {
  std::string path = testScratchDir() + "/damaged.im";
  putBytes(path, bytes);
  bool ok = loadTestImage(path);
  int code = ok ? 0 : (loadFailure.code ? loadFailure.code : -1);
  unloadTestImage();
  return code;
}

void putWord(std::vector<unsigned char> &b, size_t at, q32 w) { memcpy(&b[at], &w, 4); }

// Every checker of the loaded heap, deep searches included; names the
// first that fails, or answers null.
const char *loadedHeapProblem() {
  if (!objectMemoryOk(true)) return "objectMemoryOk";
  if (!oldSpaceOk(true)) return "oldSpaceOk";
  if (!oldSpaceHasNoLeaks()) return "oldSpaceHasNoLeaks";
  if (!permSpaceOk(true)) return "permSpaceOk";
  if (!largeSpaceOk(true)) return "largeSpaceOk";
  if (!fixedSpaceOk(true)) return "fixedSpaceOk";
  if (!rtOk(true)) return "rtOk";
  if (!oldRtOk()) return "oldRtOk";
  return nullptr;
}

}  // namespace

TEST(ImageCorrupt, TruncatedFilesReportTheShortSection) {
  for (bool gzip : {false, true}) {
    std::vector<unsigned char> good = readWholeFile(writeRich(gzip));
    ASSERT_EQ(loadBytes(good), 0) << "gzip " << gzip;
    struct Case {
      size_t keep;
      int code;
    };
    const Case cases[] = {{0, 0x4201}, {100, 0x4201}, {511, 0x4201}, {512, 0x4201}, {530, 0x4201},
                          {good.size() / 3, 0x4201}, {good.size() / 2, 0x4201}, {good.size() - 4, 0x4201}};
    for (const Case &c : cases) {
      std::vector<unsigned char> cut(good.begin(), good.begin() + long(c.keep));
      EXPECT_EQ(loadBytes(cut), c.code) << "gzip " << gzip << ", kept " << c.keep;
    }
  }
}

TEST(ImageCorrupt, InconsistentHeadersAreRefused) {
  std::vector<unsigned char> good = readWholeFile(writeRich(false));
  struct Case {
    const char *what;
    size_t offset;
    q32 value;
    int code;
  };
  // A header no image holds is damaged (0xB400); one that asks for more
  // than this engine gives (the size factors a program may set) is not.
  const Case cases[] = {
      {"old table length not a multiple of 12", hdrBytesInOt, 13, 0xB400},
      {"old data past 4 GiB", hdrOldSpaceBase, 0xFFFFFFF0, 0xB400},
      {"perm data past 4 GiB", hdrBytesInPermSpace, 0xEFFFFF00, 0xB400},
      {"free entries beyond the table", hdrNumThreadedOtEntries, 0x10000000, 0xB400},
      {"registry oop nowhere", hdrSysOopRegistryOop, 0x00000040, 0xB400},
      {"registry oop between entries", hdrSysOopRegistryOop, 0, 0xB400},
      {"old table moved by one entry", hdrOtBase, 0, 0xB400},
      {"sandbar count too large for the file", hdrNumSandbars, 5000, 0x4201},
      {"perm free chain head with the one-slot flag", hdrPsFirstThreadedData, 1, 0xB400},
      {"a collector threshold past 1", hdrTenureThresholdSize, imageFactorUnity + 1, 0xB400},
      {"a stack zone of 512 MiB", hdrStackSpaceSize, 0x10000000, 0x4202},
      {"a native-method zone of 256 MiB", hdrNMethodZoneSize, 2275556, 0x4202},
      {"eden of 1 GiB", hdrEdenSize, q32((10000ull << 30) / defaultEdenBytes + 1), 0x4202},
  };
  for (const Case &c : cases) {
    std::vector<unsigned char> bad = good;
    q32 value = c.value;
    if (c.offset == hdrOtBase) memcpy(&value, &good[hdrOtBase], 4), value += 12;
    if (c.offset == hdrSysOopRegistryOop && c.value == 0) memcpy(&value, &good[hdrSysOopRegistryOop], 4), value += 4;
    putWord(bad, c.offset, value);
    EXPECT_EQ(loadBytes(bad), c.code) << c.what;
  }
  // Every factor just within its bound: the spaces together exceed the
  // arena.  The block is refused without a report of its own (the caller's
  // fatal report names the heap).
  std::vector<unsigned char> huge = good;
  for (auto [offset, defaultBytes] :
       {std::pair{hdrEdenSize, defaultEdenBytes}, {hdrSurvivorSpaceSize, defaultSurvivorSpaceBytes},
        {hdrLargeSpaceSize, defaultLargeSpaceBytes}, {hdrFixedSpaceSize, defaultFixedSpaceBytes}})
    putWord(huge, offset, q32((1ull << 30) / defaultBytes * 10000 - 10000));
  EXPECT_EQ(loadBytes(huge), -1) << "spaces beyond the arena";
  // Saved to be promoted, which only an image without perm space is.
  std::vector<unsigned char> promoted = good;
  promoted[hdrLoadPolicy] = promotingLoad;
  EXPECT_EQ(loadBytes(promoted), 0xB400) << "a perm space in an image saved to be promoted";
  std::vector<unsigned char> format = good;
  format[hdrImageFileFormat] = 2;
  EXPECT_EQ(loadBytes(format), 0x402) << "unrecognized format";
  std::vector<unsigned char> type = good;
  type[hdrImageType] = 10;
  EXPECT_EQ(loadBytes(type), 0x24203) << "64-bit image";
}

// An old object whose entry's body pointer is moved back into the body
// before it: both bodies lie inside old space and the data still adds up,
// but they share a word.  The load is refused, so no compaction ever
// threads one block through the other.
TEST(ImageCorrupt, AnEntryWhoseBodyOverlapsItsNeighbourIsRefused) {
  WrittenImage written;
  std::vector<unsigned char> good = readWholeFile(writeRich(false, &written));
  ASSERT_EQ(good.size(), imageHeaderBytes + written.plainBody.size());
  size_t entryAt = 0;
  for (ObjId a = 0; entryAt == 0 && size_t(a) < written.graph.size(); a++)
    for (ObjId b = 0; entryAt == 0 && size_t(b) < written.graph.size(); b++) {
      const Obj &oa = written.graph.obj(a), &ob = written.graph.obj(b);
      q32 pa = written.dataPtrs[size_t(a)], pb = written.dataPtrs[size_t(b)];
      if (oa.space != Space::Old || ob.space != Space::Old || pa == 0 || pb == 0 || oa.byteSize() == 0 ||
          oa.byteSize() > maxSizeInHeader || ob.byteSize() > maxSizeInHeader || pb != pa + (oa.byteSize() + 3) / 4 * 4)
        continue;
      for (size_t at = imageHeaderBytes; at + 12 <= good.size(); at += 4) {
        q32 ptr, cls;
        memcpy(&ptr, &good[at], 4);
        memcpy(&cls, &good[at + 4], 4);
        if (ptr == pb && ob.cls != noObj && cls == written.oopOf(ob.cls)) entryAt = at;
      }
    }
  ASSERT_NE(entryAt, 0u) << "no two adjacent old bodies";
  std::vector<unsigned char> bad = good;
  q32 ptr;
  memcpy(&ptr, &good[entryAt], 4);
  putWord(bad, entryAt, ptr - 4);
  EXPECT_EQ(loadBytes(bad), 0xB400);
  EXPECT_EQ(loadBytes(good), 0);
}

// Every word of the body replaced in turn by values that point just outside
// a space, into another space or at nothing: each image is refused, or it
// loads into a heap that every checker accepts.  Never a crash.
TEST(ImageCorrupt, DamagedBodyWordsAreRefusedOrLoadSound) {
  WrittenImage written;
  std::vector<unsigned char> good = readWholeFile(writeRich(false, &written));
  const q32 probes[] = {0, 2, 0xFFFFFFFC, 0x7FFFFFFF, written.layout.oldSpaceBase - 4,
                        written.layout.otBase + 6, written.layout.permOtBase - 12, 0x80000003,
                        written.layout.newSpaceBase + written.layout.bytesInNewSpace + 12};
  std::string path = testScratchDir() + "/damaged.im";
  int refused = 0, loaded = 0;
  for (size_t at = imageHeaderBytes; at + 4 <= good.size(); at += 4 * 19) {
    std::vector<unsigned char> bad = good;
    q32 probe = probes[(at / 76) % (sizeof probes / sizeof probes[0])];
    putWord(bad, at, probe);
    putBytes(path, bad);
    if (!loadTestImage(path)) {
      refused++;
    } else {
      loaded++;
      const char *problem = loadedHeapProblem();
      EXPECT_EQ(problem, nullptr) << problem << " after 0x" << std::hex << probe << " at offset 0x" << at;
    }
    unloadTestImage();
  }
  EXPECT_GT(refused, 0);
  EXPECT_GT(loaded, 0);
  EXPECT_GT(loaded + refused, 100);
}

// A reference to a free entry of the old table lies on the table's grid but
// names no object: the entry would be handed out again and the field would
// then name an unrelated object.  The loader refuses it, and a heap that
// holds one fails its checkers.
TEST(ImageCorrupt, ReferenceToFreeEntryIsRefused) {
  ExpectAssertReports expected;  // the reports are what is tested
  ImageOptions o;
  o.freeOtEntries = true;
  WrittenImage written;
  buildKernel(o, written);
  constexpr Value marker = smallInt(0x1234567);
  ObjId probe = written.graph.newArray({marker, written.graph.nilV()});
  written.graph.setGlobal("FreeEntryProbe", ref(probe));
  std::string path = testScratchDir() + "/freeEntryRef.im";
  ASSERT_TRUE(writeImage(path, o, written));
  ASSERT_FALSE(written.freeOtEntries.empty());
  std::vector<unsigned char> good = readWholeFile(path);
  ASSERT_EQ(loadBytes(good), 0);

  size_t at = imageHeaderBytes;
  while (at + 4 <= good.size() && memcmp(&good[at], &marker, 4) != 0) at += 4;
  ASSERT_LT(at + 4, good.size());
  for (q32 free : {written.freeOtEntries.front(), written.freeOtEntries.back()}) {
    std::vector<unsigned char> bad = good;
    putWord(bad, at, free);
    EXPECT_EQ(loadBytes(bad), 0xB400) << std::hex << free;
  }

  ScopedTestImage loaded(path);
  ASSERT_TRUE(loaded.ok);
  ASSERT_TRUE(objectMemoryOk(true));
  ASSERT_NE(oldSpaceSegs.firstThreadedOtEntry, 0u);
  oop array = nonOop;
  for (q32 e = oldSpace.firstOtEntry; e > oldSpace.firstFreeOtEntry; e -= 12)
    if (!dummyObj(e) && objHasPtrs(e) && objOopDataSlots(e) == 2 && objSlot(e, 0) == marker) array = e;
  ASSERT_NE(array, nonOop);
  objOopPtr(array)[1] = oldSpaceSegs.firstThreadedOtEntry;
  EXPECT_FALSE(objectMemoryOk(true));
  objOopPtr(array)[1] = sysOop(nilOopX);
}
