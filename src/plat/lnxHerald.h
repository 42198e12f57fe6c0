// The herald and the release identification.
#pragma once
#include "mman/mmTypes.h"

// Writes [herald] and a newline to the terminal, when the process has one,
// and, with [onScreen], shows it on the screen through the GUI's hook.
void pdHerald(const char *herald, bool onScreen);

// Prints the release identification (-v) to standard output: [herald], the
// one line [notice], the engine's identification bytes [vm0]-[vm3], the image's
// signature [viSig] and the identification [viThumb] of the engine that
// saved it.
void pdReportVersion(const char *herald, const char *notice, q8 vm0, q8 vm1, q8 vm2, q8 vm3, const q8 *viSig,
                     const q8 *viThumb);
