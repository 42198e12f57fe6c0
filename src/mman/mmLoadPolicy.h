// Load policies: keep the spaces as saved (normal), load every object into
// perm space (promoting) or into old space (demoting).  Run at the end of a
// load, after relocation and the headroom.
#pragma once

// Promoting load: the loaded old space becomes perm space and the empty
// headroom segment old space.  Runs before anything is allocated in old
// space; false when the image has perm space or the headroom is not empty.
bool loadOldIntoPerm();
// After a promoting load, once the old remembered table exists: the owners
// of large and fixed blocks enter it, their bodies lying outside perm space.
bool registerPromotedBlockOwners();
// Demoting load: perm space joins old space (never fails).
bool loadPermIntoOld();
