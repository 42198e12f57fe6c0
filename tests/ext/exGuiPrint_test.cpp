// Printing to PDF: the printer primitives' answers and failures, and a
// page drawn through a graphics context on the printer, rendered back with
// pdftoppm and compared by pixels.  The page's PNG stays in the build tree
// (gui-artifacts/print-page.png) for a person to look at.
#include "ext/exGuiPrint.h"
#include "ext/guiFixture.h"
#include "stack/settings.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

class GuiPrint : public GuiFixture {
protected:
  std::string dir;
  std::string printFile;  // what startUpSettings.printFile points at
  void printTo(const std::string &name) {
    printFile = name;
    startUpSettings.printFile = printFile.c_str();
  }
  void SetUp() override {
    GuiFixture::SetUp();
    char pattern[] = "/tmp/guiPrintXXXXXX";
    dir = mkdtemp(pattern);
    printTo(dir + "/job.pdf");
  }
  void TearDown() override {
    startUpSettings.printFile = nullptr;
    std::string cmd = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
    GuiFixture::TearDown();
  }
  oop newPrinter() {
    PrimOutcome r = callPrimitive(1200, nil(), {});
    EXPECT_FALSE(r.failed);
    return array({r.answer});
  }
  std::vector<oop> slots(oop a) {
    std::vector<oop> out;
    for (q32 i = 0; i < objOopDataSlots(a); ++i) out.push_back(objSlot(a, i));
    return out;
  }
  // The page as 0xRRGGBB words, read from pdftoppm's PPM at 72 pixels an inch.
  bool renderPage(const std::string &pdf, int *w, int *h, std::vector<q32> *pixels) {
    std::string cmd = "pdftoppm -r 72 -singlefile '" + pdf + "' '" + dir + "/page' 2>/dev/null";
    if (system(cmd.c_str()) != 0) return false;
    std::ifstream in(dir + "/page.ppm", std::ios::binary);
    std::string magic;
    int maxValue;
    in >> magic >> *w >> *h >> maxValue;
    in.get();
    if (magic != "P6" || maxValue != 255) return false;
    std::vector<unsigned char> rgb(size_t(*w) * size_t(*h) * 3);
    in.read(reinterpret_cast<char *>(rgb.data()), std::streamsize(rgb.size()));
    pixels->clear();
    for (size_t i = 0; i < rgb.size(); i += 3) pixels->push_back(q32(rgb[i]) << 16 | q32(rgb[i + 1]) << 8 | rgb[i + 2]);
    return true;
  }
  void keepPng(const std::string &pdf) {
    std::string out = std::string(ENGINE_BINARY_DIR) + "/gui-artifacts";
    mkdir(out.c_str(), 0755);
    std::string cmd = "pdftoppm -r 72 -png -singlefile '" + pdf + "' '" + out + "/print-page' 2>/dev/null";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }
};

TEST_F(GuiPrint, ThePaperAndTheJobsSettings) {
  oop printer = newPrinter();
  PrimOutcome dims = callPrimitive(1204, printer, {});
  ASSERT_FALSE(dims.failed);
  std::vector<oop> d = slots(dims.answer);
  ASSERT_EQ(d.size(), 8u);
  EXPECT_EQ(std::vector<oop>(d.begin(), d.begin() + 4), (std::vector<oop>{I(612), I(792), I(72), I(72)}));
  float scale;
  memcpy(&scale, objBytePtr(d[4]), 4);
  EXPECT_EQ(scale, 1.0f);
  EXPECT_EQ(d[6], I(24));
  EXPECT_EQ(d[7], F()) << "portrait";
  ASSERT_FALSE(callPrimitive(1209, printer, {T()}).failed);
  d = slots(callPrimitive(1204, printer, {}).answer);
  EXPECT_EQ(std::vector<oop>({d[0], d[1], d[7]}), (std::vector<oop>{I(792), I(612), T()})) << "landscape swaps";
  EXPECT_EQ(callPrimitive(1209, printer, {nil()}).error, entry(primErrBadArgument));
  EXPECT_EQ(slots(callPrimitive(1206, printer, {}).answer), (std::vector<oop>{I(24), I(24)}));
  EXPECT_EQ(slots(callPrimitive(1207, printer, {}).answer), (std::vector<oop>{I(1), I(1)}));
  EXPECT_FALSE(callPrimitive(1210, printer, {str(std::string(1024, 't'))}).failed);
  EXPECT_EQ(callPrimitive(1210, printer, {str(std::string(1025, 't'))}).error, entry(primErrBadArgument));
  for (q32 n : {1203u, 1216u, 1217u}) EXPECT_EQ(callPrimitive(n, printer, {}).answer, printer) << n;
  // Jobs that 1200 did not make are refused, not followed.
  for (oop bad : {array({bytes(4)}), array({nil()}), nil()}) {
    EXPECT_EQ(callPrimitive(1204, bad, {}).error, entry(primErrBadReceiver));
    EXPECT_EQ(callPrimitive(1215, bad, {nil()}).error, entry(primErrBadReceiver));
  }
}

