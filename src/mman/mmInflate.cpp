// The image reader.  A compressed body is one gzip member after the plain
// 512-byte header; its member header is parsed by its flags, the deflate
// data inflated section by section straight into place, and the CRC-32 and
// length trailer checked when the stream ends.  A body that ends before a
// section is complete is a short read, never a loop.
#include "mman/mmInflate.h"

#include "ext/exError.h"
#include "mman/mmLoad.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "plat/lnxArena.h"
#include "plat/unxImage.h"

#include <algorithm>
#include <cstring>
#include <zlib.h>

int imageFilePtr = -1;
bool firstImageFileRead = true;
q8 imageBodyFormat = 0;

namespace {

z_stream *infStream;
q8 *imageFileBuffer;
q32 imageFileBufferSize;
bool inputAtEnd;        // the file has no more bytes
bool streamEnded;       // inflate answered Z_STREAM_END
bool trailerOk;         // the trailer matched (or was absent)
uLong bodyCrc;          // CRC-32 of everything inflated so far
const char *failure = "";

// The zone lends itself as a byte array: offsets from its start.
inline AllocZoneHeader *zoneHeader(void *zone) { return static_cast<AllocZoneHeader *>(zone); }
inline q8 *zoneBytes(void *zone) { return static_cast<q8 *>(zone); }
inline q32 &blockWord(void *zone, q32 offset) {
  return *reinterpret_cast<q32 *>(zoneBytes(zone) + offset);
}

constexpr q32 roundTo8(q32 n) { return (n + 7) & ~q32(7); }

// Refills the input of the stream; answers false at end of file or error.
bool refillInput() {
  if (inputAtEnd) return false;
  int error;
  longlong n = pdRead(imageFilePtr, imageFileBuffer, imageFileBufferSize, &error);
  if (n <= 0) {
    inputAtEnd = true;
    return false;
  }
  infStream->next_in = imageFileBuffer;
  infStream->avail_in = uInt(n);
  return true;
}

// One byte of the member header or trailer; -1 at end of file.
int nextInputByte() {
  if (infStream->avail_in == 0 && !refillInput()) return -1;
  infStream->avail_in--;
  return *infStream->next_in++;
}

bool skipInputBytes(q32 n) {
  for (q32 i = 0; i < n; i++)
    if (nextInputByte() < 0) return false;
  return true;
}

bool skipZeroTerminated() {
  for (;;) {
    int c = nextInputByte();
    if (c < 0) return false;
    if (c == 0) return true;
  }
}

constexpr int gzFHCRC = 2, gzFEXTRA = 4, gzFNAME = 8, gzFCOMMENT = 16, gzReserved = 0xE0;

// Parses the gzip member header: identification, method, flags and the
// optional fields they announce.
bool readGzipMemberHeader() {
  int id1 = nextInputByte(), id2 = nextInputByte(), method = nextInputByte();
  if (id1 != 0x1F || id2 != 0x8B || method != 8) {
    failure = "compressed image data has incorrect header";
    return false;
  }
  int flags = nextInputByte();
  if (flags < 0 || (flags & gzReserved) || !skipInputBytes(6)) {
    failure = "compressed image data has incorrect header";
    return false;
  }
  bool ok = true;
  if (flags & gzFEXTRA) {
    int lo = nextInputByte(), hi = nextInputByte();
    ok = lo >= 0 && hi >= 0 && skipInputBytes(q32(lo | hi << 8));
  }
  if (ok && (flags & gzFNAME)) ok = skipZeroTerminated();
  if (ok && (flags & gzFCOMMENT)) ok = skipZeroTerminated();
  if (ok && (flags & gzFHCRC)) ok = skipInputBytes(2);
  if (!ok) failure = "compressed image data has incorrect header";
  return ok;
}

// After Z_STREAM_END: the trailer, when the file holds one, must match; a
// trailer cut short means the file was truncated.
void checkTrailer() {
  int first = nextInputByte();
  if (first < 0) {
    trailerOk = true;
    return;
  }
  q8 bytes[8] = {q8(first)};
  bool complete = true;
  for (int i = 1; i < 8 && complete; i++) {
    int c = nextInputByte();
    complete = c >= 0;
    bytes[i] = q8(c);
  }
  q32 crc = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | q32(bytes[3]) << 24;
  q32 length = bytes[4] | bytes[5] << 8 | bytes[6] << 16 | q32(bytes[7]) << 24;
  trailerOk = complete && crc == q32(bodyCrc) && length == q32(infStream->total_out);
  if (!trailerOk) failure = complete ? "compressed image data fails its check" : "read past end of compressed image file";
}

q32 readCompressed(void *destPtr, q32 numQuanta) {
  if (!infStream && !initInflation()) return 0;
  if (streamEnded) {
    if (numQuanta == 0) return 0;
    failure = "read past end of compressed image file";
    reportErrorHere(failure, 0x102);
    return 0;
  }
  infStream->next_out = static_cast<Bytef *>(destPtr);
  infStream->avail_out = numQuanta;
  while (infStream->avail_out > 0) {
    if (infStream->avail_in == 0 && !refillInput()) {
      failure = "read past end of compressed image file";
      reportErrorHere(failure, 0x102);
      return 0;
    }
    Bytef *before = infStream->next_out;
    int result = inflate(infStream, Z_NO_FLUSH);
    bodyCrc = crc32(bodyCrc, before, uInt(infStream->next_out - before));
    if (result == Z_STREAM_END) {
      streamEnded = true;
      checkTrailer();
      if (infStream->avail_out > 0 || !trailerOk) {
        if (infStream->avail_out > 0) failure = "read past end of compressed image file";
        reportErrorHere(failure, 0x102);
        return 0;
      }
      break;
    }
    if (result != Z_OK) {
      failure = "compressed image data is corrupt";
      return 0;
    }
  }
  return numQuanta;
}

}  // namespace

