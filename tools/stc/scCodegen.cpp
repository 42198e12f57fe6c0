// The code generator.  Two passes over a method's tree: the first resolves
// every name, decides which blocks are inlined, which variables are copied
// into blocks or kept in temp vectors and which blocks keep their outer
// context; the layout then numbers the locals of every frame; the second
// pass emits bytecodes into an instruction list per frame, whose jumps the
// assembler sizes and encodes.  The first pass reports every error it
// meets and the method stops after it; an error of the second is thrown as
// a Diag inside this file and reported by compileMethod.
#include "stc/scCompile.h"
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>

namespace stc {

using imagewriter::noObj;
using imagewriter::ref;
using imagewriter::refId;
typedef unsigned char q8;

namespace {

constexpr size_t bindingValue = 1; // a global's Association: key, value
constexpr size_t longestJump = 5;  // a jump with a two-byte extension
// The send-special bytecode of special-selector index [index].
constexpr q8 sendSpecial(int index) { return q8(opSendSpecial + index); }

[[noreturn]] void fail(const std::string &file, Pos p, const std::string &msg) {
    throw Diag{file, p, msg};
}

// ---- Literals -----------------------------------------------------------------
//
// A literal's value in the image writer's graph (literalValue): a
// SmallInteger, or a large integer whose magnitude comes from its decimal
// digits (below); a Double; an immutable String or a Symbol; a Character;
// a literal Array of such values, which a program may write into.

// ---- Decimal digits to a magnitude ---------------------------------------------
//
// A literal of n digits is cut in two at a power of ten, 10^(9·2^k), and
// the halves' values are joined as high · 10^(9·2^k) + low, with Karatsuba
// multiplication above a few dozen limbs: a literal of 400,000 digits takes
// milliseconds where multiplying the whole magnitude by ten for each digit
// took seconds.

typedef std::vector<q32> Limbs; // 32-bit limbs, least significant first

void trim(Limbs &a) {
    while (!a.empty() && a.back() == 0) a.pop_back();
}

// a += b << (32 · shift)
void addShifted(Limbs &a, const Limbs &b, size_t shift) {
    if (a.size() < b.size() + shift) a.resize(b.size() + shift, 0);
    unsigned long long carry = 0;
    size_t i = shift;
    for (size_t k = 0; k < b.size(); k++, i++) {
        carry += (unsigned long long)a[i] + b[k];
        a[i] = q32(carry);
        carry >>= 32;
    }
    for (; carry; i++) {
        if (i == a.size()) a.push_back(0);
        carry += a[i];
        a[i] = q32(carry);
        carry >>= 32;
    }
}

// a -= b, where a >= b
void subtract(Limbs &a, const Limbs &b) {
    long long borrow = 0;
    for (size_t i = 0; i < a.size(); i++) {
        long long d = (long long)a[i] - (i < b.size() ? b[i] : 0) - borrow;
        borrow = d < 0;
        a[i] = q32(d + (borrow << 32));
    }
    trim(a);
}

Limbs schoolbookProduct(const Limbs &a, const Limbs &b) {
    Limbs r(a.size() + b.size(), 0);
    for (size_t i = 0; i < a.size(); i++) {
        unsigned long long carry = 0;
        for (size_t k = 0; k < b.size(); k++) {
            carry += (unsigned long long)a[i] * b[k] + r[i + k];
            r[i + k] = q32(carry);
            carry >>= 32;
        }
        r[i + b.size()] = q32(carry);
    }
    trim(r);
    return r;
}

Limbs product(const Limbs &a, const Limbs &b) {
    constexpr size_t karatsubaLimbs = 40;
    if (std::min(a.size(), b.size()) < karatsubaLimbs) return schoolbookProduct(a, b);
    size_t m = std::max(a.size(), b.size()) / 2;
    auto low = [m](const Limbs &x) {
        Limbs r(x.begin(), x.begin() + std::min(m, x.size()));
        trim(r);
        return r;
    };
    auto high = [m](const Limbs &x) { return x.size() > m ? Limbs(x.begin() + m, x.end()) : Limbs{}; };
    Limbs a0 = low(a), a1 = high(a), b0 = low(b), b1 = high(b);
    Limbs z0 = product(a0, b0), z2 = product(a1, b1);
    addShifted(a0, a1, 0);
    addShifted(b0, b1, 0);
    Limbs z1 = product(a0, b0);
    subtract(z1, z0);
    subtract(z1, z2);
    Limbs r = z0;
    addShifted(r, z1, m);
    addShifted(r, z2, 2 * m);
    trim(r);
    return r;
}

// The value of digits [d, d + n) one chunk of nine at a time.
Limbs shortDecimal(const char *d, size_t n) {
    Limbs r;
    size_t i = 0;
    while (i < n) {
        size_t take = i == 0 && n % 9 ? n % 9 : 9;
        q32 chunk = 0, scale = 1;
        for (size_t k = 0; k < take; k++, i++) chunk = chunk * 10 + q32(d[i] - '0'), scale *= 10;
        unsigned long long carry = chunk;
        for (q32 &limb : r) {
            carry += (unsigned long long)limb * scale;
            limb = q32(carry);
            carry >>= 32;
        }
        if (carry) r.push_back(q32(carry));
    }
    trim(r);
    return r;
}

// powers[k] holds 10^(9·2^k), made as they are needed.
Limbs decimalValue(const char *d, size_t n, std::vector<Limbs> &powers) {
    constexpr size_t shortDigits = 9 * 32;
    if (n <= shortDigits) return shortDecimal(d, n);
    size_t k = 0;
    while (9 * (size_t(2) << k) < n) k++;
    if (powers.empty()) powers.push_back(Limbs{1000000000u});
    while (powers.size() <= k) powers.push_back(product(powers.back(), powers.back()));
    size_t lowDigits = 9 * (size_t(1) << k);
    Limbs r = product(decimalValue(d, n - lowDigits, powers), powers[k]);
    addShifted(r, decimalValue(d + n - lowDigits, lowDigits, powers), 0);
    trim(r);
    return r;
}

// Decimal digits to magnitude bytes, least significant first.
std::vector<q8> decimalMagnitude(const std::string &digits) {
    std::vector<Limbs> powers;
    Limbs v = decimalValue(digits.data(), digits.size(), powers);
    std::vector<q8> mag;
    for (q32 limb : v)
        for (int b = 0; b < 4; b++) mag.push_back(q8(limb >> (8 * b)));
    while (!mag.empty() && mag.back() == 0) mag.pop_back();
    return mag;
}

// The value of an integer literal that fits in a SmallInteger, or false.
bool smallIntegerLiteral(const Literal &l, long long &out) {
    if (l.kind != LitKind::Integer) return false;
    size_t first = std::min(l.text.find_first_not_of('0'), l.text.size() - 1);
    if (l.text.size() - first > 12) return false;
    long long v = std::stoll(l.text.substr(first));
    if (l.negative) v = -v;
    if (!::fitsSmallInt(v)) return false;
    out = v;
    return true;
}

} // namespace

Value literalValue(Graph &g, const Literal &l) {
    switch (l.kind) {
    case LitKind::Nil: return g.nilV();
    case LitKind::True: return ref(g.findNamed("true"));
    case LitKind::False: return ref(g.findNamed("false"));
    case LitKind::Integer: {
        long long v;
        if (smallIntegerLiteral(l, v)) return imagewriter::smallInt(::oopInt(v));
        std::vector<q8> mag = decimalMagnitude(l.text);
        ObjId li = g.newBytes(g.engineClass(l.negative ? "LargeNegativeInteger"
                                                      : "LargePositiveInteger"),
                              mag);
        g.obj(li).immutable = true;
        return ref(li);
    }
    case LitKind::Float: {
        double d = std::strtod(l.text.c_str(), nullptr);
        ObjId o = g.newDouble(l.negative ? -d : d);
        g.obj(o).immutable = true;
        return ref(o);
    }
    case LitKind::String: {
        ObjId s = g.newByteString(l.text);
        g.obj(s).immutable = true;
        return ref(s);
    }
    case LitKind::Symbol: return g.symbolV(l.text);
    case LitKind::Char: return imagewriter::character(l.code);
    case LitKind::Array: {
        std::vector<Value> elems;
        for (const Literal &e : l.elems) elems.push_back(literalValue(g, e));
        // A program may write into a literal Array (its Strings and
        // Symbols stay immutable).
        return ref(g.newArray(elems));
    }
    }
    return g.nilV();
}

namespace {

// ---- Scopes and variables ---------------------------------------------------

struct Scope;

enum class VarKind { Arg, Temp, InlinedArg, Hidden };

struct Var {
    std::string name;
    VarKind kind;
    Scope *decl;
    bool captured = false, assigned = false;
    bool remote = false; // lives in its scope's temp vector
    int local = -1;      // frame local, when not remote
    int vecSlot = -1;    // slot in the temp vector, when remote
};

// What a block copies: a variable's value, a scope's temp vector, or self.
struct Item {
    enum Kind { VarValue, Vector, Self } kind;
    Var *var = nullptr;
    Scope *vecScope = nullptr;
    bool operator<(const Item &o) const {
        if (kind != o.kind) return kind < o.kind;
        return kind == VarValue ? var < o.var : vecScope < o.vecScope;
    }
    bool operator==(const Item &o) const { return !(*this < o) && !(o < *this); }
};

struct Scope {
    Scope *parent = nullptr;
    bool inlined = false;
    Scope *real = nullptr;  // nearest frame-owning scope (itself unless inlined)
    int level = 0;          // block nesting of real scopes: 0 the method
    std::vector<std::unique_ptr<Var>> vars; // declared here, in order
    int vecLocal = -1;      // local holding this scope's temp vector
    int vecSize = 0;
    // Frame-owning scopes only:
    std::vector<Var *> needs;   // outer variables used here or in inner blocks
    bool needsSelf = false;     // copies self
    bool needsOuter = false;    // keeps its outer context (a full block)
    std::vector<Item> copied;   // in copy order
    int numArgs = 0, numTemps = 0;
    std::vector<Scope *> inner; // scopes whose frame this is, for the layout
    const Node *block = nullptr;

