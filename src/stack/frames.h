// Native frames and hybrid contexts.  A frame is addressed by its frame
// pointer; the stack grows towards lower addresses.  For a method of n
// arguments:
//   fp + 4n ... fp + 8  receiver and arguments 1 .. n-2, pushed by the caller (n > 2 only)
//   fp + 4              return pc
//   fp                  the caller's frame pointer (0 in a page's root)
//   fp - 4              context slot (meaningful while the frame is hybrid)
//   fp - 8              method slot: the nMethod, bit 0 set while the frame is hybrid
//   fp - 12             receiver
//   fp - 16, fp - 20    the last two arguments (fewer slots when n < 2)
//   below               temporaries, then the operand stack
// A hybrid context is a six-slot heap context whose class word is the tag
// 19 (method) or 23 (block) and whose pc and sender fields hold the
// caller's and the frame's own frame pointer + 1.
#pragma once
#include "mman/mmTypes.h"

#include <cstdint>

struct nMethod;
struct stackS;

// Slots of a context body.
enum ContextSlot : q32 { ctxMethod, ctxPc, ctxSender, ctxReceiver, ctxStackp, ctxStacka, contextSlots };
// The smallest stack Array of a context.
constexpr q32 minContextStackSlots = 12;

inline q32 *frameWord(q32 fp, oopInt offset) { return reinterpret_cast<q32 *>(uintptr_t(fp + q32(offset))); }
inline q32 frameCaller(q32 fp) { return *frameWord(fp, 0); }
inline q32 frameReturnPC(q32 fp) { return *frameWord(fp, 4); }
inline oop frameContext(q32 fp) { return *frameWord(fp, -4); }
inline q32 frameMethodSlot(q32 fp) { return *frameWord(fp, -8); }
inline oop frameReceiver(q32 fp) { return *frameWord(fp, -12); }
inline bool frameIsHybrid(q32 fp) { return (frameMethodSlot(fp) & 1) != 0; }
inline bool frameIsRoot(q32 fp) { return frameCaller(fp) == 0; }
nMethod *frameNMethod(q32 fp);
// The frame's argument count and its stack Array's size (frame size, at least 12).
q32 frameNumArgs(q32 fp);
q32 frameStackSlots(q32 fp);
// The lowest address of the words the caller pushed for [fp] (its current
// stack pointer once [fp] is gone): fp + 4n + 4 for n > 2, else fp + 8.
q32 frameCallerSP(q32 fp);

// The frame directly above [fr] on its page: 0 when [fr] is its page's top
// frame or no frame of its page.
q32 frameAbove(q32 fr);
// The lowest word of [fr]'s operand stack in use: its page's sp + 4 when
// it is the page's top frame, else where the frame above took its
// arguments from.
q32 frameStackTop(q32 fr);
// The native pc at which [fr] continues: its page's continuation word, or
// the return pc of the frame above.
q32 frameContinuation(q32 fr);

// Whether [fp] is a frame pointer of an allocated page whose return pc lies
// in the glue or the native-method zone.
bool frameOk(q32 fp);

// The hybrid context of a frame that is not yet hybrid; nonOop only when
// memory runs out and [mayFail].
oop frameMakeHybrid(q32 fp, bool mayFail);
// Copies the hybrid frame's arguments, temporaries and operand stack down to
// [currSP] into its context's stack Array (made when missing); answers the
// Array, or nonOop when it cannot be allocated (nothing changed).
oop frameEnsureStack(q32 fp, q32 currSP);
// Makes every frame of the page hybrid with a filled stack Array.
bool stackReify(stackS *stk);
