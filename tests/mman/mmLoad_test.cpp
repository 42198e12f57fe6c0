// Loading images made by the project's own writer: every variant of the
// format loads, matches the written graph, survives a snapshot and loads
// again; damaged and truncated images are refused with the right report.
#include "ext/exError.h"
#include "mman/mmInflate.h"
#include "ext/exOptions.h"
#include "mman/mmFinal.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmImageFile.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmLoad.h"
#include "mman/mmObj.h"
#include "mman/mmObjCheck.h"
#include "mman/mmOldGrow.h"
#include "mman/mmVerify.h"
#include "mman/mmOldSpace.h"
#include "mman/mmPermSpace.h"
#include "mman/mmRelocate.h"
#include "mman/mmRt.h"
#include "mman/mmOldRt.h"
#include "mman/mmSnapshot.h"
#include "support/childRun.h"
#include "support/imageHeap.h"
#include "support/mapPermissions.h"
#include "mman/mmPolicyPrims.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <cstdio>
#include <cstring>
#include <string>

using namespace imagewriter;

namespace {

struct Variant {
  const char *name;
  void (*set)(ImageOptions &);
  const char *policy = nullptr;  // the -l word, null for the header's
};

const Variant variants[] = {
    {"plain", [](ImageOptions &) {}},
    {"bigEndian", [](ImageOptions &o) { o.bigEndian = true; }},
    {"gzip", [](ImageOptions &o) { o.gzip = true; }},
    {"bigEndianGzip", [](ImageOptions &o) { o.bigEndian = o.gzip = true; }},
    {"threeOldSegments", [](ImageOptions &o) { o.oldSegments = 3; }},
    {"permSpace", [](ImageOptions &o) { o.permSpace = true; }},
    {"permSpaceBigEndian", [](ImageOptions &o) { o.permSpace = o.bigEndian = true; }},
    {"newSpace", [](ImageOptions &o) { o.newSpace = true; }},
    {"newSpaceUpper", [](ImageOptions &o) { o.newSpace = o.pastSpaceUpper = true; }},
    {"largeSpace", [](ImageOptions &o) { o.largeSpace = true; }},
    {"fixedSpace", [](ImageOptions &o) { o.fixedSpace = true; }},
    {"twoFixedSegments", [](ImageOptions &o) { o.fixedSpace = true; o.fixedSegments = 2; }},
    {"freeEntries", [](ImageOptions &o) { o.freeOtEntries = o.freeMarkedOtEntry = true; }},
    {"freeData", [](ImageOptions &o) { o.freeData = true; }},
    {"freeDataSubtype1", [](ImageOptions &o) { o.freeData = true; o.subType = 1; }},
    {"subtype2", [](ImageOptions &o) { o.subType = 2; o.freeData = true; }},
    {"permFreeData", [](ImageOptions &o) { o.permSpace = o.permFreeData = true; }},
    {"noOldRt", [](ImageOptions &o) { o.permSpace = true; o.oldRememberedTable = false; }},
    {"noFinalQueue", [](ImageOptions &o) { o.finalQueue = false; }},
    {"everything",
     [](ImageOptions &o) {
       o.bigEndian = o.permSpace = o.newSpace = o.largeSpace = o.fixedSpace = o.freeOtEntries = o.freeData = true;
       o.oldSegments = 2;
       o.fixedSegments = 2;
       o.permFreeData = true;
     }},
    {"relocated", [](ImageOptions &o) { o.heapBlockStart = 0x08000000; o.permSpace = o.newSpace = true; }},
    {"demote", [](ImageOptions &o) { o.permSpace = true; }, "demote"},
    {"savedPromotedLoadedNormal", [](ImageOptions &o) { o.loadPolicy = promotingLoad; }, "normal"},
    {"promote", [](ImageOptions &o) { o.loadPolicy = promotingLoad; }},
};

std::string writeVariant(const Variant &v, WrittenImage *out) {
  ImageOptions o;
  v.set(o);
  std::string path = testScratchDir() + "/" + v.name + ".im";
  EXPECT_TRUE(writeTestImage(path, o, out)) << v.name;
  return path;
}

// No old entry carries the mark bit after a normal or demoting load.
bool noOldEntryMarked() {
  writeBackOldSpace();
  for (q32 seg = oldSpaceSegs.firstSeg; seg; seg = segAt(seg)->nextSeg)
    for (q32 e = segAt(seg)->firstFreeOtEntry + 12; e <= segAt(seg)->firstOtEntry; e += 12)
      if (objIsMarked(e)) return false;
  return true;
}

// The offset of the first byte where two files differ, -1 when equal.
long firstDifference(const std::vector<unsigned char> &a, const std::vector<unsigned char> &b) {
  for (size_t i = 0; i < a.size() && i < b.size(); i++)
    if (a[i] != b[i]) return long(i);
  return a.size() == b.size() ? -1 : long(std::min(a.size(), b.size()));
}

}  // namespace