    Var *find(const std::string &n) {
        for (auto &v : vars)
            if (v->name == n) return v.get();
        return nullptr;
    }
    int copiedLocal(const Item &it) const {
        for (size_t i = 0; i < copied.size(); i++)
            if (copied[i] == it) return numArgs + numTemps + int(i);
        return -1;
    }
};

// How a send is compiled, decided in the first pass.
enum class Inline {
    None, IfTrue, IfFalse, IfTrueIfFalse, IfFalseIfTrue, And, Or, IfNil, IfNotNil,
    IfNilIfNotNil, IfNotNilIfNil, WhileTrue, WhileFalse, WhileTrueUnary, WhileFalseUnary,
    Repeat, ToDo, ToByDo, TimesRepeat,
};

bool isBlock(const Node *n, size_t args) {
    return n->kind == NodeKind::Block && n->args.size() == args;
}

// The inlining of a send, when its selector and literal blocks allow it.
Inline inlineOf(const Node *send, long long &step) {
    const Message &msg = send->messages[0];
    const std::string &s = msg.selector;
    const auto &a = msg.args;
    const Node *r = send->value.get();
    if (r->kind == NodeKind::Variable && r->name == "super") return Inline::None;
    if (s == "ifTrue:" && isBlock(a[0].get(), 0)) return Inline::IfTrue;
    if (s == "ifFalse:" && isBlock(a[0].get(), 0)) return Inline::IfFalse;
    if (s == "ifTrue:ifFalse:" && isBlock(a[0].get(), 0) && isBlock(a[1].get(), 0))
        return Inline::IfTrueIfFalse;
    if (s == "ifFalse:ifTrue:" && isBlock(a[0].get(), 0) && isBlock(a[1].get(), 0))
        return Inline::IfFalseIfTrue;
    if (s == "and:" && isBlock(a[0].get(), 0)) return Inline::And;
    if (s == "or:" && isBlock(a[0].get(), 0)) return Inline::Or;
    if (s == "ifNil:" && isBlock(a[0].get(), 0)) return Inline::IfNil;
    if (s == "ifNotNil:" && a[0]->kind == NodeKind::Block && a[0]->args.size() <= 1)
        return Inline::IfNotNil;
    if (s == "ifNil:ifNotNil:" && isBlock(a[0].get(), 0) && a[1]->kind == NodeKind::Block &&
        a[1]->args.size() <= 1)
        return Inline::IfNilIfNotNil;
    if (s == "ifNotNil:ifNil:" && a[0]->kind == NodeKind::Block && a[0]->args.size() <= 1 &&
        isBlock(a[1].get(), 0))
        return Inline::IfNotNilIfNil;
    if (isBlock(r, 0)) {
        if (s == "whileTrue:" && isBlock(a[0].get(), 0)) return Inline::WhileTrue;
        if (s == "whileFalse:" && isBlock(a[0].get(), 0)) return Inline::WhileFalse;
        if (s == "whileTrue") return Inline::WhileTrueUnary;
        if (s == "whileFalse") return Inline::WhileFalseUnary;
        if (s == "repeat") return Inline::Repeat;
    }
    if (s == "to:do:" && isBlock(a[1].get(), 1)) return Inline::ToDo;
    if (s == "to:by:do:" && isBlock(a[2].get(), 1) && a[1]->kind == NodeKind::Literal &&
        smallIntegerLiteral(a[1]->lit, step) && step != 0)
        return Inline::ToByDo;
    if (s == "timesRepeat:" && isBlock(a[0].get(), 0)) return Inline::TimesRepeat;
    return Inline::None;
}

struct SendInfo {
    Inline how = Inline::None;
    long long step = 1;        // to:by:do:
    // Counted loops: the counter when it is not the block's argument
    // (timesRepeat:, or a body that assigns its argument), and the limit
    // when it is not a literal.
    Var *counter = nullptr, *limit = nullptr;
};

// ---- Instructions and the assembler -----------------------------------------

enum class Jump { None, Forward, ForwardFalse, ForwardTrue, Back };

struct Ins {
    std::vector<q8> bytes;
    Jump jump = Jump::None;
    int label = -1; // target label (forward) or loop-head label (back)
    int line = 0;   // the source line of a send, else 0
};

struct Assembler {
    std::vector<Ins> code;
    std::vector<int> labelAt; // instruction index a label is bound to
    // After assemble: where each send with a source line starts, in order.
    std::vector<std::pair<size_t, int>> lineStarts;

    int newLabel() {
        labelAt.push_back(-1);
        return int(labelAt.size()) - 1;
    }
    void bind(int label) { labelAt[size_t(label)] = int(code.size()); }

    // Extension prefix for a value (none for 0 unless forced).
    static void extension(std::vector<q8> &out, unsigned v) {
        if (v <= 255) {
            out.push_back(opExtendByte);
            out.push_back(q8(v));
        } else {
            out.push_back(opExtend2Bytes);
            out.push_back(q8(v >> 8));
            out.push_back(q8(v & 0xFF));
        }
    }

    // A forward jump over `d` bytes (from the end of the instruction).
    static std::vector<q8> forward(Jump kind, unsigned d) {
        std::vector<q8> b;
        if (kind == Jump::Forward && d >= 1 && d <= unsigned(opCount(opShortJump))) return {q8(opShortJump + d - 1)};
        if (kind == Jump::ForwardFalse && d >= 1 && d <= unsigned(opCount(opShortJumpFalse))) return {q8(opShortJumpFalse + d - 1)};
        q8 base = kind == Jump::Forward ? opLongJumpForward
                : kind == Jump::ForwardFalse ? opLongJumpFalse : opLongJumpTrue;
        if (d >= 1024) extension(b, d / 1024);
        b.push_back(q8(base + (d % 1024) / 256));
        b.push_back(q8(d % 256));
        return b;
    }

    // A backward jump over `d` bytes (d >= 1, from the end of the instruction);
    // its code counts down from the first forward long jump.
    static std::vector<q8> backward(unsigned d) {
        std::vector<q8> b;
        unsigned e = (d - 1) / 1024;
        int r = -int(d) + 1024 * int(e); // -1024 .. -1
        int hi = (r - 255) / 256;        // floor(r / 256) for negative r
        if (e) extension(b, e);
        b.push_back(q8(opLongJumpForward + hi));
        b.push_back(q8(r - 256 * hi));
        return b;
    }

