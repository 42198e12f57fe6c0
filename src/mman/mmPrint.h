// Object printers and debug aids: headers, bodies, class names, residences
// and owners of single objects, printed to the debug stream for a developer
// in a debugger or for the engine's diagnostics.  initDebugPrims finds the
// class slots the name printers need and answers the table that keeps every
// printer in the program.
#pragma once
#include "mman/mmTypes.h"

#include <cstdio>

// Items on the current line, instances and references found by the owner
// printer.
extern int count, instcount, refcount;

// The 29 printers, then a null entry.
extern void *mmDebugFunctions[30];
void **initDebugPrims();

// Prints the entry; answers its flag word, 0 for an immediate or a filler.
q32 dbObjHeader(oop ooop);
void dbObjData(oop ooop);
// Word [index] of a pointer body, byte [index] of any other; no bounds check.
q32 dbObjDataField(oop ooop, q32 index);
// Stores without the store check; no bounds check.
void dbSetObjDataField(oop ooop, q32 index, q32 val);
q32 dbObjDataPtr(oop ooop);
oop dbObjClass(oop ooop);
void dbObjClassName(oop o);
q32 dbObjDataSize(oop ooop);
q32 dbObjHasPtrs(oop ooop);
q32 dbObjInOldRt(oop ooop);
q32 dbObjIsMarked(oop ooop);
q32 dbObjIsForwarded(oop ooop);
q32 dbObjInRt(oop ooop);
q32 dbObjHash(oop ooop);
const char *dbSelectorName(oop selectorOop);
void dbResidence(oop o);
bool safeOopInObj(oop ooop, oop object);
bool printReferents(oop referent, oop potentialReferrer);
void dbObjOwners(oop referent);
void dbPrintIndicesOfIn(oop referent, oop referrer);

// The objects of a new-space area, or their count with [totals], and of
// every area; a null stream is the debug log.
struct contiguousSpace;
void printSomeNewSpace(contiguousSpace space, bool totals, FILE *f);
void printNewSpace(bool totals, FILE *f);
// One untyped argument each, for a debugger.
q32 dbxHeader(void *p);
void dbxData(void *p);
void dbxClassName(void *p);
const char *dbxSelectorName(void *p);
void dbxResidence(void *p);
void dbxOwners(void *p);
