// Two-way become (identity exchange), one-way become and their primitives.
#pragma once
#include "mman/mmTypes.h"

// Exchanges the contents of two objects whatever spaces they lie in;
// answers 1 when done, 0 when a copy or a table entry could not be had
// (neither object changed then).  The callers have refused immediates and
// class tags.
int becomeDispatch(oop oop1, oop oop2);
// Exchanges the fields of two entries that describe contents (class, size,
// shape flags; body pointers only with [swapDataPtrFlag]).
void swapOtEntries(oop oop1, oop oop2, bool swapDataPtrFlag);
// Exchanges two objects whose bodies lie in large or fixed space, handing
// each block to its new owner.
void swapTaggedObjects(oop oop1, oop oop2);
// Makes [replacementOop] (which already describes the block) the owner of
// the block registered to [originalOop].
void reRegisterTaggedObj(oop originalOop, oop replacementOop);

// The thirteen exchanges by space pair (the operands in the order named).
int oldAndOldBecome(oop oop1, oop oop2);
int oldAndNewBecome(oop oldOop, oop newOop);
int oldAndPermBecome(oop oldOop, oop permOop);
int oldAndTaggedOldBecome(oop oldOop, oop taggedOldOop);
int oldAndTaggedNewBecome(oop oldOop, oop taggedNewOop);
int newAndNewBecome(oop oop1, oop oop2);
int newAndTaggedNewBecome(oop newOop, oop taggedNewOop);
int newAndTaggedOldBecome(oop newOop, oop taggedOldOop);
int permAndTaggedOldBecome(oop permOop, oop taggedOldOop);
int permAndTaggedNewBecome(oop permOop, oop taggedNewOop);
int taggedOldAndTaggedOldBecome(oop oop1, oop oop2);
int taggedOldAndTaggedNewBecome(oop taggedOldOop, oop taggedNewOop);
int taggedNewAndTaggedNewBecome(oop oop1, oop oop2);

// Why a program may not exchange, replace or give another class to [o],
// an object the runtime keeps the identity of beside the heap's
// references, or null: a context (what its senders, its process and its
// blocks resume), a process and Processor (the scheduler's own record).
const char *runtimeIdentityRefusal(oop o);

// Primitives 72 (receiver and argument) and 172 (two arguments); both
// answer the second operand, which then holds the first one's contents.
oop become(oop oop1, oop oop2);
oop mirrorBecome(oop receiver, oop oop1, oop oop2);
// The engine's own exchange: 1 done, 0 refused or no room.
int tryBecome(oop oop1, oop oop2);
// Whether the byte object [o] is (now) in fixed space, moved there by a
// two-way become when it was not.
bool promoteToFixedSpace(oop o);

// Primitive 108: every reference to the receiver, in the stacks, the heap
// and native code, becomes a reference to the argument; answers the
// argument.
oop oneWayBecome(oop oop1, oop oop2);
// Its per-object and per-slot steps (the target in registry slot
// temp1RegisteredOopX, the replacement in temp2RegisteredOopX); the first
// answers false, so that the scan collects nothing.
bool replaceOopInObj(oop ooop, oop object);
void replaceReference(q32 *reference);

// Registers primitives 72, 108 and 172.
void initBecomePrims();
