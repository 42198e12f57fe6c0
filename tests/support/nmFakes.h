// Hand-made native methods for the native-method zone's tests: a header,
// no-op code in which tests place real site words, and a pc map given in
// writing order (stored reversed at the end, as the code generator leaves it).
#pragma once
#include "mman/mmObj.h"
#include "support/frameBuilder.h"
#include "tran/nmLookup.h"
#include "tran/nmServices.h"
#include "tran/nmSend.h"
#include "tran/nmZone.h"

#include <gtest/gtest.h>
#include <vector>

constexpr q32 fakeNop = 0x4C000000;

// The native pc [word] instructions after [nm]'s first code word.
inline q32 codeAt(const nMethod *nm, q32 word) { return nmAddr(nm) + nMethodHeaderBytes + 4 * word; }

// A native method of [codeWords] no-ops and [map]; with a [trailer] of
// {frame size, temporaries, arguments} its counts are extended.
inline nMethod *fakeNMethod(q32 codeWords, const std::vector<q8> &map, oop selector = 0, q32 status = 0,
                            const std::vector<q8> &trailer = {}) {
  q32 bytes = nMethodHeaderBytes + 4 * codeWords + q32(map.size() + trailer.size());
  nMethod *nm = nMethodAlloc(bytes);
  EXPECT_NE(nm, nullptr);
  if (nm == nullptr) return nullptr;
  q32 used = nmUsedSize(nm);
  for (q32 p = nmAddr(nm) + nMethodHeaderBytes; p + 4 <= nmAddr(nm) + used; p += 4) codeWord(p) = fakeNop;
  q8 *end = reinterpret_cast<q8 *>(uintptr_t(nmAddr(nm) + used));
  if (!trailer.empty()) {
    nmSetPackedCounts(nm, 3, 3, extendedFrameSize);
    for (size_t i = 0; i < trailer.size(); ++i) end[-3 + int(i)] = trailer[i];
    end -= 3;
  }
  for (size_t i = 0; i < map.size(); ++i) end[-1 - int(i)] = map[i];
  nmSetStatus(nm, status);
  nm->selector = selector;
  nm->ms = 0;
  return nm;
}

// A load pair of [value] into r10 at [p].
inline void putPair(q32 p, q32 value) {
  codeWord(p) = siteLoadHiR10;
  codeWord(p + 4) = siteLoadLoR10;
  setLoadPair(p, value);
}

// A site ending at [retaddr] that loads [value] and calls [callee].
inline void putSite(q32 retaddr, q32 value, q32 callee) {
  putPair(retaddr - 12, value);
  codeWord(retaddr - 4) = blWordTo(retaddr - 4, callee);
}

// Stand-ins for the unlinked-send glue: one 16-byte thunk per send type in
// the permanent area (which the run-time linkage answers unchanged), and the
// send-type table installed over them.
struct FakeSendGlue {
  q32 thunks = 0;
  FakeSendGlue() {
    thunks = nMethodPermAlloc(16 * sendTableSize);
    for (int i = 0; i < sendTableSize; ++i) {
      SendTable[i] = thunk(i);
      for (q32 w = 0; w < 4; ++w) codeWord(thunk(i) + 4 * w) = fakeNop;
    }
    initSendTypeRoutines();
    initSendTypeTable();
  }
  ~FakeSendGlue() {
    for (q32 &s : SendTable) s = 0;
    initSendTypeRoutines();
  }
  q32 thunk(int sendType) const { return thunks + 16 * q32(sendType); }
};