class ImageLoadVariants : public ::testing::TestWithParam<Variant> {};

namespace {

// Loads [path], compares it with the written graph and saves it to [next];
// answers the heap block's address (0 when something failed).
q32 loadCompareSave(const Variant &v, const WrittenImage &written, const std::string &path, const char *policy,
                    const std::string &next, int round) {
  ScopedTestImage image(path, policy);
  EXPECT_TRUE(image.ok) << v.name << " round " << round << ": " << (loadFailure.message ? loadFailure.message : "")
                        << " code 0x" << std::hex << loadFailure.code;
  if (!image.ok) return 0;
  EXPECT_TRUE(objectMemoryOk(true)) << v.name << " round " << round;
  EXPECT_TRUE(oldSpaceOk(true)) << v.name << " round " << round;
  EXPECT_TRUE(oldRtOk()) << v.name << " round " << round;
  bool demoted = v.policy && strcmp(v.policy, "demote") == 0;
  EXPECT_EQ(compareWithGraph(written, !demoted), "") << v.name << " round " << round;
  bool promoted = loadPolicy == promotingLoad;
  if (!promoted) { EXPECT_TRUE(noOldEntryMarked()) << v.name << " round " << round; }
  ulonglong bytes = 0;
  EXPECT_EQ(saveSnapshotTo(next.c_str(), normalLoad, &bytes), 0) << v.name << " round " << round;
  EXPECT_EQ(bytes, readWholeFile(next).size());
  return heap.firstSlot;
}

}  // namespace

// The writer's image, then generations of snapshots.  A snapshot's extra
// segments (the headroom, a demoted perm space) are joined into the first
// old segment of the next load, so the layout changes for a generation or
// two and then settles: from then on, a snapshot of a heap at the same
// address is the previous snapshot byte for byte.
TEST_P(ImageLoadVariants, LoadsMatchesSavesAndLoadsAgain) {
  const Variant &v = GetParam();
  WrittenImage written;
  std::string path = writeVariant(v, &written);
  constexpr int generations = 6;
  q32 block[generations + 1] = {};
  bool settled = false;
  for (int g = 1; g <= generations && !settled; g++) {
    std::string next = path + "." + std::to_string(g + 1);
    block[g] = loadCompareSave(v, written, g == 1 ? path : path + "." + std::to_string(g), g == 1 ? v.policy : nullptr,
                               next, g);
    if (!block[g]) return;
    settled = g > 1 && block[g] == block[g - 1] &&
              firstDifference(readWholeFile(path + "." + std::to_string(g)), readWholeFile(next)) == -1;
  }
  EXPECT_TRUE(settled) << v.name << ": successive snapshots still differ after " << generations << " generations";
}

INSTANTIATE_TEST_SUITE_P(All, ImageLoadVariants, ::testing::ValuesIn(variants),
                         [](const ::testing::TestParamInfo<Variant> &i) { return std::string(i.param.name); });

