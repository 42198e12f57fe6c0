// The scavenger until it is built: it keeps its tenure threshold and refuses
// every scavenge.
#include "mman/mmScavenge.h"

bool scavengeInProgress = false;
q32 numScavenges;

bool flushEden() { return false; }
bool scavengeTenuringEveryone() { return false; }
bool scavengeTenuringInstancesOf(oop) { return false; }
bool scavengeTenuringOwnersOf(oop) { return false; }

static q32 tenureThreshold;
q32 getTenureThreshold() { return tenureThreshold; }
q32 initScavenger(q32 bytesInPreferredThreshold) {
  tenureThreshold = bytesInPreferredThreshold / 4;
  return tenureThreshold * 4;
}

void initScavengePrims() {}

oop copyAndForward(oop oldOop, bool, bool) { return oldOop; }
