// Send sites and links.  A send site is three instruction words ending at
// its return address R:
//   R - 12  addis r10,0,hi    (0x3D400000 + hi)
//   R - 8   addic r10,r10,lo  (0x314A0000 + lo)
//   R - 4   bl callee
// The pair loads the selector (unlinked: the callee is the thunk of the
// send type's unlinked-send glue) or the bound class tag (linked: the callee
// is a native method or inline cache plus the send type's entry offset).
// Sites are found through the native method's pc map alone; rewriting a
// site flushes the words it changed, except in the batch operations whose
// callers flush afterwards.
#pragma once
#include "mman/mmTypes.h"
#include "tran/nmZone.h"

#include <cstdint>

// ---- The send-type table ------------------------------------------------------
// Send type = kind + min(argument count, 4).
enum SendKind : int { sendKindNormal = 0, sendKindNoCheck = 5, sendKindNonImmediate = 10, sendKindSuper = 15 };
constexpr int sendTypeCount = 20;
constexpr int sendTypeOf(SendKind kind, int numArgs) { return kind + (numArgs < 4 ? numArgs : 4); }

struct sendTypeEntry {
  q32 unlinkedRoutine;  // the unlinked-send glue routine of this type
  oopInt calleeOffset;  // the entry a linked site calls, from the native method's header
};
static_assert(sizeof(sendTypeEntry) == 8);
// The table itself; its routines are copied from the glue when the zone is
// set up, its offsets by initSendTypeTable.
extern sendTypeEntry realSendTypeTable[sendTypeCount];
// Null until the first method prologue installs the table.
extern sendTypeEntry *sendTypeTable;
void initSendTypeTable();
// Copies the glue's unlinked-send routines into the table (zone start-up).
void initSendTypeRoutines();

// ---- Site words ---------------------------------------------------------------
constexpr q32 siteLoadHiR10 = 0x3D400000;  // addis r10,0,hi
constexpr q32 siteLoadLoR10 = 0x314A0000;  // addic r10,r10,lo
constexpr q32 siteLoadHiR9 = 0x3D200000;   // addis r9,0,hi (a super send's class)
constexpr q32 siteLoadLoR9 = 0x31290000;   // addic r9,r9,lo
constexpr q32 blOpcode = 0x48000001;
constexpr q32 blDisplacementMask = 0x3FFFFFC;

inline q32 &codeWord(q32 address) { return *reinterpret_cast<q32 *>(uintptr_t(address)); }
// The value the load pair at [nptr + offset] leaves in its register.
q32 fetchLiteralOperandFunc(q32 nptr, int offset);
// Rewrites only the immediates of the load pair at [nptr] to load [value].
void setLoadPair(q32 nptr, q32 value);
// Whether a bl at [from] reaches [to].
bool blReaches(q32 from, q32 to);
// The bl word at [from] that calls [to] (which must be in reach).
q32 blWordTo(q32 from, q32 to);
// The callee of the bl that ends at [retaddr].
q32 getSendCallee(q32 retaddr);

// Callee classes: a native method or inline cache, the permanent run-time area.
inline bool inZoneProper(q32 callee) { return callee >= minNZonePC && callee < minNZoneRTPC; }
inline bool inZoneRuntime(q32 callee) { return callee >= minNZoneRTPC && callee <= maxNZonePC; }

// Links the site ending at [retaddr] to load [param] and call [calladdr].
// A callee beyond the bl's reach leaves the site as it was (unlinked, so
// the send still works through the glue) and answers false.
bool smashInlineCache(q32 retaddr, q32 param, q32 calladdr);
// Rewrites only the call; false (and nothing written) when out of reach.
bool smashInlineCall(q32 retaddr, q32 calladdr);
// Rewrites the pair to [param] and moves the call by [newnm] - [oldnm],
// keeping the entry offset the site used.
void updateInlineCache(q32 retaddr, q32 param, q32 oldnm, q32 newnm);
// Moves the call by [npic] - [oldnm]; the pair keeps the first bound class.
void updateInlineCacheToPIC(q32 retpc, q32 oldnm, q32 npic);

// ---- The pc map -----------------------------------------------------------------
// A map byte is a type (bits 7-5) and an operand (bits 4-0); see pcMapRecord.
constexpr q8 pcMapNewLit = 225;
constexpr q8 pcMapRelCall = 226;
constexpr q8 pcMapLocProg = 227;
constexpr q8 pcMapNewSel = 228;
constexpr q8 pcMapDeltaMax = 0x9F;

