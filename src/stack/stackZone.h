// The stack zone: fixed 2048-byte stack pages on which native frames live.
// Free pages are on a LIFO free list; allocated ones on a circular list in
// order of recent use, the current page first.  When no page is free, one
// page is emptied by turning its frames into heap contexts.
//
// The page record is shared with the glue and generated code, so every
// field is a 32-bit word at a fixed offset; pages and frames are addressed
// by 32-bit arena addresses.
#pragma once
#include "mman/mmTypes.h"
#include "plat/lnxArena.h"

#include <cstddef>
#include <cstdint>

constexpr q32 stackPageBytes = 2048;
constexpr int stackPageShift = 11;
constexpr q32 stackAreaWords = 500;

struct stackS {
  q32 next;          // free list: next free page; allocated list: next less recently used
  q32 previous;      // allocated list: next more recently used
  q32 sp;            // saved Smalltalk stack pointer: the page's top word
  q32 fp;            // saved frame pointer of the page's top frame
  q32 limit;         // realLimit, or all ones while a request is pending
  q32 realLimit;     // the overflow limit, page + 184
  oopInt primNumArgs;
  oop primRcvr;      // receiver of an uncommitted primitive in progress, else 0
  oop primRegArg[2];
  q32 primFailAddr;
  oop primError;
  q32 area[stackAreaWords];
};
static_assert(sizeof(stackS) == stackPageBytes);
static_assert(offsetof(stackS, sp) == 8 && offsetof(stackS, fp) == 12 && offsetof(stackS, limit) == 16 &&
              offsetof(stackS, realLimit) == 20 && offsetof(stackS, primNumArgs) == 24 &&
              offsetof(stackS, primRcvr) == 28 && offsetof(stackS, primRegArg) == 32 &&
              offsetof(stackS, primFailAddr) == 40 && offsetof(stackS, primError) == 44 &&
              offsetof(stackS, area) == 48);

// Offsets within a page of its overflow limit and of the root frame's words.
constexpr q32 pageRealLimitOffset = 184;
constexpr q32 pageRootFpOffset = 2044;        // the root frame pointer (its word holds 0)
constexpr q32 pageRootContextOffset = 2040;   // the bottom frame's hybrid context, else 0
constexpr q32 pageRootMethodOffset = 2036;    // the bottom frame's nMethod while it is hybrid
constexpr q32 pageRootSenderOffset = 2032;    // the sender of the bottom frame
constexpr q32 pageRootReturnOffset = 2028;    // the first top word: rootReturnPC
// A nearly empty page, preferred as the victim when a page must be emptied.
constexpr q32 nearlyEmptyPageBytes = 96;

// The head of the allocated list: the same two links as a page.
struct allocatedStackLink {
  q32 next, previous;
};

extern q32 stackZone;          // the first page
extern int NumStacks;
extern q32 freeStacks;         // 0 when no page is free
extern allocatedStackLink allocatedStacks;
extern q32 currentStack;       // 0 when there is none; r31 holds its address
extern q32 stackCompactCount;
// The return pc of every page's bottom frame (the glue's root return).
extern q32 rootReturnPC;

inline stackS *stackAt(q32 page) { return reinterpret_cast<stackS *>(uintptr_t(page)); }
// Posting threads and signal handlers read currentStack and store the
// current page's limit, so the Smalltalk thread's stores of both are atomic
// (and ordered before its next look at the requests).
inline void setCurrentStack(q32 page) { __atomic_store_n(&currentStack, page, __ATOMIC_SEQ_CST); }
inline void setPageLimit(stackS *stk, q32 limit) { __atomic_store_n(&stk->limit, limit, __ATOMIC_SEQ_CST); }
inline q32 stackAddr(const stackS *stk) { return q32(uintptr_t(stk)); }
inline q32 *pageWord(q32 page, q32 offset) { return reinterpret_cast<q32 *>(uintptr_t(page + offset)); }

// The page index of address [a]: negative or >= NumStacks when outside.
inline int stackIndexOf(q32 a) { return int(oopInt(a - stackZone) >> stackPageShift); }
inline bool inStackZone(q32 a) { return a >= startOfStackZone && a < endOfStackZone; }
// The page holding frame or stack address [a].
inline q32 stackPageOf(q32 a) { return stackZone + ((a - stackZone) & ~(stackPageBytes - 1)); }
inline bool stackInUse(const stackS *stk) { return stk->sp <= stk->fp; }
inline bool stackIsEmpty(const stackS *stk) { return stk->fp == stackAddr(stk) + pageRootFpOffset; }

// Builds the zone of [nS] pages (from the low arena on this host), stores
// its start through [startPtr] and calls [continuation]; answers true if
// the continuation returns, false when there is no memory for the zone.
bool initStacksOnStack(int nS, q32 *startPtr, void (*continuation)());
// The same set-up at [base] (0: memory from the arena), without a continuation.
bool initStacks(q32 base, int nS);
void stackReInit();
stackS *stackAlloc(bool canFail);
void stackDeAlloc(stackS *stk);
void stackAtHead(stackS *stk);
void promoteStack(stackS *stk);
void compactStacks();
bool stabilizeAllStacks();
bool stabilizeMostStacks();
int reifyAllStacks();

// The frame pointer of the current page's top frame; 0 when no page is current.
q32 currentStackPageFp();
// The number of pages on each list (for the consistency checks).
int freeStackCount();
int allocatedStackCount();
