// The central error report and its message tables.  The composed text is cut
// at the end of its buffer rather than overrunning it.
#include "ext/exError.h"
#include "mman/mmTypes.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Turns a code word into a printed report and, when the code is fatal, into the end of the
// process. doReportError splits the word into severity, blame and message number, gathers the
// words for each from the tables and hooks into one fixed buffer, and prints the result. Tables
// and hooks start out null, so a report made before start-up has filled them leaves those parts
// out or uses a plain substitute. The code is stored in zemErrorStatus before anything is printed,
// and fatal codes leave through endAfterReport.
errorStatus zemErrorStatus = 0;
bool stderrReady = false;

namespace {
HOST_PRIVATE HeraldSource heraldSource;
HOST_PRIVATE UsagePrinter usagePrinter;
HOST_PRIVATE ExitRoutine exitRoutine;
HOST_PRIVATE NameSource nameSource;
}  // namespace

void setReportHerald(HeraldSource herald) { heraldSource = herald; }
void setReportUsage(UsagePrinter usage) { usagePrinter = usage; }
void setReportExit(ExitRoutine routine) { exitRoutine = routine; }
void setReportName(NameSource name) { nameSource = name; }

const char *currentHerald() {
  const char *herald = heraldSource ? heraldSource() : nullptr;
  return herald ? herald : "";
}

static const char *errorMessage[errMessageCount];
static const char *errorSevMessage[8];
static const char *errorFaultMessage[8];

void initErrorMessages() {
  static const char *const messages[errMessageCount] = {
      "No error.",
      "Unable to read the image file. File may be truncated.",
      "Can't load image.",
      "Your image file is not compatible with the virtual machine.",
      "Insufficient memory to allocate heap.",
      "Out of memory.",
      "Space could not be allocated.",
      "",
      "Remembered table overflow.",
  };
  // Indexed by the severity bits shifted down by 8: errFatal, 0x400, gives 4, "Fatal error: ".
  static const char *const severities[8] = {"", "Note: ", "Error: ", "", "Fatal error: ", "", "", ""};
  static const char *const faults[8] = {"", "the user ", "the platform ", "a virtual machine bug ",
                                        "an arbitrary limit ", "", "", ""};
  for (int i = 0; i < errMessageCount; i++) errorMessage[i] = messages[i];
  for (int i = 0; i < 8; i++) {
    errorSevMessage[i] = severities[i];
    errorFaultMessage[i] = faults[i];
  }
}

void clearErrorMessages() {
  for (const char *&m : errorMessage) m = nullptr;
  for (int i = 0; i < 8; i++) errorSevMessage[i] = errorFaultMessage[i] = nullptr;
}

const char *errorString(errorStatus errStat) {
  int number = errStat & errMessageMask;
  // The flag is tested first because the low byte then holds an errno: 0x802 means errno 2, not
  // message 2.
  if (errStat & errErrnoFlag) return pdErrorString(number);
  // The usage message has an empty text and a cleared table holds nulls, so both end at "unknown
  // error".
  if (number < errMessageCount && errorMessage[number] && errorMessage[number][0])
    return errorMessage[number];
  return "unknown error";
}

const char *pdErrorString(int code) {
  const char *s = strerror(code);
  return s ? s : "unknown platform error";
}

void pdPrint(bool detail, bool nl, const char *str) {
  FILE *out = detail ? stderr : stdout;
  if (detail && !stderrReady) return;
  // The text is passed as an argument, never as the format, so a percent sign in it prints as it
  // is.
  fprintf(out, nl ? "%s\n" : "%s", str);
  fflush(out);
}

void printBoth(bool nl, const char *str) {
  pdPrint(true, nl, str);
  pdPrint(false, nl, str);
}

// The report's own stream: standard error, so that a program's output on
// standard output never carries the engine's complaints.
static void printReport(bool nl, const char *str) {
  fprintf(stderr, nl ? "%s\n" : "%s", str);
  fflush(stderr);
}

namespace {
// A text under composition, cut silently at the end of its buffer.
struct ReportText {
  char text[errorSubtextSize];
  size_t used = 0;
  ReportText() { text[0] = 0; }
  void add(const char *s) { addf("%s", s); }
  void addf(const char *format, ...) __attribute__((format(printf, 2, 3))) {
    // One byte is kept for the terminator, so used never passes 1999 and a full text ignores
    // further additions.
    if (used >= sizeof text - 1) return;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text + used, sizeof text - used, format, args);
    va_end(args);
    // vsnprintf answers the length the whole piece needed, not what it wrote. With used at 1990, a
    // piece of 50 characters gives 2040, which is held to 1999.
    if (n > 0) used = std::min(sizeof text - 1, used + size_t(n));
  }
};
}  // namespace

// Blame is compared as a whole field, since errBlameEngine (0x60000) contains the bits of both the
// user and the platform values.
static bool concernsUs(errorStatus fault) { return fault == errBlamePlatform || fault == errBlameEngine; }

void doReportError(const char *eSubtext, errorStatus errStat, const char *, int) {
  errorStatus severe = errStat & errSeverityMask;
  errorStatus fault = errStat & errBlameMask;
  bool concern = concernsUs(fault);
  ReportText report;
  // The herald names the engine in the reports its developers need: those
  // blamed on the engine or the platform.  A user's mistake needs none.
  if (concern) {
    report.add(currentHerald());
    report.add("\n");
  }
  // Only the local copy is raised to an error; zemErrorStatus keeps the code as the caller gave
  // it.
  if (severe == 0) severe = errError;
  zemErrorStatus = errStat;
  // A note that is not blamed on the engine or the platform prints nothing, yet its code is still
  // kept.
  if (severe >= errError || concern) {
    const char *severity = errorSevMessage[severe >> 8];
    if (severity) report.add(severity);
    if (eSubtext) report.addf("%s\n", eSubtext);
    int number = errStat & errMessageMask;
    // With the errno flag set, numbers 0 and 7 are errnos too and must not be taken for "no
    // message" or "usage".
    if ((errStat & errErrnoFlag) || (number != errMsgNone && number != errMsgUsage)) {
      report.add(errorString(errStat));
      printReport(true, report.text);
    } else if (number == errMsgUsage) {
      // Printed and flushed before the usage text, so that the two appear in this order.
      printReport(true, report.text);
      if (usagePrinter) usagePrinter();
    } else {
      printReport(false, report.text);
    }
    // For errBlamePlatform, 0x40000 shifted by 17 is 2, "the platform ", and the line becomes "
    // caused by the platform." once its trailing space is trimmed.
    const char *blame = concern ? errorFaultMessage[fault >> errBlameShift] : nullptr;
    if (blame && blame[0]) {
      ReportText line;
      line.addf(" caused by %s", blame);
      while (line.used > 0 && line.text[line.used - 1] == ' ') line.text[--line.used] = 0;
      line.add(".");
      printReport(true, line.text);
    }
    if (errStat & errContactDistributor) printReport(true, "Please contact your distributor.");
  }
  if (severe & errFatal) endAfterReport(errStat);
}

void reportOneLine(const char *text, errorStatus code) {
  const char *name = nameSource ? nameSource() : nullptr;
  ReportText line;
  line.addf("%s: %s", name && name[0] ? name : "engine", text ? text : "");
  zemErrorStatus = code;
  printReport(true, line.text);
  if (code & errFatal) endAfterReport(code);
}

void endAfterReport(errorStatus code) {
  zemErrorStatus = code;
  // Should the exit routine return, the process still ends below with the same status.
  if (exitRoutine) exitRoutine(fatalExitStatus(code));
  fflush(stdout);
  exit(fatalExitStatus(code));
}
