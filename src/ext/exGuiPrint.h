// Printing to PDF files (see exGuiPrint.cpp).
#pragma once
#include "mman/mmTypes.h"

#include <functional>

// Runs the print job of [printer] (an object whose slot 0 is a printer
// handle): opens its PDF file, calls [drawPage] while drawing on the
// printer goes to the page, closes the file and retires the job.  Answers
// what [drawPage] answered, 0 when the printer names no runnable job.
oop runPrintJob(oop printer, const std::function<oop()> &drawPage);
