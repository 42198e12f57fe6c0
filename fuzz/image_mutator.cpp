// The structure-aware image mutator.  It reads the header as the loader
// does (word order from header byte 44), finds each body section from the
// header's lengths, and maps saved oops and data addresses to file offsets,
// through the old segment map when old space was saved in several segments.
#include "image_mutator.h"

#include "mman/mmImageFormat.h"
#include "mman/mmRegistry.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <random>
#include <vector>

namespace {

// Bits and fields of an entry's flag word.
constexpr q32 pointersBit = 1u << 31;
constexpr q32 gcSpecialBit = 1u << 14;
constexpr int sizeShift = 16;
constexpr q32 sizeMask = 0x7ffu << sizeShift;

struct Section {
  size_t start = 0, bytes = 0;
};

// The header field that gives each section's length; the segment map's
// length follows from the sandbar count instead.
constexpr int sectionLengthField[imageBodySectionCount] = {
    hdrBytesInPermSpace, hdrBytesInPermOt, hdrBytesInNewSpace, hdrBytesInLargeSpace, hdrBytesInLt,
    hdrBytesInFixedSpace, hdrBytesInFt,   hdrBytesInOldSpace, -1,                   hdrBytesInOt};

struct Image {
  uint8_t *data;
  size_t size;
  bool bigEndian;
  Section sections[imageBodySectionCount];
  std::mt19937 rng;

  q32 word(size_t at) const {
    q32 w;
    memcpy(&w, data + at, 4);
    return bigEndian ? imageSwap32(w) : w;
  }
  void setWord(size_t at, q32 w) {
    if (bigEndian) w = imageSwap32(w);
    memcpy(data + at, &w, 4);
  }
  bool holdsWord(size_t at) const { return at + 4 <= size; }
  q32 below(q32 n) { return n == 0 ? 0 : q32(rng() % n); }
  bool coin() { return rng() & 1; }

  static bool within(q32 addr, q32 base, q32 bytes) { return addr >= base && addr - base < bytes; }

  // The old segment map's records: (data base, data bytes, table base, table bytes).
  size_t segments() const {
    q32 n = word(hdrNumSandbars);
    return n == 0 ? 0 : size_t(n) + 1;
  }
  q32 segField(size_t i, int field) const {
    size_t at = sections[sectionOldSegmentMap].start + 16 * i + 4 * size_t(field);
    return holdsWord(at) ? word(at) : 0;
  }

  // A space saved as one block: its header base and length fields and its section.
  struct SavedSpace {
    int baseField, bytesField, section;
  };

  // The file offset of saved address [a] in one of [flat] or in old space
  // ([old], through the segment map's fields [segBase] and [segBase] + 1
  // when it was saved in several segments); 0 when it lies in none.
  size_t fileOffset(q32 a, std::initializer_list<SavedSpace> flat, SavedSpace old, int segBase) const {
    for (const SavedSpace &s : flat)
      if (within(a, word(size_t(s.baseField)), word(size_t(s.bytesField))))
        return sections[s.section].start + (a - word(size_t(s.baseField)));
    if (segments() == 0)
      return within(a, word(size_t(old.baseField)), word(size_t(old.bytesField)))
                 ? sections[old.section].start + (a - word(size_t(old.baseField)))
                 : 0;
    for (size_t i = 0, before = 0; i < segments(); before += segField(i, segBase + 1), i++)
      if (within(a, segField(i, segBase), segField(i, segBase + 1)))
        return sections[old.section].start + before + (a - segField(i, segBase));
    return 0;
  }

  // The file offset of the entry of saved oop [o], or 0.
  size_t entryAt(q32 o) const {
    if (o == 0 || (o & 3)) return 0;
    size_t at = fileOffset(o, {{hdrPermOtBase, hdrBytesInPermOt, sectionPermOt}, {hdrNewSpaceBase, hdrBytesInNewSpace, sectionNewSpace}},
                           {hdrOtBase, hdrBytesInOt, sectionOldOt}, 2);
    return at && at + imageOtEntryBytes <= size ? at : 0;
  }