// A promoting load turns the loaded old space into perm space before the
// load makes anything: what it makes (a finalization queue, the grown
// registry, an old remembered table) lands in the new old space, and the
// perm objects that refer to it are in the old remembered table.
TEST(ImageLoadPromoting, ObjectsTheLoadMakesLandInOldSpace) {
  const Variant cases[] = {
      {"withoutQueue", [](ImageOptions &o) { o.finalQueue = false; }},
      {"fortySlotRegistry", [](ImageOptions &o) { o.registrySlots = 40; }},
      {"withoutOldRt", [](ImageOptions &o) { o.oldRememberedTable = false; }},
      {"savedPromotedWithoutQueue", [](ImageOptions &o) { o.permAbsorbed = true; o.finalQueue = false; }},
  };
  for (const Variant &c : cases) {
    ImageOptions o;
    o.loadPolicy = promotingLoad;
    c.set(o);
    std::string path = testScratchDir() + "/promoting-" + c.name + ".im";
    ASSERT_TRUE(writeTestImage(path, o)) << c.name;
    ScopedTestImage image(path);
    ASSERT_TRUE(image.ok) << c.name << ": " << (loadFailure.message ? loadFailure.message : "");
    EXPECT_TRUE(permSpaceExists) << c.name;
    if (!o.finalQueue) { EXPECT_TRUE(objIsOld(sysOop(finalQueueOopX))) << c.name; }
    EXPECT_TRUE(objectMemoryOk(true)) << c.name;
    EXPECT_TRUE(oldRtOk()) << c.name;
    EXPECT_GT(sysOopRegistrySlots(), 41) << c.name;
  }
}

// A snapshot that fails half-way (the file size limit) leaves the previous
// image exactly as it was and no temporary behind; a successful one keeps
// the previous file's permission bits.
TEST(ImageSnapshot, FailedWriteKeepsThePreviousImage) {
  std::string dir = testScratchDir() + "/snapshotFailure";
  mkdir(dir.c_str(), 0777);
  std::string path = dir + "/image.im";
  ImageOptions o;
  o.bulkBytes = 200000;
  ASSERT_TRUE(writeTestImage(path, o));
  chmod(path.c_str(), 0640);
  std::vector<unsigned char> before = readWholeFile(path);
  ScopedTestImage image(path);
  ASSERT_TRUE(image.ok);

  struct rlimit old;
  getrlimit(RLIMIT_FSIZE, &old);
  struct rlimit small = old;
  small.rlim_cur = 64 * 1024;
  void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
  setrlimit(RLIMIT_FSIZE, &small);
  ulonglong bytes = 0;
  int status = saveSnapshotTo(path.c_str(), normalLoad, &bytes);
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(status, EFBIG);
  EXPECT_EQ(firstDifference(readWholeFile(path), before), -1) << "the previous image is untouched";
  DIR *d = opendir(dir.c_str());
  int entries = 0;
  while (struct dirent *e = readdir(d)) entries += e->d_name[0] != '.';
  closedir(d);
  EXPECT_EQ(entries, 1) << "no temporary left behind";

  ASSERT_EQ(saveSnapshotTo(path.c_str(), normalLoad, &bytes), 0);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(ulonglong(st.st_size), bytes);
}

// A failure of the engine's own resources is told without a place in the
// engine's source; a damaged file says so, and names none either.
TEST(LoadReport, NamesNoPlaceInTheEnginesSource) {
  ChildRun engineFault = runInChild([] {
    loadQuietly = false;
    loadFailed("Can't allocate OldRt", 0x406);
  });
  EXPECT_NE(engineFault.err.find("Can't allocate OldRt\n"), std::string::npos)
      << engineFault.err;
  EXPECT_EQ(engineFault.err.find(".cpp"), std::string::npos) << engineFault.err;
  ChildRun damaged = runInChild([] {
    loadQuietly = false;
    loadFailed("Bad oop contained in image", damagedImageCode);
  });
  EXPECT_NE(damaged.err.find("Bad oop contained in image\nThe image file is damaged: it cannot be loaded.\n"),
            std::string::npos)
      << damaged.err;
  EXPECT_EQ(damaged.err.find("src/"), std::string::npos) << damaged.err;
}