TEST_F(GuiPrint, APageDrawnThroughAContextRendersBack) {
  oop printer = newPrinter();
  ASSERT_FALSE(callPrimitive(1210, printer, {str("a test page")}).failed);
  oop gc = graphicsContext(printer);
  objSetSlotNoCheck(gc, 5, I(4));
  objSetSlotNoCheck(gc, 6, I(1));
  objSetSlotNoCheck(gc, 7, I(1));
  EXPECT_EQ(callPrimitive(988, gc, {point(0, 0), point(10, 10)}).answer, gc) << "no page yet: nothing drawn";
  oop answer = runPrintJob(printer, [&] {
    objSetSlotNoCheck(gc, 9, I(0xFF0000));
    EXPECT_FALSE(callPrimitive(988, gc, {point(100, 100), point(200, 50)}).failed);
    objSetSlotNoCheck(gc, 9, I(0x0000FF));
    EXPECT_FALSE(callPrimitive(985, gc, {point(100, 300), point(400, 300)}).failed);
    return I(7);
  });
  EXPECT_EQ(answer, I(7)) << "the page callback's answer";
  std::string pdf = dir + "/job.pdf";
  int w = 0, h = 0;
  std::vector<q32> page;
  if (access("/usr/bin/pdftoppm", X_OK) != 0) GTEST_SKIP() << "pdftoppm is not installed";
  ASSERT_TRUE(renderPage(pdf, &w, &h, &page));
  keepPng(pdf);
  ASSERT_EQ(std::vector<int>({w, h}), std::vector<int>({612, 792}));
  auto at = [&](int x, int y) { return page[size_t(y) * size_t(w) + size_t(x)]; };
  EXPECT_EQ(at(50, 50), 0xFFFFFFu) << "paper";
  EXPECT_EQ(at(101, 101), 0xFF0000u);
  EXPECT_EQ(at(298, 148), 0xFF0000u);
  EXPECT_EQ(at(301, 151), 0xFFFFFFu) << "the rectangle ends at 300, 150";
  EXPECT_EQ(at(250, 300), 0x0000FFu);
  EXPECT_EQ(at(250, 305), 0xFFFFFFu) << "the line is 4 wide";

  // The job is spent: running it again is refused.
  EXPECT_EQ(callPrimitive(1215, printer, {nil()}).error, entry(primErrBadReceiver));
  EXPECT_EQ(callPrimitive(1204, printer, {}).error, entry(primErrBadReceiver));
}

TEST_F(GuiPrint, ACallbackThatCannotBeSentAnswersItself) {
  // The test heap has no methods to run: the page callback is not sent,
  // and the job answers the callback object rather than 0.
  oop printer = newPrinter();
  oop callback = array({I(1)});
  PrimOutcome r = callPrimitive(1215, printer, {callback});
  ASSERT_FALSE(r.failed);
  EXPECT_EQ(r.answer, callback);
  struct stat st;
  EXPECT_EQ(stat((dir + "/job.pdf").c_str(), &st), 0) << "the file is written all the same";
}

TEST_F(GuiPrint, LaterJobsUnderOneNameAreNumbered) {
  // Each job keeps the files of the jobs before it: job.pdf, job-2.pdf, ...
  // before the extension, or at the end of a name without one (a dot in a
  // directory's name is no extension).
  struct Case {
    std::string name;
    std::vector<std::string> files;
  } cases[] = {
      {"job.pdf", {"job.pdf", "job-2.pdf", "job-3.pdf"}},
      {"a.d/page", {"a.d/page", "a.d/page-2"}},
      {".pdf", {".pdf", ".pdf-2"}},
  };
  ASSERT_EQ(mkdir((dir + "/a.d").c_str(), 0700), 0);
  for (const Case &c : cases) {
    printTo(dir + "/" + c.name);
    for (size_t i = 0; i < c.files.size(); ++i) {
      oop printer = newPrinter();
      ASSERT_TRUE(runPrintJob(printer, [&] { return I(int(i)); })) << c.name;
      struct stat st;
      EXPECT_EQ(stat((dir + "/" + c.files[i]).c_str(), &st), 0) << c.files[i] << " after job " << i + 1;
    }
  }
}

}  // namespace
