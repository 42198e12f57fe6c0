// Aids for following message sends while the engine runs: the send log (a
// ring of the last slow-path sends), the watch lists of selectors and
// classes that lookup, translation and doesNotUnderstand consult, and the
// send history hook every slow-path send passes.  The fast flavour fills no
// log and has no watch lists and no history.
#pragma once
#include "mman/mmTypes.h"

struct sendRecord {
  oop receiver, selector;
};
constexpr int sendLogSize = 100;
extern sendRecord sendLog[sendLogSize];
// The next record written; -1 before the first.  The record there is
// always empty, so a reader going backwards stops at it.
extern int sLindex;
// The switch that makes the unlinked-send routines log (doLogSends) is theirs (sends.h).

void logSend(oop rcvr, oop sel, int numA);
void printSendLog();
// Prints up to [numElem] records, newest first.
void printSendLogFor(int numElem);

// The watch lists: up to 10 names of up to 99 characters each.
constexpr int watchListSlots = 10;
constexpr int watchNameBytes = 100;
extern char cSels[watchListSlots][watchNameBytes];
extern int selLen[watchListSlots];
extern int numCSels;
extern char cClss[watchListSlots][watchNameBytes];
extern int numCCls;
extern int checkSelectors, checkClasses, checkXlateSelectors, checkDNUSelectors, breakOnCheck, dumpOnCheck;

// Start-up loading from "selectors.txt" and "classes.txt" (with option bit 0x4).
void initCSels();
void initCClss();
// Puts [str] into slot [indx] (null empties it); -1 for a slot outside 0-9.
int makeCSel(const char *str, int indx);
int makeCCls(const char *str, int indx);
// The watched slot of a selector or class, or -1.
int matchCSel(oop theSel);
int matchCCls(oop theClass);
// Reports a watch-list hit; answers [id].
int aha(int id, oop cls, oop selector);

// The send history.
enum HistoryKind : int {
  sendOrdinary, sendSuper, sendNonImmediate, sendNoCheck, sendMiss, sendPerform, sendBuild, sendExtCall,
  sendExtCallFail, sendLinked, sendClosedPIC, sendOpenPIC
};
extern q32 sendCount, breakCount;
extern bool beQuiet;
extern const char *const hdbNames[12];
void histSendTrace(oop receiver, oop selector, int from);
