// Frames laid on a stack page exactly as generated code lays them, for the
// tests of frames, contexts, the frame walks and the scheduler.
#pragma once
#include "mman/mmObj.h"
#include "mman/mmRegistry.h"
#include "stack/frames.h"
#include "stack/stackZone.h"
#include "tran/nmLookup.h"
#include "tran/nmZone.h"

#include <vector>

// Puts [nm], a native method of compiled method [vmethod], at the head of
// its vToN chain.
inline void chainIntoTable(nMethod *nm, oop vmethod) {
  nm->ms = vmethod;
  vToNTable *table = nTableForNMethod(nm);
  q32 &head = table->table[getObjHash(vmethod) & table->mask];
  nm->link = head;
  head = nmAddr(nm);
}

// A native method of [numArgs] arguments and [frameSize] words whose
// compiled method is [ms], on its table's chain as a translation's is;
// counts beyond the packed fields go into the extended trailer.  Its pc map
// is empty (the end byte alone), so every pc of its code up to the map is a
// valid one.
inline nMethod *testNMethod(oop ms, q32 numArgs, q32 frameSize, bool block = false) {
  nMethod *nm = nMethodAlloc(64);
  bool extended = numArgs > 3 || frameSize >= extendedFrameSize;
  nmSetPackedCounts(nm, extended ? 3 : numArgs, 0, extended ? extendedFrameSize : frameSize);
  q8 *end = hostPtrTo<q8>(nmAddr(nm) + nmUsedSize(nm));
  if (extended) end[-3] = q8(frameSize), end[-2] = 0, end[-1] = q8(numArgs);
  end[extended ? -4 : -1] = pcMapStartMarker;
  if (block) nmSetStatus(nm, nmStatusBlock);
  nm->selector = 0;  // the allocator leaves it to the caller: a freed block's old word may be there
  chainIntoTable(nm, ms);
  return nm;
}

// Takes [nm], a native method of testNMethod, off its chain and frees it.
inline void freeTestNMethod(nMethod *nm) {
  if (q32 *link = findNMethodLinkBefore(nm)) *link = nm->link;
  nMethodDealloc(nm);
}

// Pushes frames onto one page, each becoming the page's top frame with a
// continuation word (nm + 20) at the page's sp; return pcs are caller + 16.
struct FrameBuilder {
  stackS *page = nullptr;
  q32 low = 0;  // the lowest word pushed so far

  // Starts on page [p], whose root sender becomes nil.
  void start(stackS *p) {
    page = p;
    low = p->sp;
    *pageWord(stackAddr(p), pageRootSenderOffset) = nilOop();
  }
  // Goes on pushing onto page [p], whose frames were laid before (moved
  // there by a relocation, say): its continuation word is overwritten by
  // the next frame's return pc.
  void resume(stackS *p) {
    page = p;
    low = p->sp + 4;
  }
  void push(q32 w) {
    low -= 4;
    *frameWord(low, 0) = w;
  }
  // The bottom frame's return pc is the page's root return word.
  q32 pushFrame(nMethod *nm, oop rcvr, std::vector<oop> args, std::vector<oop> locals) {
    q32 n = q32(args.size()), caller = page->fp;
    bool bottom = caller == stackAddr(page) + pageRootFpOffset;
    if (n > 2) {
      if (bottom) low += 4;  // the pushed words go above the root return pc
      push(rcvr);
      for (q32 i = 0; i + 2 < n; ++i) push(args[i]);
      if (bottom) push(rootReturnPC);
    }
    if (!bottom) push(nmAddr(frameNMethod(caller)) + 16);  // a return pc into the caller
    q32 fp = low - 4;
    low = fp;
    *frameWord(fp, 0) = caller;
    push(0);  // context slot
    push(nmAddr(nm));
    push(rcvr);
    for (q32 i = n > 2 ? n - 2 : 0; i < n; ++i) push(args[i]);
    for (oop w : locals) push(w);
    page->fp = fp;
    page->sp = low - 4;  // the continuation word
    push(nmAddr(nm) + 20);
    low += 4;
    return fp;
  }
  // The words from the page's sp to the root sender word.
  std::vector<q32> words() const {
    std::vector<q32> v;
    for (q32 a = page->sp; a <= stackAddr(page) + pageRootSenderOffset; a += 4) v.push_back(*frameWord(a, 0));
    return v;
  }
};
