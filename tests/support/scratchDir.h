// A scratch directory for the running test: made on first use, removed
// with everything in it when the test ends, passed or failed (the unit
// tests' per-test listener), and at the latest when the process exits.
#pragma once
#include <string>

std::string testScratchDir();
// Removes the directory testScratchDir made, if any; the next call makes
// a new one.
void removeTestScratchDir();
