// libFuzzer target over the image header reader and the whole loader: the
// input is an image file.  Every load runs quietly (failures are recorded,
// never printed or fatal) and is torn down again, so one process loads
// many images.  A fatal report from any other part of the engine would end
// the process; the exits are wrapped so that it unwinds to here instead.
// A loaded image also meets the start-up steps that read registry objects
// (the debug aids, the error-code table).  Half the mutations know the
// file's structure (image_mutator), half are libFuzzer's byte-wise ones.
#include "ext/exInit.h"
#include "ext/exOptions.h"
#include "image_mutator.h"
#include "mman/mmImageFile.h"
#include "mman/mmLoad.h"
#include "mman/mmPrint.h"

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {
std::jmp_buf escape;
bool inLoad;
std::string inputPath;
}  // namespace

// vmExit(int) and pdExit(int) by their linker names (wrapped in CMakeLists.txt).
extern "C" [[noreturn]] void __real__Z6vmExiti(int status);
extern "C" [[noreturn]] void __wrap__Z6vmExiti(int status) {
  if (inLoad) std::longjmp(escape, 1);
  __real__Z6vmExiti(status);
}
extern "C" [[noreturn]] void __real__Z6pdExiti(int status);
extern "C" [[noreturn]] void __wrap__Z6pdExiti(int status) {
  if (inLoad) std::longjmp(escape, 1);
  __real__Z6pdExiti(status);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (inputPath.empty()) inputPath = "/tmp/image_fuzz_input." + std::to_string(getpid()) + ".im";
  loadQuietly = true;
  parseImageHeader(data, q32(size), true);
  loadFailure = {};
  resetImageHeader();
  FILE *f = fopen(inputPath.c_str(), "wb");
  if (!f) return 0;
  fwrite(data, 1, size, f);
  fclose(f);
  inLoad = true;
  if (setjmp(escape) == 0) {
    if (loadImageHeader(inputPath.c_str(), true) && loadObjectMemoryBody() && bindObjectMemory()) {
      initDebugPrims();
      registerKnownIndices();
    }
  }
  inLoad = false;
  unloadObjectMemory();
  loadQuietly = false;
  return 0;
}

extern "C" size_t LLVMFuzzerMutate(uint8_t *data, size_t size, size_t maxSize);

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t maxSize, unsigned int seed) {
  if (seed & 1) {
    size_t mutated = mutateImageStructure(data, size, maxSize, seed >> 1);
    if (mutated) return mutated;
  }
  return LLVMFuzzerMutate(data, size, maxSize);
}
