// The central error report: every condition the engine tells the person who
// runs it goes through doReportError, which composes one text, prints it on
// standard error (the program's own output keeps standard output), keeps the code in zemErrorStatus and ends the process when
// the severity is fatal.  It stands on the ground: whatever it needs from
// start-up comes through the hooks start-up sets.
#pragma once
#include <cstdint>

// A report's code word.  Bits 12-16 and 21-31 are ignored by the report.
typedef int32_t errorStatus;

// Bits 0-7: a standard message number, or an errno with errErrnoFlag.
constexpr errorStatus errMessageMask = 0xFF;
enum ErrorMessage : errorStatus {
  errMsgNone = 0,          // no standard message is added
  errMsgTruncated = 1,     // "Unable to read the image file. File may be truncated."
  errMsgCantLoad = 2,      // "Can't load image."
  errMsgIncompatible = 3,  // "Your image file is not compatible with the virtual machine."
  errMsgNoHeap = 4,        // "Insufficient memory to allocate heap."
  errMsgOutOfMemory = 5,   // "Out of memory."
  errMsgNoSpace = 6,       // "Space could not be allocated."
  errMsgUsage = 7,         // no text: the usage text follows the report
  errMsgRtOverflow = 8,    // "Remembered table overflow."
  errMessageCount = 9,
};

// Bits 8-10: severity.  0 counts as an error; any value with errFatal ends
// the process; 0x300, 0x500, 0x600 and 0x700 print no severity word.
constexpr errorStatus errSeverityMask = 0x700;
constexpr errorStatus errNote = 0x100;
constexpr errorStatus errError = 0x200;
constexpr errorStatus errFatal = 0x400;

// Bit 11: the low byte is an operating-system error number.
constexpr errorStatus errErrnoFlag = 0x800;

// Bits 17-19: who is to blame.
constexpr errorStatus errBlameMask = 0xE0000;
constexpr int errBlameShift = 17;
constexpr errorStatus errBlameUser = 0x20000;
constexpr errorStatus errBlamePlatform = 0x40000;
constexpr errorStatus errBlameEngine = 0x60000;
constexpr errorStatus errBlameLimit = 0x80000;

// Bit 20: add the line "Please contact your distributor."
constexpr errorStatus errContactDistributor = 0x100000;

// Common codes.
constexpr errorStatus errUserUsage = errBlameUser | errError | errMsgUsage;        // 0x20207
constexpr errorStatus errUserFatalUsage = errBlameUser | errFatal | errMsgUsage;   // 0x20407

// The code of the last report (0 until the first).  Start-up exits with it.
extern errorStatus zemErrorStatus;

// The report composes its text in a buffer of this many characters and cuts
// whatever would not fit.
constexpr int errorSubtextSize = 2000;

// Fills the message tables; start-up's initError calls it once at process
// entry.  A report made before it prints only the herald and the caller's
// text.
void initErrorMessages();
// Empties them again: the state before initError, for a process that goes
// on (a test of what such an early report prints).
void clearErrorMessages();

// What the report takes from the layers above it, set by start-up at the
// program's start: the herald text (from the image header or the engine's
// identification), the usage text and the orderly exit.  A program without
// start-up (a tool) has an empty herald line, no usage and the C library's
// exit.
typedef const char *(*HeraldSource)();
typedef void (*UsagePrinter)();
typedef void (*ExitRoutine)(int status);
typedef const char *(*NameSource)();
void setReportHerald(HeraldSource herald);
// The program's name, which a one-line report begins with ("engine" when
// none is set).
void setReportName(NameSource name);
void setReportUsage(UsagePrinter usage);
void setReportExit(ExitRoutine exitRoutine);

// The standard message of [errStat]: the system's text for the errno in the
// low byte when errErrnoFlag is set, the table text of messages 1-8 (and 0),
// else "unknown error".  Never null.
const char *errorString(errorStatus errStat);

// The system's text for an error number, or "unknown platform error".
const char *pdErrorString(int code);
// Writes [str] ("%s\n" when [nl]) to standard output, or with [detail] to
// standard error while stderrReady is set; flushes.
void pdPrint(bool detail, bool nl, const char *str);
extern bool stderrReady;
// Writes [str] to the detail stream, then to standard output.
void printBoth(bool nl, const char *str);

// The herald line of a report blamed on the engine or the platform: what
// setReportHerald's source answers.
const char *currentHerald();

// Reports [eSubtext] (may be null) with code [errStat], found at [file]
// [linenum] (either may be absent: null or 0).  No report prints that
// place: the person who runs the engine is told what is wrong, never where
// in the engine's source it was found.  Does not return when the code is fatal:
// the process then exits with the code, or with 1 when the code's low byte is
// 0, so that a fatal report never looks like success.
void doReportError(const char *eSubtext, errorStatus errStat, const char *file, int linenum);

// Refuses what the command line named before anything has run (an image
// file that cannot be opened, is no image or is cut short) as command-line
// programs do: one line, "PROGRAM: TEXT", on standard error, without a
// standard message, a usage text or a herald.  Keeps [code] in
// zemErrorStatus and ends the process when it is fatal, as doReportError
// does; the status is the code's low byte either way.
void reportOneLine(const char *text, errorStatus code);

// Ends the process as a fatal report of [code] does, printing nothing: for a
// failure whose report was already printed in full.
[[noreturn]] void endAfterReport(errorStatus code);

// The exit status a fatal report of [code] ends the process with.
inline int fatalExitStatus(errorStatus code) { return (code & 0xFF) == 0 ? 1 : code; }

// Reports from the caller's own source position.
#define reportErrorHere(text, code) doReportError((text), (code), __FILE__, __LINE__)
