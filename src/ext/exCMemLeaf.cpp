// The CPointer fast paths as translated code: CPointer class>>address:,
// CPointer>>valueOfKind: and at:kind: at offset 0, what a callback's block does with each address C
// hands it, emitted into the block that calls the glue.  The leaves take
// the commonest case alone (the registered class itself, a SmallInteger or
// LargePositiveInteger address, a datum of three fields made in this run,
// an integer or truth value read without a fault) and decline everything
// else to the glue, whose C fast path and full primitive answer it as
// before.
#define XBYAK_NO_EXCEPTION
#include "ext/exCMemLeaf.h"

#include "ext/exCMem.h"
#include "ext/exCTypes.h"
#include "mman/mmNewSpace.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "mman/mmTypes.h"
#include "plat/unxSignal.h"
#include "stack/flavour.h"
#include "stack/glue.h"
#include "stack/glueLeafCode.h"

#include <cstddef>
#include <cstdint>
#include <xbyak/xbyak.h>

using namespace Xbyak;
using namespace Xbyak::util;
using namespace leafCode;

namespace {

static_assert(sizeof CPointerClassX == 4 && sizeof runTokenX == 4 && sizeof firstFreeSlotX == 4 && sizeof(FastRead) == 2);

static_assert(sizeof(CheckedPointerClass) == 16);

// The registered CPointer class into edx, declined unless it is the class
// the C fast path last checked in full, its header's pointers bit and size
// and its format word unchanged (checkedPointerClass); r9 the registry; ecx.
void loadPointerClass(CodeGenerator &g, PpcForward &declined) {
  g.mov(edx, global(&CPointerClassX));
  g.cmp(edx, global(&firstFreeSlotX));   // unsigned: a slot below 0 lies past it too
  jump(g, declined, ppcJumpAe);
  g.mov(r9d, global(&sysOopRegistry));
  g.mov(edx, dword[r9 + rdx * 4]);
  g.cmp(edx, global(&checkedPointerClass.cls));
  jump(g, declined, ppcJumpNz);
  g.mov(ecx, dword[rdx + offsetof(otEntry, misc)]);
  g.and_(ecx, hasPtrsBit | miscSizeBits);
  g.cmp(ecx, global(&checkedPointerClass.header));
  jump(g, declined, ppcJumpNz);
  g.mov(ecx, dword[rdx + offsetof(otEntry, ptr)]);
  g.mov(ecx, dword[rcx + 4 * classFormatSlot]);
  g.cmp(ecx, global(&checkedPointerClass.format));
  jump(g, declined, ppcJumpNz);
}

// Declined unless [o], no SmallInteger, is a LargePositiveInteger of at most
// eight bytes, the address C's pointers above the SmallIntegers make (a
// LargeNegativeInteger is left to the glue); its byte count into [size].
// r9 the registry.
void checkLargeAddress(CodeGenerator &g, const Reg32 &o, const Reg32 &size, PpcForward &declined) {
  g.test(o.cvt8(), 3);
  jump(g, declined, ppcJumpNz);
  g.test(o, o);
  jump(g, declined, ppcJumpZ);
  g.mov(size, dword[r9 + 4 * largePositiveIntegerClassX]);
  g.cmp(dword[o.cvt64() + offsetof(otEntry, classOop)], size);
  jump(g, declined, ppcJumpNz);
  g.mov(size, dword[o.cvt64() + offsetof(otEntry, misc)]);
  g.test(size, size);   // hasPtrsBit
  jump(g, declined, ppcJumpS);
  g.shr(size, miscSizeShift);
  g.and_(size, miscSizeMask);
  g.cmp(size, 8);
  jump(g, declined, ppcJumpA);
}

// This run's token into [token], declined while it is not made; r9 the
// registry.
void loadRunToken(CodeGenerator &g, const Reg32 &token, PpcForward &declined) {
  g.mov(token, global(&runTokenX));
  g.cmp(token, global(&firstFreeSlotX));   // unsigned: -1 lies past it too
  jump(g, declined, ppcJumpAe);
  g.mov(token, dword[r9 + token.cvt64() * 4]);
}

// CPointer class>>address: with a SmallInteger or a LargePositiveInteger
// address: a new datum of the class's three fields, the address, nil and
// this run's token, bumped in eden.
void emitDatumLeaf(CodeGenerator &g, PpcForward &declined) {
  loadReturn(g, declined);
  loadPointerClass(g, declined);
  g.cmp(edx, gpr(regRcvr));
  jump(g, declined, ppcJumpNz);
  g.mov(esi, gpr(regArg1));
  g.mov(ecx, esi);
  g.and_(ecx, 3);
  g.cmp(ecx, 3);
  PpcForward small;
  jump(g, small, ppcJumpZ);
  checkLargeAddress(g, esi, ecx, declined);
  place(g, small);
  constexpr q32 fields = cPointerRunSlot + 1;
  g.cmp(global(&checkedPointerClass.fields), fields);
  jump(g, declined, ppcJumpNz);
  loadRunToken(g, r11d, declined);
  g.mov(r10d, esi);
  constexpr q32 bodyBytes = 4 * fields;
  bumpEntry(g, esi, r8d, rsi + newEntryBytes + bodyBytes, declined);
  g.mov(dword[rsi + offsetof(otEntry, misc)], hasPtrsBit | bodyBytes << miscSizeShift);
  g.mov(dword[rsi + newEntryBytes], r10d);
  g.mov(ecx, dword[r9 + 4 * nilOopX]);
  g.mov(dword[rsi + newEntryBytes + 4], ecx);
  g.mov(dword[rsi + newEntryBytes + 4 * cPointerRunSlot], r11d);
  answer(g, esi);
}

// The nonzero address in slot 0 of the receiver, an instance of the
// registered CPointer class itself made in this run (its run slot holds
// this run's token), into rsi: a SmallInteger
// sign-extended as cAddressArg converts it, or a LargePositiveInteger's
// magnitude (its bytes past its size are zero up to the word's end); the
// class in edx; ecx, edi.
void loadReceiverAddress(CodeGenerator &g, PpcForward &declined) {
  loadPointerClass(g, declined);
  g.mov(ecx, gpr(regRcvr));
  g.test(cl, 3);
  jump(g, declined, ppcJumpNz);
  g.test(ecx, ecx);
  jump(g, declined, ppcJumpZ);
  g.cmp(dword[rcx + offsetof(otEntry, classOop)], edx);
  jump(g, declined, ppcJumpNz);
  g.mov(edi, dword[rcx + offsetof(otEntry, misc)]);
  g.test(edi, edi);   // hasPtrsBit
  jump(g, declined, ppcJumpNs);
  g.shr(edi, miscSizeShift);
  g.and_(edi, miscSizeMask);
  constexpr q32 leastBody = 4 * (cPointerRunSlot + 1);
  g.sub(edi, leastBody);
  g.cmp(edi, maxSizeInHeader - leastBody);
  jump(g, declined, ppcJumpA);
  g.mov(ecx, dword[rcx + offsetof(otEntry, ptr)]);
  loadRunToken(g, edi, declined);
  g.cmp(dword[rcx + 4 * cPointerRunSlot], edi);
  jump(g, declined, ppcJumpNz);
  g.mov(ecx, dword[rcx]);
  PpcForward large, wide, done;
  g.mov(edi, ecx);
  g.and_(edi, 3);
  g.cmp(edi, 3);
  jump(g, large, ppcJumpNz);
  g.movsxd(rsi, ecx);
  g.sar(rsi, 2);
  jump(g, done, ppcJumpAlways);
  place(g, large);
  checkLargeAddress(g, ecx, edi, declined);
  g.test(edi, edi);   // no bytes, no body to read: the address 0
  jump(g, declined, ppcJumpZ);
  g.mov(ecx, dword[rcx + offsetof(otEntry, ptr)]);
  g.cmp(edi, 4);
  jump(g, wide, ppcJumpA);
  g.mov(esi, dword[rcx]);
  jump(g, done, ppcJumpAlways);
  place(g, wide);
  g.mov(rsi, qword[rcx]);
  place(g, done);
  g.test(rsi, rsi);
  jump(g, declined, ppcJumpZ);
}

// CPointer>>valueOfKind: with an integer or truth-value kind: the value at
// the address, read by the platform's guarded move (a fault declines, and
// the full primitive fails for it or, without catchExternalCallErrors,
// takes the fault as before), as a SmallInteger or a truth value.
// [kindReg] holds the kind.
void emitContentsLeaf(CodeGenerator &g, PpcForward &declined, int kindReg) {
  loadReturn(g, declined);
  g.mov(ecx, gpr(kindReg));
  g.mov(edx, ecx);
  g.and_(edx, 3);
  g.cmp(edx, 3);
  jump(g, declined, ppcJumpNz);
  g.cmp(ecx, oopFromInt(ARGUMENT_KIND_COUNT - 1));
  jump(g, declined, ppcJumpA);
  g.shr(ecx, 2);
  vmAssert(uintptr_t(cPointerFastReads) < 0x80000000u);
  g.movzx(r8d, word[rcx * 2 + int32_t(uintptr_t(cPointerFastReads))]);
  g.test(r8b, r8b);
  jump(g, declined, ppcJumpZ);
  loadReceiverAddress(g, declined);
  // The move into a zeroed quadword below the stack, the return and the
  // read's width and form kept beside it across the call.
  g.sub(rsp, 16);
  g.mov(dword[rsp + 8], eax);
  g.mov(dword[rsp + 12], r8d);
  g.mov(qword[rsp], 0);
  g.mov(rdi, rsp);
  g.movzx(edx, r8b);
  g.mov(rax, reinterpret_cast<uintptr_t>(&pdGuardedMove));
  g.call(rax);
  g.mov(rsi, qword[rsp]);
  g.mov(r8d, dword[rsp + 12]);
  g.test(al, al);
  g.mov(eax, dword[rsp + 8]);
  g.lea(rsp, ptr[rsp + 16]);
  jump(g, declined, ppcJumpZ);
  PpcForward truth, unsignedValue, box, done;
  g.movzx(ecx, r8b);
  g.shr(r8d, 8);
  g.cmp(r8d, q32(ReadForm::boolean));
  jump(g, truth, ppcJumpZ);
  g.cmp(r8d, q32(ReadForm::unsignedInteger));
  jump(g, unsignedValue, ppcJumpZ);
  // Signed: extended from its width, 64 - 8 * width bits up and back.
  g.neg(ecx);
  g.lea(ecx, ptr[rcx * 8 + 64]);
  g.shl(rsi, cl);
  g.sar(rsi, cl);
  g.lea(rdx, ptr[rsi - minSmallInt]);
  g.cmp(rdx, maxSmallInt - minSmallInt);
  jump(g, declined, ppcJumpA);
  jump(g, box, ppcJumpAlways);
  place(g, unsignedValue);
  g.cmp(rsi, maxSmallInt);
  jump(g, declined, ppcJumpA);
  place(g, box);
  g.lea(ecx, ptr[rsi * 4 + 3]);
  jump(g, done, ppcJumpAlways);
  place(g, truth);
  g.mov(edx, global(&sysOopRegistry));
  g.mov(ecx, dword[rdx + 4 * falseOopX]);
  g.test(rsi, rsi);
  g.cmovnz(ecx, dword[rdx + 4 * trueOopX]);
  place(g, done);
  answer(g, ecx);
}

// CPointer>>at:kind: at offset 0, valueOfKind:'s leaf with the kind the
// second argument: any other offset declines to the glue's full primitive.
void emitAtKindLeaf(CodeGenerator &g, PpcForward &declined) {
  g.cmp(gpr(regArg1), oopFromInt(0));
  jump(g, declined, ppcJumpNz);
  emitContentsLeaf(g, declined, regArg2);
}

constexpr q32 answerGprs = 1u << regRcvr | 1u << regReturn;
q32 hostBit(const Reg &r) { return 1u << r.getIdx(); }
// Every register a call may change: the contents leaf calls the guarded move.
q32 callerSaved() {
  return hostBit(rax) | hostBit(rcx) | hostBit(rdx) | hostBit(rsi) | hostBit(rdi) | hostBit(r8) | hostBit(r9) |
         hostBit(r10) | hostBit(r11);
}

}  // namespace

bool emitCPointerLeaf(CodeGenerator &g, FastPrimFn1 fast, PpcForward &declined, PpcLeafChanges &changes) {
  switch (cPointerFastPathOf(fast)) {
  case CPointerFastPath::datum: emitDatumLeaf(g, declined); break;
  case CPointerFastPath::contents: emitContentsLeaf(g, declined, regArg1); break;
  default: return false;
  }
  changes = {answerGprs, callerSaved()};
  return true;
}

bool emitCPointerLeaf2(CodeGenerator &g, FastPrimFn2 fast, PpcForward &declined, PpcLeafChanges &changes) {
  if (cPointerFastPathOf(fast) != CPointerFastPath::atKind) return false;
  emitAtKindLeaf(g, declined);
  changes = {answerGprs, callerSaved()};
  return true;
}
