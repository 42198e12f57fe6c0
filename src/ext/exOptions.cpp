// Engine options: setOption recognises an option by its first letter, takes
// its value from the rest of the argument or from the next one, and stores
// it for a later start-up step.  Messages and the usage text are composed
// with bounds; numbers that do not fit 32 bits are refused.
#include "ext/exOptions.h"

#include "ext/exError.h"
#include "mman/mmSnapshot.h"
#include "plat/lnxArena.h"
#include "plat/ppcJit.h"
#include "prim/prNumFloat.h"
#include "stack/buildInfo.h"
#include "stack/fatal.h"
#include "stack/flavour.h"
#include "stack/settings.h"
#include "stack/zemOptions.h"
#include "tran/nmServices.h"
#include "tran/tServices.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

// The translator's debug option and the assertion-dump letters exist only
// where the build has what they switch.
constexpr bool hasDebugOption = flavourNormal;
constexpr bool hasAssertDumpOptions = !flavourFast;

constexpr int optionMessageSize = 256;

// Reports an option error: fatal, blamed on the user, followed by the usage
// text; the process ends with status 7.
[[noreturn]] __attribute__((format(printf, 1, 2))) static void optionError(const char *format, ...) {
  char message[optionMessageSize];
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof message, format, args);
  va_end(args);
  reportErrorHere(message, errUserFatalUsage);
  vmExit(7);  // not reached: the report is fatal
}

// ---- Numbers ----------------------------------------------------------------

static int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// Parses [str] into its magnitude and sign.  Answers false for a malformed
// text or a magnitude of more than 32 bits.
static bool parseNumber(const char *str, q32 *magnitude, bool *negative) {
  const char *p = str;
  *negative = false;
  if (*p == '-') { *negative = true; p++; }
  else if (*p == '+') p++;
  if (*p == 0) return false;
  unsigned base = 10;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) { base = 16; p += 2; }
  else if (p[0] == '0') base = 8;
  if (*p == 0) return false;
  ulonglong value = 0;
  for (; digitValue(*p) < 16; p++) {
    unsigned d = unsigned(digitValue(*p));
    if (d >= base) {
      if (base == 8 && d < 10) return false;  // 8 or 9 in an octal number
      break;
    }
    value = value * base + d;
    if (value > 0xFFFFFFFFull) return false;
  }
  if (*p) {
    int shift = -1;
    switch (tolower(*p)) {
    case 'k': shift = 10; break;
    case 'm': shift = 20; break;
    case 'g': shift = 30; break;
    case 's':
      if (value >= 32) return false;
      value = 1ull << value;
      break;
    default: return false;
    }
    if (shift >= 0) value <<= shift;
    if (value > 0xFFFFFFFFull) return false;
    p++;
  }
  if (*p) return false;
  *magnitude = q32(value);
  return true;
}

bool stringToInt(const char *str, q32 *intPtr) {
  q32 magnitude;
  bool negative;
  if (!parseNumber(str, &magnitude, &negative)) return false;
  *intPtr = negative ? q32(0) - magnitude : magnitude;
  return true;
}

q32 checkIntArg(q32 lo, q32 hi, char c, const char *name, const char *strValue) {
  q32 magnitude;
  bool negative;
  if (!parseNumber(strValue, &magnitude, &negative))
    optionError("Option '%c' (%s) badly formed option value '%s'.", c, name, strValue);
  // The value as written: a magnitude of 32 bits does not fit a signed word.
  long long value = negative ? -(long long)magnitude : (long long)magnitude;
  if (value < lo || value > hi)
    optionError("Can't set option '%c' (%s) to %lld, should be between %u and %u.", c, name, value, lo, hi);
  return q32(value);
}

// ---- Options ----------------------------------------------------------------

// The value of option [arg]: the rest after its letter, else [nextArg]
// (and then *[consumed] is set).  Missing both is an option error.
static const char *optionValue(const char *arg, const char *nextArg, bool *consumed) {
  if (arg[0] && arg[1]) return arg + 1;
  if (!nextArg) optionError("Missing argument to -%s", arg);
  *consumed = true;
  return nextArg;
}

// A bare "-" has no letter: it is named as given.
[[noreturn]] static void noSuchOption(const char *arg) {
  if (arg[0] == 0) optionError("No such option '-'");
  optionError("No such option '%.1s'", arg);
}

static void nameImage(const char *name) {
  if (startUpSettings.imageFilename) optionError("Image filename already specified.");
  startUpSettings.imageFilename = name;
}

