// Instruction-cache flushing: every write of instructions is followed by a
// flush over the written range before the code runs.  On our processor the
// instruction cache is the table of decoded words, and a flush drops the
// decoded words of every line in the range.
#pragma once

// Cache line size in bytes used by the flush.
constexpr int flushICacheBlockSize = 32;

// Makes the instructions in [from, to] visible to instruction fetch: flushes
// (to - from) / flushICacheBlockSize + 2 lines from the line holding [from].
void pdFlushICache(const void *from, const void *to);
// True: writes of code must be flushed.
bool pdMustFlushICache();
// An estimate of the cost of one flush.
int pdFlushICacheCost();
// No bytes of the zone's block are reserved for clearing code: answers 0.
int initClearICache(void *basePtr, int maxQ);
// The processor routine: flushes [count] lines of [lineSize] bytes from
// [start]; [end] is not used.
void IcacheFlush(const void *start, int lineSize, const void *end, int count);
