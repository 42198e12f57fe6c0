// Load policies: keep the spaces as saved (normal), load every object into
// perm space (promoting) or into old space (demoting).  Run at the end of a
// load, after relocation and the headroom.
#pragma once
#include "mman/mmTypes.h"

// Promoting load: the loaded old space becomes perm space.
bool loadOldIntoPerm();
// Demoting load: perm space joins old space (never fails).
bool loadPermIntoOld();
