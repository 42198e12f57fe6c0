// The block translator: PowerPC code from a block start, once it has run
// often enough, becomes x86-64 code in a code cache of our own.  A block
// holds the code reached from its start through fall-throughs and forward
// branches nearby (the checks, fast paths and calls of a method, whose
// branches within the block are plain jumps); an indirect branch through
// a register the block loaded itself is a direct one.
// The interpreter (ppcCpu.cpp) counts how often code is reached by a
// branch and enters translated blocks through ppcJitRunChained, which
// follows them from block to block; a block leaves with the exact state
// the interpreter would have, and with one of six exits (PpcExit):
//   chain  a direct branch or the fall-through of a bc to [pc]; the exit
//          can be patched to jump straight into the block at [pc];
//   go     an indirect branch to [pc] with no translated block there;
//   step   the interpreter runs the instruction at [pc] itself: one the
//          translator does not handle, or a load or store outside the fast
//          data ranges (which may fault: the fault is then the interpreter's);
//   glued  the glue routine reached at [pc] has run, and ppcRegs holds its
//          result, but no block starts at its pc: the interpreter
//          continues as after its own glue calls;
//   stop   that routine called ppcStop;
//   leaf fault  the leaf of the glue at [pc] answered [address], outside
//          the code range.
// A block reaching a glue routine calls it from a stub of its run
// (ppcCallGlueFromCode) and goes on through the entry table at the
// routine's pc, without leaving the run; the interpreter's glue calls take
// the same stub (ppcJitGlueEntry).  The routine may run native code
// again, and so translate or drop blocks (even flush the whole cache), or
// leave by ppcResume, which drops the run's host frames with the
// interpreter's: nothing of the block that reached it runs after the call.
// ppcDropDecoded drops every block overlapping the range, and the chains
// into it.  Setting ENGINE_PPC_INTERPRET=1 in the environment runs the
// interpreter alone.
#pragma once
#include "mman/mmTypes.h"

#include <cstddef>

// Translated code keeps the guest state in ppcState (ppcCpu.h): the
// flags as it runs them in ppcState.running, and its last exit, one of
// these, with the pc, site and address it describes in ppcState.exit.
enum PpcExit : q8 {
  ppcExitChain, ppcExitGo, ppcExitStep, ppcExitGlued, ppcExitStop, ppcExitLeafFault
};

// ---- Control (the switch, tests and benchmarks) ------------------------------
// Whether hot code is translated; off under ENGINE_PPC_INTERPRET=1 and in
// the counting build.
bool ppcJitEnabled();
void ppcJitSetEnabled(bool on);
// How often a block start is reached before it is translated (1 to 255).
int ppcJitThreshold();
void ppcJitSetThreshold(int runs);
// The threshold ENGINE_PPC_THRESHOLD names: decimal digits for 1 to 255,
// else false.  Start-up refuses any other text; the translator applies only
// a valid one.
constexpr const char *ppcThresholdVariable = "ENGINE_PPC_THRESHOLD";
bool ppcJitParseThreshold(const char *text, int *runs);

// Whether translating checks that every word it reads that the interpreter
// holds decoded still decodes as its record (on in the assertion flavour):
// a mismatch is a rewrite without a flush, which would otherwise show only
// in translated code, and depend on what was decoded when.
bool ppcJitChecksDecoded();
void ppcJitSetChecksDecoded(bool on);

struct PpcJitStats {
  ulonglong blocks;        // blocks translated
  ulonglong words;         // PowerPC words translated
  ulonglong codeBytes;     // host code written
  ulonglong nanoseconds;   // spent translating (counted only when ENGINE_PPC_JIT_STATS is set)
  ulonglong flushes;       // times the whole cache was flushed
  ulonglong cacheBytes;    // the cache's size
  ulonglong failures;      // translations the emitter refused (a translator fault)
};
PpcJitStats ppcJitStats();
// Drops every translated block.
void ppcJitFlushAll();