// -gui, or -guilib with its path always in the next argument.
static bool guiOption(const char *arg, const char *nextArg) {
  if (strcasecmp(arg + 1, "ui") == 0) {
    startUpSettings.showHerald = startUpSettings.loadGUIOnStartup = true;
    return false;
  }
  if (strcasecmp(arg + 1, "uilib") != 0) noSuchOption(arg);
  if (!nextArg) optionError("Missing argument to -%s", arg);
  if (strlen(nextArg) > size_t(guiLibraryFilenameSize))
    optionError("Path of the gui library for -%s is longer than %d characters.", arg,
                guiLibraryFilenameSize);
  strcpy(startUpSettings.guiLibraryFilename, nextArg);
  startUpSettings.showHerald = startUpSettings.loadGUIOnStartup = true;
  return true;
}

// -x and -X: a q suffix dumps on exit; otherwise dump on assertion failure,
// and exit after the first (x) or continue (X).
static void dumpOption(const char *arg) {
  if (arg[1] == 'q') startUpSettings.dumpStackOnExit = true;
  else if (!hasAssertDumpOptions) noSuchOption(arg);
  else if (arg[0] == 'x') dumpAndExitOnAssertFail = true;
  else dumpOnAssertFail = true;
}

// -o ORs its value into zemOptions; a leading "-" negates the number first,
// so -o -1 sets every bit.
static void engineOption(const char *value) {
  q32 number;
  if (!stringToInt(value, &number))
    optionError("Option '%c' (%s) badly formed option value '%s'.", 'o', "options", value);
  zemOptions |= number;
}

// The name the engine was run by ("engine" before qvMain has it).
static const char *programName() { return startUpSettings.programName ? startUpSettings.programName : "engine"; }

static const char *flavourName() { return flavourFast ? "fast" : flavourAssert ? "assertion" : "normal"; }

void composeVersionLine(char *text, size_t size) {
  snprintf(text, size, "%s %s (%s flavour), built from commit %s", programName(), engineVersion, flavourName(),
           engineCommit);
}

// The long options, before the image name: --help is -?, --version names
// the build; any other is named whole.
[[noreturn]] static void longOption(const char *arg) {
  if (strcmp(arg, "-help") == 0) {
    startUpSettings.printHelp = true;
    reportUsage(stdout);
    vmExit(0);
  }
  if (strcmp(arg, "-version") != 0) optionError("No such option '-%.200s'", arg);
  char line[versionLineSize];
  composeVersionLine(line, sizeof line);
  printf("%s\n", line);
  fflush(stdout);
  vmExit(0);
}

bool setOption(const char *arg, const char *nextArg) {
  bool consumed = false;
  switch (arg[0]) {
  case '-': longOption(arg);
  case '=': nameImage(optionValue(arg, nextArg, &consumed)); break;
  case '?':
    startUpSettings.printHelp = true;
    reportUsage(stdout);
    vmExit(0);
  case 'd': case 'D':
    if (!hasDebugOption) noSuchOption(arg);
    tDebug |= checkIntArg(0, maxTDebugVal, 'd', "debug options", optionValue(arg, nextArg, &consumed));
    break;
  case 'g': case 'G': return guiOption(arg, nextArg);
  case 'h': case 'H':
    startUpSettings.extraHeapBytesOption =
        checkIntArg(0, maxExtraHeapBytes, 'h', "excess mbytes in heap", optionValue(arg, nextArg, &consumed));
    break;
  case 'i': case 'I':
    if (strcasecmp(arg + 1, "eeefp") != 0) noSuchOption(arg);
    IEEEInfNaN = true;
    break;
  case 'l': case 'L': startUpSettings.desiredLoadPolicyName = optionValue(arg, nextArg, &consumed); break;
  case 'n': case 'N':
    if (strcasecmp(arg + 1, "ologo") != 0 && strcasecmp(arg + 1, "oherald") != 0) noSuchOption(arg);
    startUpSettings.showHerald = false;
    break;
  case 'o': case 'O': engineOption(optionValue(arg, nextArg, &consumed)); break;
  case 'v': case 'V': startUpSettings.reportVersionOnly = true; break;
  case 'x': case 'X': dumpOption(arg); break;
  case 'z': case 'Z':
    startUpSettings.nmZoneSizeOption =
        checkIntArg(0, maxNmZoneSizeOption, 'z', "size of nmethod zone", optionValue(arg, nextArg, &consumed));
    startUpSettings.nmZoneSizeGiven = true;
    break;
  default: noSuchOption(arg);
  }
  return consumed;
}

// ---- Usage and help ---------------------------------------------------------

