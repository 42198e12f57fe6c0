// Diagnostics as printed: the line editors read, the source line and the
// caret under the column.
#include "stc/scDiag.h"
#include <algorithm>
#include <tuple>

namespace stc {

namespace {

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Where each line of [text] starts: lines end at LF, CRLF or a CR alone,
// as the tokenizer counts them.
std::vector<size_t> lineStarts(const std::string &text) {
    std::vector<size_t> starts{textStart(text)};
    for (size_t i = text.find_first_of("\r\n", starts[0]); i != std::string::npos;
         i = text.find_first_of("\r\n", i + 1)) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') i++;
        starts.push_back(i + 1);
    }
    return starts;
}

// Line [n] of [text], whose lines start at [starts] (without its line
// end), or false when the text has fewer lines.
bool sourceLine(const std::string &text, const std::vector<size_t> &starts, int n, std::string &line) {
    if (n < 1 || size_t(n) > starts.size()) return false;
    size_t start = starts[size_t(n) - 1];
    size_t end = size_t(n) < starts.size() ? starts[size_t(n)] : text.size();
    line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

// Characters shown of a line longer than this, around the column.
constexpr size_t widestShown = 160, shownBeforeColumn = 80;

// The source line shown, then the caret line under column [col]: a tab
// for each tab before it, so that the caret lines up as the line does.
std::string withCaret(const std::string &line, int col) {
    std::vector<size_t> starts; // each character's first byte
    for (size_t i = 0; i < line.size(); i++)
        if (!isContinuationByte(line[i])) starts.push_back(i);
    size_t count = starts.size();
    size_t at = std::min(size_t(col > 0 ? col - 1 : 0), count);
    size_t from = 0, to = count;
    if (count > widestShown) {
        from = at > shownBeforeColumn ? at - shownBeforeColumn : 0;
        to = std::min(count, from + widestShown);
    }
    const char *cut = "...";
    std::string shown = from ? cut : "", caret = from ? "   " : "";
    size_t endByte = to < count ? starts[to] : line.size();
    for (size_t i = from < count ? starts[from] : line.size(); i < endByte; i++) {
        char c = line[i];
        bool control = (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F;
        shown += control ? ' ' : c;
    }
    if (to < count) shown += cut;
    for (size_t k = from; k < at; k++) caret += line[starts[k]] == '\t' ? '\t' : ' ';
    return shown + "\n" + caret + "^\n";
}

std::string counted(int n, const char *what) {
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

} // namespace

std::string Diag::text() const {
    std::string kind = severity == Severity::Error ? "error: " : "warning: ";
    if (file.empty()) return "stc: " + kind + message;
    if (!hasPos) return file + ": " + kind + message;
    return file + ":" + std::to_string(pos.line) + ":" + std::to_string(pos.col) + ": " + kind +
           message;
}

namespace {

// [d] rendered, with the lines of its file's text [source], which start
// at [starts] (both null: not known).
std::string renderedFrom(const Diag &d, const std::string *source, const std::vector<size_t> *starts) {
    std::string out = d.text() + "\n", line;
    if (!d.hasPos || !source || !sourceLine(*source, *starts, d.pos.line, line) ||
        line.find_first_not_of(" \t") == std::string::npos)
        return out;
    return out + withCaret(line, d.pos.col);
}

const std::string *sourceOf(const Diags &diags, const Diag &d) {
    auto it = diags.sources.find(d.file);
    return it == diags.sources.end() ? nullptr : &it->second;
}

} // namespace

std::string rendered(const Diags &diags, const Diag &d) {
    const std::string *source = sourceOf(diags, d);
    std::vector<size_t> starts = source ? lineStarts(*source) : std::vector<size_t>{};
    return renderedFrom(d, source, &starts);
}

std::string printed(const Diags &diags) {
    std::map<std::string, size_t> fileRank;
    for (const Diag &d : diags.list)
        if (!d.file.empty()) fileRank.insert({d.file, fileRank.size()});
    auto key = [&](const Diag *d) {
        size_t rank = d->file.empty() ? fileRank.size() : fileRank[d->file];
        return std::make_tuple(rank, d->hasPos ? d->pos.line : 0, d->hasPos ? d->pos.col : 0);
    };
    std::vector<const Diag *> order;
    for (const Diag &d : diags.list) order.push_back(&d);
    std::stable_sort(order.begin(), order.end(), [&](const Diag *a, const Diag *b) { return key(a) < key(b); });
    std::string out;
    std::map<std::string, std::vector<size_t>> starts; // of each file shown
    for (const Diag *d : order) {
        const std::string *source = sourceOf(diags, *d);
        auto known = starts.find(d->file);
        if (source && known == starts.end()) known = starts.emplace(d->file, lineStarts(*source)).first;
        out += renderedFrom(*d, source, source ? &known->second : nullptr);
    }
    return out;
}

std::string summary(const Diags &diags) {
    std::string s = diags.full() ? "stc: stopped after " + counted(maxErrors, "error")
                                 : "stc: " + counted(diags.errors, "error");
    if (diags.warnings) s += " and " + counted(diags.warnings, "warning");
    return s + ": no image written";
}

} // namespace stc
