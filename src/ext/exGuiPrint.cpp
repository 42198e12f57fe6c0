// Printing to PDF: a print job is a surface of the paper's size named by
// an id of the print-job table; running it opens a cairo PDF surface (the
// file ENGINE_PRINT_FILE names, numbered from the second job on, else
// print-PID-N.pdf in the current directory), sends the image's page
// callback, which draws through graphics contexts whose medium is the
// printer, and closes the file.  No printer spooler is called.
#include "ext/exGuiPrint.h"

#include "ext/exGui.h"
#include "ext/exGuiSurface.h"
#include "mman/mmAlloc.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "prim/prCApi.h"
#include "prim/prQvCore.h"
#include "prim/prUserApi.h"
#include "stack/primCall.h"
#include "stack/settings.h"
#include "tran/nmPrimTable.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <unistd.h>

namespace {

struct PrintJob : GuiSurface {
  bool landscape = false;
  bool finished = false;
  std::string title = "TR print job";
};

constexpr int paperWidth = 612, paperHeight = 792;  // US letter, points
int jobsRun = 0;

PrintJob *jobOf(oop printer, q32 *id) {
  if (!drawableHandleWord(printer, id)) return nullptr;
  auto *job = static_cast<PrintJob *>(static_cast<GuiSurface *>(lookupHandle(handlePrintJob, *id)));
  return job && !job->finished ? job : nullptr;
}

void paperSize(const PrintJob &job, int *w, int *h) {
  *w = job.landscape ? paperHeight : paperWidth;
  *h = job.landscape ? paperWidth : paperHeight;
}

// The n-th job written under one name keeps the earlier ones: from the
// second on, "-n" goes before the extension (job.pdf, job-2.pdf, ...).
std::string numberedName(const std::string &name, int n) {
  if (n <= 1) return name;
  size_t slash = name.rfind('/'), dot = name.rfind('.');
  bool hasExtension = dot != std::string::npos && dot > 0 && (slash == std::string::npos || dot > slash + 1);
  size_t at = hasExtension ? dot : name.size();
  return name.substr(0, at) + "-" + std::to_string(n) + name.substr(at);
}

std::string printFileName() {
  static std::map<std::string, int> jobsNamed;
  if (const char *name = settings().printFile) return numberedName(name, ++jobsNamed[name]);
  return "print-" + std::to_string(getpid()) + "-" + std::to_string(jobsRun) + ".pdf";
}

oop failWith(int entry, int numArgs) { FAIL_PRIM(entry, numArgs); }

oop primNewPrinter(oop) {
  auto *job = new PrintJob;
  job->kind = surfPrint;
  q32 id = registerHandle(handlePrintJob, static_cast<GuiSurface *>(job));
  oop handle = id ? newHandleObject(id) : 0;
  if (!handle) {
    forgetHandle(handlePrintJob, id);
    delete job;
    return failWith(primErrNoMemory, 0);
  }
  return handle;
}

oop primDoesNothing(oop rcvr) { return rcvr; }

oop primGetPrinterDimensions(oop rcvr) {
  q32 id;
  PrintJob *job = jobOf(rcvr, &id);
  if (!job) return failWith(primErrBadReceiver, 0);
  oop answer = allocVSObj(sysOop(arrayClassX), 8);
  oop scaleX = allocSmallObjInline(sysOop(floatClassX), 4, isImmutableBit, 1);
  oop scaleY = allocSmallObjInline(sysOop(floatClassX), 4, isImmutableBit, 1);
  if (!answer || scaleX == nonOop || scaleY == nonOop) return failWith(primErrGeneral, 0);
  float one = 1.0f;
  memcpy(objBytePtr(scaleX), &one, 4);
  memcpy(objBytePtr(scaleY), &one, 4);
  int w, h;
  paperSize(*job, &w, &h);
  oop values[8] = {oopFromInt(w), oopFromInt(h), oopFromInt(72), oopFromInt(72), scaleX, scaleY, oopFromInt(24),
                   sysOop(w >= h ? trueOopX : falseOopX)};
  for (q32 i = 0; i < 8; ++i) objStoreSlot(answer, i, values[i]);
  return answer;
}

oop pairOf(int a, int b) {
  oop answer = allocVSObj(sysOop(arrayClassX), 2);
  if (!answer) return failWith(primErrGeneral, 0);
  objStoreSlot(answer, 0, oopFromInt(a));
  objStoreSlot(answer, 1, oopFromInt(b));
  return answer;
}

oop primColorPrinterDepthAndBitsPerPixel(oop) { return pairOf(24, 24); }
oop primCoveragePrinterDepthAndBitsPerPixel(oop) { return pairOf(1, 1); }

oop primSetLandscape(oop rcvr, oop flag) {
  q32 id;
  PrintJob *job = jobOf(rcvr, &id);
  if (!job) return failWith(primErrBadReceiver, 1);
  if (flag != sysOop(trueOopX) && flag != sysOop(falseOopX)) return failWith(primErrBadArgument, 1);
  job->landscape = flag == sysOop(trueOopX);
  return rcvr;
}

oop primBeginPrintJob(oop rcvr, oop title) {
  q32 id;
  PrintJob *job = jobOf(rcvr, &id);
  if (!job) return failWith(primErrBadReceiver, 1);
  char buffer[1025];
  if (!copyToCString(title, buffer, 1024)) return failWith(primErrBadArgument, 1);
  job->title = buffer;
  return rcvr;
}

// The page callback: the special selector at position 51 sent to it.
oop sendPageCallback(oop callback) {
  oop selectors = sysOop(specialSelectorsX);
  if (!oopIsObj(selectors) || !objHasPtrs(selectors) || objOopDataSlots(selectors) < 51) return 0;
  QVoop keep = oopHandle(callback);
  return handleOop(qvSendMessage0(keep, oopHandle(objSlot(selectors, 50)), &keep, nullptr));
}

oop primRunPrintJob(oop rcvr, oop callback) {
  q32 id;
  PrintJob *job = jobOf(rcvr, &id);
  if (!job) return failWith(primErrBadReceiver, 1);
  oop answer = runPrintJob(rcvr, [callback] { return sendPageCallback(callback); });
  if (answer == 0) answer = callback;  // the callback could not be sent
  return answer;
}

}  // namespace