// What follows the image name is the image's; the kernel's images take a
// class to run and its arguments.
static const char *const usageFormat =
    flavourFast
        ? "usage: %s -gui -guilib guilib.so -h bytes -ieeefp -l policy -noherald -v -xq -z bytes -? imagefile.im\n"
          "\nusage: %s [engine options] IMAGE [CLASS [ARG...]]\n"
        : "usage: %s -gui -guilib guilib.so -h bytes -ieeefp -l policy -noherald -v -[xX][q] -z bytes -? imagefile.im\n"
          "\nusage: %s [engine options] IMAGE [CLASS [ARG...]]\n";

static const char *const helpDumpLines =
    flavourFast ? "-xq\t\tgenerate stack dump in stack.txt on exit\n"
                : "-x|-X\t\tgenerate stack dump in stack.txt on assertFail (add q to dump on exit)\n"
                  "\t\t-x exits after first assert fail but -X continues\n";

static const char *const helpHead =
    "\nEngine Options:\n\n"
    "-gui\tload default gui subsystem shared library on startup\n"
    "-guilib guilib.so:\tload specified gui subsystem shared library on startup\n"
    "-h bytes\tincrease startup heap headroom by bytes\n"
    "-ieeefp \tfloat primitives answer Inf and NaNs\n"
    "-l policy\toverrides image load policy\n"
    "\t\tpromote to load all objects into permspace\n"
    "\t\tdemote to load all objects into oldspace\n"
    "\t\tnormal to load objects into their current spaces\n"
    "-noherald\tsuppress printing of herald string and display of splash screen\n"
    "-v\t\tdisplay engine and image version information\n";

static const char *const helpTail =
    "-z bytes\tmake nmethod zone bytes large\n"
    "-?\t\tdisplay this help\n"
    "-= imagefile\tsupply image name, ending options parsed by engine\n"
    "\t\toptions after -= imagefile are then available to the image\n"
    "IMAGE [CLASS [ARG...]]\tthe program: a new CLASS (without one, the image's default\n"
    "\t\tprogram) is sent run: with CLASS and the ARGs, or run\n"
    "\nNumeric option syntax:\n"
    "\tPrefix with + or - to add or subtract\n"
    "\tPrefix with 0 for octal or 0x for hexadecimal\n"
    "\tSuffix with k for kilobytes, m for megabytes or g for gigabytes\n"
    "\tSuffix with s for shift, e.g. 8s is 256 (1 bitShift: 8)\n"
    "\nLong options (before the image name, as every engine option):\n"
    "--help\t\tdisplay this help, as -? does\n"
    "--version\tdisplay the engine's version and the commit it was built from\n"
    "\nTracing and debugging (traces go to standard output):\n"
    "-o bits\t\tengine options: 0x8 linked sends, 0x40 call-outs, 0x200 open caches,\n"
    "\t\t0x400 every send and primitive failure, 0x4000 threaded call-outs,\n"
    "\t\t0x800 deep checks\n"
    "-d bits\t\ttranslator trace (normal build): 0x1 methods, 0x2 bytecodes, 0x4 code\n"
    "ENGINE_PPC_JIT_STATS=file\tthe block translator's figures, written at exit\n"
    "ENGINE_PPC_COUNTS=file\t\tPowerPC instruction counts (counting build), at exit\n"
    "ENGINE_PPC_INTERPRET=1\t\trun the PowerPC interpreter alone\n"
    "ENGINE_PPC_THRESHOLD=n\t\truns of a block before it is translated (1-255)\n"
    "ENGINE_MEMORY_LIMIT=bytes, ENGINE_STACK_DEPTH=frames\tthe memory and stack bounds\n";

constexpr int usageTextSize = 4096;

void reportUsage(FILE *to) {
  char text[usageTextSize];
  const char *name = programName();
  int used = snprintf(text, sizeof text, usageFormat, name, name);
  if (startUpSettings.printHelp && used >= 0 && used < int(sizeof text))
    snprintf(text + used, sizeof text - used, "%s%s%s", helpHead, helpDumpLines, helpTail);
  fprintf(to, "%s\n", text);
  fflush(to);
}

// The report has its herald, usage text and exit from the program's start,
// before initError and in every test.
static bool connectErrorReport() {
  setReportHerald(imageHerald);
  setReportName(programName);
  setReportUsage([] {
    reportUsage(stderr);
    fprintf(stderr, "%s --help lists the options.\n", programName());
  });
  setReportExit(vmExit);
  return true;
}
[[maybe_unused]] static const bool errorReportConnected = connectErrorReport();

void initError() { initErrorMessages(); }

// ---- Engine flags -----------------------------------------------------------

