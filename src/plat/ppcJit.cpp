// The block translator (see ppcJit.h), emitting x86-64 through xbyak into
// one RWX mapping that is flushed whole when full.  Its rooms:
//   ppcJitCommon.h    what they all share: limits, flag recipes, host spots,
//                     the checks of a base
//   ppcJitStubs       the shared stubs, how code addresses the state, the
//                     predicted indirect branches' sites
//   ppcJitRegion      reading a block: its words, what each reads and
//                     writes, the flag analysis
//   ppcJitLeafCopy    the leaves emitted once and copied
//   ppcJitBlock       the Translator, one block's code, with its rooms
//                     (ppcJitTranslator.h): what the path knows
//                     (ppcJitPath) and its emitter families, one file
//                     each (Memory, Arith, Branch, Shift, Special, Exit)
//   x86Encode.h       the x86-64 forms the Translator emits most
// and this file: the cache and its blocks, running and chaining them,
// predicting, dropping blocks whose code changed, host faults in them.
#define XBYAK_NO_EXCEPTION
#include "plat/ppcJit.h"

#include "plat/lnxArena.h"
#include "plat/ppcCpu.h"
#include "plat/ppcDecoded.h"
#include "plat/ppcJitBlock.h"
#include "plat/ppcJitCommon.h"
#include "plat/ppcJitLeaf.h"
#include "plat/ppcJitLeafCopy.h"
#include "plat/ppcJitRegion.h"
#include "plat/ppcJitStubs.h"
#include "stack/settings.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/mman.h>
#include <time.h>
#include <type_traits>
#include <ucontext.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>
#include <xbyak/xbyak.h>

PPC_PRIVATE q8 *ppcJitHeat;
PPC_PRIVATE q32 ppcJitStalePC;
PPC_PRIVATE PpcLeafEmitter ppcLeafEmitter;

PPC_PRIVATE bool jit::checksDecoded = flavourAssert;
PPC_PRIVATE q8 *jit::cache;
PPC_PRIVATE size_t jit::cacheUsed;
PPC_PRIVATE void **jit::entryAt;
PPC_PRIVATE bool jit::slotsBound[ppcGlueSlots];
PPC_PRIVATE q32 jit::glueLow;

