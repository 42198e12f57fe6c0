// Image-file access: the looping reads and writes, the replacement of an
// old image only after the new one is complete, the gzip body reader with
// the system gzip as oracle, the private zone allocator, and the header.
#include "mman/mmInflate.h"
#include "mman/mmImageFile.h"
#include "mman/mmLoad.h"
#include "plat/lnxArena.h"
#include "plat/unxImage.h"
#include "support/scratchDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// The number of entries in directory [dir], -1 if it cannot be read.
int entryCount(const std::string &dir) {
  std::string listing = "ls " + dir + " | wc -l";
  FILE *p = popen(listing.c_str(), "r");
  int count = -1;
  if (p && fscanf(p, "%d", &count) != 1) count = -1;
  if (p) pclose(p);
  return count;
}

std::vector<q8> fileBytes(const std::string &path) {
  std::vector<q8> bytes;
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return bytes;
  int c;
  while ((c = fgetc(f)) != EOF) bytes.push_back(q8(c));
  fclose(f);
  return bytes;
}

void putFile(const std::string &path, const std::vector<q8> &bytes) {
  FILE *f = fopen(path.c_str(), "wb");
  if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

std::vector<q8> patternBytes(size_t n, unsigned seed) {
  std::vector<q8> v(n);
  unsigned x = seed;
  for (size_t i = 0; i < n; i++) {
    x = x * 1103515245 + 12345;
    v[i] = q8((i % 7 == 0) ? (x >> 16) : i / 97);  // compressible, not trivial
  }
  return v;
}

int umaskCalls = 0;
std::vector<int> syncedDirectories;  // st_ino of every directory given to fsync

}  // namespace

// The test program's own umask and fsync stand in for the C library's, so a
// test sees every call the engine makes; both pass the call on to the kernel.
extern "C" mode_t umask(mode_t mask) {
  umaskCalls++;
  return mode_t(syscall(SYS_umask, mask));
}
extern "C" int fsync(int fd) {
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) syncedDirectories.push_back(int(st.st_ino));
  return int(syscall(SYS_fsync, fd));
}

