// The objects a method's indirect loads and stores reach into.  Their code
// reads and writes a slot of the object a local holds, without a check: the
// translator lets it only where it knows that object and its size.  Two
// kinds are known, as the compiler makes them:
//   - an Array the method (or block) made for its shared temporaries:
//     "create array" and at once a store into the local, on every way to
//     the access;
//   - a value a block copied: the self of its home method (which has the
//     named fields of that method's class), or an Array of the kind above,
//     told by the pushes just before the block's making in its outer
//     method, which the outer's translation froze with the block.
// Anything else (an argument, a local stored into otherwise, a copy of an
// unknown value) reaches no slot.  What a local holds is followed through
// the method's jumps and loops, the ways into a bytecode agreeing on the
// least each knows.
#pragma once
#include "mman/mmTypes.h"

#include <vector>

struct vMethodInfo;

struct tHolders {
  std::vector<int> locals;  // the locals followed: those indirect bytecodes name
  std::vector<int> opAt;    // per bytecode offset: the bytecode it belongs to
  std::vector<q16> known;   // per bytecode, per followed local: the slots known
  // Whether the object local [local] holds at the bytecode at offset [at]
  // (from the first bytecode after the primitive) has slot [slot].
  bool reaches(int local, int slot, int at) const;
  // Whether that object may be a copy of a self whose class has fields the
  // engine trusts, which a store must not reach.
  bool mayHoldGuardedSelf(int local, int at) const;
  // What is known of local [local] at offset [at]: 0xFFFF where nothing is.
  q16 knownOf(int local, int at) const;
};

// The holders of the method [v], whose bytecodes after its primitive run
// from [code] to [end].
tHolders tFindHolders(const vMethodInfo &v, const q8 *code, const q8 *end);