namespace {

using namespace Xbyak;
using namespace Xbyak::util;
using namespace jit;

PPC_PRIVATE bool enabled = true, initDone = false, initOk = false;
PPC_PRIVATE int threshold = 16;
PPC_PRIVATE size_t cacheWarm;   // bytes of it from its start made present (see presentAhead)
PPC_PRIVATE size_t cacheTrapped;   // bytes of it from its start that are code or traps (see cacheAhead)
PPC_PRIVATE unsigned generation;
PPC_PRIVATE PpcJitStats stats;

inline q32 pageOf(q32 pc) { return pc / arenaPageSize; }

// Where the blocks' spots and the runs of words they looked at outside
// themselves (see Region::looked) lie, one block's after another's as
// they are translated: a block keeps where its own start and how many.
// Like the cache, they are given back only when it is flushed whole, so
// that translating a block allocates nothing of its own for them.  A
// block's spots are copied in from spotsUsed on when it is done (see madeSpots).
PPC_PRIVATE std::vector<std::pair<q32, q32>> allLooked;
// The spots' store is reserved once, as the cache is, and a full one is
// flushed with it (see ppcJitTranslate).  Its pages are made present a
// stretch ahead of the spots copied into them, in one call: a block's
// spots fill a page or two of fresh memory, and a fault at each page's
// first touch cost more than copying the spots onto it.  Flushed, the
// store is used again from its start, its pages still present.
PPC_PRIVATE HostSpot *allSpots;
PPC_PRIVATE size_t spotsUsed;
PPC_PRIVATE size_t spotsWarm;   // bytes of the store from its start made present
constexpr size_t spotsRoom = 8 * cacheBytes / sizeof(HostSpot);   // spots take about 4 times their code's bytes
constexpr size_t warmStretch = 128 * 1024;
bool reserveSpots() {
  void *p = mmap(nullptr, spotsRoom * sizeof(HostSpot), PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return false;
  allSpots = static_cast<HostSpot *>(p);
  return true;
}
// Makes the bytes of the reservation at [base] present up to [need] and a
// stretch further (to [limit] at most), [present] of them being so.  Where
// the kernel cannot make pages present ahead, each is made so when it is
// first written.
void presentAhead(void *base, size_t &present, size_t need, size_t limit) {
  if (need <= present) return;
  size_t to = std::min(limit, (need + warmStretch) & ~size_t(arenaPageSize - 1));
#ifdef MADV_POPULATE_WRITE
  madvise(static_cast<char *>(base) + present, to - present, MADV_POPULATE_WRITE);
#endif
  present = to;
}
// The cache present a stretch past a block's room from cacheUsed on, and
// traps over that room until blocks are written over them: a block's code
// and any stray jump from it stay within its room.  The rest of the stretch
// becomes traps as the blocks come to it, so that a run fills no more of
// the cache than its blocks' rooms reach.
void cacheAhead() {
  presentAhead(cache, cacheWarm, cacheUsed + blockRoom, cacheBytes);
  size_t trapped = std::max(cacheTrapped, cacheUsed), to = cacheUsed + blockRoom;
  if (to > trapped) memset(cache + trapped, trapByte, to - trapped);
  cacheTrapped = std::max(trapped, to);
}
// Room for a block's spots from spotsUsed on (the store has it, see
// ppcJitTranslate), present.
HostSpot *roomForSpots() {
  presentAhead(allSpots, spotsWarm, (spotsUsed + maxSpots) * sizeof(HostSpot), spotsRoom * sizeof(HostSpot));
  return allSpots + spotsUsed;
}

struct Block {
  q32 start, end;
  size_t codeBytes;
  q8 *entry;
  q32 firstSpot, spotCount;     // in allSpots
  q32 firstLooked, lookedCount;   // in allLooked
  int8_t hostOf[32];            // see Translator::hostOf
  std::vector<q8 *> incoming;   // chain sites patched to jump here
  std::vector<q8 *> predicting;   // indirect branch sites that predict it (see Prediction)
  WordSet holds;                // by word from the start: translated into it
  const HostSpot *spots() const { return allSpots + firstSpot; }
  const std::pair<q32, q32> *looked() const { return allLooked.data() + firstLooked; }
  bool holdsAny(q32 from, q32 to) const {
    for (q32 pc = std::max(from, start) & ~3u; pc < std::min(to, end); pc += 4)
      if (holds.has((pc - start) / 4)) return true;
    return false;
  }
  // Whether code in [from, to) is what the block was translated for.
  bool dependsOn(q32 from, q32 to) const {
    if (start < to && from < end && holdsAny(from, to)) return true;
    for (q32 n = 0; n < lookedCount; n++)
      if (looked()[n].first < to && from < looked()[n].second) return true;
    return false;
  }
  // Calls [f] with each page the block depends on (one may come twice).
  template <class F>
  void forEachPage(F f) const {
    for (q32 page = pageOf(start); page <= pageOf(end - 1); page++) f(page);
    for (q32 n = 0; n < lookedCount; n++)
      for (q32 page = pageOf(looked()[n].first); page <= pageOf(looked()[n].second - 1); page++) f(page);
  }
};
PPC_PRIVATE std::unordered_map<q32, Block> blocks;
// Each block's host entry and start, in the order translated, which is the
// order of their entries in the cache; a dropped block's stays until the
// cache is flushed (see forgetAll).
PPC_PRIVATE std::vector<std::pair<const q8 *, q32>> blockAtEntry;
PPC_PRIVATE std::unordered_map<q32, std::vector<q32>> blocksOnPage;   // page -> block starts
// The next site of each predicting site's chain but the last (see Prediction).
PPC_PRIVATE std::unordered_map<q8 *, q8 *> nextSite;
// Starts whose translation the emitter refused: left to the interpreter until
// their code changes, since every new try would fail the same way at its cost.
PPC_PRIVATE std::unordered_set<q32> refused;

// The generator blocks are emitted by, over the whole cache (from cacheUsed
// on), made once: making one per block costs as much as a small block.
PPC_PRIVATE Gen *blockGen;
alignas(Gen) PPC_PRIVATE unsigned char blockGenRoom[sizeof(Gen)];

void forgetAll() {
  // The blocks' bytes become traps: nothing runs there now, and a stray
  // jump to where a block stood stops rather than running it.
  memset(cache + stubBytes, trapByte, cacheUsed - stubBytes);
  for (auto &[pc, block] : blocks) {
    entryAt[indexOf(pc)] = nullptr;
    ppcForgetBlock(pc);
  }
  blocks.clear();
  blockAtEntry.clear();
  spotsUsed = 0;
  allLooked.clear();
  blocksOnPage.clear();
  refused.clear();
  nextSite.clear();
  std::fill(std::begin(slotsBound), std::end(slotsBound), false);
  forgetLeaves();
  cacheUsed = stubBytes;
  generation++;
}

// Makes the predicting site [site] compare with [pc], jump to [to] when it
// holds and otherwise to [otherwise]: to the next site of its chain, or to
// its miss, which goes on to [missTo] by a call (0xE8) or a jump (0xE9).
void predict(q8 *site, q32 pc, const q8 *to, const q8 *otherwise, const q8 *missTo, q8 how) {
  using namespace Prediction;
  int32_t rel = int32_t(to - (site + jumpAt + 4)), missRel = int32_t(missTo - (site + bytes));
  int32_t otherRel = int32_t(otherwise - (site + missJump + 6));
  memcpy(site + pcAt, &pc, 4);
  memcpy(site + missJump + 2, &otherRel, 4);
  memcpy(site + jumpAt, &rel, 4);
  site[call] = how;
  memcpy(site + call + 1, &missRel, 4);
}
// Where the call or jump at the end of [site] goes.
const q8 *missTarget(const q8 *site) {
  using namespace Prediction;
  int32_t rel;
  memcpy(&rel, site + call + 1, 4);
  return site + bytes + rel;
}
// Whether [site] follows a leaf (see Translator::glueCall).
bool afterLeaf(const q8 *site) {
  const q8 *to = missTarget(site);
  return to == leafPredictStub || to == leafMissStub;
}
// A site as it stands before it predicts anything.
void unpredict(q8 *site) {
  using namespace Prediction;
  predict(site, none, site + miss, site + miss, afterLeaf(site) ? leafPredictStub : predictStub, 0xE8);
}

void dropBlock(q32 pc) {
  auto it = blocks.find(pc);
  if (it == blocks.end()) return;
  Block &b = it->second;
  for (q8 *site : b.incoming) {   // back to the call of the chain stub
    int32_t rel = int32_t(chainStub - (site + 5));
    site[0] = 0xE8;
    memcpy(site + 1, &rel, 4);
  }
  for (q8 *site : b.predicting) unpredict(site);
  b.forEachPage([&](q32 page) {
    auto on = blocksOnPage.find(page);
    if (on == blocksOnPage.end()) return;
    std::erase(on->second, pc);
    if (on->second.empty()) blocksOnPage.erase(on);
  });
  entryAt[indexOf(pc)] = nullptr;
  ppcForgetBlock(pc);
  // Nothing of it runs now (see ppcJit.h): a stray jump to it stops.
  memset(b.entry, trapByte, b.codeBytes);
  blocks.erase(it);
}

// Whether translations are timed: only for the figures ENGINE_PPC_JIT_STATS
// asks for, as reading the thread's clock is a system call that costs a
// fair share of a small block's translation.
bool timesTranslation = false;

// The thread's processor time, so that time spent descheduled on a loaded
// machine is not counted as translating.
ulonglong cpuNanoseconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return ulonglong(t.tv_sec) * 1000000000ull + ulonglong(t.tv_nsec);
}

// ENGINE_PPC_JIT_STATS names a file that gets the translator's figures at exit.
void writeStatsAtExit() {
  const char *name = settings().ppcJitStatsFile;
  FILE *out = name ? fopen(name, "w") : nullptr;
  if (!out) return;
  using ull = unsigned long long;
  fprintf(out, "blocks %llu\nwords %llu\ncodeBytes %llu\nnanoseconds %llu\nflushes %llu\n"
          "cacheBytes %llu\nfailures %llu\n",
          ull(stats.blocks), ull(stats.words), ull(stats.codeBytes), ull(stats.nanoseconds),
          ull(stats.flushes), ull(stats.cacheBytes), ull(stats.failures));
  // Where the cache and its shared stubs lie, for profiles of translated
  // code: the indirect branch's lookup is the run from indirectStub to
  // glueCallStub, the other stubs the rest of the first stubBytes.
  auto at = [](const q8 *p) { return ull(reinterpret_cast<uintptr_t>(p)); };
  if (cache)
    fprintf(out, "cacheAt %llu\ncacheUsed %llu\nstubBytes %llu\nindirectStubAt %llu\nindirectStubEnd %llu\nspotBytes %llu\n",
            at(cache), ull(cacheUsed), ull(stubBytes), at(indirectStub), at(glueCallStub),
            ull(spotsUsed * sizeof(HostSpot)));
  // And where the state's fields lie in ppcState (rbx in translated code).
  fprintf(out, "crAt %d\nxerAt %d\nlrAt %d\nctrAt %d\nsoAt %d\novAt %d\ncaAt %d\npcAt %d\nexitAt %d\n",
          crAt, xerAt, lrAt, ctrAt, soAt, ovAt, caAt, exitPcAt, exitAt);
  fclose(out);
  // ENGINE_PPC_JIT_CODE names a file that gets the cache's bytes as they
  // stand at exit, for a listing of translated code beside a profile.
  const char *codeName = settings().ppcJitCodeFile;
  FILE *code = cache && codeName ? fopen(codeName, "wb") : nullptr;
  if (!code) return;
  fwrite(cache, 1, cacheUsed, code);
  fclose(code);
}

bool readEnvironment() {
  if (settings().ppcInterpretOnly) enabled = false;
  if (settings().ppcThreshold) ppcJitSetThreshold(settings().ppcThreshold);
  if (settings().ppcJitStatsFile) {
    timesTranslation = true;
    atexit(writeStatsAtExit);
  }
  return true;
}

}  // namespace