  // The file offset of saved data address [p], or 0.
  size_t dataAt(q32 p) const {
    size_t at = fileOffset(p, {{hdrPermSpaceBase, hdrBytesInPermSpace, sectionPermData}, {hdrNewSpaceBase, hdrBytesInNewSpace, sectionNewSpace}},
                           {hdrOldSpaceBase, hdrBytesInOldSpace, sectionOldData}, 0);
    return at && holdsWord(at) ? at : 0;
  }

  // Registry slot [i] as saved, or 0.
  size_t registrySlotAt(int i) const {
    size_t e = entryAt(word(hdrSysOopRegistryOop));
    if (!e) return 0;
    size_t body = dataAt(word(e));
    return body && holdsWord(body + 4 * size_t(i)) ? body + 4 * size_t(i) : 0;
  }
  q32 registrySlot(int i) const {
    size_t at = registrySlotAt(i);
    return at ? word(at) : 0;
  }

  // An object near the registry: the registry, an object of a fixed slot,
  // that object's class, or one of its fields.  Answers its saved oop.
  q32 pickObject() {
    q32 o = registrySlot(int(below(numGuaranteedIndices)));
    switch (below(6)) {
    case 0: return word(hdrSysOopRegistryOop);
    case 1:
      if (size_t e = entryAt(o)) return word(e + 4);  // its class
      return o;
    case 2:
      if (size_t e = entryAt(o); e && (word(e + 8) & pointersBit))
        if (size_t body = dataAt(word(e)); body) return word(body + 4 * below(4));
      return o;
    default: return o;
    }
  }

  bool mutateEntry() {
    size_t e = entryAt(pickObject());
    if (!e) return false;
    q32 misc = word(e + 8);
    static constexpr q32 sizes[] = {0, 4, 12, 25, 28, 2015, 2016, 2017, 2018, 2019, 2047};
    switch (below(8)) {
    case 0:
    case 7:  // pointer flag gone with a short body: no single bit flip does both
      setWord(e + 8, (misc & ~(pointersBit | sizeMask)) | (q32(coin() ? 28 : 25) << sizeShift));
      break;
    case 1: setWord(e + 8, misc ^ pointersBit); break;
    case 2: setWord(e + 8, (misc & ~sizeMask) | (sizes[below(std::size(sizes))] << sizeShift)); break;
    case 3: setWord(e + 8, misc ^ (1u << below(32)) ^ (coin() ? gcSpecialBit : 0)); break;
    case 4: {  // another well-known object, nothing, a class tag, a neighbour
      q32 choices[] = {registrySlot(int(below(numGuaranteedIndices))), 0, q32(19), q32(23), q32(below(64) * 4 + 3),
                       word(e + 4) + 12, word(e + 4) - 12};
      setWord(e + 4, choices[below(std::size(choices))]);
      break;
    }
    case 5: {  // the body moved a little, to nothing, or to another object's body
      size_t other = entryAt(registrySlot(int(below(numGuaranteedIndices))));
      q32 choices[] = {word(e) + 4 * (below(16) + 1), word(e) - 4 * (below(16) + 1), 0, other ? word(other) : 4};
      setWord(e, choices[below(std::size(choices))]);
      break;
    }
    case 6: {  // a registry slot names something else
      size_t at = registrySlotAt(int(below(numGuaranteedIndices)));
      if (!at) return false;
      q32 choices[] = {registrySlot(int(below(numGuaranteedIndices))), q32(below(1000) * 4 + 3), 0, word(at) + 12};
      setWord(at, choices[below(std::size(choices))]);
      break;
    }
    }
    return true;
  }

  int pickSection() {
    int present[imageBodySectionCount], n = 0;
    for (int s = 0; s < int(imageBodySectionCount); s++)
      if (sections[s].bytes && sections[s].start < size) present[n++] = s;
    return n ? present[below(q32(n))] : -1;
  }

  // The file cut inside a section.
  bool truncate() {
    int s = pickSection();
    if (s < 0) return false;
    size = std::min(size, sections[s].start + below(q32(sections[s].bytes)));
    return true;
  }

