// The zlib services the image reaches through the link registry: zones made
// from fixed-space byte objects, the registry entries, and file mapping.
#include "mman/mmInflate.h"
#include "support/testHeap.h"
#include "plat/lnxArena.h"
#include "plat/unxImage.h"
#include "prim/prUserApi.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>
#include <zlib.h>

using namespace oldKernel;

namespace {

// These tests exercise what image code can reach by name: zlib working on memory inside a heap
// object, lookups in the link registry, and files mapped into the arena. The zone tests allocate
// byte objects in an enlarged fixed space, turn them into zlib streams with qvConflateInitHeapObj
// and check the heap afterwards. The registry tests fill the registry first and then compare the
// addresses found. The mapping tests share a small temporary file whose second page begins with a
// known word, so a wrong offset shows at once.
SpaceHeapConfig roomyFixedSpace() {
  SpaceHeapConfig c = Heap::defaults();
  c.fixedSlots = 100000;  // room for deflate's working set
  return c;
}

struct HeapObjZone : ::testing::Test {
  Heap heap{roomyFixedSpace()};
  // A fatal failure here keeps the test body from running on a heap that was not set up.
  void SetUp() override { ASSERT_TRUE(heap.ok()); }
  // Runs while the heap member still exists, since the fixture is destroyed only after TearDown.
  void TearDown() override { shrinkFixedSpace(0xFFFFFFFF); }
};

TEST_F(HeapObjZone, OnlyFixedSpaceByteObjectsBecomeZones) {
  // This object and the next have 40 times the size of the one refused as too small; what sets
  // them apart is the space or the class.
  oop oldBytes = allocInOldSpace(heap.byteArrayClass, 40000, 0, 0, true);
  oop pointers = allocInFixedSpace(heap.arrayClass, 40000, hasPtrsBit, heap.nil);
  oop small = allocInFixedSpace(heap.byteArrayClass, 1000, 0, 0);
  ASSERT_NE(oldBytes, nonOop);
  ASSERT_NE(small, nonOop);
  EXPECT_EQ(qvConflateInitHeapObj(oldBytes), nullptr) << "old-space data may move";
  EXPECT_EQ(qvConflateInitHeapObj(oopFromInt(3)), nullptr);
  // The allocator may itself refuse pointer objects in fixed space, so the zone is tried only when
  // there is an object.
  if (pointers != nonOop) { EXPECT_EQ(qvConflateInitHeapObj(pointers), nullptr); }
  EXPECT_EQ(qvConflateInitHeapObj(small), nullptr) << "too small for a zone";
  EXPECT_TRUE(heap.allOk());
}

// zlib's whole working set lives in the object's data: a round trip through
// deflate and inflate, each on a zone of its own, leaves the heap sound.
TEST_F(HeapObjZone, ZlibRunsInsideTheObject) {
  // With the parameters used below, deflate takes 2^17 bytes for its window and 2^17 for its other
  // tables, 262144 together, which fits in 300000. Inflate needs little more than its 32768-byte
  // window.
  oop deflateObj = allocInFixedSpace(heap.byteArrayClass, 300000, 0, 0);
  oop inflateObj = allocInFixedSpace(heap.byteArrayClass, 60000, 0, 0);
  ASSERT_NE(deflateObj, nonOop);
  ASSERT_NE(inflateObj, nonOop);
  auto *out = static_cast<z_stream *>(qvConflateInitHeapObj(deflateObj));
  auto *in = static_cast<z_stream *>(qvConflateInitHeapObj(inflateObj));
  ASSERT_NE(out, nullptr);
  ASSERT_NE(in, nullptr);
  // The stream record itself must lie within the object's data, not only the buffers zlib
  // allocates later.
  q32 lo = objDataPtr(deflateObj), hi = lo + objDataSize(deflateObj);
  EXPECT_GE(lowAddr(out), lo);
  EXPECT_LT(lowAddr(out), hi);
  EXPECT_EQ(uintptr_t(out) % 8, 0u);

  std::string text;
  // The numbers repeat after 1000 lines, so the 17780 characters compress well but are not
  // trivial.
  for (int i = 0; i < 2000; i++) text += "line " + std::to_string(i * 7919 % 1000) + "\n";
  std::vector<Bytef> packed(text.size() + 1024), back(text.size());
  // Negative window bits select raw deflate data without header or checksum, so inflateInit2 must
  // be given the same -15.
  ASSERT_EQ(deflateInit2(out, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  out->next_in = reinterpret_cast<Bytef *>(text.data());
  out->avail_in = uInt(text.size());
  out->next_out = packed.data();
  out->avail_out = uInt(packed.size());
  // Finishing in a single call works only if all output fits, hence the 1024 spare bytes in
  // packed.
  ASSERT_EQ(deflate(out, Z_FINISH), Z_STREAM_END);
  uLong packedSize = out->total_out;
  EXPECT_EQ(deflateEnd(out), Z_OK);

  ASSERT_EQ(inflateInit2(in, -15), Z_OK);
  in->next_in = packed.data();
  in->avail_in = uInt(packedSize);
  in->next_out = back.data();
  in->avail_out = uInt(back.size());
  ASSERT_EQ(inflate(in, Z_FINISH), Z_STREAM_END);
  EXPECT_EQ(inflateEnd(in), Z_OK);
  EXPECT_EQ(std::string(back.begin(), back.end()), text);
  EXPECT_TRUE(heap.allOk());
}

TEST(ZlibLinkRegistry, EveryZlibFunctionAndBothInitialisersAreEntered) {
  initLinkRegistryPrimitives();
  EXPECT_EQ(UPLookupSymbol("chdir"), reinterpret_cast<void *>(chdir));
  // The names ending in an underscore are the real functions; deflateInit, inflateInit and their
  // relatives are macros in zlib.h and have no address to register.
  const char *names[] = {"adler32", "crc32", "get_crc_table", "compress", "compress2", "deflate", "deflateCopy",
                         "deflateEnd", "deflateInit_", "deflateInit2_", "deflateParams", "deflateReset",
                         "deflateSetDictionary", "inflate", "inflateEnd", "inflateInit_", "inflateInit2_",
                         "inflateReset", "inflateSetDictionary", "inflateSync", "inflateSyncPoint", "gzopen",
                         "gzdopen", "gzsetparams", "gzread", "gzwrite", "gzprintf", "gzputs", "gzgets", "gzputc",
                         "gzgetc", "gzflush", "gzseek", "gztell", "gzrewind", "gzeof", "gzclose", "gzerror",
                         "uncompress", "zError", "zlibVersion", "qvConflateInitHeapObj", "qvConflateInitAlloc"};
  for (const char *n : names) EXPECT_NE(UPLookupSymbol(n), nullptr) << n;
  EXPECT_EQ(UPLookupSymbol("inflate"), reinterpret_cast<void *>(inflate));
  EXPECT_EQ(UPLookupSymbol("qvConflateInitAlloc"), reinterpret_cast<void *>(qvConflateInitAlloc));
  // Calling through the entry shows that the address is usable as a function, not merely non-null.
  auto version = reinterpret_cast<const char *(*)()>(UPLookupSymbol("zlibVersion"));
  EXPECT_STREQ(version(), zlibVersion());
}

struct MappedFile : ::testing::Test {
  // The process id keeps test runs that go on at the same time from sharing a file.
  std::string path = ::testing::TempDir() + "mapped-" + std::to_string(getpid());
  int fd = -1;
  void SetUp() override {
    std::string data(3 * arenaPageSize, 'a');
    // Five letters are replaced by five, so the file stays exactly three pages long.
    data.replace(arenaPageSize, 5, "hello");
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
    // Opened for reading only, which still permits a writable mapping as long as it is private.
    fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
  }
  void TearDown() override {
    close(fd);
    unlink(path.c_str());
  }
};

TEST_F(MappedFile, MapsAtTheAddressAsAPrivateCopy) {
  // Mapping and unmapping two pages finds an address in the arena that is free for the file.
  q32 spot = arenaMap(2 * arenaPageSize, arenaNone);
  ASSERT_NE(spot, 0u);
  ASSERT_TRUE(arenaUnmap(spot, 2 * arenaPageSize));
  ASSERT_EQ(pdMapFile(fd, arenaPageSize, 2 * arenaPageSize, spot), spot);
  char *p = hostPtrTo<char>(spot);
  EXPECT_EQ(std::string(p, 5), "hello");
  p[0] = 'j';  // writable, and the file does not change
  char first[5];
  // Reads the file itself and not the mapping, so a write that had gone through would show as
  // "jello".
  ASSERT_EQ(pread(fd, first, 5, arenaPageSize), 5);
  EXPECT_EQ(std::string(first, 5), "hello");
  EXPECT_TRUE(arenaUnmap(spot, 2 * arenaPageSize));
}

TEST_F(MappedFile, AnOccupiedAddressRetriesAnywhereAndBadFileFailsTwice) {
  // Stays mapped during both attempts below, so the requested address cannot be had.
  q32 taken = arenaMap(arenaPageSize, arenaRW);
  ASSERT_NE(taken, 0u);
  ::testing::internal::CaptureStderr();
  q32 at = pdMapFile(fd, arenaPageSize, arenaPageSize, taken);
  std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_NE(at, 0u);
  EXPECT_NE(at, taken);
  // The sum is made in 64 bits, because it could wrap in 32 bits at the top of the arena.
  EXPECT_LT(ulonglong(at) + arenaPageSize, arenaLimit() + 1);
  EXPECT_EQ(std::string(hostPtrTo<char>(at), 5), "hello");
  EXPECT_NE(said.find("mmap error, retrying"), std::string::npos) << said;
  EXPECT_TRUE(arenaUnmap(at, arenaPageSize));

  ::testing::internal::CaptureStderr();
  // With an invalid descriptor the retry at a free address fails as well, and the answer is 0.
  EXPECT_EQ(pdMapFile(-1, 0, arenaPageSize, taken), 0u);
  said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("mmap error again"), std::string::npos) << said;
  EXPECT_TRUE(arenaUnmap(taken, arenaPageSize));
}

TEST(HostLinks, ChdirIsInTheLinkRegistry) {
  // Only the internal registry is initialised here, without the call that the zlib test uses.
  UPInitInternalLinkRegistry();
  EXPECT_EQ(UPLookupSymbol("chdir"), reinterpret_cast<void *>(&chdir));
}

}  // namespace