bool ppcJitInit() {
  if (initDone) return initOk;
  initDone = true;
#if ENGINE_PPC_COUNT
  enabled = false;
#endif
  readEnvironment();
  size_t words = ppcRecords.codeSpan / 4 + 1;
  void *table = ppcReserve("the translator's entry table", words * sizeof(void *), PROT_READ | PROT_WRITE);
  void *heat = table ? ppcReserve("the translator's heat counts", words, PROT_READ | PROT_WRITE) : nullptr;
  void *code = heat ? ppcReserve("the translated code", cacheBytes, PROT_READ | PROT_WRITE | PROT_EXEC) : nullptr;
  if (!code || !reserveSpots()) {
    enabled = false;
    return false;
  }
  glueLow = ppcGlueFirstPC();
  entryAt = static_cast<void **>(table);
  ppcJitHeat = static_cast<q8 *>(heat);
  cache = static_cast<q8 *>(code);
  emitStubs();
  blockGen = new (blockGenRoom) Gen(cacheBytes, cache);
  blocks.reserve(4096);   // the tables' usual size, so that translating seldom rehashes them
  nextSite.reserve(4096);
  stats.cacheBytes = cacheBytes;
  initOk = true;
  return true;
}

bool ppcJitEnabled() { return enabled; }
void ppcJitSetEnabled(bool on) {
  enabled = on;
  if (!on) ppcJitFlushAll();
}
int ppcJitThreshold() { return threshold; }
void ppcJitSetThreshold(int runs) { threshold = runs < 1 ? 1 : runs > 255 ? 255 : runs; }