// ---- For the interpreter ---------------------------------------------------------
// Sets up the cache and the tables over [codeLow, codeLow + codeSpan);
// false when the memory cannot be had (the interpreter then runs alone).
bool ppcJitInit();
// How often each word of the code range was reached, by index.
extern q8 *ppcJitHeat;
// Counts one more reach of a word; true when that makes it hot, which
// ppcJitTranslateHot then acts on.
inline bool ppcHeatUp(q8 &count, q32 hotAt) { return ++count >= hotAt; }
// The translated entry of the block at [pc], or null.
void *ppcJitEntry(q32 pc);
// The bytes of host code of the block at [pc] from its entry (0 when none),
// for listings.
size_t ppcJitCodeBytes(q32 pc);
// Translates the block at [pc]; answers its entry, or null when its first
// word cannot be translated.  May flush the whole cache first.  Answers
// null with ppcJitStalePC set to the word when the check above fails; the
// interpreter reports that as a fault and clears it.
void *ppcJitTranslate(q32 pc);
// The word at [pc] is hot (ppcHeatUp): its count starts again, and the
// block that starts there is translated and entered from there on (see
// ppcEnterBlockAt).  Answers the block's entry, or null when its first
// word cannot be translated.  The one place that decides to translate:
// the interpreter's branch targets and step exits come here too.
void *ppcJitTranslateHot(q32 pc);
extern q32 ppcJitStalePC;
// Runs translated code from [entry] until it exits; ppcState holds the
// state.
// Blocks start with the frame register (r17) checked as a base: where it
// would fail that check, it answers false with a step exit at the block's
// start instead, so that the interpreter runs its word.
bool ppcJitRun(void *entry);
// Runs translated code from [entry] on through its chain and go exits to
// blocks, which are translated once reached [hotAt] times and chained.
// Returns with ppcState.exit holding any other exit (a step exit's next word
// heated by ppcHeatAfterStep), or a chain or go exit to no block, or when
// a translation set ppcJitStalePC.
void ppcJitRunChained(void *entry, q32 hotAt);
// The entry that ppcJitRunChained calls the glue routine at ppcState.exit.pc
// from, as a block's glue call does (and runs on from, as after one), or
// null when there are no stubs: the interpreter's glue calls go there, so
// that a routine runs at the same host stack depth whoever reached it
// (the runtime checks that depth in its checking flavours).
void *ppcJitGlueEntry();
// Makes the chain exit at [site] jump into the block at [pc].
void ppcJitChain(q8 *site, q32 pc);
// Bumped by every whole flush: a site seen before one is gone.
unsigned ppcJitGeneration();
// Drops the blocks overlapping [from, to).
void ppcJitDrop(q32 from, q32 to);
// Called by the fault signal's handler with its context: when the host pc
// lies in translated code, reports a fault at the PowerPC word it
// translates, with the register file as it stood there (ppcReportHostFault),
// and answers true only if the fault hook returns and no run is left to
// end.  A host pc elsewhere in the cache, where no word's code stands (the
// traps past a block, a dropped block, the stubs), is the translator's own
// fault, reported at the block before it (pc 0 when none).  Answers false
// for a host pc outside the cache.
bool ppcJitHostFault(void *faultAddress, void *context);
// The same for a host fault in one of the interpreter's data accesses (a
// block not hot yet, a word stepped): reported at that access's word, with
// the register file as it stood there; the innermost run ends.  Answers
// false for a host pc elsewhere.
bool ppcInterpreterHostFault(void *faultAddress, void *context);
// For ppcJitHostFault: reports the fault [why] at [pc] (with the data
// [address] when not 0) with GPRs, LR and CTR in ppcRegs and the flags in
// ppcState.running; when the hook returns, the innermost run ends (its host
// frames above ppcRun are dropped).
void ppcReportHostFault(q32 pc, q32 address, const char *why);

// Called when glue slot [slot]'s routine, leaf or binder changes: drops the
// blocks that hold a leaf bound for it.
void ppcJitGlueChanged(q32 slot);
// ---- Defined by the interpreter and its records -------------------------------
// Runs the glue routine at [pc] that translated code reached (the GPRs, LR
// and CTR in ppcRegs, LR already set by the branch, the flags in
// ppcState.running); answers true when it returned, ppcRegs.pc the pc to
// go on at and its flags running again, or false with ppcState.exit.kind
// saying where the
// interpreter takes over (step for a slot with no routine, or stop).
bool ppcCallGlueFromCode(q32 pc);
// Called back for each block dropped, so that the interpreter stops
// entering it at [pc].
void ppcForgetBlock(q32 pc);
// For ppcJitRunChained: a step exit at [pc]: the word the interpreter reaches after it counts as
// reached, and is translated once hot.
void ppcHeatAfterStep(q32 pc, q32 hotAt);
// For ppcJitTranslateHot: the block at [pc] was translated, and the
// interpreter enters it from its record of the word from now on (decoded
// first when it was not).
void ppcEnterBlockAt(q32 pc);
