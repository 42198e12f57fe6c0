// The engine's command-line options (up to the image name), which setOption
// stores in the settings (stack/settings), and the engine flags that the
// option word zemOptions switches at start-up.  Every
// malformed option ends the process with a report, the usage text and
// status 7.
#pragma once
#include "mman/mmTypes.h"

#include <cstdio>

constexpr q32 maxExtraHeapBytes = 524288000;  // highest -h value
constexpr q32 maxNmZoneSizeOption = 16777216; // highest -z value

// Takes one option: [arg] is the argument without its "-" (or "=" for a bare
// argument, whose text is then [nextArg]); [nextArg] the following argument
// or null.  Answers true when it used [nextArg] as the option's value.  Does
// not return on an error (nor for -?, --help and --version, which print and
// end with status 0).
bool setOption(const char *arg, const char *nextArg);

// Parses [strValue] and answers it when lo <= value <= hi, the value read as
// written (a sign and a magnitude of up to 32 bits).  [c] is the option
// letter, [name] its label for the messages.  Does not return on
// an error.
q32 checkIntArg(q32 lo, q32 hi, char c, const char *name, const char *strValue);

// Parses a number: optional sign, 0x hexadecimal or leading-0 octal, one
// optional suffix k, m, g (times 2^10, 2^20, 2^30) or s (2 to the power of
// the value).  Stores the value (two's complement when negative) and answers
// true; answers false for a malformed text or a magnitude that does not fit
// 32 bits.
bool stringToInt(const char *str, q32 *intPtr);

// Parses a decimal byte count with an optional suffix k, m or g (times 2^10,
// 2^20, 2^30); false for anything else or a count beyond 64 bits.
bool parseByteCount(const char *text, ulonglong *bytes);

// How far old space may grow: the byte count in the environment variable
// ENGINE_MEMORY_LIMIT, else (unset or empty) half of the machine's memory
// but at most defaultMemoryLimit; never more than the low arena holds.  A
// malformed count ends the process with a report and status 7, as a
// malformed option does.  The default is low enough that a program which
// allocates and keeps without end reaches it in seconds (filling old space
// with live objects costs a few seconds a GiB); a program that needs more
// sets the variable.
constexpr const char *memoryLimitVariable = "ENGINE_MEMORY_LIMIT";
constexpr ulonglong defaultMemoryLimit = 1ull << 30;
ulonglong memoryLimitSetting();

// How deep a process's stack may grow, in frames: the count (suffix k or m
// as above) in ENGINE_STACK_DEPTH, else the default; refused as a
// malformed memory limit is, 0 and counts beyond 2^31 - 1 included.
constexpr const char *stackDepthVariable = "ENGINE_STACK_DEPTH";
int stackDepthSetting(int defaultFrames);

// Reads the engine's environment variables into startUpSettings, each
// once: the two above, the translation threshold in ENGINE_PPC_THRESHOLD
// (1 to 255; any other text is refused as a malformed memory limit is), and
// the switches and file names of the interpreter, the translator and
// printing.  Start-up calls it once, after the command line.
void readEnvironmentSettings();

// The line --version prints, without its newline: the program's name, the
// project's version, the flavour and the commit the build came from.  -v
// prints it too.
constexpr size_t versionLineSize = 200;
void composeVersionLine(char *text, size_t size);

// Prints the usage text on [to], and the help text when printHelp is set:
// on standard output when asked for (-?), on standard error after an error.
void reportUsage(FILE *to);

// Readies the error report at process entry: fills its message tables.
// From the program's start the report has the herald (imageHerald), this
// usage text and vmExit, which this file hands it.
void initError();

// Applies the bits of zemOptions to the engine's switches.
void setZEMFlags();
