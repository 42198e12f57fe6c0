// Method entry code: the entry points every native method begins with, the
// primitive call, the frame build with its stack check, the stores of the
// register arguments and the temporaries' initialisation; the primitive
// trailer and the method return; the first code word around a relocation.
//
// A native method, from its start (code begins at 16):
//   16  addic. r18,r17,-8          the stack check's branch target
//   20  cannot-resume entry        run-time call of the method's abort routine
//   36  abort-offset word          distance from here to the prologue's end
//   methods                        block methods
//   40  class-miss sequence        40  glue entry: pop the return address
//   60  glue entry                 52  entry
//   76  checked entry
//   84  checked entry, non-immediate receiver
//   96  entry without class check
// Frame (relative to r17): +4 return address, +0 caller's r17, -4 context
// slot, -8 native method, -12 receiver, -16 and -20 locals 0 and 1 (with two
// or more arguments the last two arguments), then the temporaries and the
// operand stack.  With three or more arguments the receiver and all but the
// last two arguments lie above the frame from +8 up.
#pragma once
#include "mman/mmTypes.h"

struct vMethodInfo;

// The first code word of every native method: addic. r18,r17,-8.
constexpr q32 nMethodFirstWord = 0x3651FFF8;
// The abort-offset word before initTemps sets it.
constexpr q32 abortOffsetPlaceholder = 0x4C000000;
// Instructions from nMethodEntry to nMethodEntryNoCheck.
constexpr int compareClassSize = 5;
// Block methods' entries.
constexpr q32 nMethodBlockGlueEntry = 40;
constexpr q32 nMethodBlockEntry = 52;

// The committed-return path of the method being translated (0: none).
extern q32 *primReturnEntry;
extern bool primHasReturn;
// The saved first code words (all equal to nMethodFirstWord).
// The abort routines the cannot-resume entry calls: by argument count for
// methods with a frame, without and with a primitive, and for methods
// without a frame (0 until they are generated).
extern q32 AbortSendTable[3], AbortPrimFailTable[3], AbortNoFrame;
extern q32 savedInstructionWithPrim[3], savedInstructionNoPrim[3], savedInstructionNoFrame;

q32 *initTemps(const q8 *vptr, q32 nmeth, q32 *nptr, vMethodInfo *vinfo);
q32 *entryCode(q32 nmeth, q32 *nptr, q32 **afix, q32 **panptr, vMethodInfo *vinfo);
// Whether the method [v], whose header asks for no frame, needs one all the
// same; its bytecodes start at [vptr].
bool entryNeedsFrame(const q8 *vptr, const vMethodInfo &v);
// The frame the prologue builds for [v], in words: its header's, one for a
// method with a primitive or one the code needs; 0 for none.
int tPrologueFrameSize(const vMethodInfo &v);
// Where the entries of a frame's locals start in stackLocals, and the first
// top of the simulated stack (an index into stackSim) before the
// temporaries are pushed.
int tFirstLocalEntry(int numArgs);
int tFrameTablesTop(int numArgs, bool frame);
q32 *tPushArgs(int nargs, q32 *nptr);
q32 *tFinishMethod(const q8 *vbytes, q32 nmeth, q32 *nptr0, vMethodInfo *vinfo);
q32 *tReturn(int fsize, q32 *rtptr, const void *ssp, q32 *nptr, vMethodInfo *vinfo);
void saveSelectorInstructions(q32 nmeth);
void saveEntryInstruction(q32 nmeth, vMethodInfo *vinfo);
void restoreNMethodPostRelocation(q32 nmeth);

