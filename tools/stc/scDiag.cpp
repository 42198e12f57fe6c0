// Diagnostics as printed: the line editors read, the source line and the
// caret under the column.
#include "stc/scDiag.h"
#include <algorithm>
#include <tuple>

namespace stc {

namespace {

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Line [n] of [text] (lines end at '\n', a '\r' before it is no part of
// the line), or false when the text has fewer lines.
bool sourceLine(const std::string &text, int n, std::string &line) {
    size_t start = 0;
    for (int k = 1; k < n; k++) {
        start = text.find('\n', start);
        if (start == std::string::npos) return false;
        start++;
    }
    size_t end = text.find('\n', start);
    line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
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

std::string rendered(const Diags &diags, const Diag &d) {
    std::string out = d.text() + "\n";
    auto source = diags.sources.find(d.file);
    std::string line;
    if (!d.hasPos || source == diags.sources.end() || !sourceLine(source->second, d.pos.line, line) ||
        line.find_first_not_of(" \t") == std::string::npos)
        return out;
    return out + withCaret(line, d.pos.col);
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
    for (const Diag *d : order) out += rendered(diags, *d);
    return out;
}

std::string summary(const Diags &diags) {
    std::string s = (diags.full() ? "stc: stopped after " : "stc: ") + counted(diags.errors, "error");
    if (diags.warnings) s += " and " + counted(diags.warnings, "warning");
    return s + ": no image written";
}

} // namespace stc