    // Sizes jumps until they are stable (they only grow) and encodes them.
    std::vector<q8> assemble() {
        std::vector<size_t> size(code.size());
        for (size_t i = 0; i < code.size(); i++)
            size[i] = code[i].jump == Jump::None ? code[i].bytes.size() : 1;
        std::vector<size_t> start(code.size() + 1);
        for (bool changed = true; changed;) {
            changed = false;
            start[0] = 0;
            for (size_t i = 0; i < code.size(); i++) start[i + 1] = start[i] + size[i];
            for (size_t i = 0; i < code.size(); i++) {
                const Ins &in = code[i];
                if (in.jump == Jump::None) continue;
                size_t end = start[i] + size[i];
                size_t target = start[size_t(labelAt[size_t(in.label)])];
                std::vector<q8> enc = in.jump == Jump::Back ? backward(unsigned(end - target))
                                                            : forward(in.jump, unsigned(target - end));
                if (enc.size() > size[i]) {
                    size[i] = enc.size();
                    changed = true;
                }
            }
        }
        std::vector<q8> out;
        for (size_t i = 0; i < code.size(); i++) {
            const Ins &in = code[i];
            if (in.line > 0) lineStarts.push_back({start[i], in.line});
            if (in.jump == Jump::None) {
                out.insert(out.end(), in.bytes.begin(), in.bytes.end());
                continue;
            }
            size_t end = start[i] + size[i];
            size_t target = start[size_t(labelAt[size_t(in.label)])];
            std::vector<q8> enc = in.jump == Jump::Back ? backward(unsigned(end - target))
                                                        : forward(in.jump, unsigned(target - end));
            // A jump that came out shorter than its reserved size keeps the
            // size: pad in front with a zero extension, which changes nothing
            // for a long form, or choose the long form for a short one.
            if (enc.size() < size[i]) enc = padded(in.jump, end, target, size[i]);
            out.insert(out.end(), enc.begin(), enc.end());
        }
        return out;
    }

    // The encoding of a jump at exactly `want` bytes.
    static std::vector<q8> padded(Jump kind, size_t end, size_t target, size_t want) {
        std::vector<q8> b;
        if (kind == Jump::Back) {
            unsigned d = unsigned(end - target);
            unsigned e = (d - 1) / 1024;
            int r = -int(d) + 1024 * int(e);
            int hi = (r - 255) / 256;
            if (want >= 4) {
                if (want == 5) b = {opExtend2Bytes, q8(e >> 8), q8(e & 0xFF)};
                else b = {opExtendByte, q8(e)};
            }
            b.push_back(q8(opLongJumpForward + hi));
            b.push_back(q8(r - 256 * hi));
            return b;
        }
        unsigned d = unsigned(target - end);
        q8 base = kind == Jump::Forward ? opLongJumpForward
                : kind == Jump::ForwardFalse ? opLongJumpFalse : opLongJumpTrue;
        if (want == 5) b = {opExtend2Bytes, q8((d / 1024) >> 8), q8((d / 1024) & 0xFF)};
        else if (want == 4) b = {opExtendByte, q8(d / 1024)};
        b.push_back(q8(base + (d % 1024) / 256));
        b.push_back(q8(d % 256));
        return b;
    }
};

// ---- The compiler -----------------------------------------------------------

struct Compiler {
    Compiler(Graph &g_, const MethodDef &m_, const MethodTarget &t_, const GlobalLookup &gl,
             const std::string &file_, Diags &diags_)
        : g(g_), m(m_), target(t_), globals(gl), file(file_), diags(diags_) {}
    Graph &g;
    const MethodDef &m;
    const MethodTarget &target;
    const GlobalLookup &globals;
    const std::string &file;
    Diags &diags;

    std::vector<std::unique_ptr<Scope>> scopes;
    std::map<const Node *, Scope *> blockScope;
    std::map<const Node *, SendInfo> sendInfo;
    Scope *method = nullptr;
    ObjId methodObj = noObj;

    [[noreturn]] void error(Pos p, const std::string &msg) { fail(file, p, msg); }
    // An error of the first pass, which goes on to find the others.
    void report(Pos p, const std::string &msg) { diags.error(file, p, msg); }

    Scope *newScope(Scope *parent, bool inlined, const Node *block) {
        scopes.push_back(std::make_unique<Scope>());
        Scope *s = scopes.back().get();
        s->parent = parent;
        s->inlined = inlined;
        s->real = inlined ? parent->real : s;
        s->level = parent ? (inlined ? parent->level : parent->real->level + 1) : 0;
        s->block = block;
        s->real->inner.push_back(s);
        return s;
    }

    // A variable refused is reported and not declared.
    void declare(Scope *s, const std::string &name, VarKind kind, Pos p) {
        if (s->find(name)) return report(p, "'" + name + "' is declared twice");
        if (name == "self" || name == "super" || name == "thisContext" || name == "nil" ||
            name == "true" || name == "false")
            return report(p, "'" + name + "' cannot be declared");
        s->vars.push_back(std::make_unique<Var>(Var{name, kind, s}));
    }

    Var *hidden(Scope *s) {
        s->vars.push_back(std::make_unique<Var>(Var{"", VarKind::Hidden, s}));
        return s->vars.back().get();
    }

    Var *lookup(Scope *s, const std::string &name) {
        for (; s; s = s->parent)
            if (Var *v = s->find(name)) return v;
        return nullptr;
    }

    // A global with a value when the method is compiled (a class, system):
    // its reads need no test for an unbound global.
    bool boundGlobal(const std::string &name) const {
        ObjId b = globals(name, false);
        return b != noObj && g.obj(b).slots.at(bindingValue) != g.nilV();
    }

    int instVarIndex(const std::string &name) const {
        for (size_t i = target.instVars.size(); i-- > 0;)
            if (target.instVars[i] == name) return int(i);
        return -1;
    }

    // ---- Pass 1: analysis ----

    void useSelf(Scope *s) {
        for (Scope *r = s->real; r != method; r = r->parent->real) r->needsSelf = true;
    }

    void useVar(Scope *s, Var *v) {
        Scope *home = v->decl->real;
        if (s->real == home) return;
        v->captured = true;
        for (Scope *r = s->real; r != home; r = r->parent->real)
            if (std::find(r->needs.begin(), r->needs.end(), v) == r->needs.end())
                r->needs.push_back(v);
    }


    // Whether any statement assigns `name` (an inner declaration of the
    // same name is not told apart: the answer errs towards true).
    static bool assigns(const std::vector<NodeP> &body, const std::string &name) {
        for (const NodeP &n : body)
            if (assigns(n.get(), name)) return true;
        return false;
    }
    static bool assigns(const Node *n, const std::string &name) {
        if (!n) return false;
        if (n->kind == NodeKind::Assign && n->name == name) return true;
        if (assigns(n->value.get(), name) || assigns(n->body, name)) return true;
        for (const Message &msg : n->messages)
            if (assigns(msg.args, name)) return true;
        return false;
    }

    // An inlined block's scope: its arguments and temporaries join the frame.
    Scope *analyzeInlinedBlock(const Node *b, Scope *s) {
        Scope *in = newScope(s, true, b);
        blockScope[b] = in;
        for (size_t i = 0; i < b->args.size(); i++)
            declare(in, b->args[i], VarKind::InlinedArg, b->argPos[i]);
        for (size_t i = 0; i < b->temps.size(); i++)
            declare(in, b->temps[i], VarKind::Temp, b->tempPos[i]);
        for (const NodeP &st : b->body) analyze(st.get(), in);
        return in;
    }

    void analyzeSend(const Node *n, Scope *s) {
        SendInfo info;
        long long step = 1;
        info.how = n->kind == NodeKind::Send ? inlineOf(n, step) : Inline::None;
        info.step = step;
        const Message &msg = n->messages[0];
        switch (info.how) {
        case Inline::None:
            analyze(n->value.get(), s);
            for (const Message &mm : n->messages)
                for (const NodeP &a : mm.args) analyze(a.get(), s);
            break;
        case Inline::WhileTrue: case Inline::WhileFalse: case Inline::WhileTrueUnary:
        case Inline::WhileFalseUnary: case Inline::Repeat:
            analyzeInlinedBlock(n->value.get(), s);
            for (const NodeP &a : msg.args) analyzeInlinedBlock(a.get(), s);
            break;
        case Inline::ToDo: case Inline::ToByDo: case Inline::TimesRepeat: {
            analyze(n->value.get(), s);
            const Node *limit = info.how == Inline::TimesRepeat ? n->value.get() : msg.args[0].get();
            if (info.how != Inline::TimesRepeat) analyze(limit, s);
            long long dummy;
            bool literalLimit = limit->kind == NodeKind::Literal && smallIntegerLiteral(limit->lit, dummy);
            const Node *body = msg.args.back().get();
            if (info.how == Inline::TimesRepeat || assigns(body->body, body->args[0]))
                info.counter = hidden(s);
            if (!literalLimit) info.limit = hidden(s);
            analyzeInlinedBlock(body, s);
            break;
        }
        default:
            analyze(n->value.get(), s);
            for (const NodeP &a : msg.args) analyzeInlinedBlock(a.get(), s);
            break;
        }
        sendInfo[n] = std::move(info);
    }