TEST(ImageFileAccess, WriteReplacesTargetOnlyWhenClosed) {
  std::string target = testScratchDir() + "/replace.im";
  putFile(target, {1, 2, 3});
  chmod(target.c_str(), 0640);
  int error;
  int fd = pdOpenImage(target.c_str(), pdImageWriteMode, &error);
  ASSERT_GE(fd, 0);
  std::vector<q8> body = patternBytes(100000, 1);
  ASSERT_EQ(pdWrite(fd, body.data(), q32(body.size()), &error), longlong(body.size()));
  EXPECT_EQ(fileBytes(target), (std::vector<q8>{1, 2, 3})) << "old image still in place while writing";
  ASSERT_EQ(pdCloseImage(fd), 0);
  EXPECT_EQ(fileBytes(target), body);
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// A new image takes 0666 less the umask, found without changing the umask
// (another thread may be creating files meanwhile), and the rename that puts
// it in place is made durable by syncing its directory.
TEST(ImageFileAccess, NewImageHonoursTheUmaskAndSyncsItsDirectory) {
  std::string dir = testScratchDir() + "/fresh";
  mkdir(dir.c_str(), 0777);
  std::string target = dir + "/new.im";
  mode_t saved = umask(027);
  umaskCalls = 0;
  syncedDirectories.clear();
  int error;
  int fd = pdOpenImage(target.c_str(), pdImageWriteMode, &error);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(umaskCalls, 0) << "the umask was set to probe it";
  q8 body[4] = {1, 2, 3, 4};
  ASSERT_EQ(pdWrite(fd, body, sizeof body, &error), 4);
  ASSERT_EQ(pdCloseImage(fd), 0);
  umask(saved);
  struct stat st, dirSt;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(stat(dir.c_str(), &dirSt), 0);
  EXPECT_EQ(syncedDirectories, std::vector<int>{int(dirSt.st_ino)});
}

TEST(ImageFileAccess, DiscardedWriteLeavesOldImageAndNoTemporary) {
  std::string dir = testScratchDir() + "/discard";
  mkdir(dir.c_str(), 0777);
  std::string target = dir + "/old.im";
  putFile(target, {9, 9});
  int error;
  int fd = pdOpenImage(target.c_str(), pdImageWriteMode, &error);
  ASSERT_GE(fd, 0);
  q8 junk[10] = {};
  pdWrite(fd, junk, sizeof junk, &error);
  pdDiscardImage(fd);
  EXPECT_EQ(fileBytes(target), (std::vector<q8>{9, 9}));
  EXPECT_EQ(entryCount(dir), 1) << "the temporary is gone";
}

// A save through a symbolic link (or a chain of them, relative or absolute,
// or one that names a file yet to be made) writes the file the link names
// and leaves the links as they were.
TEST(ImageFileAccess, WriteThroughSymbolicLinksReplacesTheirTarget) {
  std::string dir = testScratchDir() + "/links";
  mkdir(dir.c_str(), 0777);
  mkdir((dir + "/real").c_str(), 0777);
  putFile(dir + "/real/app.im", {1});
  ASSERT_EQ(symlink("real/app.im", (dir + "/relative.im").c_str()), 0);
  ASSERT_EQ(symlink((dir + "/relative.im").c_str(), (dir + "/absolute.im").c_str()), 0);
  ASSERT_EQ(symlink("real/later.im", (dir + "/dangling.im").c_str()), 0);
  struct Case {
    const char *link, *target;
  };
  for (Case c : {Case{"/absolute.im", "/real/app.im"}, Case{"/dangling.im", "/real/later.im"}}) {
    int error;
    int fd = pdOpenImage((dir + c.link).c_str(), pdImageWriteMode, &error);
    ASSERT_GE(fd, 0) << c.link;
    std::vector<q8> body = patternBytes(1000, 2);
    ASSERT_EQ(pdWrite(fd, body.data(), q32(body.size()), &error), longlong(body.size()));
    ASSERT_EQ(pdCloseImage(fd), 0);
    EXPECT_EQ(fileBytes(dir + c.target), body) << c.link;
  }
  struct stat st;
  for (const char *link : {"/relative.im", "/absolute.im", "/dangling.im"}) {
    ASSERT_EQ(lstat((dir + link).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << link << " is still a link";
  }
}

// A save onto something that is not a regular file (a FIFO, a directory,
// directly or through a link) is refused before anything is written, and
// leaves the node and its directory as they were.
TEST(ImageFileAccess, SaveOntoANodeThatIsNotARegularFileIsRefused) {
  std::string dir = testScratchDir() + "/nodes";
  mkdir(dir.c_str(), 0777);
  ASSERT_EQ(mkfifo((dir + "/fifo.im").c_str(), 0666), 0);
  mkdir((dir + "/folder.im").c_str(), 0777);
  ASSERT_EQ(symlink("fifo.im", (dir + "/link.im").c_str()), 0);
  struct Case {
    const char *name;
    int error;
    bool (*kind)(mode_t);
  };
  auto isFifo = [](mode_t m) { return S_ISFIFO(m); };
  auto isDir = [](mode_t m) { return S_ISDIR(m); };
  for (Case c : {Case{"/fifo.im", ENOTSUP, isFifo}, Case{"/folder.im", EISDIR, isDir},
                 Case{"/link.im", ENOTSUP, isFifo}}) {
    int error = 0;
    EXPECT_EQ(pdOpenImage((dir + c.name).c_str(), pdImageWriteMode, &error), -1) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    struct stat st;
    ASSERT_EQ(stat((dir + c.name).c_str(), &st), 0);
    EXPECT_TRUE(c.kind(st.st_mode)) << c.name << " is what it was";
  }
  EXPECT_EQ(entryCount(dir), 3) << "no temporary was made";
}

// A save through a loop of links, or through a directory link in a loop,
// fails with ELOOP and leaves the links as they were.
TEST(ImageFileAccess, SaveThroughALoopOfLinksFailsWithEloop) {
  std::string dir = testScratchDir() + "/loop";
  mkdir(dir.c_str(), 0777);
  ASSERT_EQ(symlink("b.im", (dir + "/a.im").c_str()), 0);
  ASSERT_EQ(symlink("a.im", (dir + "/b.im").c_str()), 0);
  ASSERT_EQ(symlink("d", (dir + "/c").c_str()), 0);
  ASSERT_EQ(symlink("c", (dir + "/d").c_str()), 0);
  for (const char *name : {"/a.im", "/c/app.im"}) {
    int error = 0;
    EXPECT_EQ(pdOpenImage((dir + name).c_str(), pdImageWriteMode, &error), -1) << name;
    EXPECT_EQ(error, ELOOP) << name;
  }
  for (const char *link : {"/a.im", "/b.im", "/c", "/d"}) {
    struct stat st;
    ASSERT_EQ(lstat((dir + link).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << link << " is still a link";
  }
  EXPECT_EQ(entryCount(dir), 4) << "no temporary was made";
}

// A save writes a temporary named after the image and its process; a
// successful save removes the temporaries that saves of the same image in
// processes now gone left behind, and nothing else.
TEST(ImageFileAccess, SaveRemovesTemporariesOfKilledSaves) {
  std::string dir = testScratchDir() + "/stale";
  mkdir(dir.c_str(), 0777);
  std::string target = dir + "/app.im";
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  waitpid(gone, nullptr, 0);
  auto exists = [](const std::string &path) { return access(path.c_str(), F_OK) == 0; };
  const std::string stale = target + ".saving-" + std::to_string(gone) + "-a1b2c3";
  const std::string running = target + ".saving-" + std::to_string(getppid()) + "-a1b2c3";
  const std::string otherImage = dir + "/other.im.saving-" + std::to_string(gone) + "-a1b2c3";
  const std::string notOurs = target + ".saving-notes";
  for (const std::string &f : {stale, running, otherImage, notOurs}) putFile(f, {7});

  int error;
  int fd = pdOpenImage(target.c_str(), pdImageWriteMode, &error);
  ASSERT_GE(fd, 0);
  std::string own = "ls " + dir + " | grep -c '^app.im.saving-" + std::to_string(getpid()) + "-'";
  FILE *p = popen(own.c_str(), "r");
  int count = 0;
  ASSERT_EQ(fscanf(p, "%d", &count), 1);
  pclose(p);
  EXPECT_EQ(count, 1) << "the temporary names the image and this process";
  q8 body[4] = {1, 2, 3, 4};
  ASSERT_EQ(pdWrite(fd, body, sizeof body, &error), 4);
  ASSERT_EQ(pdCloseImage(fd), 0);
  EXPECT_FALSE(exists(stale)) << "left by a save whose process is gone";
  EXPECT_TRUE(exists(running)) << "a save of a running process";
  EXPECT_TRUE(exists(otherImage)) << "another image's";
  EXPECT_TRUE(exists(notOurs)) << "not a temporary";
}

// A save after the program closed its standard input and error: the
// temporary takes a number above 2, so nothing written to standard error
// while it is open lands in the image, and the closed numbers stay closed.
TEST(ImageFileAccess, TemporaryNeverTakesAStandardDescriptor) {
  std::string target = testScratchDir() + "/closedStandard.im";
  std::vector<q8> body = patternBytes(1000, 3);
  pid_t child = fork();
  if (child == 0) {
    close(0);
    close(2);
    int error;
    int fd = pdOpenImage(target.c_str(), pdImageWriteMode, &error);
    if (fd < 0) _exit(10);
    if (fd <= 2) _exit(11);
    if (fcntl(0, F_GETFD) != -1 || fcntl(2, F_GETFD) != -1) _exit(12);
    if (pdWrite(fd, body.data(), q32(body.size()), &error) != longlong(body.size())) _exit(13);
    _exit(pdCloseImage(fd) == 0 ? 0 : 14);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 no temporary, 11 a standard number, 12 one left open, 13-14 the save";
  EXPECT_EQ(fileBytes(target), body);
}

// A name that cannot be opened fails with the errno that says why, for a
// save and a load alike: an empty name names no file (not a loop of links).
TEST(ImageFileAccess, NamesThatCannotBeOpenedFailWithTheirErrno) {
  const std::string overlong = "/tmp/" + std::string(6000, 'n') + ".im";
  struct Case {
    std::string name;
    int error;
  };
  for (const Case &c : {Case{"/nonexistent-dir/x.im", ENOENT}, Case{"", ENOENT}, Case{overlong, ENAMETOOLONG}}) {
    for (int mode : {pdImageWriteMode, 0}) {
      int error = 0;
      EXPECT_EQ(pdOpenImage(c.name.c_str(), mode, &error), -1) << c.name.size() << " mode " << mode;
      EXPECT_EQ(error, c.error) << c.name.size() << " mode " << mode;
    }
  }
}

TEST(ImageFileAccess, ReadLoopsOverPipeChunks) {
  // A pipe delivers at most what was written so far: the read must go on.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    for (int i = 0; i < 64; i++) {
      q8 chunk[100];
      memset(chunk, i, sizeof chunk);
      if (write(fds[1], chunk, sizeof chunk) != sizeof chunk) _exit(1);
      usleep(200);
    }
    _exit(0);
  }
  close(fds[1]);
  std::vector<q8> got(6400 + 10);
  int error;
  EXPECT_EQ(pdRead(fds[0], got.data(), q32(got.size()), &error), 6400);
  EXPECT_EQ(got[6399], 63);
  close(fds[0]);
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child) << "reaped, so no later wait for any child finds it";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// ---- The compressed body reader ---------------------------------------------

struct GzipBodyFixture : ::testing::Test {
  q32 zone = 0, buffer = 0;
  static constexpr q32 zoneBytesCount = 256 * 1024, bufferBytesCount = 4096;
  void SetUp() override {
    zone = arenaMap(zoneBytesCount, arenaRW);
    buffer = arenaMap(bufferBytesCount, arenaRW);
    ASSERT_NE(zone, 0u);
    setDecompressionWorkspaces(zone, zoneBytesCount, buffer, bufferBytesCount);
  }
  void TearDown() override {
    closeImageFile();
    imageBodyFormat = 0;
    setDecompressionWorkspaces(0, 0, 0, 0);
    arenaUnmap(zone, zoneBytesCount);
    arenaUnmap(buffer, bufferBytesCount);
  }
  // A file of a 512-byte header and the gzip member the system tool makes.
  std::string makeImage(const std::vector<q8> &body, const char *gzipFlags, const char *name) {
    std::string raw = testScratchDir() + "/" + name;
    putFile(raw, body);
    std::string gz = raw + ".gz";
    std::string command = std::string("gzip ") + gzipFlags + " -c " + raw + " > " + gz;
    EXPECT_EQ(system(command.c_str()), 0);
    std::vector<q8> file(512, 0xAB);
    std::vector<q8> member = fileBytes(gz);
    file.insert(file.end(), member.begin(), member.end());
    std::string image = raw + ".im";
    putFile(image, file);
    return image;
  }
  void openBody(const std::string &image) {
    int error;
    imageFilePtr = pdOpenImage(image.c_str(), 0, &error);
    ASSERT_GE(imageFilePtr, 0);
    q8 header[512];
    firstImageFileRead = true;
    ASSERT_EQ(readImageFile(header, 512), 512u);
    imageBodyFormat = 1;
  }
};

TEST_F(GzipBodyFixture, ReadsSystemGzipWithAndWithoutName) {
  std::vector<q8> body = patternBytes(300000, 7);
  for (const char *flags : {"-n", "-N", "-9 -N"}) {
    std::string image = makeImage(body, flags, "named.bin");
    openBody(image);
    std::vector<q8> got(body.size());
    q32 sections[] = {512, 12, 100000, 4, 0};
    q32 at = 0;
    for (q32 s : sections) {
      ASSERT_EQ(readImageFile(got.data() + at, s), s) << flags;
      at += s;
    }
    ASSERT_EQ(readImageFile(got.data() + at, q32(body.size()) - at), q32(body.size()) - at);
    EXPECT_EQ(got, body) << flags;
    EXPECT_TRUE(finishImageBody()) << flags << ": " << inflationFailure();
    closeImageFile();
  }
}

TEST_F(GzipBodyFixture, ShortAndDamagedBodiesFailWithoutLooping) {
  std::vector<q8> body = patternBytes(50000, 3);
  std::string image = makeImage(body, "-n", "short.bin");
  std::vector<q8> file = fileBytes(image);
  struct Case {
    const char *what;
    std::vector<q8> bytes;
    q32 ask;
    bool readOk, finishOk;
  };
  std::vector<q8> truncated(file.begin(), file.begin() + long(file.size() / 2));
  std::vector<q8> badCrc = file;
  badCrc[badCrc.size() - 6] ^= 0x55;
  std::vector<q8> badLength = file;
  badLength[badLength.size() - 2] ^= 0x01;
  std::vector<q8> reserved = file;
  reserved[512 + 3] |= 0x20;
  std::vector<q8> badMagic = file;
  badMagic[512] = 0x1E;
  std::vector<q8> noTrailer(file.begin(), file.end() - 8);
  std::vector<q8> corrupt = file;
  for (size_t i = 600; i < 700; i++) corrupt[i] = 0xFF;
  const Case cases[] = {
      {"half the file", truncated, q32(body.size()), false, false},
      {"asks more than the body", file, q32(body.size() + 1), false, false},
      {"asks less than the body", file, q32(body.size() - 1), true, false},
      {"CRC differs", badCrc, q32(body.size()), false, false},
      {"length differs", badLength, q32(body.size()), false, false},
      {"reserved flag", reserved, 10, false, false},
      {"not gzip", badMagic, 10, false, false},
      {"trailer absent", noTrailer, q32(body.size()), true, true},
      {"deflate data damaged", corrupt, q32(body.size()), false, false},
  };
  for (const Case &c : cases) {
    std::string path = testScratchDir() + "/case.im";
    putFile(path, c.bytes);
    openBody(path);
    std::vector<q8> got(c.ask);
    q32 answer = readImageFile(got.data(), c.ask);
    EXPECT_EQ(answer != 0, c.readOk) << c.what << ": " << inflationFailure();
    if (answer) { EXPECT_EQ(finishImageBody(), c.finishOk) << c.what; }
    closeImageFile();
  }
}

// ---- The zone allocator ------------------------------------------------------

TEST(InflateZone, BumpReuseAndLimits) {
  std::vector<q8> memory(64 * 1024 + 64);
  void *zone = memory.data() + (8 - uintptr_t(memory.data()) % 8) % 8;
  EXPECT_EQ(qvConflateInitAlloc(zone, zoneMinimumSize() - 1), nullptr);
  ASSERT_NE(qvConflateInitAlloc(zone, 64 * 1024), nullptr);
  auto *h = static_cast<AllocZoneHeader *>(zone);
  q8 *base = static_cast<q8 *>(zone);
  void *a = qvConflateAlloc(zone, 100, 4);
  EXPECT_EQ(a, base + zoneRecordsSize() + zoneBlockHeader);
  EXPECT_EQ(uintptr_t(a) % 8, 0u);
  EXPECT_EQ(h->azFree, zoneRecordsSize() + 408);
  void *b = qvConflateAlloc(zone, 10, 8);
  void *c = qvConflateAlloc(zone, 3, 1);
  qvConflateFree(zone, c);  // the newest block returns to the bump area
  EXPECT_EQ(h->azFree, zoneRecordsSize() + 408 + 88);
  while (qvConflateAlloc(zone, 100, 4)) {
  }
  qvConflateFree(zone, a);  // once the bump area is used up, an older block is reused exactly
  EXPECT_EQ(qvConflateAlloc(zone, 100, 4), a);
  EXPECT_EQ(qvConflateAlloc(zone, 131072, 1), nullptr) << "above the block limit";
  EXPECT_TRUE(wellFormedZone(zone));
  (void)b;
}

namespace {

// A zone of 40 KB filled with blocks of 1000 bytes, the first one freed.
struct FilledZone {
  std::vector<q8> memory = std::vector<q8>(40 * 1024);
  void *zone = memory.data() + (8 - uintptr_t(memory.data()) % 8) % 8;
  std::vector<void *> blocks;
  FilledZone() {
    EXPECT_NE(qvConflateInitAlloc(zone, 40 * 1024 - 8), nullptr);
    for (void *p; (p = qvConflateAlloc(zone, 1000, 1)) != nullptr;) blocks.push_back(p);
    EXPECT_GE(blocks.size(), 4u);
    qvConflateFree(zone, blocks[0]);
  }
};

}  // namespace

TEST(InflateZone, FreedNeighboursMergeForLargerRequest) {
  FilledZone z;
  qvConflateFree(z.zone, z.blocks[1]);
  EXPECT_EQ(qvConflateAlloc(z.zone, 1800, 1), z.blocks[0]);
}

// The zone lies in a byte object the image can write: a damaged length
// after a freed block ends the first-fit walk with no block, never a loop
// or a block outside the zone.
TEST(InflateZone, DamagedLengthsEndTheWalk) {
  struct Case {
    const char *what;
    q32 nextWord;  // written over the block after the freed one
  };
  const Case cases[] = {{"free block of length 0", 1}, {"used block of length 0", 0},
                        {"free block past the zone's end", 0x7FFFFFF9}, {"unaligned free length", 0x13}};
  for (const Case &c : cases) {
    FilledZone z;
    std::memcpy(static_cast<q8 *>(z.blocks[1]) - zoneBlockHeader, &c.nextWord, 4);
    EXPECT_EQ(qvConflateAlloc(z.zone, 1800, 1), nullptr) << c.what;
    EXPECT_EQ(qvConflateAlloc(z.zone, 1000, 1), z.blocks[0]) << c.what << ": the freed block still serves";
  }
}

// ---- The header ----------------------------------------------------------------

namespace {

// A consistent little-endian header with one old object.
std::vector<q8> minimalHeader() {
  std::vector<q8> h(512, 0);
  h[hdrImageType] = 9;
  h[hdrImageSubType] = 4;
  h[hdrPlatformFlags] = platformFlagLittleEndian;
  auto put = [&](q32 offset, q32 w) { memcpy(&h[offset], &w, 4); };
  put(hdrOldSpaceBase, 0x20000000);
  put(hdrBytesInOldSpace, 64);
  put(hdrOtBase, 0x20010000);
  put(hdrBytesInOt, 24);
  put(hdrPermSpaceBase, 0x30000000);
  put(hdrLargeSpaceBase, 0x10100000);
  put(hdrNewSpaceBase, 0x10000000);
  put(hdrHeapBase, 0x10000000);
  for (q32 o : {hdrEdenSize, hdrSurvivorSpaceSize, hdrLargeSpaceSize, hdrStackSpaceSize, hdrNMethodZoneSize,
                hdrHeadroomSize, hdrFixedSpaceSize})
    put(o, 10000);
  const char herald[] = "Test herald";
  memcpy(&h[hdrViHeraldString], herald, sizeof herald);
  return h;
}

std::vector<q8> swappedHeader(std::vector<q8> h) {
  h[hdrPlatformFlags] &= ~platformFlagLittleEndian;
  for (const int *lists[] = {headerOffsets, headerOffsets32}; const int *list : lists)
    for (const int *o = list; *o >= 0; o++) {
      q32 w;
      memcpy(&w, &h[q32(*o)], 4);
      w = imageSwap32(w);
      memcpy(&h[q32(*o)], &w, 4);
    }
  return h;
}

// Header tests leave no header behind for later tests.
struct ImageHeader : ::testing::Test {
  void SetUp() override { loadQuietly = true; }
  void TearDown() override {
    resetImageHeader();
    loadFailure = {};
    loadQuietly = false;
  }
};

}  // namespace

TEST_F(ImageHeader, ReadsBothByteOrdersAlike) {
  std::vector<q8> h = minimalHeader();
  h[hdrImageSubType] = 0;
  ASSERT_TRUE(parseImageHeader(h.data(), 512, true));
  memLayoutS little = imageLayout;
  EXPECT_EQ(little.fixedSpaceSize, 10000u);
  EXPECT_EQ(savedLastHash, 1u) << "a saved 0 is read as 1";
  EXPECT_FALSE(imageByteSwapRequired());
  ASSERT_TRUE(parseImageHeader(swappedHeader(h).data(), 512, true));
  EXPECT_TRUE(imageByteSwapRequired());
  little.platformFlags = imageLayout.platformFlags;
  EXPECT_EQ(memcmp(&little, &imageLayout, sizeof little), 0);
  EXPECT_EQ(imageLayout.oldSpaceCeiling, 0x30000000u);
  EXPECT_EQ(imageLayout.newSpaceCeiling, 0x10100000u);
}

TEST_F(ImageHeader, HeraldIsTerminatedAtItsLastByte) {
  std::vector<q8> h = minimalHeader();
  memset(&h[hdrViHeraldString], 'x', hdrViHeraldStringBytes);
  ASSERT_TRUE(parseImageHeader(h.data(), 512, true));
  EXPECT_EQ(strlen(viHeraldString), hdrViHeraldStringBytes - 1);
}

TEST_F(ImageHeader, RefusesInconsistentHeaders) {
  struct Case {
    const char *what;
    q32 offset, value;
  };
  const Case cases[] = {
      {"unaligned old base", hdrOldSpaceBase, 0x20000002},
      {"old table not a multiple of 12", hdrBytesInOt, 20},
      {"large table not a multiple of 20", hdrBytesInLt, 40 + 4},
      {"old space past 4 GiB", hdrOldSpaceBase, 0xFFFFFFF0},
      {"heap larger than memory", hdrBytesInPermSpace, 0xFFFFFF00},
      {"too many free entries", hdrNumThreadedOtEntries, 3},
      {"more free blocks than free slots", hdrNumThreadedData, 5},
      {"absurd eden factor", hdrEdenSize, 0xFFFFFFFF},
      {"threshold above one", hdrScavengeThresholdSize, 10001},
      {"absurd sandbar count", hdrNumSandbars, 0x7FFFFFFF},
  };
  for (const Case &c : cases) {
    std::vector<q8> h = minimalHeader();
    memcpy(&h[c.offset], &c.value, 4);
    EXPECT_FALSE(parseImageHeader(h.data(), 512, true)) << c.what;
  }
}

TEST_F(ImageHeader, TypeChecksAndShortHeader) {
  std::vector<q8> h = minimalHeader();
  EXPECT_FALSE(parseImageHeader(h.data(), 511, false));
  h[hdrImageType] = 10;
  EXPECT_FALSE(parseImageHeader(h.data(), 512, true));
  EXPECT_EQ(viHeraldString[0], 0) << "64-bit report uses the engine's own herald";
  h[hdrImageType] = 9;
  h[hdrImageSubType] = 5;
  EXPECT_FALSE(parseImageHeader(h.data(), 512, false));
}

TEST_F(ImageHeader, SnapshotHeaderRoundTripsAndChecksums) {
  std::vector<q8> h = minimalHeader();
  h[hdrImageSubType] = 1;
  ASSERT_TRUE(parseImageHeader(h.data(), 512, true));
  q8 out[512];
  buildSnapshotHeader(out, imageLayout, 0x20010000, 77, promotingLoad);
  EXPECT_EQ(out[hdrImageSubType], imageSubTypeSnapshotNode);
  EXPECT_EQ(out[hdrLoadPolicy], promotingLoad);
  EXPECT_EQ(out[hdrFullStop], 0x2E);
  q32 sum = 0;
  for (int i = 0; i < 508; i += 2) sum += out[i] + out[i + 1] * 65536u;
  EXPECT_EQ(out[508] | out[509] << 8 | out[510] << 16 | q32(out[511]) << 24, sum);
  memLayoutS first = imageLayout;
  ASSERT_TRUE(parseImageHeader(out, 512, true));
  EXPECT_EQ(loadPolicy, promotingLoad);
  EXPECT_EQ(savedLastHash, 77u);
  EXPECT_EQ(imageLayout.bytesInOt, first.bytesInOt);
  EXPECT_STREQ(viHeraldString, "Test herald");
}
