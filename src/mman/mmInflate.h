// Reading the image file, plain or with a gzip-compressed body, and the
// private allocation zone that zlib's working memory is carved from.  While
// an image loads, the zone is the native-method zone and the file buffer is
// eden; both are borrowed before those spaces are initialised.
#pragma once
#include "mman/mmTypes.h"

// Descriptor of the open image file, -1 when none.
extern int imageFilePtr;
// The next read is the header read (always plain).
extern bool firstImageFileRead;
// The format byte of the image being read (0 plain, 1 gzip body).
extern q8 imageBodyFormat;

// Delivers exactly [numQuanta] bytes of the image to [destPtr]; answers the
// count, or 0 when the file ends early or the body is corrupt (the plain
// header read answers what it got).
q32 readImageFile(void *destPtr, q32 numQuanta);
// After the last section: for a compressed body, answers whether the stream
// ends there and its gzip trailer (when present) matches.  True for a plain
// body.
bool finishImageBody();
// Re-arms the first read and closes the file when one is open.
void closeImageFile();
// Prepares decompression at the first compressed read; false on failure.
bool initInflation();
// Where the last compressed read failed, for reports and tests (a text).
const char *inflationFailure();

// ---- The allocation zone ---------------------------------------------------
// A zone starts with its header and zlib's stream record; blocks follow, each
// with an 8-byte header (host pointers in zlib's blocks stay aligned): the
// first word holds the block's byte length, bit 0 set when it is free.
struct AllocZoneHeader {
  q32 azFree;  // offset of the end of the last block (the bump point)
  q32 azEnd;   // offset of the zone's end
  q32 azScan;  // offset where the next first-fit search starts
  q32 isInflationZone;  // 1 for the image reader's zone
};
constexpr q32 zoneBlockHeader = 8;
constexpr q32 zoneMaxBlock = 0x20000;
q32 zoneRecordsSize();
q32 zoneMinimumSize();

// Formats [numBytes] at [zone] as a zone; answers its stream record (a
// z_stream *), or null when the zone is too small.
void *qvConflateInitAlloc(void *zone, q32 numBytes);
// Formats the data of [obj], a byte object whose data lie in fixed space
// (so they never move), as a zone; answers its stream record, or null for
// any other object or data too small for a zone.
void *qvConflateInitHeapObj(oop obj);
// zlib's allocation and release calls on a zone.
void *qvConflateAlloc(void *zone, unsigned nItems, unsigned size);
void qvConflateFree(void *zone, void *mem);
// Consistency of a zone's header.
bool wellFormedZone(void *zone);
