// Printers of pages, frames, contexts and objects for a developer in a
// debugger and for the dumps, and the dumps themselves: "stack.txt"
// (appended to on failed checks with -x or -X, at exit with -xq or -Xq, by
// the stack-dump primitive and on a bad bytecode) and "processes.txt".
// Printers never follow a pointer they have not tested.
#pragma once
#include "mman/mmTypes.h"

#include <cstdio>

struct stackS;

// The debug log (plat/unxIO's debugLog), chosen on first use: standard error.
FILE *chooseDebugLog();
// Brief or full frames for the per-process callback of dumpAllProcesses.
extern int printBriefly;

// A C string naming the class of [o] ("SmallInteger", "Character",
// "HybridContext", "<Bogus Oop>" for 0, "<Bogus Class>" when the class has
// no readable name); a class itself is named by its own name with the top
// bit of the first character set.  Valid until the next call.
const char *className(oop o);
// [o] as a report names it: "nil", "true", "false", a SmallInteger's
// value, "a context", "the class Foo", else its class with an article ("a
// String", "an Array"), in [buffer] (or a constant text).
const char *describedByClass(oop o, char *buffer, size_t size);
// The characters of a Symbol, "<no selector>" for 0 or an empty one.
const char *selectorName(oop selectorOop);

void printStackHeader(stackS *stk);
void printSelector(FILE *stream, oop sel);
void printNameOfClass(FILE *stream, oop cls);
void printClassName(oop o);
void printFrame(q32 fp, q32 sp);
void briefPrintFrame(q32 fp, q32 sp);
void rawPrintFrame(q32 fp, q32 sp);
void printThisFrame(q32 fp);
void rawPrintThisFrame(q32 fp);
void printContext(oop ctx);
void printAllFrames(stackS *stk);
void printNFrames(stackS *stk, int n, int brief);
void briefPrintAllFrames(stackS *stk);
void briefPrintFrames();
void printNFramesAndContextsFrom(q32 fp, q32 sp, int n, int brief);
void printAllFramesAndContextsFrom(q32 fp, q32 sp, int brief);
void dPrintAllFramesAndContextsFrom(q32 fp, q32 sp, int brief);
void dPrintNFramesAndContextsFrom(q32 fp, q32 sp, int n, int brief);
void printNFramesAndContexts(stackS *stk, int n, int brief);
void printAllFramesAndContextsFromContext(oop ctx, int brief);
void printAllFramesAndContexts(int brief);
void printStack(stackS *stk);
void printTopFrame(stackS *stk);
void printCurrent();
void printChain();

// The dumps.
void dumpVMID();
void dumpAll(int brief);
void dumpAllProcesses(int brief);
int printIfProcess(oop processClass, oop process);
void dumpAllToFileCalling(int brief, int allProcs, void (*func)(FILE *, const void *), const void *arg);
void dumpAllToFileWithString(int brief, int allProcs, oop stringOop);
void dumpAllToFileWithChars(int brief, int allProcs, const char *string);
void dumpAllToFile(int brief, int allProcs);
void dumpAllProcessesToFile(int brief);
void dumpStringOop(FILE *f, oop stringOop);

// The debugging entry points, kept linked for a debugger.
extern void *_CheckFunctions[43];