    void analyzeVariable(const Node *n, Scope *s) {
        const std::string &name = n->name;
        if (name == "self" || name == "super") {
            useSelf(s);
            return;
        }
        if (name == "thisContext") return;
        if (Var *v = lookup(s, name)) {
            useVar(s, v);
            return;
        }
        if (instVarIndex(name) >= 0) return useSelf(s);
        // A global unbound now reports itself to self when still unbound;
        // it may be bound at run time, but most often it is a misspelling.
        if (!boundGlobal(name)) {
            useSelf(s);
            diags.warning(file, n->pos, "unknown name " + name);
        }
    }

    void analyzeAssign(const Node *n, Scope *s) {
        const std::string &name = n->name;
        analyze(n->value.get(), s);
        for (const char *pseudo : {"self", "super", "thisContext", "nil", "true", "false"})
            if (name == pseudo) return report(n->pos, "cannot assign to '" + name + "'");
        if (Var *v = lookup(s, name)) {
            // SOM's own programs assign arguments (its test suite checks
            // that they may), which most Smalltalks refuse.
            if (v->kind == VarKind::Arg || v->kind == VarKind::InlinedArg)
                diags.warning(file, n->pos, "assignment to the argument '" + name + "': SOM allows it, other Smalltalks refuse it");
            v->assigned = true;
            useVar(s, v);
            return;
        }
        // Globals are assigned through system global:put:, so an assignment
        // to any other name is a misspelt or undeclared variable.
        int field = instVarIndex(name);
        if (field < 0) return report(n->pos, "unknown variable " + name);
        if (size_t(field) < target.engineFields.size() && target.engineFields[size_t(field)])
            return report(n->pos, "cannot assign to '" + name + "': the engine relies on that field");
        useSelf(s);
    }

    void analyzeBlock(const Node *n, Scope *s) {
        Scope *b = newScope(s, false, n);
        blockScope[n] = b;
        for (size_t i = 0; i < n->args.size(); i++) declare(b, n->args[i], VarKind::Arg, n->argPos[i]);
        for (size_t i = 0; i < n->temps.size(); i++) declare(b, n->temps[i], VarKind::Temp, n->tempPos[i]);
        b->numArgs = int(n->args.size());
        for (const NodeP &st : n->body) analyze(st.get(), b);
    }

    void analyze(const Node *n, Scope *s) {
        switch (n->kind) {
        case NodeKind::Literal: break;
        case NodeKind::Variable: analyzeVariable(n, s); break;
        case NodeKind::Assign: analyzeAssign(n, s); break;
        case NodeKind::Send: case NodeKind::Cascade: analyzeSend(n, s); break;
        case NodeKind::Block: analyzeBlock(n, s); break;
        case NodeKind::Return:
            analyze(n->value.get(), s);
            for (Scope *r = s->real; r != method; r = r->parent->real) r->needsOuter = true;
            break;
        }
    }

    // ---- Layout ----

    void layout(Scope *r) {
        // An argument keeps its local; one that a block captures and that
        // is assigned is copied into the temp vector on entry.
        int next = 0;
        for (auto &v : r->vars) {
            if (v->kind != VarKind::Arg) continue;
            v->local = next++;
            v->remote = v->captured && v->assigned;
            if (v->remote) v->vecSlot = r->vecSize++;
        }
        r->numArgs = next;
        for (Scope *s : r->inner) {
            for (auto &v : s->vars) {
                if (v->kind == VarKind::Arg) continue;
                v->remote = v->captured && v->assigned;
                if (v->remote) v->vecSlot = s->vecSize++;
                else v->local = next++;
            }
        }
        for (Scope *s : r->inner)
            if (s->vecSize) s->vecLocal = next++;
        r->numTemps = next - r->numArgs;
        if (r == method) return;
        std::set<Item> seen;
        auto add = [&](Item it) {
            if (seen.insert(it).second) r->copied.push_back(it);
        };
        if (r->needsSelf) add(Item{Item::Self});
        for (Var *v : r->needs) {
            if (v->remote) add(Item{Item::Vector, nullptr, v->decl});
            else add(Item{Item::VarValue, v});
        }
        if (int(r->copied.size()) > maxCopiedValues)
            error(r->block->pos, "a block copies more than 255 values");
    }

    // ---- Pass 2: code ----

    struct Frame {
        Scope *scope;
        Assembler as;
        std::vector<Value> literals;
        std::map<std::string, int> literalKeys;
        int depth = 0, maxDepth = 0;
        bool reachable = true;
        size_t codeBound = 0; // bytes of the code so far, each jump at its longest
        std::map<int, int> labelDepth; // labels with an emitted jump: the depth
    };
    Frame *f = nullptr;

    // Emission while the code is reachable; dead code is dropped.
    void emit(std::vector<q8> bytes, int effect) {
        if (!f->reachable) return;
        Ins in;
        f->codeBound += bytes.size();
        in.bytes = std::move(bytes);
        f->as.code.push_back(std::move(in));
        f->depth += effect;
        f->maxDepth = std::max(f->maxDepth, f->depth);
    }
    void emitExt(unsigned ext, std::vector<q8> bytes, int effect) {
        std::vector<q8> b;
        if (ext) Assembler::extension(b, ext);
        b.insert(b.end(), bytes.begin(), bytes.end());
        emit(b, effect);
    }
    void endOfFlow() { f->reachable = false; }

    void jumpTo(Jump kind, int label, int effect) {
        if (!f->reachable) return;
        Ins in;
        in.jump = kind;
        in.label = label;
        f->as.code.push_back(in);
        f->codeBound += longestJump;
        f->depth += effect;
        auto it = f->labelDepth.find(label);
        if (it != f->labelDepth.end() && it->second != f->depth)
            error(m.pos, "internal error: operand stacks differ at a join");
        f->labelDepth[label] = f->depth;
        if (kind == Jump::Forward) endOfFlow();
    }
    // The jump of an inlined ifTrue: or whileTrue: sends mustBeBoolean when
    // its value is no Boolean, and the activation stops at the jump, where
    // the send that computed the value (if any) returned.  Without such a
    // send, the instruction before the jump carries the message's line.
    void testJump(Jump kind, int label, Pos p) {
        auto &code = f->as.code;
        bool placed = p.line != Pos{}.line || p.col != Pos{}.col;
        if (f->reachable && placed && !code.empty() && code.back().line == 0) code.back().line = p.line;
        jumpTo(kind, label, -1);
    }
    void bind(int label) {
        auto it = f->labelDepth.find(label);
        if (it != f->labelDepth.end()) {
            if (f->reachable && f->depth != it->second)
                error(m.pos, "internal error: operand stacks differ at a join");
            f->depth = it->second;
            f->reachable = true;
        }
        f->as.bind(label);
    }

    int literalIndex(const std::string &key, const std::function<Value()> &make) {
        auto it = f->literalKeys.find(key);
        if (it != f->literalKeys.end()) return it->second;
        if (int(f->literals.size()) >= maxLiterals) error(m.pos, "too many literals in one method");
        f->literals.push_back(make());
        int i = int(f->literals.size()) - 1;
        f->literalKeys[key] = i;
        return i;
    }
    int symbolLiteral(const std::string &s) {
        return literalIndex("#" + s, [&] { return g.symbolV(s); });
    }
    int uniqueLiteral(Value v) {
        if (int(f->literals.size()) >= maxLiterals) error(m.pos, "too many literals in one method");
        f->literals.push_back(v);
        return int(f->literals.size()) - 1;
    }

    void loadLiteralIndex(int i) {
        if (i <= 15) emit({q8(opLoadLit + i)}, 1);
        else emitExt(unsigned(i) >> 8, {opXLoadLit, q8(i & 0xFF)}, 1);
    }

    void loadInteger(long long v) {
        if (v >= 0 && v <= 2) return emit({q8(opLoad0 + v)}, 1);
        if (v >= 0 && v <= 255) return emit({opLoadByte, q8(v)}, 1);
        long long s16, ext;
        if (v >= 0) {
            ext = v / 32768;
            s16 = v % 32768;
        } else {
            long long mag = -v;
            ext = (mag - 1) / 32768;
            s16 = -(((mag - 1) % 32768) + 1);
        }
        unsigned w = unsigned(s16) & 0xFFFF;
        emitExt(unsigned(ext), {opLoad2Bytes, q8(w >> 8), q8(w & 0xFF)}, 1);
    }

