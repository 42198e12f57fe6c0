// Provisional declarations of services whose owners have not delivered them
// yet.  Each goes away when the owner's header reaches the tree.
//  - doReportError: the central error report (owner: startup, ext/exError.h).
//  - imageLayout: the loaded image's header (owner: image, mman/mmImageFile.h).
#pragma once
#include "mman/mmTypes.h"
#include "mman/mmRemember.h"
#include "mman/mmImageFormat.h"

extern memLayoutS imageLayout;

// Reports [eSubtext] with the code word [errStat]; does not return when the
// severity is fatal.  The placeholder prints the text and, for a fatal code,
// exits with the code's low byte.
void doReportError(const char *eSubtext, int errStat, const char *file, int linenum);