// Space sizes from the header's factors, the saved contents and -z: a
// factor of 0 gives each space its minimum, -z 0 the smallest zone, and the
// saved contents always fit.
TEST(LoadSizing, FactorsMinimumsAndTheZoneOption) {
  struct Case {
    const char *what;
    q32 factor;        // every size factor
    bool zoneGiven;
    q32 zoneOption;
    memZoneSizesS expected;  // stack, zone, survivor, eden, large, fixed (inCaches, old, perm unchecked)
  };
  const Case cases[] = {
      {"defaults", 10000, false, 0, {5120, 1179648, 491520, 1228800, 51200, 51200, 0, 0, 0}},
      {"all minimums", 0, false, 0, {1536, 25000, 1250, 5000, 5000, 6, 0, 0, 0}},
      {"-z 0 is the smallest zone", 10000, true, 0, {5120, 25000, 491520, 1228800, 51200, 51200, 0, 0, 0}},
      {"-z above the largest zone", 10000, true, 16777216,
       {5120, 4194304, 491520, 1228800, 51200, 51200, 0, 0, 0}},
      {"double sizes", 20000, false, 0, {10240, 2359296, 983040, 2457600, 102400, 102400, 0, 0, 0}},
      {"the classic eden", 625, false, 0, {1536, 73728, 30720, 76800, 5000, 3200, 0, 0, 0}},
  };
  memLayoutS saved = imageLayout;
  for (const Case &c : cases) {
    imageLayout = {};
    imageLayout.stackSpaceSize = imageLayout.nMethodZoneSize = imageLayout.edenSize = c.factor;
    imageLayout.survivorSpaceSize = imageLayout.largeSpaceSize = imageLayout.fixedSpaceSize = c.factor;
    loadSettings.nmZoneGiven = c.zoneGiven;
    loadSettings.nmZoneBytes = c.zoneOption;
    setSizesInSlots();
    const memZoneSizesS &e = c.expected;
    EXPECT_EQ(slots.inStackSpace, e.inStackSpace) << c.what;
    EXPECT_EQ(slots.inNMethodZone, e.inNMethodZone) << c.what;
    EXPECT_EQ(slots.inSurvSpace, e.inSurvSpace) << c.what;
    EXPECT_EQ(slots.inEden, e.inEden) << c.what;
    EXPECT_EQ(slots.inLargeSpace, e.inLargeSpace) << c.what;
    EXPECT_EQ(slots.inFixedSpace, e.inFixedSpace) << c.what;
    EXPECT_EQ(slots.inCaches, 2 * e.inSurvSpace + e.inEden + e.inLargeSpace + e.inFixedSpace + 12)
        << c.what;
  }
  // Saved contents beyond the preferred sizes.
  imageLayout = {};
  imageLayout.bytesInNewSpace = 400001;
  imageLayout.bytesInLargeSpace = 80000;
  imageLayout.bytesInLt = 400;
  imageLayout.bytesInOldSpace = 1000;
  imageLayout.bytesInOt = 120;
  imageLayout.bytesInPermSpace = 40;
  imageLayout.bytesInPermOt = 24;
  loadSettings.nmZoneGiven = false;
  setSizesInSlots();
  EXPECT_EQ(slots.inSurvSpace, 100001u);
  EXPECT_EQ(slots.inLargeSpace, 20100u + 5000u);
  EXPECT_EQ(slots.inOldSpace, 280u + 9u);
  EXPECT_EQ(slots.inPermSpace, 16u);
  imageLayout = saved;
  loadSettings.nmZoneBytes = 0;
}