bool ppcJitParseThreshold(const char *text, int *runs) {
  int value = 0;
  const char *p = text;
  for (; *p >= '0' && *p <= '9' && value <= 255; p++) value = value * 10 + (*p - '0');
  if (p == text || *p || value < 1 || value > 255) return false;
  *runs = value;
  return true;
}
PpcJitStats ppcJitStats() { return stats; }
bool ppcJitChecksDecoded() { return checksDecoded; }
void ppcJitSetChecksDecoded(bool on) { checksDecoded = on; }
unsigned ppcJitGeneration() { return generation; }


void ppcJitFlushAll() {
  if (!initOk) return;
  forgetAll();
  stats.flushes++;
}

void *ppcJitEntry(q32 pc) { return isCode(pc) ? entryAt[indexOf(pc)] : nullptr; }

void *ppcJitGlueEntry() { return initOk ? interpreterGlueStub : nullptr; }

size_t ppcJitCodeBytes(q32 pc) {
  auto it = blocks.find(pc);
  return it == blocks.end() ? 0 : it->second.codeBytes;
}

void *ppcJitTranslate(q32 pc) {
  if (!enabled || !initOk || !isCode(pc) || isGlue(pc)) return nullptr;
  if (void *e = entryAt[indexOf(pc)]) return e;
  if (refused.count(pc)) return nullptr;
  ulonglong began = timesTranslation ? cpuNanoseconds() : 0;
  PPC_PRIVATE static Region region;   // its storage reused
  if (q32 stale = readRegion(pc, region)) {
    ppcJitStalePC = stale;
    return nullptr;
  }
  const Words &code = region.code;
  if (code.empty()) return nullptr;
  findFlagRecipes(region);
  findLiveFlags(region);
  if (cacheBytes - cacheUsed < blockRoom || spotsRoom - spotsUsed < size_t(maxSpots)) ppcJitFlushAll();
  cacheAhead();   // as the spots' pages are present
  Gen &g = *blockGen;
  g.setSize(cacheUsed);
  PPC_PRIVATE static MadeBlock made;
  bool translated = translateRegion(g, region, made);
  size_t bytes = g.getSize() - cacheUsed;
  if (GetError() || !translated) {
    ClearError();
    // What the refused try wrote becomes traps again: the next block is
    // written from the same place and may end before it did.
    memset(cache + cacheUsed, trapByte, std::min(bytes, cacheBytes - cacheUsed));
    refused.insert(pc);
    stats.failures++;
    return nullptr;
  }
  q8 *entry = cache + cacheUsed;
  size_t placed = (bytes + 15) & ~size_t(15);
  // Traps up to the next block's start, where the encoders' unused bytes
  // would stand: a stray jump there stops, and identical runs leave
  // identical caches.
  memset(entry + bytes, trapByte, placed - bytes);
  cacheUsed += placed;
  q32 last = code.back().pc + 4;
  Block &b = blocks[pc];
  b = Block{pc, last, bytes, entry, q32(spotsUsed), q32(made.spotCount), q32(allLooked.size()),
            q32(region.looked.size()), {}, {}, {}, region.held};
  memcpy(roomForSpots(), made.spots, size_t(made.spotCount) * sizeof(HostSpot));
  spotsUsed += made.spotCount;
  allLooked.insert(allLooked.end(), region.looked.begin(), region.looked.end());
  std::copy(std::begin(made.hostOf), std::end(made.hostOf), b.hostOf);
  blockAtEntry.emplace_back(entry, pc);
  for (int n = 0; n < made.chainCount; n++) {
    q8 *site = entry + made.chains[n][0];
    for (int k = 1; k < Prediction::perSite; k++) {
      q8 *later = entry + made.chains[n][k];
      nextSite[site] = later;
      site = later;
    }
  }
  b.forEachPage([&](q32 page) {
    std::vector<q32> &on = blocksOnPage[page];
    if (on.empty() || on.back() != pc) on.push_back(pc);
  });
  entryAt[indexOf(pc)] = entry;
  stats.blocks++;
  stats.words += code.size();
  stats.codeBytes += bytes;
  if (timesTranslation) stats.nanoseconds += cpuNanoseconds() - began;
  return entry;
}

