// The BitBlt module's exported functions.  The image reaches them through
// the export table; those named primitive... take and answer oops and fail
// the running primitive with the line of the failing check (they do not
// return then); the others take and answer machine values.
#pragma once
#include "mman/mmTypes.h"

// Loads the transfer state from a BitBlt object; answers 1.
int loadBitBltFrom(oop bbObj);
// The same, recording whether a warp is being loaded.
void loadBitBltFromwarping(oop bbObj, bool warping);
// Runs the loaded transfer; answers 0.
int copyBits();
// Loads and runs the receiver; answers it, or under rule 32 the count.
oop primitiveCopyBits(oop rcvr);
// The same with a constant alpha of 0-255.
oop primitiveCopyBitstranslucency(oop rcvr, oop translucencyOop);
// Runs the last loaded transfer again between two x positions of one row.
int copyBitsFromtoat(int startX, int stopX, int yValue);
// A 1-bit transfer between bitmaps in raw memory (strides in words); with
// [doTile] the source is a 32-word tile.  Answers [sourceBitsArg] when w or
// h is negative, else 0; a rule without a function transfers nothing.
q32 sourceBLTstridedeststridedxdysxsywhruledoTile(q32 sourceBitsArg, int sourceStride, q32 destBitsArg,
                                                  int destStride, int dxArg, int dyArg, int sxArg, int syArg,
                                                  int w, int h, int r, int doTile);
// Warps the source quadrilateral of the receiver into its destination.
oop primitiveWarpBitssmoothing(oop rcvr, oop smoothingCountOop);
// Copies the pen along a line; leaves the end point in the receiver.
oop primitiveDrawLoopXY(oop rcvr, oop xDeltaOop, oop yDeltaOop);
// Draws the glyphs of a byte string.
oop primitiveDisplayStringstringfromtomapxTablekern(oop bbObj, oop sourceString, oop startIndexOop, oop stopIndexOop,
                                                    oop glyphMap, oop xTable, oop kernDeltaOop);
const char *getModuleName();
int initialiseModule();
int moduleUnloaded(const char *aModuleName);

// One export entry: 32-bit addresses of the module name, the function
// name and the function, and the argument count.
struct BbExport {
  q32 moduleName, functionName, function, argCount;
};
static_assert(sizeof(BbExport) == 16);
// Twelve entries and a final entry of zeros.
extern BbExport BitBltPlugin_exports[13];
// Makes the module findable under the named engine variable "BitBltPlugin".
void registerBitBltModule();