    void loadLiteral(const Literal &l) {
        long long v;
        switch (l.kind) {
        case LitKind::Nil: return emit({opLoadNil}, 1);
        case LitKind::True: return emit({opLoadTrue}, 1);
        case LitKind::False: return emit({opLoadFalse}, 1);
        case LitKind::Char:
            return emitExt(l.code >> 8, {opLoadChar, q8(l.code & 0xFF)}, 1);
        case LitKind::Integer:
            if (smallIntegerLiteral(l, v)) return loadInteger(v);
            break;
        case LitKind::Symbol:
            return loadLiteralIndex(symbolLiteral(l.text));
        default: break;
        }
        loadLiteralIndex(uniqueLiteral(literalValue(g, l)));
    }

    void loadLocal(int k) {
        if (k <= 11) emit({q8(opLoadLocal + k)}, 1);
        else emit({opXLoadLocal, q8(k)}, 1);
    }
    void storePopLocal(int k) {
        if (k <= 7) emit({q8(opStorePopLocal + k)}, -1);
        else emit({opXStorePopLocal, q8(k)}, -1);
    }
    void loadIndirect(int local, int slot, Pos p) {
        if (local > 255 || slot > 255) error(p, "too many variables for a block to reach");
        if (local <= 15 && slot <= 15) emit({opXLoadLocalIndirect, q8(local << 4 | slot)}, 1);
        else emit({opXXLoadLocalIndirect, q8(local), q8(slot)}, 1);
    }
    void storePopIndirect(int local, int slot, Pos p) {
        if (local > 255 || slot > 255) error(p, "too many variables for a block to reach");
        if (local <= 15 && slot <= 15) emit({opXStorePopLocalIndirect, q8(local << 4 | slot)}, -1);
        else emit({opXXStorePopLocalIndirect, q8(local), q8(slot)}, -1);
    }

    // The local of the current frame that holds an item.
    int itemLocal(const Item &it) {
        Scope *r = f->scope;
        if (it.kind == Item::Vector && it.vecScope->real == r) return it.vecScope->vecLocal;
        if (it.kind == Item::VarValue && it.var->decl->real == r) return it.var->local;
        int k = r->copiedLocal(it);
        if (k < 0) error(m.pos, "internal error: a value the block did not copy");
        return k;
    }

    void loadSelf() {
        if (f->scope == method) emit({opLoadSelf}, 1);
        else loadLocal(itemLocal(Item{Item::Self}));
    }

    void loadVar(Var *v, Pos p) {
        if (v->remote) loadIndirect(itemLocal(Item{Item::Vector, nullptr, v->decl}), v->vecSlot, p);
        else loadLocal(itemLocal(Item{Item::VarValue, v}));
    }
    void storePopVar(Var *v, Pos p) {
        if (v->remote) storePopIndirect(itemLocal(Item{Item::Vector, nullptr, v->decl}), v->vecSlot, p);
        else storePopLocal(v->local);
    }

    void loadInstVar(int i, Pos p) {
        if (f->scope == method) {
            if (i <= 15) emit({q8(opLoadInst + i)}, 1);
            else emitExt(unsigned(i) >> 8, {opXLoadInst, q8(i & 0xFF)}, 1);
        } else {
            loadIndirect(itemLocal(Item{Item::Self}), i, p);
        }
    }
    void storePopInstVar(int i, Pos p) {
        if (f->scope == method) {
            if (i <= 7) emit({q8(opStorePopInst + i)}, -1);
            else emitExt(unsigned(i) >> 8, {opXStorePopInst, q8(i & 0xFF)}, -1);
        } else {
            storePopIndirect(itemLocal(Item{Item::Self}), i, p);
        }
    }

    int bindingLiteral(const std::string &name) {
        ObjId b = globals(name, true);
        return literalIndex("binding:" + name, [&] { return ref(b); });
    }

    // A global read; one unbound at compile time answers, while it is still
    // nil, what `self unknownGlobal: #name` answers.  The kernel reads the
    // globals bound now (its classes, system, Processor) as constants: a
    // program may rebind any global, and the printing and error reports of
    // the kernel must not follow it there.
    void loadGlobal(const std::string &name, Pos p) {
        if (target.kernelCode && boundGlobal(name)) {
            Value v = g.obj(globals(name, false)).slots.at(bindingValue);
            return loadLiteralIndex(literalIndex("global:" + name, [&] { return v; }));
        }
        int i = bindingLiteral(name);
        if (i <= 11) emit({q8(opLoadStatic + i)}, 1);
        else emitExt(unsigned(i) >> 8, {opXLoadStatic, q8(i & 0xFF)}, 1);
        if (boundGlobal(name)) return;
        int boundL = f->as.newLabel();
        emit({opDupFirst}, 1);
        emit({opLoadNil}, 1);
        emit({sendSpecial(specialIdentical)}, -1);
        jumpTo(Jump::ForwardFalse, boundL, -1);
        emit({opPop}, -1);
        loadSelf();
        loadLiteralIndex(symbolLiteral(name));
        sendBytes("unknownGlobal:", 1, false, p);
        bind(boundL);
    }

    void genVariable(const Node *n, Scope *s) {
        const std::string &name = n->name;
        if (name == "self" || name == "super") return loadSelf();
        if (name == "thisContext") return emit({opLoadThisContext}, 1);
        if (Var *v = lookup(s, name)) return loadVar(v, n->pos);
        if (int i = instVarIndex(name); i >= 0) return loadInstVar(i, n->pos);
        loadGlobal(name, n->pos);
    }

    // A statement that only reads a global unbound at compile time still
    // reads it: while nothing binds it, that is the error the read reports.
    bool readsUnboundGlobal(const Node *n, Scope *s) {
        const std::string &name = n->name;
        if (name == "self" || name == "super" || name == "thisContext") return false;
        return !lookup(s, name) && instVarIndex(name) < 0 && !boundGlobal(name);
    }

    void genAssign(const Node *n, Scope *s, bool value) {
        gen(n->value.get(), s, true);
        if (Var *v = lookup(s, n->name)) {
            storePopVar(v, n->pos);
            if (value) loadVar(v, n->pos);
            return;
        }
        int i = instVarIndex(n->name);
        storePopInstVar(i, n->pos);
        if (value) loadInstVar(i, n->pos);
    }

    int specialIndex(const std::string &sel, size_t nargs) const {
        for (int i = 0; i < specialCount; i++)
            if (i != specialStaticValue && sel == specialSelectors[i].selector &&
                size_t(specialSelectors[i].numArgs) == nargs)
                return i;
        return -1;
    }

    // A send; one with a source position records its line.
    void sendBytes(const std::string &sel, size_t nargs, bool toSuper, Pos p, bool special = true) {
        size_t before = f->as.code.size();
        sendCode(sel, nargs, toSuper, p, special);
        markLine(before, p);
    }
    // The send just emitted after `before` instructions comes from p.
    void markLine(size_t before, Pos p) {
        bool placed = p.line != Pos{}.line || p.col != Pos{}.col;
        if (placed && f->as.code.size() > before) f->as.code.back().line = p.line;
    }
    void sendCode(const std::string &sel, size_t nargs, bool toSuper, Pos p, bool special) {
        int effect = -int(nargs);
        if (toSuper) {
            int cls = literalIndex("super", [&] { return ref(target.methodClass); });
            loadLiteralIndex(cls);
            effect -= 1;
        } else if (int sp = specialIndex(sel, nargs); sp >= 0 && special) {
            return emit({sendSpecial(sp)}, effect);
        }
        if (nargs > 65535) error(p, "too many arguments");
        int L = symbolLiteral(sel);
        unsigned n = unsigned(nargs);
        if (!toSuper) {
            if (n == 0 && L <= 15) return emit({q8(opSend0 + L)}, effect);
            if (n == 1 && L <= 15) return emit({q8(opSend1 + L)}, effect);
            if (n == 2 && L <= 7) return emit({q8(opSend2 + L)}, effect);
        }
        if (n <= 7 && L <= 31) return emit({toSuper ? opXSuper : opXSend, q8(n << 5 | unsigned(L))}, effect);
        std::vector<q8> b;
        if (L > 255 || n > 255) Assembler::extension(b, unsigned(L) >> 8);
        if (n > 255) Assembler::extension(b, n >> 8);
        b.push_back(toSuper ? opXXSuper : opXXSend);
        b.push_back(q8(n & 0xFF));
        b.push_back(q8(L & 0xFF));
        emit(b, effect);
    }

    bool isSuper(const Node *n) const { return n->kind == NodeKind::Variable && n->name == "super"; }
    bool isSelf(const Node *n) const { return n->kind == NodeKind::Variable && n->name == "self"; }

