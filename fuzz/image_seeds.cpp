// Writes the fuzzer's seed images with the project's own test-image writer:
// small images of every variant the loader reads.
#include "imagewriter/imageWriter.h"

#include <cstdio>
#include <string>

using namespace imagewriter;

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: image_seeds directory\n");
    return 2;
  }
  std::string dir = argv[1];
  struct Seed {
    const char *name;
    void (*set)(ImageOptions &);
  };
  const Seed seeds[] = {
      {"plain", [](ImageOptions &) {}},
      {"bigEndian", [](ImageOptions &o) { o.bigEndian = true; }},
      {"gzip", [](ImageOptions &o) { o.gzip = true; }},
      {"segments", [](ImageOptions &o) { o.oldSegments = 3; }},
      {"perm", [](ImageOptions &o) { o.permSpace = o.permFreeData = true; }},
      {"newLargeFixed", [](ImageOptions &o) { o.newSpace = o.largeSpace = o.fixedSpace = true; o.fixedSegments = 2; }},
      {"free", [](ImageOptions &o) { o.freeOtEntries = o.freeMarkedOtEntry = o.freeData = true; }},
      {"subtype1", [](ImageOptions &o) { o.subType = 1; o.freeData = true; }},
      {"promoted", [](ImageOptions &o) { o.loadPolicy = promotingLoad; }},
      {"relocated", [](ImageOptions &o) { o.heapBlockStart = 0x08000000; o.bigEndian = o.permSpace = true; }},
      // Moved by the load: words of a body that lost its pointer flag stay
      // the saving engine's addresses, which name nothing here.
      {"relocatedPlain", [](ImageOptions &o) { o.heapBlockStart = 0x0C000000; }},
  };
  int failures = 0;
  for (const Seed &s : seeds) {
    ImageOptions o;
    o.registrySlots = 48;
    s.set(o);
    std::string path = dir + "/seed-" + s.name + ".im";
    if (!writeTestImage(path, o)) {
      fprintf(stderr, "image_seeds: could not write %s\n", path.c_str());
      failures++;
    }
  }
  return failures ? 1 : 0;
}
