// Space sizing and placement at load: the decided sizes (`slots`), one heap
// block for every space, and the reading of each body section straight into
// its final place.  Every length comes from a header that was checked first
// (mmImageFile), so each section fits the space sized for it.
#pragma once
#include "mman/mmNewSpace.h"
#include "mman/mmTypes.h"

// Sizes decided at load, in slots.
struct memZoneSizesS {
  memUIndex inStackSpace;   // the stack zone (not in the heap block)
  memUIndex inNMethodZone;  // the native-method zone (in the code window, not in the heap block)
  memUIndex inSurvSpace;    // one survivor space (there are two)
  memUIndex inEden;
  memUIndex inLargeSpace;   // data and block table
  memUIndex inFixedSpace;   // data and block table, without the segment record
  memUIndex inCaches;       // the above in the block, with 3 spare words and one record
  memUIndex inOldSpace;     // the first old segment, its record included
  memUIndex inPermSpace;
};
extern memZoneSizesS slots;

// Where the spaces begin in the heap block.
struct memZoneStartsS {
  q32 ofStackSpace, ofNMethodZone, ofSurvSpace1, ofSurvSpace2, ofEden, ofNewSpace, ofLargeSpace,
      ofFixedSpace, ofOldSpace, ofPermSpace, ofSegmentedSpaces;
};
extern memZoneStartsS start;

// The heap block: firstSlot its start, firstFreeSlot the end of its used
// part (the end of the first old segment).
extern contiguousSpace heap;
// Where the saved old segment map was read (free old data after the load).
extern contiguousSpace oldSpaceMap;
extern q32 bytesInOldSpaceMap;

// The first failure of a load: its report text and code.  With
// `loadQuietly` set (tests, fuzzing) failures are only recorded: nothing is
// printed and a fatal failure does not end the process.
struct LoadFailure {
  const char *message;
  int code;
};
extern LoadFailure loadFailure;
extern bool loadQuietly;
// The code of a load failure over the file's contents: an object the image
// cannot hold, a registry of the wrong shape.
constexpr int damagedImageCode = 0xB400;
// Records a failure (the first one wins) and reports it unless quiet.
// Answers false so callers can `return loadFailed(...)`.  The report names
// the caller's source position, where the failure was found, unless the
// failure is the file's own (a damaged image says so instead).
// (__builtin_FILE/__builtin_LINE as defaults name the caller; every compiler
// we build with has them, unlike std::source_location in clang 14.)
bool loadFailed(const char *message, int code, const char *file = __builtin_FILE(), int line = __builtin_LINE());

// A refusal of the image file as a whole, before any of it is loaded: it
// cannot be opened, it is no image, or it holds less than its header says.
// Recorded as loadFailed records, and told unless quiet in one line that
// names the file ("engine: x.im is not an image"), as command-line programs
// tell what their arguments name.  [text] names the file through
// imageFileTitle.  Answers false.
bool imageFileRefused(const char *text, int code);
// The name the image file being loaded was opened by, or "the image file"
// for a header given in memory.
const char *imageFileTitle();

// What start-up hands down to the loader from the command line and the
// option word.  Start-up fills it before loading; tests and fuzzing keep the
// defaults or set what they exercise.
struct LoadSettings {
  const char *policyName;    // -l: the load policy asked for, or null for the image's
  q32 extraHeapBytes;        // -h: old-space headroom beyond the image's own
  q32 nmZoneBytes;           // -z: the native-method zone
  bool nmZoneGiven;          // -z was given (0 asks for the smallest zone)
  bool acceptAnyImageType;   // take a header of any image type and subtype
};
extern LoadSettings loadSettings;

// The native-method zone's bounds: any size asked for is brought within them.
constexpr memUIndex minNMethodZoneSlots = 25000, maxNMethodZoneSlots = 4194304;

// Fills `slots` from the header and the load settings.
void setSizesInSlots();
// Fills `start` from `slots`, the heap block and the load policy.
void setSpaceStarts();
// Sizes and places every space in one new heap block and reads every body
// section.  Answers false after recording the failure.
bool allocAndLoadObjectMemory();
// Adds the headroom segment to old space after relocation.
bool allocHeadroom();
memUIndex getSlotsInHeadroom(memIndex reserveFreeSlots, memIndex slotsInHeadroom);

// Where the native-method zone and eden lie while the body is read: the
// decompressor's heap and file buffer (addresses and byte sizes).
void getDecompressionWorkspaces(q32 *nstartp, q32 *nsizep, q32 *estartp, q32 *esizep);
// Lends explicit workspaces (tests of the reader without a heap).
void setDecompressionWorkspaces(q32 nstart, q32 nsize, q32 estart, q32 esize);

// The stack zone in whole 2048-byte pages, in slots.
memUIndex realSlotsInStackSpace();
// An empty hook kept for the start-up order.
void checkFundamentalAsserts();

// Gives back the heap block and every segment added to it, and forgets the
// spaces, so that another image can be loaded in the same process (tests).
void unloadObjectMemory();

// ---- The load sequence ------------------------------------------------------
// Start-up runs these in order: loadImageHeader, initMmBefore, initMmAfter.

// Opens [filename] and reads its header.  [report] is false for -v, which
// wants no reports.  Answers true when the header was accepted.
bool loadImageHeader(const char *filename, bool report);
// The code zone's initialisation, which lays out the native-code zone in the
// block the loader placed and answers 1, or 0 when it cannot; the code zone
// installs it when the program starts.
void setCodeZoneInitializer(int (*initializer)(q32 block, q32 bytes));
// Places the spaces and reads the body; answers the zone initialisation's
// result (1 when none is installed).  Failures are fatal reports.
int initMmBefore();
// Byte order, relocation, registry, remembered tables, finalization queue,
// headroom and load policy; closes the image file.  Failures are fatal.
void initMmAfter();
// The two halves without the fatal reports: each answers false with the
// failure recorded in loadFailure (tests and fuzzing load this way).
bool loadObjectMemoryBody();
bool bindObjectMemory();