    void genPlainSend(const Node *n, Scope *s, bool value) {
        const Message &msg = n->messages[0];
        bool toSuper = isSuper(n->value.get());
        // self foo: the receiver push folds into the send.
        if (f->scope == method && isSelf(n->value.get()) && msg.args.empty() &&
            specialIndex(msg.selector, 0) < 0) {
            int L = symbolLiteral(msg.selector);
            if (L <= 7) {
                size_t before = f->as.code.size();
                emit({q8(opSendSelf0 + L)}, 1);
                markLine(before, msg.pos);
                if (!value) emit({opPop}, -1);
                return;
            }
        }
        gen(n->value.get(), s, true);
        if (msg.selector == "+" && !toSuper && msg.args[0]->kind == NodeKind::Literal) {
            long long v;
            if (smallIntegerLiteral(msg.args[0]->lit, v) && v == 1) {
                size_t before = f->as.code.size();
                emit({opSendAdd1}, 0);
                markLine(before, msg.pos);
                if (!value) emit({opPop}, -1);
                return;
            }
        }
        for (const NodeP &a : msg.args) gen(a.get(), s, true);
        bool identity = msg.selector == "==" || msg.selector == "~~";
        bool special = !identity || cannotBeLargeInteger(n->value.get()) ||
                       cannotBeLargeInteger(msg.args[0].get());
        if (msg.selector == "~~" && !special && !toSuper) {
            // Object has no ~~ of its own: the negation of a real ==.
            sendBytes("==", 1, false, msg.pos, false);
            sendBytes("not", 0, false, msg.pos);
        } else {
            sendBytes(msg.selector, msg.args.size(), toSuper, msg.pos, special);
        }
        if (!value) emit({opPop}, -1);
    }

    // Integers are identical when equal, also LargeIntegers, whose classes
    // answer == by value: an identity test is inlined (as a pointer
    // comparison) only when one side is a literal that is no LargeInteger.
    static bool cannotBeLargeInteger(const Node *n) {
        long long v;
        if (n->kind == NodeKind::Block) return true;
        if (n->kind != NodeKind::Literal) return false;
        return n->lit.kind != LitKind::Integer || smallIntegerLiteral(n->lit, v);
    }

    void genCascade(const Node *n, Scope *s, bool value) {
        if (isSuper(n->value.get())) error(n->pos, "a cascade cannot go to super");
        gen(n->value.get(), s, true);
        for (size_t i = 0; i < n->messages.size(); i++) {
            const Message &msg = n->messages[i];
            bool last = i + 1 == n->messages.size();
            if (last) emit({opDupLast}, -1);
            else if (i == 0) emit({opDupFirst}, 1);
            else emit({opDupNext}, 0);
            for (const NodeP &a : msg.args) gen(a.get(), s, true);
            sendBytes(msg.selector, msg.args.size(), false, msg.pos);
        }
        if (!value) emit({opPop}, -1);
    }

    // ---- Inlined blocks ----

    // Entry of an inlined block: a fresh temp vector, nil temporaries.
    void enterInlined(Scope *in) {
        for (auto &v : in->vars)
            if (v->kind == VarKind::Temp && !v->remote) {
                emit({opLoadNil}, 1);
                storePopLocal(v->local);
            }
        createVector(in);
    }

    void createVector(Scope *sc) {
        if (!sc->vecSize) return;
        int n = sc->vecSize - 1;
        emitExt(unsigned(n) >> 8, {opCreateArray, q8(n & 0xFF)}, 1);
        storePopLocal(sc->vecLocal);
    }

    // The statements of an inlined block; with `value`, its value (nil for
    // an empty block).
    void genInlinedBody(const Node *b, bool value) {
        Scope *in = blockScope.at(b);
        enterInlined(in);
        genStatements(b->body, in, value);
    }

    void genStatements(const std::vector<NodeP> &body, Scope *s, bool value) {
        if (body.empty()) {
            if (value) emit({opLoadNil}, 1);
            return;
        }
        for (size_t i = 0; i < body.size(); i++)
            gen(body[i].get(), s, value && i + 1 == body.size());
    }

    // cond jf/jt L: the conditional jump pops the condition.
    void genIf(const Node *n, Scope *s, bool value, Inline how) {
        const Message &msg = n->messages[0];
        gen(n->value.get(), s, true);
        int elseL = f->as.newLabel(), endL = f->as.newLabel();
        const Node *thenB = nullptr, *elseB = nullptr;
        Literal fillThen{LitKind::Nil}, fillElse{LitKind::Nil};
        bool onFalse = true; // jump to else when false
        switch (how) {
        case Inline::IfTrue: thenB = msg.args[0].get(); break;
        case Inline::IfFalse: thenB = msg.args[0].get(); onFalse = false; break;
        case Inline::IfTrueIfFalse: thenB = msg.args[0].get(); elseB = msg.args[1].get(); break;
        case Inline::IfFalseIfTrue:
            thenB = msg.args[1].get(); elseB = msg.args[0].get(); break;
        case Inline::And: thenB = msg.args[0].get(); fillElse = Literal(LitKind::False); break;
        case Inline::Or:
            elseB = msg.args[0].get(); fillThen = Literal(LitKind::True);
            break;
        default: break;
        }
        testJump(onFalse ? Jump::ForwardFalse : Jump::ForwardTrue, elseL, msg.pos);
        if (thenB) genInlinedBody(thenB, value);
        else if (value) loadLiteral(fillThen);
        if (elseB || value) {
            jumpTo(Jump::Forward, endL, 0);
            bind(elseL);
            if (elseB) genInlinedBody(elseB, value);
            else loadLiteral(fillElse);
            bind(endL);
        } else {
            bind(elseL);
        }
    }

    // x ifNil: [a] ifNotNil: [:y | b] and the one-branch forms.
    void genIfNil(const Node *n, Scope *s, bool value, Inline how) {
        const Message &msg = n->messages[0];
        const Node *nilB = nullptr, *notNilB = nullptr;
        if (how == Inline::IfNil) nilB = msg.args[0].get();
        else if (how == Inline::IfNotNil) notNilB = msg.args[0].get();
        else if (how == Inline::IfNilIfNotNil) nilB = msg.args[0].get(), notNilB = msg.args[1].get();
        else notNilB = msg.args[0].get(), nilB = msg.args[1].get();
        gen(n->value.get(), s, true);
        emit({opDupFirst}, 1);
        emit({opLoadNil}, 1);
        // Only a nil branch: jump over it unless the value is nil.
        emit({sendSpecial(notNilB ? specialNotIdentical : specialIdentical)}, -1);
        int nilL = f->as.newLabel(), endL = f->as.newLabel();
        jumpTo(Jump::ForwardFalse, notNilB ? nilL : endL, -1);
        if (notNilB) {
            // Not nil: the value is on the stack, for the argument or to drop.
            Scope *in = blockScope.at(notNilB);
            enterInlined(in);
            if (!notNilB->args.empty()) storePopVar(in->vars[0].get(), notNilB->pos);
            else emit({opPop}, -1);
            genStatements(notNilB->body, in, true);
            if (nilB) jumpTo(Jump::Forward, endL, 0);
            bind(nilL);
        }
        if (nilB) {
            emit({opPop}, -1);
            genInlinedBody(nilB, true);
        }
        bind(endL);
        if (!value) emit({opPop}, -1);
    }

    // Loops: the loop head, the test, the body and the back jump.
    struct Loop {
        int head = -1;
        bool open = false;
    };
    Loop loopHead() {
        Loop l;
        l.head = f->as.newLabel();
        if (!f->reachable) return l;
        f->as.bind(l.head);
        emit({opLoopHead}, 0);
        l.open = true;
        return l;
    }
    void loopBack(const Loop &l) {
        if (!l.open) return;
        // Emitted even after a return in the body, so that the loop closes.
        bool was = f->reachable;
        f->reachable = true;
        int d = f->depth;
        Ins in;
        in.jump = Jump::Back;
        in.label = l.head;
        f->as.code.push_back(in);
        f->codeBound += longestJump;
        f->depth = d;
        (void)was;
        endOfFlow();
    }

