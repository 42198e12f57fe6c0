// stc: compiles the kernel class library and a program's class files into
// an image the engine runs.
//   stc -cp DIR[:DIR...] -o OUT.im [-main Class] [-kernel DIR]
//   stc --help | --version
#include "stack/buildInfo.h"
#include "stc/scImage.h"
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#ifndef STC_KERNEL_DIR
// Used only when the build doesn't define its own. It must stay a string literal, since usageText
// joins it to its neighbours at compile time. A relative path like this one is looked up from the
// current directory.
#define STC_KERNEL_DIR "tools/kernel"
#endif

namespace {

const char *usageText =
    "usage: stc -cp DIR[:DIR...] -o OUT.im [-main CLASS] [-kernel DIR]\n"
    "  -cp DIRS     directories whose *.som class files are compiled (the first\n"
    "               directory that defines a class wins, also over the kernel)\n"
    "  -o FILE      the image to write\n"
    "  -main CLASS  the program run when the image is started without arguments\n"
    "  -kernel DIR  the kernel class library (default: ../share/engine/kernel beside\n"
    "               an installed stc, else " STC_KERNEL_DIR ")\n"
    "  --help       print this help\n"
    "  --version    print stc's version and the commit it was built from\n";

// Splits at colons and drops empty parts, so "a::b:" gives a and b, and an empty string gives an
// empty list.
std::vector<std::string> splitPath(const std::string &s) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t colon = s.find(':', start);
        std::string part = s.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (!part.empty()) out.push_back(part);
        if (colon == std::string::npos) return out;
        start = colon + 1;
    }
}

// The kernel class library: beside an installed stc in
// ../share/engine/kernel, else the source tree's it was built from.
std::string defaultKernelDir(const char *argv0) {
    char exe[4096];
    // readlink returns a length and writes no terminating zero, so the string below is built from
    // n. If the call fails, argv[0] stands in.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string path = n > 0 ? std::string(exe, size_t(n)) : std::string(argv0);
    size_t slash = path.rfind('/');
    // For /opt/bin/stc this gives /opt/bin/../share/engine/kernel. A path without a slash is taken
    // relative to the current directory.
    std::string installed = (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) +
                            "/../share/engine/kernel";
    struct stat st;
    return stat(installed.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? installed : STC_KERNEL_DIR;
}

// A command line stc cannot take: what is wrong with it, then the usage.
int usageError(const std::string &problem) {
    // An empty problem prints the usage alone. The result 2 sets a bad command line apart from a
    // failed compile, which exits with 1.
    if (!problem.empty()) std::fprintf(stderr, "stc: %s (stc --help lists the options)\n", problem.c_str());
    std::fputs(usageText, stderr);
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    std::vector<std::string> classPath;
    std::string out, kernel = defaultKernelDir(argv[0]);
    stc::BuildOptions options;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Acts as soon as it is reached: later arguments go unread, but an error in an earlier one
        // has already ended the run.
        if (a == "--help") {
            std::fputs(usageText, stdout);
            return 0;
        }
        if (a == "--version") {
            std::printf("stc %s, built from commit %s\n", engineVersion, engineCommit);
            return 0;
        }
        bool takesValue = a == "-cp" || a == "-o" || a == "-main" || a == "-kernel";
        // A lone "-" or an empty argument counts as unexpected, not as an unknown option.
        if (!takesValue)
            return usageError(a.size() > 1 && a[0] == '-' ? "unknown option " + a
                                                          : "unexpected argument " + a);
        if (i + 1 >= argc) return usageError("option " + a + " needs a value");
        // The next argument is taken as it stands, even if it starts with a dash.
        std::string value = argv[++i];
        if (a == "-cp") {
            std::vector<std::string> p = splitPath(value);
            // Repeated -cp options add up in order, while for the other options the last value
            // wins.
            classPath.insert(classPath.end(), p.begin(), p.end());
        } else if (a == "-o") {
            out = value;
        } else if (a == "-main") {
            options.defaultProgram = value;
        } else {
            kernel = value;
        }
    }
    if (out.empty()) return usageError(argc > 1 ? "no image named: give -o FILE" : "");
    stc::Diags diags;
    bool ok = stc::compileToImage(kernel, classPath, options, out, diags);
    // Printed before the result is checked, so diagnostics from a successful compile are shown
    // too.
    std::fputs(stc::printed(diags).c_str(), stderr);
    if (ok) return 0;
    std::fprintf(stderr, "%s\n", stc::summary(diags).c_str());
    return 1;
}
