// The compiler's diagnostics: every error and warning of a run, in the
// order found, each at its file and position, printed as C compilers print
// theirs, so that editors and CI find the place:
//     my/Bad.som:2:11: error: cannot assign to 'self'
//       run = ( self := 1 )
//               ^
// A run goes on past an error to find the others, up to maxErrors.
#pragma once
#include <map>
#include <string>
#include <vector>

namespace stc {

// Where a source file's text starts: past a UTF-8 byte-order mark, which
// some editors write first and which is no character of the text.
inline size_t textStart(const std::string &source) {
    return source.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
}

// A place in a source file, its line and column counted from the text's
// start; columns count characters, from 1.
struct Pos {
    int line = 1, col = 1;
};

enum class Severity { Error, Warning };

// One error or warning.  One about a whole file or directory (it cannot be
// read or written) has no position in it; one about the command line (the
// class -main names) has no file either.
struct Diag {
    std::string file;
    Pos pos;
    std::string message;
    bool hasPos = true;
    Severity severity = Severity::Error;
    static Diag about(const std::string &file, const std::string &message,
                      Severity severity = Severity::Error) {
        return Diag{file, Pos{}, message, false, severity};
    }
    // "file:line:col: error: message", "file: warning: message" or
    // "stc: error: message".
    std::string text() const;
};

// The errors after which a run stops: past them, most are the first
// ones' consequences.
constexpr int maxErrors = 20;

struct Diags {
    std::vector<Diag> list; // in the order found
    int errors = 0;         // every error met, also those past maxErrors
    int warnings = 0;
    // The text of each file read, for the source lines shown.
    std::map<std::string, std::string> sources;

    // An error past maxErrors is counted and dropped: the run is stopping.
    void add(Diag d) {
        bool isError = d.severity == Severity::Error;
        bool dropped = isError && full();
        (isError ? errors : warnings)++;
        if (!dropped) list.push_back(std::move(d));
    }
    // Answers false, for callers that stop at an error.
    bool error(const std::string &file, Pos p, const std::string &message) {
        add(Diag{file, p, message});
        return false;
    }
    void warning(const std::string &file, Pos p, const std::string &message) {
        add(Diag{file, p, message, true, Severity::Warning});
    }
    // Whether the run has met as many errors as it reports.
    bool full() const { return errors >= maxErrors; }
};

// [d] as printed: its line, then, when its file's text is known, the
// source line and a caret under the column (a very long line shown around
// the column), each line ending in a newline.
std::string rendered(const Diags &diags, const Diag &d);

// Every diagnostic rendered: a file's together, in the order of their
// places (one about the whole file first), the files in the order their
// first was found, those about the command line last.
std::string printed(const Diags &diags);

// The last line of a run that found errors, without a newline:
// "stc: 2 errors and 1 warning: no image written".
std::string summary(const Diags &diags);

} // namespace stc