    void genWhile(const Node *n, Scope *s, bool value, Inline how) {
        const Message &msg = n->messages[0];
        Loop l = loopHead();
        int exitL = f->as.newLabel();
        if (how == Inline::Repeat) {
            genInlinedBody(n->value.get(), false);
            loopBack(l);
            bind(exitL);
            if (value) emit({opLoadNil}, 1);
            return;
        }
        genInlinedBody(n->value.get(), true);
        bool onTrue = how == Inline::WhileTrue || how == Inline::WhileTrueUnary;
        testJump(onTrue ? Jump::ForwardFalse : Jump::ForwardTrue, exitL, msg.pos);
        if (!msg.args.empty()) genInlinedBody(msg.args[0].get(), false);
        loopBack(l);
        bind(exitL);
        if (value) emit({opLoadNil}, 1);
    }

    // start to: limit [by: step] do: [:i | body], and n timesRepeat: [body].
    void genCounted(const Node *n, Scope *s, bool value, const SendInfo &info) {
        const Message &msg = n->messages[0];
        const Node *body = msg.args.back().get();
        Scope *in = blockScope.at(body);
        bool times = info.how == Inline::TimesRepeat;
        const Node *limitNode = times ? n->value.get() : msg.args[0].get();
        Var *arg = times ? nullptr : in->vars[0].get();
        Var *counter = info.counter ? info.counter : arg;
        Var *limitVar = info.limit;
        long long step = info.how == Inline::ToByDo ? info.step : 1;
        if (times) {
            loadInteger(1);
        } else {
            gen(n->value.get(), s, true);
            if (value) emit({opDupFirst}, 1);
        }
        storePopVar(counter, n->pos);
        if (limitVar) {
            gen(limitNode, s, true);
            storePopVar(limitVar, n->pos);
        }
        auto pushLimit = [&] {
            if (limitVar) loadVar(limitVar, n->pos);
            else loadLiteral(limitNode->lit);
        };
        Loop l = loopHead();
        int exitL = f->as.newLabel();
        loadVar(counter, n->pos);
        pushLimit();
        emit({sendSpecial(step > 0 ? specialLessEqual : specialGreaterEqual)}, -1);
        jumpTo(Jump::ForwardFalse, exitL, -1);
        enterInlined(in);
        if (arg && arg != counter) {
            // The body assigns its argument: each round gets a copy.
            loadVar(counter, n->pos);
            storePopVar(arg, n->pos);
        }
        genStatements(body->body, in, false);
        loadVar(counter, n->pos);
        if (step == 1) {
            emit({opSendAdd1}, 0);
        } else {
            loadInteger(step);
            emit({sendSpecial(specialPlus)}, -1);
        }
        storePopVar(counter, n->pos);
        loopBack(l);
        bind(exitL);
        if (value && times) emit({opLoadNil}, 1);
    }

    void genSend(const Node *n, Scope *s, bool value) {
        if (n->kind == NodeKind::Cascade) return genCascade(n, s, value);
        const SendInfo &info = sendInfo.at(n);
        switch (info.how) {
        case Inline::None: return genPlainSend(n, s, value);
        case Inline::IfTrue: case Inline::IfFalse: case Inline::IfTrueIfFalse:
        case Inline::IfFalseIfTrue: case Inline::And: case Inline::Or:
            return genIf(n, s, value, info.how);
        case Inline::IfNil: case Inline::IfNotNil: case Inline::IfNilIfNotNil:
        case Inline::IfNotNilIfNil:
            return genIfNil(n, s, value, info.how);
        case Inline::WhileTrue: case Inline::WhileFalse: case Inline::WhileTrueUnary:
        case Inline::WhileFalseUnary: case Inline::Repeat:
            return genWhile(n, s, value, info.how);
        case Inline::ToDo: case Inline::ToByDo: case Inline::TimesRepeat:
            return genCounted(n, s, value, info);
        }
    }

    void genReturn(const Node *n, Scope *s) {
        const Node *v = n->value.get();
        if (s->real == method) {
            if (isSelf(v)) emit({opReturnSelf}, 0);
            else if (v->kind == NodeKind::Literal && v->lit.kind == LitKind::Nil) emit({opReturnNil}, 0);
            else if (v->kind == NodeKind::Literal && v->lit.kind == LitKind::True) emit({opReturnTrue}, 0);
            else if (v->kind == NodeKind::Literal && v->lit.kind == LitKind::False) emit({opReturnFalse}, 0);
            else {
                gen(v, s, true);
                emit({opReturn}, -1);
            }
        } else {
            gen(v, s, true);
            int levels = s->real->level;
            // A return from the home method: the engine may report that it
            // has returned already, from here.
            size_t before = f->as.code.size();
            emitExt(unsigned(levels) >> 8, {opMethodReturn, q8(levels & 0xFF)}, -1);
            markLine(before, n->pos);
        }
        endOfFlow();
    }

    // Code for a node, refused at the node whose code takes its frame past
    // maxCodeBytes.
    void gen(const Node *n, Scope *s, bool value) {
        genNode(n, s, value);
        if (f->codeBound > maxCodeBytes)
            error(n->pos, "method too large: its code passes " + std::to_string(maxCodeBytes) +
                              " bytes in one method or block");
    }

    void genNode(const Node *n, Scope *s, bool value) {
        switch (n->kind) {
        case NodeKind::Literal:
            if (value) loadLiteral(n->lit);
            return;
        case NodeKind::Variable:
            if (value) {
                genVariable(n, s);
            } else if (readsUnboundGlobal(n, s)) {
                genVariable(n, s);
                emit({opPop}, -1);
            }
            return;
        case NodeKind::Assign: return genAssign(n, s, value);
        case NodeKind::Send: case NodeKind::Cascade: return genSend(n, s, value);
        case NodeKind::Block:
            if (value) genBlockCreation(n);
            return;
        case NodeKind::Return: return genReturn(n, s);
        }
    }

    // ---- Blocks and methods as objects ----

    void genBlockCreation(const Node *n) {
        Scope *b = blockScope.at(n);
        if (!f->reachable) return;
        ObjId bm = compileFrame(b, m.pos);
        unsigned count = unsigned(b->copied.size());
        for (const Item &it : b->copied) {
            if (it.kind == Item::Self) loadSelf();
            else loadLocal(itemLocal(it));
        }
        if (!b->needsOuter && count == 0) {
            ObjId closure = g.newClosure(bm);
            loadLiteralIndex(uniqueLiteral(ref(closure)));
            return;
        }
        int L = uniqueLiteral(ref(bm));
        if (b->needsOuter && count == 0) return emitExt(unsigned(L) >> 8, {opFullBlock, q8(L & 0xFF)}, 1);
        std::vector<q8> bytes;
        if (L > 255 || count > 255) Assembler::extension(bytes, unsigned(L) >> 8);
        bytes.push_back(b->needsOuter ? opFullCopyingBlock : opCopyingBlock);
        bytes.push_back(q8(L & 0xFF));
        bytes.push_back(q8(count & 0xFF));
        emit(bytes, 1 - int(count));
    }

    // The frame-size mirror of the translator's own test: a method without
    // temporaries that only pushes and returns runs without a frame.
    static bool runsWithoutFrame(const std::vector<q8> &b, int numArgs) {
        for (size_t i = 0; i < b.size();) {
            q8 c = b[i];
            if (c == opReturnSelf || (c >= opReturnNil && c <= opReturn)) return true;
            if (c == opLoadSelf || (c >= opLoadNil && c <= opLoad2) || c < 16 ||
                (c >= opLoadLit && c < opLoadLit + 16) ||
                (c >= opLoadLocal && c < opLoadLocal + 12 && c - opLoadLocal < std::min(numArgs, 2) &&
                 numArgs <= 2)) {
                i++;
            } else if (c == opXLoadInst || c == opXLoadLit || c == opLoadChar || c == opLoadByte) {
                i += 2;
            } else if (c == opLoad2Bytes) {
                i += 3;
            } else {
                return false;
            }
        }
        return false;
    }