oop runPrintJob(oop printer, const std::function<oop()> &drawPage) {
  q32 id;
  PrintJob *job = jobOf(printer, &id);
  if (!job) return 0;
  paperSize(*job, &job->width, &job->height);
  ++jobsRun;
  std::string name = printFileName();
  cairo_surface_t *pdf = cairo_pdf_surface_create(name.c_str(), job->width, job->height);
  cairo_pdf_surface_set_metadata(pdf, CAIRO_PDF_METADATA_TITLE, job->title.c_str());
  job->image = pdf;
  oop answer = drawPage();
  job->image = nullptr;
  cairo_surface_show_page(pdf);
  cairo_surface_finish(pdf);
  cairo_surface_destroy(pdf);
  // The job is spent: its id names nothing from now on.
  job->finished = true;
  forgetHandle(handlePrintJob, id);
  delete job;
  return answer;
}

void initMacXPrintingPrims() {
  addCPrimitive(1200, primNewPrinter, 0);
  addCPrimitive(1203, primDoesNothing, 0);
  addCPrimitive(1204, primGetPrinterDimensions, 0);
  addCPrimitive(1206, primColorPrinterDepthAndBitsPerPixel, 0);
  addCPrimitive(1207, primCoveragePrinterDepthAndBitsPerPixel, 0);
  addCPrimitive(1209, primSetLandscape, 1);
  addCPrimitive(1210, primBeginPrintJob, 1);
  addCPrimitive(1215, primRunPrintJob, 1);
  addCPrimitive(1216, primDoesNothing, 0);
  addCPrimitive(1217, primDoesNothing, 0);
}