// One record of a walk: the byte, the running position after any advance,
// and the send type when the byte records a send (-1 otherwise).
struct pcMapRecord {
  q8 byte;
  q32 position;
  int sendType;
};
// The byte above the map's first record: the end of the used region, less
// the extended trailer.
q32 pcMapUpperEnd(const nMethod *nm);
// Calls [visit] with every record of [nm]'s map (never a PIC) in writing
// order, the end byte 224 last; [visit] answers false to stop the walk.
// Delta bytes are not visited.  A map that runs into the header ends there.
template <class Visit> void nmWalkMap(const nMethod *nm, Visit visit);
// The same, for sends only: visit(R, sendType).
template <class Visit> void nmForEachSend(const nMethod *nm, Visit visit);

// The records of [nm] at native pc [thepc]: stores up to [limit] bytes in
// [mapBytes] and answers how many there are.  With [sendEntryOrNull] the
// first record ends the walk and the entry of the last send read is stored.
int mapDataForNpc(nMethod *nm, q32 thepc, q8 *mapBytes, int limit, sendTypeEntry *sendEntryOrNull);

// ---- Unlinking ------------------------------------------------------------------
// The relink words written at nMethodAbortSendMissOffset.
constexpr q32 relinkMflrR9 = 0x7D2802A6;
constexpr q32 relinkLoadHiR22 = 0x3EC00000;
constexpr q32 relinkLoadLoR22 = 0x32D60000;
constexpr q32 relinkMtctrR22 = 0x7EC903A6;
constexpr q32 relinkBctrl = 0x4E800421;
constexpr q32 branchAlways = 0x42800000;  // bc 20,0 with a 16-bit displacement
// Diverts every entry of [nm] into a relink and moves it to the end of its
// bucket chain; answers its former successor on that chain.
q32 nMethodUnlink(nMethod *nm);
inline bool nmIsUnlinked(const nMethod *nm) { return nmHasStatus(nm, nmStatusUnlinked); }
// The run-time side of a relink: a site called an unlinked native method
// (or an inline cache whose not-understood case must resend).
void CrtAbortRelinkSendToUnlinked(oop receiver);

// ---- Resetting, relocating and querying sites ----------------------------------
void nmInvalidateLinks(nMethod *nm);
void nmInvalidateLinksTo(nMethod *nm, oop selector);
void nmInvalidateLinksToFree(nMethod *nm);
// Resets the sites whose targets the collector did not mark (or whose bound
// class it did not mark); answers whether any was reset.  Not flushed.
bool nmInvalidateLinksToUnmarked(nMethod *nm);
// Fixes every call of [nm] for the move by the relocation stored in its
// first code word (targets hold theirs in the same place).  Not flushed.
void nMethodRelocateLinks(nMethod *nm);
// Whether compiled method [method] is [ooop] or holds it in a slot: a
// literal, its bytes, its class.
bool vMethodRefersTo(oop method, oop ooop);
bool nMethodRefersTo(nMethod *nm, oop ooop, bool mustScanNMethod);
bool nMethodRefersToMustScanNMethod(oop ooop);

// Format checks of the map writer.
bool canDecodeSend(q32 retpc, q32 sel, q32 target);
bool canDecodeCall(q32 retpc, q32 target);

// ---- Walks ----------------------------------------------------------------------
template <class Visit> void nmWalkMap(const nMethod *nm, Visit visit) {
  static constexpr int shortSendTypes[4] = {0, 1, 10, 11};
  const q8 *p = reinterpret_cast<const q8 *>(uintptr_t(pcMapUpperEnd(nm)));
  const q8 *floor = reinterpret_cast<const q8 *>(uintptr_t(nmAddr(nm) + nMethodHeaderBytes));
  q32 position = nmAddr(nm) + nMethodHeaderBytes;
  while (p > floor) {
    q8 b = *--p;
    q32 type = b >> 5, operand = b & 31;
    if (type <= 4) {
      position += 4 * operand;
      if (type == 4) continue;
      if (!visit(pcMapRecord{b, position, shortSendTypes[type]})) return;
    } else if (type == 5) {
      continue;
    } else if (type == 6) {
      if (!visit(pcMapRecord{b, position, operand < sendTypeCount ? int(operand) : -1})) return;
    } else {
      if (!visit(pcMapRecord{b, position, -1}) || b == pcMapStartMarker) return;
    }
  }
}

template <class Visit> void nmForEachSend(const nMethod *nm, Visit visit) {
  nmWalkMap(nm, [&](const pcMapRecord &r) {
    if (r.sendType >= 0) visit(r.position, r.sendType);
    return true;
  });
}
