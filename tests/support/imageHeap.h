// Loading images in a test process: a quiet load (failures recorded, never
// printed or fatal), the teardown that gives the heap back so that the next
// test can load again, and a structural comparison of the loaded memory
// with the graph the test-image writer wrote.
#pragma once
#include "imagewriter/imageWriter.h"
#include "mman/mmLoad.h"
#include "support/scratchDir.h"

#include <string>

// Loads [path] as the engine does (header, body, relocation, binding) with
// load policy option [policyName] (null: the header's).  Answers true when
// loaded; otherwise loadFailure says why.  The heap stays until
// unloadTestImage.
bool loadTestImage(const std::string &path, const char *policyName = nullptr);
void unloadTestImage();

// Walks the written graph from the registry and the loaded memory from
// sysOopRegistryOop in step, pairing objects; answers "" when every class,
// flag, size, byte and field agrees, else the first difference.
// Slots 35 and 36 are compared only when the image held a table and a queue
// there (the loader makes them otherwise), and the old remembered table's
// contents only when [checkOldRtContents] (a demoting load empties it),
// the remembered table's only when [checkRtContents] (a snapshot that
// emptied new space first saves it empty).
std::string compareWithGraph(const imagewriter::WrittenImage &written, bool checkOldRtContents = true,
                             bool checkRtContents = true);

// Counts the objects reachable from the registry in the loaded memory.
size_t reachableObjects();

std::vector<unsigned char> readWholeFile(const std::string &path);

// RAII form: unloads on scope exit.
struct ScopedTestImage {
  bool ok;
  explicit ScopedTestImage(const std::string &path, const char *policyName = nullptr)
      : ok(loadTestImage(path, policyName)) {}
  ~ScopedTestImage() { unloadTestImage(); }
};
