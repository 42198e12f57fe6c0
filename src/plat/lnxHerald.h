// The herald and the release identification.
#pragma once
#include "mman/mmTypes.h"

// The herald text: the image's own when it has one, else the engine's
// identification text.
const char *currentHerald();

// Writes [herald] and a newline to the terminal, when the process has one,
// and shows it on the screen through the GUI's hook unless -v was given or
// the herald is switched off.
void pdHerald(const char *herald);

// Prints the release identification (-v) to standard output: [herald], a
// notice, the engine's identification bytes [vm0]-[vm3], the image's
// signature [viSig] and the identification [viThumb] of the engine that
// saved it.
void pdReportVersion(const char *herald, q8 vm0, q8 vm1, q8 vm2, q8 vm3, const q8 *viSig,
                     const q8 *viThumb);