void *ppcJitTranslateHot(q32 pc) {
  ppcJitHeat[indexOf(pc)] = 0;
  void *entry = ppcJitTranslate(pc);
  if (entry) ppcEnterBlockAt(pc);
  return entry;
}

bool ppcJitRun(void *entry) {
  ppcState.exit.site = nullptr;
  if (__builtin_expect(entry != interpreterGlueStub && !heldRegistersInRoom(), 0)) {   // the glue checks its own
    const q8 *at = static_cast<const q8 *>(entry);
    auto found = std::lower_bound(blockAtEntry.begin(), blockAtEntry.end(), at,
                                  [](const std::pair<const q8 *, q32> &e, const q8 *a) { return e.first < a; });
    if (found != blockAtEntry.end() && found->first == at) ppcState.exit.pc = found->second;
    ppcState.exit.kind = ppcExitStep;
    return false;
  }
  enterCode(entry);
  return true;
}

namespace {

// After a chain or go exit: the entry of the exit's block (translated now
// when that makes it hot), chained from the exit's site or predicted by
// it; null when the interpreter goes on there, or when a translation set
// ppcJitStalePC.  Apart from ppcJitRunChained, whose runs mostly end at
// their first exit (a message's run at its return), so that they need
// none of this function's state.
__attribute__((noinline)) void *chainedEntry(q32 hotAt) {
  q32 pc = ppcState.exit.pc;
  void *entry = ppcJitEntry(pc);
  if (!entry && ppcHeatUp(ppcJitHeat[indexOf(pc)], hotAt)) {
    unsigned before = generation;
    entry = ppcJitTranslateHot(pc);
    if (before != generation) ppcState.exit.site = nullptr;   // its block is gone
    if (__builtin_expect(ppcJitStalePC != 0, 0)) return nullptr;
  }
  if (entry && ppcState.exit.kind == ppcExitChain) ppcJitChain(ppcState.exit.site, pc);
  if (entry && ppcState.exit.kind == ppcExitGo && ppcState.exit.site) {   // from a site that predicts nothing yet
    auto it = blocks.find(pc);
    if (it != blocks.end()) {
      q8 *site = ppcState.exit.site;
      auto next = nextSite.find(site);
      const q8 *lastMiss = afterLeaf(site) ? leafMissStub : indirectStub;
      if (next == nextSite.end())
        predict(site, pc, static_cast<q8 *>(entry), site + Prediction::miss, lastMiss, 0xE9);
      else
        predict(site, pc, static_cast<q8 *>(entry), next->second, lastMiss, 0xE9);
      it->second.predicting.push_back(site);
    }
  }
  return entry;
}

}  // namespace

