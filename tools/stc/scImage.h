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
// ignored with a warning naming both files.  Errors in a class file are
// reported and its class kept with what could be read of it; a *.som that
// is no regular file is skipped with a warning.  Answers false when a
// directory or a class file cannot be read.
bool readClassPath(const std::string &kernelDir, const std::vector<std::string> &classPath,
                   std::vector<ClassDef> &out, Diags &diags);

struct BuildOptions {
    std::string defaultProgram; // class run when the image gets no arguments
    std::string herald = "stc image";
};

// Builds the whole object memory into `img` (buildKernel, then the classes).
// A program class replaces the kernel class of its name, but for a class
// the engine needs: then it is merged into the engine's class when it fits
// its layout, else the engine's class lives on as Kernel<name>; `classes`
// gains the kernel classes kept that way.
// Warnings: reads of names unknown at compile time, class-path classes
// left out because their superclass is unknown (the default program, and
// a class that a declared class reads, are errors instead), class-side
// variables that hide a field every class has.  Past the declaration of
// the classes every error is reported, each method's on its own.  Answers
// false after an error.
bool buildProgram(std::vector<ClassDef> &classes, const BuildOptions &options,
                  imagewriter::WrittenImage &img, Diags &diags);

// readClassPath, buildProgram and writeImage in one; nothing is written
// after an error.
bool compileToImage(const std::string &kernelDir, const std::vector<std::string> &classPath,
                    const BuildOptions &options, const std::string &outPath, Diags &diags);

} // namespace stc
