// The translation driver: decodes a compiled method, sizes and allocates
// its native method, runs the main loop (retrying with more room or other
// settings when the loop asks), and finishes the native method.  The
// translator is not reentrant: all of its state is global.
//
// A compiled method, as the translator reads it: a pointer object whose
// class is indexable; named slot 0 holds the bytecodes, slot 1 the class
// (methods) or the enclosing method (block methods); the indexed slots are
// the literal frame.  The bytecodes are either a SmallInteger (three
// bytecodes and the counts packed into its value, three more in a last
// literal that is a SmallInteger) or a byte object with a one- or
// four-byte header.
#pragma once
#include "mman/mmTypes.h"

#include <cstdint>

typedef q8 vByte;

// The decoded method.  A record of the translator only (never read by
// generated code), so it holds host pointers.
struct vMethodInfo {
  oop vmethod;
  union {
    struct {
      q8 couldBeCtx;    // the receiver may be a context
      q8 isBlockMth;
      q8 hasUnwindMrk;
      q8 hasHandleMrk;
    } b;
    q32 all;
  } flags;
  const vByte *startVBytes;  // the first bytecode
  const vByte *endVBytes;    // one past the last
  vByte shortBytes[6];       // the bytecodes of the SmallInteger form
  q8 frameSize;           // in words; 0: may run without a frame
  q8 numArgs;
  q8 numTemps;
  q8 tagsForMClass;       // immediate tags the entry check accepts: 0, 1 or 3
  int8_t primErrorIndex;  // temporary receiving a failed primitive's error code, or -1
  const oop *literals;
  int numLits;
  int primIndex;          // -1, or the primitive number (65536: mismatched argument count)
  oop mclass;             // the class the method belongs to (0 for a block method)
};
inline int numVBytes(const vMethodInfo &v) { return int(v.endVBytes - v.startVBytes); }

constexpr q8 opNopByte = 64;
constexpr q8 opPrimReturnByte = 67;
constexpr q8 opMethodPrimitiveByte = 254;
constexpr int mismatchedPrimIndex = 65536;
// The most temporaries a method may have: with the two argument entries,
// the primitive's error code and one operand they fill the simulated stack.
constexpr int maxTranslatableTemps = 253;
// Forward jumps longer than this many bytecode bytes take the long branch
// forms.  When a join finds that a short branch cannot reach (the main loop
// then answers loopShortJumpOverflow) the driver sets the limit to 0, so
// that the retry gives every forward jump its long form; a method that
// overflows even then is refused as a bad-bytecode method.
constexpr int maxVBytesJumpShort = 2684354;

// Translates [vmethod] for [selector]: a native method's address, or
// 2 (no room in the zone) or 3 (not a method it can translate).  With
// [pVToN] the block is kept unshortened and the bytecode-to-native table
// stored through it.  The native method is entered in no table.
q32 nmTranslate(oop vmethod, oop selector, q32 *pVToN);

// Tests lay a fresh zone out for every test: the translator's tables and
// run-time routines, which live in the zone, are then made again and the
// next translation initialises the translator anew.
void tResetForNewZone();

// ---- Translator state ---------------------------------------------------------
extern vMethodInfo tVInfo;
extern oop tVMethod, tSelector;
extern q32 *tPVToN;
extern oop tNil, tTrue, tFalse;
extern int badBytecodePC;  // -1, or the pc (from 1) of the bytecode the verifier refused
extern int effectiveMaxVBytesJumpShort;
extern q32 startNMethod;    // the native method being generated
extern int firstTimeFlag;   // 1 until the first translation initialised the translator
extern bool generatingRuntimeRoutines;
// Statistics the benchmark and tests read: translations finished and their retries.
extern q32 tTranslations, tCodeRetries, tMapRetries, tJumpRetries, tBadBytecodeRetries;

// Fills [vinfo]; false when [vmoop] is no method the translator can read.
bool unpackVMethod(oop vmoop, vMethodInfo *vinfo);
// Why unpackVMethod refuses [vmoop], naming the part that is wrong; null
// when it takes it.
const char *unreadableMethodReason(oop vmoop);
// Makes a method and the byte object of its bytecodes immutable: once
// translated (or checked as the block of a translated method) a method
// keeps what the translation read, its native code and the pcs of its
// activations stay true to it, and every store into it is refused.
// Bytecodes C may hold the address of (handed to C before the method ran)
// are copied first, out of C's reach: true when they were.
bool freezeVMethod(oop vmoop);
// Whether instances of [cls] or of a subclass may be contexts, whose fields
// a live frame keeps: [cls] is MethodContext, BlockContext or an ancestor
// with named fields (one without has none to keep).
bool classMayHoldContexts(oop cls);
// The named fields the code of a method may read and write in its
// receiver: those of its class; none in a block, whose receiver is its
// closure.
int receiverFields(const vMethodInfo &v);
// The one-time initialisation, run by the first nmTranslate.
void initFirstTime(vMethodInfo *vinfo);

// What the main loop answers besides the code end: the code did not fit
// (nmEnd + 4), a short forward jump overflowed.
constexpr q32 loopShortJumpOverflow = 1;
constexpr q32 loopCodeOverflowSlack = 4;

// Reports an inconsistent translation and ends the engine.  [vptr] and
// [nptr] (bytecode and code positions) may be null.
[[noreturn]] void TAbortFunc(const char *msg, const vByte *vptr, const q32 *nptr, const char *file, int line);
#define TAbort(msg, vptr, nptr) TAbortFunc((msg), (vptr), (nptr), __FILE__, __LINE__)

// Generates a run-time routine once into the zone's permanent area:
// [genProc] writes code at its argument and answers the end.  Answers the
// routine's address; no room in the permanent area is a translator problem.
typedef q32 *(*tGenProc)(q32 *code);
typedef q32 *(*tGenProc1)(q32 *code, int arg);
q32 tGenerate(tGenProc genProc, const char *name);
q32 tGenerate1(tGenProc1 genProc, int arg, const char *name);

// The code estimate and map estimate of a method, in bytes.
q32 tCodeEstimate(const vMethodInfo &v);
q32 tMapEstimate(const vMethodInfo &v);

// ---- Mapping pcs by retranslation ----------------------------------------------
// A native pc (an offset from the native method's start) and a bytecode pc
// (from 1) are converted by translating the method again into a throw-away
// native method that records where every bytecode's code begins; the layout
// of a translation never depends on where it lies, so the offsets hold for
// the native method in use.
//
// The bytecode pc of native offset [npc]: -1 when it is no bytecode
// boundary; 0 when the method cannot be translated (numVBytes + 1 for the
// cannot-resume entry).
int mapNToVPC(oop vmoop, int npc);
// The native offset of bytecode pc [vpc]: -1 when it has none; when the
// method cannot be translated, the cannot-resume entry for numVBytes + 1
// and 0 otherwise.
int mapVToNPC(oop vmoop, int vpc);
// The bytecode pc of the special native offsets of [nmeth] (the end of the
// prologue, a primitive's return, failure and restart points), or -1.
int mapSpecialNToVPCInNMethod(q32 nmeth, int npc);
