// Loading images in a test process, and comparing what was loaded with
// what the writer wrote.
#include "support/imageHeap.h"

#include "mman/mmInflate.h"
#include "mman/mmImageFile.h"
#include "mman/mmLoad.h"
#include "mman/mmObj.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

using namespace imagewriter;

// Runs the load stages in order and stops at the first that fails. Clearing loadFailure first
// keeps an earlier test's reason from being taken for this one's. The policy name is reset
// afterwards, so the settings don't keep a pointer to the caller's string. loadQuietly stays set
// until unloadTestImage.
bool loadTestImage(const std::string &path, const char *policyName) {
  loadQuietly = true;
  loadFailure = {};
  loadSettings.policyName = policyName;
  bool ok = loadImageHeader(path.c_str(), true) && loadObjectMemoryBody() && bindObjectMemory();
  loadSettings.policyName = nullptr;
  return ok;
}

// Also runs after a failed load, since ScopedTestImage calls it whatever its ok says.
void unloadTestImage() {
  unloadObjectMemory();
  loadQuietly = false;
}

namespace {

std::string hex(q32 v) {
  char b[16];
  snprintf(b, sizeof b, "0x%x", v);
  return b;
}

// Keeps a one-to-one pairing of written objects and loaded oops in two maps. A pair in work has
// been matched by identity, but its contents are still to be compared; problem stays empty until
// the first difference.
struct Comparer {
  const WrittenImage &w;
  bool checkOldRtContents, checkRtContents;
  std::map<ObjId, oop> paired;
  std::map<oop, ObjId> pairedBack;
  std::vector<std::pair<ObjId, oop>> work;
  std::string problem;

  // An object met again must have the same oop as before and is not queued twice, which is what
  // ends the walk on cyclic graphs.
  bool pair(ObjId id, oop o, const std::string &where) {
    auto it = paired.find(id);
    if (it != paired.end()) {
      if (it->second != o) problem = where + ": object " + std::to_string(id) + " loaded twice as different oops";
      return problem.empty();
    }
    if (!oopIsObj(o)) {
      problem = where + ": a reference loaded as " + hex(o);
      return false;
    }
    // Catches what the lookup by id can't: if objects 5 and 9 both load at one oop, 9 is new to
    // paired but its oop already belongs to 5.
    if (pairedBack.count(o)) {
      problem = where + ": two written objects share loaded oop " + hex(o);
      return false;
    }
    paired[id] = o;
    pairedBack[o] = id;
    work.push_back({id, o});
    return true;
  }

  bool field(Value v, oop loaded, const std::string &where) {
    if (isRef(v)) return pair(refId(v), loaded, where);
    if (v != loaded) problem = where + ": immediate " + hex(v) + " loaded as " + hex(loaded);
    return problem.empty();
  }

  // Compares class and header before the body, because the body loops index the loaded object by
  // the written object's counts and so need the sizes to agree.
  bool one(ObjId id, oop o) {
    const Obj &obj = w.graph.obj(id);
    std::string where = "object " + std::to_string(id) + (obj.name.empty() ? "" : " (" + obj.name + ")");
    if (!pair(obj.cls, objClassTag(o), where + " class")) return false;
    // The comma operator stores the message and then answers false.
    if (objHasPtrs(o) != obj.hasPtrs()) return problem = where + ": pointer flag differs", false;
    if (objDataSize(o) != obj.byteSize())
      return problem = where + ": size " + std::to_string(objDataSize(o)) + " for " +
                       std::to_string(obj.byteSize()), false;
    if (objHash(o) != obj.hash) return problem = where + ": hash differs", false;
    if (objIsImmutable(o) != obj.immutable) return problem = where + ": immutability differs", false;
    if (objIsWeak(o) != obj.weak || objIsEphemeron(o) != obj.ephemeron)
      return problem = where + ": weakness differs", false;
    bool isRegistry = id == w.registry;
    switch (obj.body) {
    case Body::Pointers:
      for (size_t i = 0; i < obj.slots.size(); i++) {
        if (isRegistry && i >= 40) continue;  // run-time slots are nilled at load
        if (isRegistry && (i == 35 || i == 36) && obj.slots[i] == w.graph.nilV()) continue;
        if (!field(obj.slots[i], objOopPtr(o)[i], where + " slot " + std::to_string(i))) return false;
      }
      return true;
    case Body::RawWords:
      // Only the words are skipped here; class, size, hash and flags have been compared already.
      if (!checkOldRtContents && id == w.registrySlot(35)) return true;
      if (!checkRtContents && id == w.registrySlot(31)) return true;
      for (size_t i = 0; i < obj.slots.size(); i++) {
        oop loaded = objOopPtr(o)[i];
        // A masked word must match bit for bit, others are compared as fields. A failed field has
        // set problem itself, so the raw message is written only when problem is still empty.
        if (obj.rawMask[i] ? loaded != obj.slots[i] : !field(obj.slots[i], loaded, where + " word " + std::to_string(i)))
          return problem.empty() ? (problem = where + " raw word " + std::to_string(i) + " differs", false) : false;
      }
      return true;
    default:
      if (!obj.bytes.empty() && memcmp(objBytePtr(o), obj.bytes.data(), obj.bytes.size()) != 0)
        return problem = where + ": bytes differ", false;
      return true;
    }
  }
};

}  // namespace

std::string compareWithGraph(const WrittenImage &written, bool checkOldRtContents, bool checkRtContents) {
  Comparer c{written, checkOldRtContents, checkRtContents, {}, {}, {}, {}};
  if (!c.pair(written.registry, sysOopRegistryOop, "registry")) return c.problem;
  while (!c.work.empty()) {
    // Copies the pair, since pop_back destroys the element.
    auto [id, o] = c.work.back();
    c.work.pop_back();
    if (!c.one(id, o)) return c.problem;
  }
  return "";
}

size_t reachableObjects() {
  std::map<oop, bool> seen;
  std::vector<oop> work{sysOopRegistryOop};
  seen[sysOopRegistryOop] = true;
  while (!work.empty()) {
    oop o = work.back();
    work.pop_back();
    std::vector<oop> next{objClassTag(o)};
    if (objHasPtrs(o))
      for (q32 i = 0, n = objOopDataSlots(o); i < n; i++) next.push_back(objOopPtr(o)[i]);
    // Looking up seen[r] inserts the entry, and it is marked as soon as it is queued, so the map's
    // size counts each object once, the registry included.
    for (oop r : next)
      if (oopIsObj(r) && !seen[r]) {
        seen[r] = true;
        work.push_back(r);
      }
  }
  return seen.size();
}

// Answers an empty vector for an unopenable file as well as for an empty one.
std::vector<unsigned char> readWholeFile(const std::string &path) {
  std::vector<unsigned char> bytes;
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return bytes;
  // The int keeps a 0xFF byte distinct from EOF.
  for (int c; (c = fgetc(f)) != EOF;) bytes.push_back(q8(c));
  fclose(f);
  return bytes;
}