void ppcJitRunChained(void *entry, q32 hotAt) {
  while (entry) {
    if (!ppcJitRun(entry)) return;   // the interpreter runs the block's first word
    if (ppcState.exit.kind == ppcExitStep) {
      ppcHeatAfterStep(ppcState.exit.pc, hotAt);
      return;
    }
    if (ppcState.exit.kind != ppcExitChain && ppcState.exit.kind != ppcExitGo) return;
    entry = chainedEntry(hotAt);
  }
}

void ppcJitChain(q8 *site, q32 pc) {
  auto it = blocks.find(pc);
  if (!site || it == blocks.end()) return;
  q8 *entry = static_cast<q8 *>(entryAt[indexOf(pc)]);
  int32_t rel = int32_t(entry - (site + 5));
  site[0] = 0xE9;
  memcpy(site + 1, &rel, 4);
  it->second.incoming.push_back(site);
}

bool ppcJitHostFault(void *faultAddress, void *context) {
  if (!initOk || !context) return false;
  const greg_t *gregs = static_cast<ucontext_t *>(context)->uc_mcontext.gregs;
  const q8 *at = reinterpret_cast<const q8 *>(gregs[REG_RIP]);
  if (at < cache || at >= cache + cacheBytes) return false;
  // The block whose entry is the last at or before [at], dropped or not.
  auto found = std::upper_bound(blockAtEntry.begin(), blockAtEntry.end(), at,
                                [](const q8 *a, const std::pair<const q8 *, q32> &e) { return a < e.first; });
  bool after = found != blockAtEntry.begin();
  q32 pc = after ? (--found)->second : 0;
  auto it = after ? blocks.find(pc) : blocks.end();
  const Block *b = it != blocks.end() && it->second.entry == found->first ? &it->second : nullptr;
  q32 offset = b ? q32(at - b->entry) : 0;
  const HostSpot *first = b ? b->spots() : nullptr, *last = b ? first + b->spotCount : nullptr;
  const HostSpot *spot = std::upper_bound(first, last, offset, [](q32 o, const HostSpot &s) { return o < s.offset; });
  if (!b || offset >= b->codeBytes || spot == first) {
    // No translated word stands here: the translator's own code went
    // astray, past a block's end onto the traps, into a dropped block or
    // past the used part.  Reported at the block it went from, when there
    // is one.
    ppcReportHostFault(pc, 0, b && offset < b->codeBytes ? "host fault in a translated block's own code"
                                                         : "host code ran outside the translated blocks");
    return true;
  }
  --spot;
  // The pool's host registers as the signal context numbers them.
  static constexpr int poolRegs[poolSize] = {REG_RBP, REG_R12, REG_R13, REG_R14, REG_R8,
                                             REG_R9,  REG_R10, REG_R11, REG_RSI, REG_RDI};
  for (int r = 0; r < 32; r++)
    if (b->hostOf[r] >= 0 && (spot->inHost >> r & 1)) ppcRegs.gpr[r] = q32(gregs[poolRegs[b->hostOf[r]]]);
  if (spot->constReg >= 0) ppcRegs.gpr[spot->constReg] = spot->constValue;
  ppcState.running.c0 = longlong(gregs[REG_R15]);
  if (spot->cr0.kind >= FlagRecipe::result) ppcState.running.c0 = cr0From(spot->cr0, ppcRegs.gpr);
  if (spot->ca.kind >= FlagRecipe::result) ppcState.running.ca = caFrom(spot->ca, ppcRegs.gpr);
  ppcReportHostFault(spot->pc, q32(reinterpret_cast<uintptr_t>(faultAddress)), "host fault at data address");
  return true;
}

void ppcJitGlueChanged(q32 slot) {
  if (slot < ppcGlueSlots && slotsBound[slot]) ppcJitFlushAll();
}

void ppcJitDrop(q32 from, q32 to) {
  std::erase_if(refused, [&](q32 pc) { return from <= pc && pc < to; });
  if (!initOk || blocks.empty() || to <= from) return;
  std::vector<q32> doomed;
  auto collect = [&](const std::vector<q32> &starts) {
    for (q32 pc : starts) {
      if (blocks.at(pc).dependsOn(from, to)) doomed.push_back(pc);
    }
  };
  q32 firstPage = pageOf(from), lastPage = pageOf(to - 1);
  if (lastPage - firstPage + 1 > blocksOnPage.size()) {
    for (auto &[page, starts] : blocksOnPage)
      if (page >= firstPage && page <= lastPage) collect(starts);
  } else {
    for (q32 page = firstPage; page <= lastPage; page++) {
      auto on = blocksOnPage.find(page);
      if (on != blocksOnPage.end()) collect(on->second);
    }
  }
  std::sort(doomed.begin(), doomed.end());
  doomed.erase(std::unique(doomed.begin(), doomed.end()), doomed.end());
  for (q32 pc : doomed) dropBlock(pc);
}

