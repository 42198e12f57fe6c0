// Ephemerons and weak pointers in the scavenger.  During the copy, weak
// objects are scanned without their indexed slots and ephemerons whose keys
// have not been reached are not scanned at all: those copied wait on the
// ephemeron list, those in the remembered table in its weak partition.
// Two fixpoints follow: the first scans every ephemeron whose key turned out
// to survive; from the second on, the ephemerons left are scanned anyway
// (so their keys and values survive) and, when their keys were reached only
// that way, activated and queued.  Last, dead weak referents become the
// tombstone and their weak objects are queued.
#include "mman/mmFinal.h"
#include "mman/mmIncMark.h"
#include "mman/mmNewSpace.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "mman/mmScavengeInternal.h"
#include "mman/mmTypes.h"
#include "stack/flavour.h"

#include <algorithm>

namespace scav {

namespace {

inline oop listLink(oop entry) { return oteOf(entry)->classOop; }

// The key was reached only through ephemerons: it is new and was not copied
// to future space before triggering began.
bool ephemeronIsActivated(oop e) {
  oop key = ephemeronKey(e);
  return isNew(key) && (key < futureSpace.firstSlot || key >= firstPostTriggeringFutureSpaceObj);
}

void scanWhole(oop e, bool *evacuated) {
  bool found = false, tenured = false;
  scavengeClassOf(e, false);
  scavengeSlotsOf(e, 0, slotsOf(e), false, false, &found, &tenured, evacuated);
}

// Weak partition entry [w] leaves the table, keeping the three runs (weak,
// scanned strong, unscanned from *[x]) intact.
void rtRemoveWeakEntry(memUIndex w, memUIndex *x) {
  objClearMiscBits(rtEntry(w), inRtBit);
  *x -= 1;
  rt.firstStrongSlot -= 4;
  memUIndex s = rtStrongX();
  rtEntry(w) = rtEntry(s);
  rtEntry(s) = rtEntry(*x);
  rt.firstFreeSlot -= 4;
  rtEntry(*x) = rtEntry(rtCount());
}

// Weak partition entry [w] becomes the first scanned strong entry.
void rtMakeStrong(memUIndex w) {
  rt.firstStrongSlot -= 4;
  std::swap(rtEntry(w), rtEntry(rtStrongX()));
}

bool scavengeUnactivatedFutureEphemerons() {
  bool scanned = false;
  oop prev = 0;
  for (oop e = headOfEphemeronList; e != 0;) {
    oop eph = forwardOf(e);
    if (keyUnreached(eph)) {
      prev = e;
      e = listLink(e);
      continue;
    }
    bool evacuated = false;
    scanWhole(eph, &evacuated);
    oop next = listLink(e);  // read after the scan, which may append
    if (prev) oteOf(prev)->classOop = next;
    else headOfEphemeronList = next;
    if (e == tailOfEphemeronList) tailOfEphemeronList = prev;
    scanned = true;
    e = next;
  }
  return scanned;
}

bool scavengeUnactivatedRtEphemerons(memUIndex *rtFirstUnscavengedX) {
  bool scanned = false;
  for (memUIndex w = 0; w < rtStrongX();) {
    oop e = rtEntry(w);
    if (!objIsEphemeron(e) || keyUnreached(e)) {
      w++;
      continue;
    }
    if (scavengeReferentsOfAlt(e, slotsOf(e), false, false, &scanned)) rtMakeStrong(w);
    else rtRemoveWeakEntry(w, rtFirstUnscavengedX);
  }
  return scanned;
}

bool scanEphemeronList() {
  oop prior = tailOfEphemeronList;
  oop e = lastScannedOnEphemeronList ? listLink(lastScannedOnEphemeronList) : headOfEphemeronList;
  while (e != 0) {
    oop eph = forwardOf(e);
    if (ephemeronIsActivated(eph)) ephemeronCount++;
    bool evacuated = false;
    scanWhole(eph, &evacuated);
    lastScannedOnEphemeronList = e;
    e = listLink(e);
  }
  return prior == tailOfEphemeronList;
}

void scavengeNewcomers(memUIndex *x) {
  while (*x < rtCount()) {
    oop e = rtEntry(*x);
    if (objIsWeak(e)) {
      scavengeReferentsOf(e, namedSlotsOf(e), false);
      rtMoveToWeak(*x);
    } else if (objIsEphemeron(e) && ephemeronIsActivated(e)) {
      rtMoveToWeak(*x);
    } else if (!scavengeReferentsOf(e, slotsOf(e), false)) {
      rtRemoveEntry(*x);
      continue;
    }
    *x += 1;
  }
}

bool scavengeRtEphemeronsAndNewcomers(memUIndex rtFirstUnscavengedX) {
  oop prior = tailOfEphemeronList;
  memUIndex w = 0, x = rtFirstUnscavengedX;
  do {
    scavengeNewcomers(&x);
    while (w < rtStrongX()) {
      oop e = rtEntry(w);
      if (!objIsEphemeron(e)) {
        w++;
        continue;
      }
      if (!inFuture(ephemeronKey(e)) && !scavengeReferentsOf(e, slotsOf(e), false)) {
        rtRemoveWeakEntry(w, &x);
        continue;
      }
      if (!ephemeronIsActivated(e)) {
        rtMakeStrong(w);
        continue;
      }
      ephemeronCount++;
      w++;
    }
  } while (rtCount() > x);
  return prior == tailOfEphemeronList;
}

// Whether the weak object still refers into new space.
bool updateWeakPtrsOf(oop weakObj) {
  q32 named = namedSlotsOf(weakObj);
  bool refers = isNew(objClassTag(weakObj));
  for (q32 i = 0; i < named && !refers; i++) refers = isNew(objSlot(weakObj, i));
  if (!objHasPtrs(weakObj)) return refers;
  bool died = false, tenured = false;
  for (q32 i = named, end = objDataSize(weakObj) / 4; i < end; i++) {
    oop v = objSlot(weakObj, i);
    if (!isNew(v)) continue;
    if (inFuture(v)) {
      refers = true;
    } else if (objIsForwarded(v)) {
      v = forwardOf(v);
      objSetSlotNoCheck(weakObj, i, v);
      if (isNew(v)) refers = true;
      else tenured = true;
    } else {
      objSetSlotNoCheck(weakObj, i, sysOop(weakRefTombstoneOopX));
      died = true;
    }
  }
  if (died) addToFinalQueue(weakObj);
  if (tenured && objIsPerm(weakObj)) {
    registerInOldRtOrDie(weakObj);
    addToIncWeakListFunc(weakObj);
  }
  return refers;
}

void updateWeakPtrsInRt() {
  for (memUIndex w = 0; w < std::min(rtStrongX(), rtCount());) {
    oop e = rtEntry(w);
    if (objIsWeak(e) && !updateWeakPtrsOf(e)) {
      rtRemoveEntry(w);
      continue;
    }
    w++;
  }
  rt.firstStrongSlot = rt.firstSlot;
}

}  // namespace

void ephemeronsWithSurvivingKeys(memUIndex *rtFirstUnscavengedX) {
  if (noWeakPtrs) return;
  for (;;) {
    bool futureScanned = scavengeUnactivatedFutureEphemerons();
    bool rtScanned = scavengeUnactivatedRtEphemerons(rtFirstUnscavengedX);
    bool done = !futureScanned && !rtScanned;
    if (rtCount() > *rtFirstUnscavengedX) {
      done = false;
      scavengeRt(*rtFirstUnscavengedX, marksAlreadyScavenged);
      *rtFirstUnscavengedX = rtCount();
    }
    if (scanFutureSpaceIfMoved(false)) done = false;
    if (done && rtCount() <= *rtFirstUnscavengedX) return;
  }
}

void ephemeronsWithUnreachedKeys(memUIndex *rtFirstUnscavengedX) {
  if (noWeakPtrs) return;
  for (;;) {
    bool done = scanEphemeronList();
    if (!scavengeRtEphemeronsAndNewcomers(*rtFirstUnscavengedX)) done = false;
    *rtFirstUnscavengedX = rtCount();
    if (scanFutureSpaceIfMoved(false)) done = false;
    if (done && rtCount() <= *rtFirstUnscavengedX) return;
  }
}

void triggerEphemerons() {
  if (noWeakPtrs || ephemeronCount == 0 || !reserveOnEphemeronQueue(memIndex(ephemeronCount))) return;
  oopUInt queued = 0;
  for (oop e = headOfEphemeronList; e != 0; e = listLink(e)) {
    oop eph = forwardOf(e);
    if (objIsEphemeron(eph) && ephemeronIsActivated(eph)) {
      addToEphemeronQueue(eph);
      queued++;
    }
    if (e == tailOfEphemeronList) break;
  }
  for (memUIndex w = 0; w < rtStrongX(); w++) {
    oop e = rtEntry(w);
    if (objIsEphemeron(e) && ephemeronIsActivated(e)) {
      addToEphemeronQueue(e);
      queued++;
    }
  }
  vmAssert(queued <= ephemeronCount);
}

void updateWeakPtrs() {
  updateWeakPtrsInRt();
  while (headOfWeakPtrList != 0) {
    oop next = listLink(headOfWeakPtrList);
    updateWeakPtrsOf(forwardOf(headOfWeakPtrList));
    headOfWeakPtrList = next;
  }
}

}  // namespace scav
