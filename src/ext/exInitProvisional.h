// Provisional declarations of services owned by `startup` (the error report,
// exit and the option globals) until theirs reach main.  The definitions in
// exInitProvisional.cpp are weak, so the real ones replace them.
#pragma once
#include "mman/mmTypes.h"

void doReportError(const char *eSubtext, int errStat, const char *file, int linenum);
[[noreturn]] void vmExit(int status);
extern int zemErrorStatus;
extern q32 zemOptions;
extern const char *imageFilename;
extern const char *desiredLoadPolicyName;
extern bool IEEEInfNaN;
extern bool showHerald;
extern bool reportVersionOnly;
extern const char *versionString;
