// The verifier: one pass over a method's bytecodes before its first
// translation, which proves what the translator then takes as given, or
// names the bytecode that breaks it.  A program may write anything into a
// method that has not run yet; the translation freezes the method (tMain),
// so that what the pass proved stays true.  The pass is driven by the
// bytecode table's columns (tBytecodes.def): where each bytecode's
// operands are, the extensions it takes and its stack effect.  It proves:
//   - every bytecode and its operand bytes lie in the method, and an
//     extension is taken by the bytecode right after it, which takes no
//     more than it may;
//   - literal, local and special-selector indices lie in their tables, an
//     instance variable in the named fields of the method's class (none
//     where the receiver may be a context, whose fields its frame keeps),
//     and no store reaches a field the engine trusts (a class's format, a
//     block's method...);
//   - the simulated stack holds every bytecode's operands and has room for
//     its results; the verdict's frame covers the deepest slot the code
//     uses (the header is only the compiler's word);
//   - a jump lands on a bytecode before the end, with the stack as deep as
//     on every other way there and no extension pending; a back jump lands
//     on the head of the innermost open loop, as deep as the head; no way
//     runs off the end;
//   - a send names a Symbol of its argument count; a super send's class is
//     an object with a superclass, pushed as a literal right before it;
//   - a block is made of a block method of this method that copies as many
//     values as it is given (the block method is frozen with it); copying
//     values is a block method's first bytecode; a home return is made only
//     by a block, to the method its blocks sit in;
//   - an indirect load or store reaches only into an object whose size is
//     known, below.
//
// The objects a method's indirect loads and stores reach into.  Their code
// reads and writes a slot of the object a local holds, without a check: the
// pass lets it only where it knows that object and its size.  Two kinds are
// known, as the compiler makes them:
//   - an Array the method (or block) made for its shared temporaries:
//     "create array" and at once a store into the local, on every way to
//     the access;
//   - a value a block copied: the self of its home method (which has the
//     named fields of that method's class), or an Array of the kind above,
//     told by the pushes just before the block's making in its outer
//     method, which the outer's translation froze with the block.
// Anything else (an argument, a local stored into otherwise, a copy of an
// unknown value) reaches no slot.  What a local holds is followed in the
// same pass: a label keeps the depth and what the ways to it know, the
// least of them; a loop's head assumes what the way into it knows, which
// its back jump must know too.
#pragma once

struct vMethodInfo;

// What the pass found: a method to translate with its frame, or the
// bytecode to refuse.
struct tVerdict {
  int badPC;      // -1, or the pc (from 1) the refusal reports
  int frameSize;  // the frame the code needs, in words; 0: none
};

// Verifies the method [v] (unpacked and frozen), freezing the block
// methods it makes.  A refused method's frame size is the prologue's.
tVerdict tVerify(const vMethodInfo &v);

// Whether a bytecode of the method last verified starts [offset] bytes
// after its first bytecode after the primitive (up to its end): the places
// a jump, threaded or not, may land.  Valid until the next verification.
bool tVerifiedStart(int offset);

// The values a block method copies from its closure: the count of its
// first bytecode, "copy values", which its maker gives.
int tBlockCopies(const vMethodInfo &v);

// Forgets the special selectors checked, for a heap laid out anew.
void tForgetCheckedSpecials();