    // Header forms: the SmallInteger form for up to six bytecodes, the
    // one-byte header, or the four-byte header.  A block stc cut out of a
    // long sequence or cascade has the four-byte header with the mark 0x40,
    // which the translator leaves alone: reports name the block's home
    // method, as the program wrote no block there.
    Value methodBytes(const std::vector<q8> &code, int nargs, int ntemps, int frame, bool block, bool cut,
                      bool couldBeCtx, bool unwind, bool inByteObject, std::vector<Value> &literals) {
        bool small = nargs <= 3 && ntemps <= 3 && (frame == 0 || frame == 12) && !couldBeCtx && !unwind && !cut;
        q32 flags = (block ? 0x20u : 0) | (frame ? 0x10u : 0) | q32(nargs) << 2 | q32(ntemps);
        if (small && !inByteObject && code.back() != opNop && code.size() <= 6) {
            bool lastIsInt = !literals.empty() && ::oopIsInt(literals.back());
            auto pack = [](const q8 *b, size_t n) {
                q32 v = 0;
                for (size_t i = 0; i < 3; i++) v |= q32(i < n ? b[i] : q8(opNop)) << (22 - 8 * i);
                return v;
            };
            if (code.size() <= 3 && !lastIsInt)
                return (((pack(code.data(), code.size()) | flags) << 2) | 3);
            if (code.size() > 3) {
                literals.push_back(((pack(code.data() + 3, code.size() - 3)) << 2) | 3);
                return (((pack(code.data(), 3) | flags) << 2) | 3);
            }
        }
        std::vector<q8> bytes;
        if (small) {
            bytes.push_back(q8(flags));
        } else {
            bytes.push_back(q8(0x80 | (cut ? 0x40 : 0) | (block ? 0x20 : 0) | (couldBeCtx ? 0x10 : 0) |
                               (unwind ? 0x08 : 0)));
            bytes.push_back(q8(nargs));
            bytes.push_back(q8(ntemps));
            bytes.push_back(q8(frame));
        }
        bytes.insert(bytes.end(), code.begin(), code.end());
        return ref(g.newByteArray(bytes));
    }

    // Compiles the code of one frame (the method, or a block) and answers
    // its compiled method object.
    ObjId compileFrame(Scope *r, Pos p) {
        bool isMethod = r == method;
        ObjId obj = isMethod ? methodObj
                             : g.newPointers(g.engineClass("CompiledBlock"), imagewriter::cmNamedSlots);
        ObjId enclosing = outerObj.empty() ? noObj : outerObj.back();
        outerObj.push_back(obj);
        Frame fr;
        fr.scope = r;
        Frame *outer = f;
        f = &fr;
        const std::vector<NodeP> &body = isMethod ? m.body : r->block->body;
        bool prim = isMethod && m.primitive.has_value();
        if (prim) {
            long n = *m.primitive;
            emit({opMethodPrimitive, q8(n >> 8), q8(n & 0xFF), opPrimReturn}, 1);
            if (m.primitiveError.empty()) emit({opPop}, -1);
        }
        if (!isMethod && !r->copied.empty()) emit({opCopyValues, q8(r->copied.size())}, 0);
        createVector(r);
        for (auto &v : r->vars)
            if (v->kind == VarKind::Arg && v->remote) {
                loadLocal(v->local);
                storePopIndirect(r->vecLocal, v->vecSlot, p);
            }
        if (prim && !m.primitiveError.empty()) {
            Var *v = lookup(r, m.primitiveError);
            if (!v || std::find(m.temps.begin(), m.temps.end(), m.primitiveError) == m.temps.end())
                error(m.primitiveErrorPos, "the failure code of a primitive goes into a temporary of the method");
            storePopVar(v, m.primitiveErrorPos);
        }
        if (isMethod) {
            genStatements(body, r, false);
            if (f->reachable) emit({opReturnSelf}, 0);
        } else if (body.empty()) {
            emit({opReturnNil}, 0);
        } else {
            for (size_t i = 0; i + 1 < body.size(); i++) gen(body[i].get(), r, false);
            const Node *last = body.back().get();
            if (last->kind == NodeKind::Return) {
                gen(last, r, false);
            } else {
                gen(last, r, true);
                emit({opReturn}, -1);
            }
        }
        endOfFlow();
        std::vector<q8> code = fr.as.assemble();
        int copied = int(r->copied.size());
        int locals = r->numArgs + r->numTemps + copied;
        if (locals + fr.maxDepth > maxLocalsAndStack)
            error(p, "method too large: too many temporaries and operands");
        int frame = std::max(12, locals + fr.maxDepth + 6);
        if (frame > maxFrameSize) error(p, "method too large: its frame exceeds 255 words");
        if (isMethod && !prim && r->numTemps == 0 && !target.receiverCouldBeContext &&
            runsWithoutFrame(code, r->numArgs))
            frame = 0;
        bool unwind = isMethod && (m.selector == "ensure:" || m.selector == "ifCurtailed:");
        std::vector<Value> lits = fr.literals;
        // A method whose send lines are kept has its bytecodes in a byte
        // object: the line table is its last literal.
        bool lines = target.lineTables && !fr.as.lineStarts.empty();
        Value bytes = methodBytes(code, r->numArgs, r->numTemps, frame, !isMethod, !isMethod && r->block->cut,
                                  isMethod && target.receiverCouldBeContext, unwind, lines, lits);
        if (lines) lits.push_back(lineTable(fr.as));
        imagewriter::Obj &o = g.obj(obj);
        o.slots.assign(imagewriter::cmNamedSlots, g.nilV());
        o.slots[imagewriter::cmBytes] = bytes;
        o.slots.insert(o.slots.end(), lits.begin(), lits.end());
        f = outer;
        outerObj.pop_back();
        // A block method's slot 1 is the code that creates it.
        if (!isMethod) g.obj(obj).slots[imagewriter::cmClass] = ref(enclosing);
        return obj;
    }

    std::vector<ObjId> outerObj; // the frames being compiled, innermost last

    // The source lines of the sends as a last literal, a ByteArray (no
    // literal of the source is one): for each send its offset in the
    // bytecodes and its line, three bytes each, most significant first.
    Value lineTable(const Assembler &as) {
        std::vector<q8> t;
        auto put3 = [&](size_t v) {
            v = std::min<size_t>(v, 0xFFFFFF);
            t.insert(t.end(), {q8(v >> 16), q8(v >> 8), q8(v)});
        };
        for (auto [offset, line] : as.lineStarts) {
            put3(offset);
            put3(size_t(line));
        }
        return ref(g.newBytes(g.engineClass("ByteArray"), t));
    }

    // The compiled method, or noObj after reporting the first pass's errors.
    ObjId run() {
        int before = diags.errors;
        method = newScope(nullptr, false, nullptr);
        for (size_t i = 0; i < m.args.size(); i++) declare(method, m.args[i], VarKind::Arg, m.argPos[i]);
        for (size_t i = 0; i < m.temps.size(); i++) declare(method, m.temps[i], VarKind::Temp, m.tempPos[i]);
        for (const NodeP &st : m.body) analyze(st.get(), method);
        if (diags.errors != before) return noObj;
        for (auto &sc : scopes)
            if (!sc->inlined) layout(sc.get());
        if (method->numArgs > 255) error(m.pos, "too many arguments");
        methodObj = g.newPointers(g.engineClass("CompiledMethod"), imagewriter::cmNamedSlots);
        compileFrame(method, m.pos);
        g.obj(methodObj).slots[imagewriter::cmClass] = ref(target.methodClass);
        return methodObj;
    }
};

} // namespace

ObjId compileMethod(Graph &g, const MethodDef &m, const MethodTarget &target,
                    const GlobalLookup &globals, const std::string &file, Diags &diags) {
    // SOM's `pattern = primitive` has no code: only a class merged into the
    // kernel's takes it, as the kernel's method (scImage).
    if (m.kernelsOwn) {
        diags.error(file, m.primitivePos, "a primitive method is written <primitive: N>");
        return noObj;
    }
    Compiler c(g, m, target, globals, file, diags);
    try {
        return c.run();
    } catch (const Diag &d) {
        diags.add(d);
        return noObj;
    }
}

// ---- What a method sends --------------------------------------------------------

namespace {

// The counted loops compare their counter with the limit and step it.
void countedLoopSends(Inline how, long long step, std::set<std::string> &out) {
    if (how != Inline::ToDo && how != Inline::ToByDo && how != Inline::TimesRepeat) return;
    out.insert(how == Inline::ToByDo && step < 0 ? ">=" : "<=");
    out.insert("+");
}

void collectSends(const Node *n, std::set<std::string> &out) {
    if (!n) return;
    collectSends(n->value.get(), out);
    for (const NodeP &st : n->body) collectSends(st.get(), out);
    if (n->kind != NodeKind::Send && n->kind != NodeKind::Cascade) return;
    long long step = 1;
    Inline how = n->kind == NodeKind::Send ? inlineOf(n, step) : Inline::None;
    countedLoopSends(how, step, out);
    for (const Message &msg : n->messages) {
        if (how == Inline::None) out.insert(msg.selector);
        for (const NodeP &a : msg.args) collectSends(a.get(), out);
    }
}

} // namespace

std::set<std::string> sentSelectors(const MethodDef &m) {
    std::set<std::string> out;
    for (const NodeP &st : m.body) collectSends(st.get(), out);
    return out;
}

} // namespace stc
