// Page mapping for the heap spaces: the platform half of memory acquisition.
// Every block this layer hands out lies in the low arena, below 4 GiB, so
// that a 32-bit address is the block's host address; nothing falls back to
// memory above it.  Addresses are 32-bit word addresses (q32).
#pragma once
#include "mman/mmTypes.h"

#include <sys/mman.h>

// The protection asked for new memory; the values are the host's own bits.
enum MemProt : int {
  MemProtNone = PROT_NONE,
  MemProtRead = PROT_READ,
  MemProtWrite = PROT_WRITE,
  MemProtReadWrite = PROT_READ | PROT_WRITE,
  MemProtExec = PROT_EXEC,
  MemProtReadExec = PROT_READ | PROT_EXEC,
  MemProtWriteExec = PROT_WRITE | PROT_EXEC,
  MemProtReadWriteExec = PROT_READ | PROT_WRITE | PROT_EXEC,
};

// Asks for huge pages over the 2 MB-aligned part of [start, start+len).
void adviseHugePages(q32 start, memUIndex len);

// Paging advice flavours of memStrategy.
enum MemAdvice : int { memAdviceNormal = 0, memAdviceSequential = 1, memAdviceRandom = 2 };

// Maps [quantaSize] bytes (rounded up to pages) at or above [quantaStartHint]
// (0: anywhere in the arena).  Stores the mapped length through
// [quantaAllocatedP] when it is not null.  Answers the address, or 0 when no
// block fits above the hint.  [alignment] does not change the page alignment.
q32 pdMapMemory(memUIndex quantaSize, q32 quantaStartHint, memIndex alignment, MemProt mp,
                memUIndex *quantaAllocatedP);
// Unmaps a block obtained from pdMapMemory.  Answers false after reporting
// "couldn't munmap memory." when the system refuses.
bool pdUnmapMemory(memUIndex quantaSize, q32 quantaStart);

// Failure injection for tests: while a count is above 0, each mapping
// (pdMapMemory, pdMoreMemory) or unmapping fails as if the system had
// refused, and the count goes down by one.
extern int pdFailMaps, pdFailUnmaps;

// The engine's "process heap": blocks of any size, also in the low arena,
// handed back with pdFreeMemory (any address inside the block will do).
// Answers 0 when no room is left.
q32 pdMoreMemory(memUIndex quantaIncrement, MemProt mp);
void pdFreeMemory(q32 mem);

// Paging advice over [from, to] (the pages from [from] up, never past the
// arena): normal, sequential or random.  Any other advice does nothing; the
// system's answer is not used.
void pdMemStrategy(int advice, q32 from, q32 to);
memIndex pdGetPagesize();
// The permission generated code needs on the pages covering [start,
// start+len): on this host read and write, since the host runs none of it
// (our interpreter does).
void pdSetMemExecPerm(q32 start, memUIndex len);

// Byte copies between object bodies and C memory: a count below 1 copies
// nothing and is answered; a null pointer answers -1; else the count.
// The argument kind is not used.
memIndex pdCopyFromExternalHeap(void *destinationPtr, const void *sourcePtr, int sourceKind,
                                memIndex numBytes);
memIndex pdCopyToExternalHeap(void *destinationPtr, const void *sourcePtr, int destinationKind,
                              memIndex numBytes);