// Primitive 407: perm space counts as loaded cleanly only when a normal
// load found it at its saved address, so that relocation left it alone.
TEST(LoadPolicyPrims, PermSpaceLoadedCleanlyAfterANormalLoadInPlace) {
  const struct {
    const char *what;
    void (*set)(ImageOptions &);
    const char *policy;
    bool clean;
  } cases[] = {
      {"perm space where it was saved", [](ImageOptions &o) { o.permSpace = true; }, nullptr, true},
      {"perm space moved", [](ImageOptions &o) { o.permSpace = true; o.heapBlockStart -= 0x100000; }, nullptr, false},
      {"demoting load", [](ImageOptions &o) { o.permSpace = true; }, "demote", false},
      {"promoting load", [](ImageOptions &) {}, "promote", false},
  };
  q32 loadsAt = 0;  // where a heap block lands here, found by a first load
  {
    ImageOptions o;
    o.permSpace = true;
    std::string path = testScratchDir() + "/clean.im";
    ASSERT_TRUE(writeTestImage(path, o));
    ScopedTestImage image(path);
    ASSERT_TRUE(image.ok);
    loadsAt = heap.firstSlot;
  }
  for (const auto &c : cases) {
    ImageOptions o;
    o.heapBlockStart = loadsAt;
    c.set(o);
    std::string path = testScratchDir() + "/clean.im";
    ASSERT_TRUE(writeTestImage(path, o)) << c.what;
    ScopedTestImage image(path, c.policy);
    ASSERT_TRUE(image.ok) << c.what;
    if (c.clean) { ASSERT_EQ(heap.firstSlot, o.heapBlockStart) << c.what << ": the heap block went elsewhere"; }
    EXPECT_EQ(permSpaceLoadedCleanly(nilOop()), c.clean ? trueOop() : falseOop()) << c.what;
  }
}

// Primitive 307: the built-in sizes, in bytes, in a new Array.
TEST(LoadPolicyPrims, DefaultSizesAtStartup) {
  std::string path = testScratchDir() + "/sizes.im";
  ASSERT_TRUE(writeTestImage(path, ImageOptions()));
  ScopedTestImage image(path);
  ASSERT_TRUE(image.ok);
  oop sizes = defaultSizesAtStartup(nilOop());
  ASSERT_TRUE(oopIsObj(sizes));
  EXPECT_EQ(objClass(sizes), sysOop(arrayClassX));
  ASSERT_EQ(objOopDataSlots(sizes), 7u);
  const oopInt expected[7] = {4915200, 1966080, 204800, 20480, 4718592, 1048576, 204800};
  for (q32 i = 0; i < 7; i++) EXPECT_EQ(objSlot(sizes, i), oopFromInt(expected[i])) << "slot " << i;
  EXPECT_TRUE(objectMemoryOk(true));
}

// Only an image without perm space can be promoted: one that has perm
// space already is refused with the promotion's own report, which blames
// the user who asked for it (-l promote), not the engine.
TEST(ImageLoadPromoting, AnImageWithPermSpaceIsRefused) {
  ImageOptions o;
  o.permSpace = true;
  std::string path = testScratchDir() + "/promotePerm.im";
  ASSERT_TRUE(writeTestImage(path, o));
  ScopedTestImage image(path, "promote");
  EXPECT_FALSE(image.ok);
  EXPECT_EQ(loadFailure.code, 0x2B400);
  EXPECT_EQ(loadFailure.code & errBlameMask, errBlameUser);
  ASSERT_NE(loadFailure.message, nullptr);
  EXPECT_NE(strstr(loadFailure.message, "Unable to promote objects from OldSpace to PermSpace: the image has a perm space"),
            nullptr)
      << loadFailure.message;
}

// Old space shrinks back after growth whichever policy loaded the image:
// the first segment stays, the image's own after a normal load, the
// headroom segment (mapped on its own) after a promoting one, and the empty
// segments grown after it go but for one with room to work in, if need be.
TEST(ImageLoadPromoting, OldSpaceShrinksBackAfterGrowthUnderEveryPolicy) {
  for (const char *policy : {static_cast<const char *>(nullptr), "promote"}) {
    const char *name = policy ? policy : "normal";
    std::string path = testScratchDir() + "/shrink.im";
    ASSERT_TRUE(writeTestImage(path, ImageOptions())) << name;
    ScopedTestImage image(path, policy);
    ASSERT_TRUE(image.ok) << name;
    q32 first = oldSpaceSegs.firstSeg;
    EXPECT_EQ(segAt(first)->memoryWasMapped != 0, policy != nullptr) << name;
    ASSERT_TRUE(growOldSpace(300000)) << name;
    ASSERT_TRUE(growOldSpace(200000)) << name;
    EXPECT_GE(shrinkOldSpace(0xFFFFFFFF), 200000u) << name;
    EXPECT_EQ(oldSpaceSegs.firstSeg, first) << name;
    memIndex mostFree = 0;
    for (q32 seg = first; seg; seg = segAt(seg)->nextSeg) mostFree = std::max(mostFree, segFreeSlots(*segAt(seg)));
    EXPECT_GE(mostFree, 100000) << name << ": a segment to work in stays";
    EXPECT_EQ(shrinkOldSpace(0xFFFFFFFF), 0u) << name;
    EXPECT_TRUE(objectMemoryOk(true)) << name;
  }
}

