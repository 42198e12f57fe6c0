// From class files to an image: reading the class path, declaring the
// classes in the image writer's kernel (the engine's registry classes keep
// their slots and formats), compiling every method and setting up the
// start-up process, which runs UndefinedObject>>startUp.
#pragma once
#include "imagewriter/imageWriter.h"
#include "stc/scAst.h"
#include <string>
#include <vector>

namespace stc {

// Parses every *.som file directly inside the class-path directories, in
// order, and then the kernel directory.  The class path comes first: a
// program class stands in for the kernel class of its name (which it holds
// as `shadows`), and a class defined again later on the class path is
// ignored with a warning naming both files.
bool readClassPath(const std::string &kernelDir, const std::vector<std::string> &classPath,
                   std::vector<ClassDef> &out, Diag &diag,
                   std::vector<std::string> *warnings = nullptr);

struct BuildOptions {
    std::string defaultProgram; // class run when the image gets no arguments
    std::string herald = "stc image";
};

// Builds the whole object memory into `img` (buildKernel, then the classes).
// A program class replaces the kernel class of its name, but for a class
// the engine needs: then it is merged into the engine's class when it fits
// its layout, else the engine's class lives on as Kernel<name>; `classes`
// gains the kernel classes kept that way.
// Warnings: reads of names unknown at compile time, and class-path classes
// left out because their superclass is unknown (the default program, and
// a class that a declared class reads, are errors instead).
bool buildProgram(std::vector<ClassDef> &classes, const BuildOptions &options,
                  imagewriter::WrittenImage &img, Diag &diag,
                  std::vector<std::string> *warnings = nullptr);

// readClassPath, buildProgram and writeImage in one; nothing is written on
// an error.
bool compileToImage(const std::string &kernelDir, const std::vector<std::string> &classPath,
                    const BuildOptions &options, const std::string &outPath, Diag &diag,
                    std::vector<std::string> *warnings = nullptr);

} // namespace stc
