// The remembered table and the old remembered table: registration, binding
// at load and preparation for a snapshot.  Registration keeps the flag and
// the listing in step: the flag is set exactly when the object is an entry.
#include "mman/mmRemember.h"

#include "plat/lnxArena.h"

#include <cstring>

rememberedTable rt;
oop rtOop;
bool tenureToShrinkRememberedTable;
oop oldRtOop;

namespace {

constexpr q32 inRtBit = 1u << 28;
constexpr q32 inOldRtBit = 1u << 15;

// The flag word of an object-table entry (third word).
inline q32 &miscOf(oop o) { return hostPtrTo<q32>(o)[2]; }

// Segment body of the old remembered table: used, next, prev, contents.
inline q32 *segBody(oop seg) { return hostPtrTo<q32>(hostPtrTo<q32>(seg)[0]); }

}  // namespace

void setRtWarningThreshold() {
  rt.warningThreshold = rt.boundary - 10 * 4;
  q32 capacity = (rt.boundary - rt.firstSlot) / 4;
  if (rt.firstFreeSlot + (capacity / 10) * 4 >= rt.warningThreshold) rt.warningThreshold = rt.boundary;
}

bool registerInRt(oop ooop) {
  if (miscOf(ooop) & inRtBit) return true;
  if (rt.firstFreeSlot >= rt.warningThreshold) {
    rt.warningThreshold = rt.boundary;
    if (rt.firstFreeSlot >= rt.boundary) return false;
  }
  *hostPtrTo<oop>(rt.firstFreeSlot) = ooop;
  rt.firstFreeSlot += 4;
  miscOf(ooop) |= inRtBit;
  return true;
}

bool registerInOldRt(oop ooop) {
  if (miscOf(ooop) & inOldRtBit) return true;
  if (oldRtOop == 0) return false;
  q32 *seg = segBody(oldRtOop);
  if (memIndex(seg[0]) >= oldRtSegEntries) return false;
  seg[3 + seg[0]] = ooop;
  seg[0] += 1;
  miscOf(ooop) |= inOldRtBit;
  return true;
}

void canonicalizeRt() {
  if (rt.firstFreeSlot < rt.boundary)
    memset(hostPtr(rt.firstFreeSlot), 0, rt.boundary - rt.firstFreeSlot);
}

bool initRt(bool, bool) { return false; }
int objReallyInRt(oop ooop) {
  for (q32 p = rt.firstSlot; p < rt.firstFreeSlot; p += 4)
    if (*hostPtrTo<oop>(p) == ooop) return int((p - rt.firstSlot) / 4 + 1);
  return 0;
}
bool initOldRt(bool, bool) { return true; }
bool createOldRt() { return false; }
void cacheOldRtOop() {}
void emptyOldRt() {}
bool initPermObj(oop, bool *) { return true; }
bool initPermObjIfNotSystemObj(oop, bool *) { return true; }
memUIndex oldRtEntryCount() { return 0; }
void resetRememberedTables() {
  rt = {};
  rtOop = 0;
  oldRtOop = 0;
  tenureToShrinkRememberedTable = false;
}