const char *inflationFailure() { return failure; }

bool initInflation() {
  q32 zoneStart, zoneBytesCount, bufferStart, bufferBytes;
  getDecompressionWorkspaces(&zoneStart, &zoneBytesCount, &bufferStart, &bufferBytes);
  if (bufferBytes < 16) {
    failure = "failed to initialize decompression allocator";
    return false;
  }
  imageFileBuffer = static_cast<q8 *>(hostPtr(bufferStart));
  imageFileBufferSize = bufferBytes;
  auto *stream = static_cast<z_stream *>(qvConflateInitAlloc(hostPtr(zoneStart), zoneBytesCount));
  if (!stream) {
    failure = "failed to initialize decompression allocator";
    reportErrorHere(failure, 0x102);
    return false;
  }
  zoneHeader(hostPtr(zoneStart))->isInflationZone = 1;
  infStream = stream;
  infStream->next_in = nullptr;
  infStream->avail_in = 0;
  inputAtEnd = streamEnded = false;
  trailerOk = true;
  bodyCrc = crc32(0, nullptr, 0);
  if (!readGzipMemberHeader()) {
    reportErrorHere(failure, 0x102);
    infStream = nullptr;
    return false;
  }
  if (inflateInit2(infStream, -15) != Z_OK) {
    failure = "failed to initialize decompression";
    reportErrorHere(failure, 0x102);
    infStream = nullptr;
    return false;
  }
  return true;
}

q32 readImageFile(void *destPtr, q32 numQuanta) {
  if (firstImageFileRead || imageBodyFormat != 1) {
    firstImageFileRead = false;
    int error;
    longlong n = pdRead(imageFilePtr, destPtr, numQuanta, &error);
    return n < 0 ? 0 : q32(n);
  }
  return readCompressed(destPtr, numQuanta);
}

bool finishImageBody() {
  if (imageBodyFormat != 1) return true;
  if (!infStream) return false;
  if (!streamEnded) {
    // The last section ended exactly at the end of the output: one more
    // call must end the stream without producing anything.
    q8 extra;
    infStream->next_out = &extra;
    infStream->avail_out = 1;
    for (;;) {
      if (infStream->avail_in == 0 && !refillInput()) {
        failure = "read past end of compressed image file";
        return false;
      }
      int result = inflate(infStream, Z_NO_FLUSH);
      if (result == Z_STREAM_END && infStream->avail_out == 1) {
        streamEnded = true;
        checkTrailer();
        break;
      }
      if (result != Z_OK || infStream->avail_out == 0) {
        failure = "compressed image body is longer than its header says";
        return false;
      }
    }
  }
  return trailerOk;
}

void closeImageFile() {
  firstImageFileRead = true;
  infStream = nullptr;
  if (imageFilePtr >= 0) pdCloseImage(imageFilePtr);
  imageFilePtr = -1;
}

// ---- The allocation zone ---------------------------------------------------

