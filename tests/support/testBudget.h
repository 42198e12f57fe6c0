// How many rounds the heavy random and differential tests run.  Under
// AddressSanitizer and UBSan (a debug build besides) every round costs
// ten to thirty times as much, so there they run a twentieth of their
// rounds: still every kind of case, now under the checkers, while the
// normal build keeps the full count.
#pragma once
#include "mman/mmTypes.h"

#ifdef ENGINE_SANITIZED
constexpr q32 sanitizedRoundsDivisor = 20;
constexpr bool sanitizedBuild = true;
#else
constexpr q32 sanitizedRoundsDivisor = 1;
constexpr bool sanitizedBuild = false;
#endif

// The rounds to run of a test that runs [full] in the normal build.
constexpr q32 heavyRounds(q32 full) { return full / sanitizedRoundsDivisor > 0 ? full / sanitizedRoundsDivisor : 1; }