  // A section shorter by whole words (or entries), its header length with it.
  bool shrink() {
    int s = pickSection();
    if (s < 0 || sectionLengthField[s] < 0) return false;
    Section &sec = sections[s];
    q32 unit = (s == sectionPermOt || s == sectionOldOt) ? imageOtEntryBytes : 4;
    q32 cut = unit * (below(4) + 1);
    if (cut > sec.bytes || sec.start + sec.bytes > size) return false;
    memmove(data + sec.start + sec.bytes - cut, data + sec.start + sec.bytes, size - (sec.start + sec.bytes));
    size -= cut;
    setWord(size_t(sectionLengthField[s]), q32(sec.bytes - cut));
    imageStoreChecksum(data);
    return true;
  }

  // Two sections exchange places; the header still gives the old order.
  bool swap() {
    int a = pickSection(), b = pickSection();
    if (a < 0 || b < 0 || a == b) return false;
    if (a > b) std::swap(a, b);
    size_t from = sections[a].start, mid = sections[a].start + sections[a].bytes;
    size_t to = std::min(size, sections[b].start + sections[b].bytes);
    if (mid > to) return false;
    // [a ... b] becomes [b, what lay between, a].
    std::vector<uint8_t> copy(data + from, data + to);
    size_t bBytes = to - sections[b].start, between = sections[b].start - mid;
    memcpy(data + from, copy.data() + (copy.size() - bBytes), bBytes);
    memcpy(data + from + bBytes, copy.data() + sections[a].bytes, between);
    memcpy(data + from + bBytes + between, copy.data(), sections[a].bytes);
    return true;
  }

  // The header names another object as the registry.
  bool moveRegistry() {
    q32 o = registrySlot(int(below(numGuaranteedIndices)));
    if (!entryAt(o)) return false;
    setWord(hdrSysOopRegistryOop, o);
    imageStoreChecksum(data);
    return true;
  }

  // Any entry of the old or perm table gets the class of the entry just
  // above or below its class: one byte of damage that still names an
  // entry in use, so only the check of its shape against that class's
  // format can tell.
  bool moveClassWord() {
    const Section &t = sections[coin() ? sectionOldOt : sectionPermOt];
    q32 entries = q32(t.bytes / imageOtEntryBytes);
    if (entries == 0 || t.start + t.bytes > size) return false;
    size_t at = t.start + size_t(imageOtEntryBytes) * below(entries) + 4;
    q32 cls = word(at);
    if (cls == 0 || (cls & 3)) return false;
    setWord(at, coin() ? cls + imageOtEntryBytes : cls - imageOtEntryBytes);
    return true;
  }

  bool mutateOnce() {
    switch (below(13)) {
    case 0: return truncate();
    case 1: return shrink();
    case 2: return swap();
    case 3: return moveRegistry();
    case 4: return moveClassWord();
    default: return mutateEntry();
    }
  }
};

bool readLayout(Image &im) {
  if (im.size < imageHeaderBytes || im.data[hdrImageFileFormat] != imageFormatPlain) return false;
  size_t at = imageHeaderBytes;
  for (int s = 0; s < int(imageBodySectionCount); s++) {
    size_t bytes = sectionLengthField[s] >= 0 ? im.word(size_t(sectionLengthField[s])) : 0;
    if (s == sectionOldSegmentMap && im.word(hdrNumSandbars)) bytes = imageSegMapEntryBytes * (size_t(im.word(hdrNumSandbars)) + 1);
    if (bytes > im.size) return false;
    im.sections[s] = {at, bytes};
    at += bytes;
  }
  return true;
}

}  // namespace

size_t mutateImageStructure(uint8_t *data, size_t size, size_t maxSize, unsigned seed) {
  Image im{data, std::min(size, maxSize), false, {}, std::mt19937(seed)};
  if (im.size < imageHeaderBytes) return 0;
  im.bigEndian = (data[hdrPlatformFlags] & platformFlagLittleEndian) == 0;
  if (!readLayout(im)) return 0;
  int changes = 1 + int(im.below(3)), done = 0;
  for (int tries = 0; tries < 8 && done < changes; tries++)
    if (im.mutateOnce()) done++;
  return done ? im.size : 0;
}
