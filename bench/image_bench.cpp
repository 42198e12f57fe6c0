// Load time of a large image (64 MB of objects from the test-image writer)
// against reading the same file into a buffer, for a plain body, a gzip
// body and an image of the other byte order.  The counter xRead is the
// load time divided by the raw read time of the same file.  For the default
// image (build/resource.im): its whole load, and the check of every
// object's shape against its class alone, which start-up pays once.
#include "imagewriter/imageWriter.h"
#include "mman/mmLoad.h"
#include "mman/mmLoadShape.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr q32 bulkBytes = 64u << 20;

struct BenchImage {
  std::string path;
  double readSeconds = 0;
};

double readFileSeconds(const std::string &path) {
  std::vector<char> buffer;
  auto begin = std::chrono::steady_clock::now();
  int fd = open(path.c_str(), O_RDONLY);
  off_t size = lseek(fd, 0, SEEK_END);
  lseek(fd, 0, SEEK_SET);
  buffer.resize(size_t(size));
  for (size_t done = 0; done < buffer.size();) {
    ssize_t n = read(fd, buffer.data() + done, buffer.size() - done);
    if (n <= 0) break;
    done += size_t(n);
  }
  close(fd);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

const BenchImage &benchImage(bool gzip, bool bigEndian) {
  static BenchImage images[2][2];
  BenchImage &b = images[gzip][bigEndian];
  if (b.path.empty()) {
    imagewriter::ImageOptions o;
    o.bulkBytes = bulkBytes;
    o.gzip = gzip;
    o.bigEndian = bigEndian;
    b.path = std::string("/tmp/image_bench_") + (gzip ? "gzip" : "plain") + (bigEndian ? "_swapped" : "") + ".im";
    if (!imagewriter::writeTestImage(b.path, o)) {
      fprintf(stderr, "image_bench: cannot write %s\n", b.path.c_str());
      exit(1);
    }
    double best = 1e9;
    for (int i = 0; i < 5; i++) best = std::min(best, readFileSeconds(b.path));
    b.readSeconds = best;
  }
  return b;
}

void readImage(benchmark::State &state, bool gzip, bool bigEndian) {
  const BenchImage &b = benchImage(gzip, bigEndian);
  for (auto _ : state) benchmark::DoNotOptimize(readFileSeconds(b.path));
}

void loadImage(benchmark::State &state, bool gzip, bool bigEndian) {
  const BenchImage &b = benchImage(gzip, bigEndian);
  double total = 0;
  for (auto _ : state) {
    auto begin = std::chrono::steady_clock::now();
    loadQuietly = true;
    bool ok = loadImageHeader(b.path.c_str(), true) && loadObjectMemoryBody() && bindObjectMemory();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    state.PauseTiming();
    if (!ok) state.SkipWithError(loadFailure.message ? loadFailure.message : "load failed");
    unloadObjectMemory();
    state.ResumeTiming();
  }
  state.counters["xRead"] = total / double(state.iterations()) / b.readSeconds;
}

// build/resource.im, beside this program's directory; empty when missing.
std::string defaultImage() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  std::string dir(self, size_t(n));
  dir = dir.substr(0, dir.rfind('/'));
  std::string image = dir.substr(0, dir.rfind('/')) + "/resource.im";
  return access(image.c_str(), R_OK) == 0 ? image : "";
}

bool loadQuietlyFrom(const std::string &path) {
  loadQuietly = true;
  return loadImageHeader(path.c_str(), true) && loadObjectMemoryBody() && bindObjectMemory();
}

void loadDefaultImage(benchmark::State &state) {
  std::string image = defaultImage();
  if (image.empty()) return state.SkipWithError("no default image (build resource.im)");
  for (auto _ : state) {
    bool ok = loadQuietlyFrom(image);
    state.PauseTiming();
    if (!ok) state.SkipWithError("the default image did not load");
    unloadObjectMemory();
    state.ResumeTiming();
  }
}

void checkDefaultImageShapes(benchmark::State &state) {
  std::string image = defaultImage();
  if (image.empty()) return state.SkipWithError("no default image (build resource.im)");
  if (!loadQuietlyFrom(image)) return state.SkipWithError("the default image did not load");
  for (auto _ : state)
    if (!loadedShapesOk()) state.SkipWithError("the default image's shapes disagree");
  unloadObjectMemory();
}

}  // namespace

BENCHMARK(loadDefaultImage)->Unit(benchmark::kMicrosecond);
BENCHMARK(checkDefaultImageShapes)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(readImage, plain, false, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(loadImage, plain, false, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(loadImage, gzip, true, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(loadImage, byteSwapped, false, true)->Unit(benchmark::kMillisecond);