void setZEMFlags() {
  if (zemOptionSet(zem_noTranslatedPrims)) {
    enableTFP = 0;
    enableTP = 0;
  }
  if (zemOptionSet(zem_toggleTranslatedFloatPrims)) {
    if (hasTransFloatPrims) {
      char text[96];
      snprintf(text, sizeof text, "%sabling translated float prims; default %sabled\n",
               enableTFP ? "dis" : "en", enableTFP ? "en" : "dis");
      pdPrint(false, false, text);
      enableTFP = !enableTFP;
    } else {
      pdPrint(false, false, "platform has no translated float prims\n");
    }
  }
  if (flavourFast) return;
  if (zemOptionSet(zem_deepChecks1)) dassertsOn = 1;
  if (zemOptionSet(zem_deepChecks2)) dassertsOn = 2;
  if (zemOptionSet(zem_deepChecks3)) dassertsOn = 3;
  if (flavourAssert) return;
  if (zemOptionSet(zem_allTranslatorDebug)) tDebug = 0xFFFFFFFF;
  if (zemOptionSet(zem_noLinking)) allowLinking = false;
}

// ---- The memory limit -------------------------------------------------------

bool parseByteCount(const char *text, ulonglong *bytes) {
  if (!isdigit(static_cast<unsigned char>(text[0]))) return false;
  char *end;
  errno = 0;
  ulonglong value = strtoull(text, &end, 10);
  if (errno != 0) return false;
  int shift = 0;
  switch (tolower(static_cast<unsigned char>(*end))) {
    case 'k': shift = 10; end++; break;
    case 'm': shift = 20; end++; break;
    case 'g': shift = 30; end++; break;
    default: break;
  }
  if (*end != 0 || value > (~0ull >> shift)) return false;
  *bytes = value << shift;
  return true;
}

namespace {

// A value of the environment, or null when the variable is unset or empty.
const char *environmentText(const char *variable) {
  const char *text = getenv(variable);
  return text && *text ? text : nullptr;
}

// A switch of the environment: on unless unset, empty or "0".
bool environmentSwitch(const char *variable) {
  const char *text = environmentText(variable);
  return text && strcmp(text, "0") != 0;
}

[[noreturn]] void refuseEnvironment(const char *variable, const char *what, const char *text, const char *range = "") {
  char message[optionMessageSize];
  snprintf(message, sizeof message, "%s: badly formed %s '%.100s'%s.", variable, what, text, range);
  reportErrorHere(message, errBlameUser | errError);
  vmExit(7);
}

}  // namespace

void readEnvironmentSettings() {
  EngineSettings &s = startUpSettings;
  if (const char *text = environmentText(memoryLimitVariable)) {
    if (!parseByteCount(text, &s.memoryLimitBytes) || s.memoryLimitBytes == 0)
      refuseEnvironment(memoryLimitVariable, "byte count", text);
  }
  if (const char *text = environmentText(stackDepthVariable)) {
    ulonglong frames;
    if (!parseByteCount(text, &frames) || frames == 0 || frames > 0x7fffffffull)
      refuseEnvironment(stackDepthVariable, "frame count", text);
    s.stackDepthFrames = int(frames);
  }
  if (const char *text = environmentText(ppcThresholdVariable)) {
    if (!ppcJitParseThreshold(text, &s.ppcThreshold)) refuseEnvironment(ppcThresholdVariable, "run count", text, " (1 to 255)");
  }
  s.ppcInterpretOnly = environmentSwitch("ENGINE_PPC_INTERPRET");
  s.ppcScramblesFlags = environmentSwitch("ENGINE_PPC_SCRAMBLE_FLAGS");
  s.ppcCountsFile = getenv("ENGINE_PPC_COUNTS");
  s.ppcJitStatsFile = getenv("ENGINE_PPC_JIT_STATS");
  s.ppcJitCodeFile = getenv("ENGINE_PPC_JIT_CODE");
  s.printFile = environmentText("ENGINE_PRINT_FILE");
}

int stackDepthSetting(int defaultFrames) {
  return settings().stackDepthFrames ? settings().stackDepthFrames : defaultFrames;
}

ulonglong memoryLimitSetting() {
  ulonglong arenaBytes = arenaLimit() - arenaLowest();
  ulonglong half = physicalMemoryBytes() / 2;
  ulonglong limit = half == 0 ? defaultMemoryLimit : std::min(half, defaultMemoryLimit);
  if (settings().memoryLimitBytes) limit = settings().memoryLimitBytes;
  return limit == 0 ? arenaBytes : std::min(limit, arenaBytes);
}