q32 zoneRecordsSize() { return roundTo8(sizeof(AllocZoneHeader) + sizeof(z_stream)); }
q32 zoneMinimumSize() { return zoneRecordsSize() + 32768 + 1; }

void *qvConflateInitAlloc(void *zone, q32 numBytes) {
  if (!zone || numBytes < zoneMinimumSize()) return nullptr;
  AllocZoneHeader *h = zoneHeader(zone);
  h->azFree = h->azScan = zoneRecordsSize();
  h->azEnd = numBytes & ~q32(7);
  h->isInflationZone = 0;
  auto *stream = reinterpret_cast<z_stream *>(zoneBytes(zone) + sizeof(AllocZoneHeader));
  memset(stream, 0, sizeof *stream);
  stream->zalloc = qvConflateAlloc;
  stream->zfree = qvConflateFree;
  stream->opaque = zone;
  return stream;
}

void *qvConflateInitHeapObj(oop obj) {
  if (!oopIsObj(obj) || objHasPtrs(obj) || !objDataInFixedSpace(obj)) return nullptr;
  // The stream record holds host pointers: start the zone on an 8-byte
  // boundary inside the data.
  q32 start = objDataPtr(obj), size = objDataSize(obj);
  q32 skip = (8 - (start & 7)) & 7;
  if (size < skip) return nullptr;
  return qvConflateInitAlloc(hostPtr(start + skip), size - skip);
}

bool wellFormedZone(void *zone) {
  AllocZoneHeader *h = zoneHeader(zone);
  auto *stream = reinterpret_cast<z_stream *>(zoneBytes(zone) + sizeof(AllocZoneHeader));
  return zoneRecordsSize() + 32768 <= h->azEnd && h->azFree <= h->azEnd && h->azScan <= h->azEnd &&
         stream->opaque == zone && h->azFree >= zoneRecordsSize() && h->azScan >= zoneRecordsSize();
}

void *qvConflateAlloc(void *zone, unsigned nItems, unsigned size) {
  AllocZoneHeader *h = zoneHeader(zone);
  ulonglong want = ulonglong(nItems) * size + zoneBlockHeader;
  if (want > zoneMaxBlock) return nullptr;
  q32 length = roundTo8(q32(want));
  if (ulonglong(h->azFree) + length <= h->azEnd) {
    q32 block = h->azFree;
    h->azFree += length;
    blockWord(zone, block) = length;
    return zoneBytes(zone) + block + zoneBlockHeader;
  }
  // First fit among freed blocks, merging free neighbours on the way.  The
  // zone lives in a byte object the image can write, so a length that is 0,
  // unaligned or runs past the used part ends the walk.
  q32 limit = std::min(h->azFree, h->azEnd);
  auto lengthAt = [&](q32 block) -> q32 {
    q32 blockLength = blockWord(zone, block) & ~q32(7);
    return block % 8 || blockLength == 0 || ulonglong(block) + blockLength > limit ? 0 : blockLength;
  };
  q32 at = h->azScan;
  while (at < limit) {
    q32 blockLength = lengthAt(at);
    if (blockLength == 0) break;
    if (!(blockWord(zone, at) & 1)) {
      at += blockLength;
      continue;
    }
    if (blockLength == length || blockLength >= length + zoneBlockHeader) {
      if (blockLength > length) blockWord(zone, at + length) = (blockLength - length) | 1;
      blockWord(zone, at) = length;
      h->azScan = blockLength > length ? at + length : at;
      return zoneBytes(zone) + at + zoneBlockHeader;
    }
    q32 next = at + blockLength;
    if (next < limit && (blockWord(zone, next) & 1)) {
      q32 nextLength = lengthAt(next);
      if (nextLength == 0) break;
      blockWord(zone, at) = (blockLength + nextLength) | 1;
      continue;
    }
    at = next;
  }
  if (h->isInflationZone) reportErrorHere("Ran out of space while inflating image!", 0x16b400);
  return nullptr;
}

void qvConflateFree(void *zone, void *mem) {
  AllocZoneHeader *h = zoneHeader(zone);
  q32 block = q32(static_cast<q8 *>(mem) - zoneBytes(zone)) - zoneBlockHeader;
  q32 length = blockWord(zone, block) & ~q32(7);
  if (block + length == h->azFree) {
    h->azFree = block;
  } else {
    blockWord(zone, block) = length | 1;
  }
  if (h->azScan > block) h->azScan = block;
}
