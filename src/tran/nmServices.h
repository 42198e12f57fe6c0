// Services of the native-method zone that the object memory and start-up
// call.  Until the zone exists these are placeholders: there is no
// translated code, and the permanent area is a plain arena region.
#pragma once
#include "mman/mmTypes.h"

// Allocates [bytes] in the zone's permanent area; 0 when none is left.
q32 nMethodPermAlloc(q32 bytes);

// Array (slot 12) for a pointer class, ByteString, ByteArray or
// TwoByteString (slots 19, 24, 29) for a byte class accessed like one of
// them, otherwise 0.  The placeholder knows only the four classes
// themselves (no method lookup yet).
oop basicAccessClass(oop cls, int forWrite);

void compactNMethods();
void compactAllNMethods();
// Makes [zoneStart, zoneStart + zoneBytes) the zone; answers 1.
int initNMethods(q32 zoneStart, q32 zoneBytes);
void initTranAfter();
// Bytecode pc of native offset [npc] in [method]'s code; 0 without room.
int mapNToVPC(oop method, int npc);
void reInitNMethods();
// Offset of every native method's cannot-resume entry.
extern q32 nMethodCannotResumeEntry;
// The code range of the zone (0 and 0 until the zone exists).
extern q32 minNZonePC, maxNZonePC;
// Call sites may be linked.
extern bool allowLinking;