// The native-method zone's PowerPC code and the heap are data to the host,
// which runs neither: after the body load their pages, first to last, may be
// read and written, and not executed.
TEST(ImageLoadZone, ZoneAndHeapAreReadableWritableAndNotExecutable) {
  std::string path = testScratchDir() + "/zone.im";
  ASSERT_TRUE(writeTestImage(path, ImageOptions()));
  ASSERT_TRUE(loadImageHeader(path.c_str(), false));
  ASSERT_NE(initMmBefore(), 0);
  ASSERT_TRUE(bindObjectMemory());
  q32 zoneBytes = slots.inNMethodZone * 4;
  for (q32 at : {start.ofNMethodZone, start.ofNMethodZone + zoneBytes / 2, start.ofNMethodZone + zoneBytes - 4,
                 heap.firstSlot, heap.firstSlot + (heap.firstFreeSlot - heap.firstSlot) / 2, heap.firstFreeSlot - 4}) {
    std::string perms = mapPermissions(at);
    EXPECT_EQ(perms.substr(0, 3), "rw-") << std::hex << at;
  }
  unloadTestImage();
}

// When the headroom segment cannot be had, the request shrinks by a fiftieth
// of the first size at a time and the first size that fits is taken; when
// nothing fits, the retries end with false.  The arena is filled here but
// for one hole.
TEST(LoadSizing, HeadroomShrinksUntilItFitsTheRoomLeft) {
  std::string path = testScratchDir() + "/headroom.im";
  ImageOptions classicNewSpace;  // 300 KiB of eden: a reserve well inside the hole below
  classicNewSpace.edenSize = classicNewSpace.survivorSpaceSize = 625;
  ASSERT_TRUE(writeTestImage(path, classicNewSpace));
  ScopedTestImage image(path);
  ASSERT_TRUE(image.ok);
  std::vector<std::pair<q32, ulonglong>> taken;
  for (ulonglong size = 1ull << 30; size >= arenaPageSize; size /= 2)
    while (q32 at = arenaMap(size, arenaNone)) taken.push_back({at, size});
  constexpr ulonglong holeBytes = 4u << 20;
  auto big = std::find_if(taken.begin(), taken.end(), [](auto &t) { return t.second >= holeBytes; });
  ASSERT_NE(big, taken.end());
  q32 hole = big->first;
  ASSERT_TRUE(arenaUnmap(hole, holeBytes));
  big->first += q32(holeBytes);
  big->second -= holeBytes;

  loadSettings.extraHeapBytes = 32u << 20;
  memIndex firstRequest = memIndex(getSlotsInHeadroom(memIndex(osReserveSlots), (32 << 20) / 4 + 262144));
  q32 lastBefore = oldSpaceSegs.lastSeg;
  EXPECT_TRUE(allocHeadroom());
  writeBackOldSpace();
  q32 seg = oldSpaceSegs.lastSeg;
  ASSERT_NE(seg, lastBefore);
  ulonglong segBytes = segAt(seg)->firstOtEntry + 12 - seg;
  EXPECT_GE(seg, hole);
  EXPECT_LE(seg + segBytes, hole + holeBytes);
  EXPECT_LT(holeBytes - segBytes, ulonglong(firstRequest / 50) * 4 + 2 * arenaPageSize)
      << "the first size that fits is taken";

  q32 filler = arenaMap(holeBytes - arenaRoundUp(segBytes), arenaNone);
  EXPECT_FALSE(allocHeadroom()) << "no room at all";
  loadSettings.extraHeapBytes = 0;
  if (filler) arenaUnmap(filler, holeBytes - arenaRoundUp(segBytes));
  for (auto [at, size] : taken)
    if (size) arenaUnmap(at, size);
  EXPECT_TRUE(objectMemoryOk(true));
}
