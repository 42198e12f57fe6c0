// Tokenizer and recursive-descent parser of class files.  An error is
// thrown as a Diag inside this file: one in a method ends that method, and
// the parser reads on from the method after it; any other ends the file.
#include "stc/scAst.h"
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace stc {

namespace {

typedef unsigned char q8;

// The characters of binary operators: SOM's (a bar among them, which alone
// is also the bar of temporaries and block arguments), and ? and !.
bool isOperatorChar(char c) { return c && std::strchr("~&|*/\\+=><,@%-?!", c) != nullptr; }
bool isBinaryChar(char c) { return c != '|' && isOperatorChar(c); }

struct Lexer {
    const std::string &src;
    const std::string &file;
    size_t i = 0;
    Pos pos;
    std::vector<Token> &out;

    [[noreturn]] void fail(Pos p, const std::string &msg) { throw Diag{file, p, msg}; }

    // The source may hold NUL bytes: only atEnd tells its end.
    bool atEnd() const { return i >= src.size(); }
    char peek(size_t k = 0) const { return i + k < src.size() ? src[i + k] : '\0'; }
    // Columns count characters: a UTF-8 continuation byte takes none.
    // A line ends at LF, CRLF or a CR alone (as older editors write).
    char next() {
        char c = src[i++];
        if (c == '\n' || (c == '\r' && peek() != '\n')) pos.line++, pos.col = 1;
        else if ((q8(c) & 0xC0) != 0x80) pos.col++;
        return c;
    }

    // The bytes of the well-formed UTF-8 character at the current byte, or
    // 0 when no such character starts there (a stray or cut-short byte, an
    // overlong form, a surrogate, a code past U+10FFFF).
    size_t utf8Length(unsigned &code) const {
        q8 b = q8(peek());
        size_t n = b < 0x80 ? 1 : b >= 0xC2 && b < 0xE0 ? 2 : b >= 0xE0 && b < 0xF0 ? 3
                 : b >= 0xF0 && b < 0xF5 ? 4 : 0;
        if (!n) return 0;
        code = n == 1 ? b : b & (0x7F >> n);
        for (size_t k = 1; k < n; k++) {
            q8 c = q8(peek(k));
            if ((c & 0xC0) != 0x80) return 0;
            code = code << 6 | (c & 0x3F);
        }
        static const unsigned least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < least[n] || code > 0x10FFFF || (code >= 0xD800 && code < 0xE000)) return 0;
        return n;
    }

    // The character at the current byte as a message names it, whole: a
    // byte no character holds by its value.
    std::string shownCharacter() const {
        unsigned code;
        size_t n = utf8Length(code);
        if (n && code == 0) return "NUL byte";
        if (n) return "character '" + src.substr(i, n) + "'";
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02X", unsigned(q8(peek())));
        return std::string("byte ") + hex;
    }

    // $c: a UTF-8 character is one literal, and so is a byte no character
    // holds, as Strings count it (the code 0xDC00 + the byte).
    Token characterLiteral(Pos p) {
        next();
        if (atEnd()) fail(p, "character literal without a character");
        unsigned code;
        size_t n = utf8Length(code);
        if (!n) n = 1, code = 0xDC00 + q8(peek());
        for (size_t k = 0; k < n; k++) next();
        Token t = make(Tok::Char, p);
        t.code = code;
        return t;
    }

    void skipSpaceAndComments() {
        for (;;) {
            while (std::isspace(static_cast<unsigned char>(peek()))) next();
            if (peek() != '"') return;
            Pos start = pos;
            next();
            while (peek() != '"') {
                if (atEnd()) fail(start, "unterminated comment");
                next();
            }
            next();
        }
    }

    Token make(Tok k, Pos p, std::string text = {}) {
        Token t;
        t.kind = k;
        t.pos = p;
        t.text = std::move(text);
        return t;
    }

    std::string identifierChars() {
        std::string s;
        while (std::isalnum(static_cast<unsigned char>(peek())) || peek() == '_') s += next();
        return s;
    }

    // 'text' with '' for a quote and the backslash escapes \t \b \n \r \f \0 \' \\.
    std::string quoted(Pos start) {
        next();
        std::string s;
        for (;;) {
            char c = peek();
            if (atEnd()) fail(start, "unterminated string");
            next();
            if (c == '\'') {
                if (peek() != '\'') return s;
                next();
                s += '\'';
            } else if (c == '\\') {
                char e = peek();
                if (atEnd()) fail(start, "unterminated string");
                next();
                switch (e) {
                case 't': s += '\t'; break;
                case 'b': s += '\b'; break;
                case 'n': s += '\n'; break;
                case 'r': s += '\r'; break;
                case 'f': s += '\f'; break;
                case '0': s += '\0'; break;
                case '\'': s += '\''; break;
                case '\\': s += '\\'; break;
                default: s += '\\'; s += e; break;
                }
            } else {
                s += c;
            }
        }
    }

    Token number(Pos p) {
        std::string digits;
        while (std::isdigit(static_cast<unsigned char>(peek()))) digits += next();
        bool isFloat = false;
        if (peek() == '.' && std::isdigit(static_cast<unsigned char>(peek(1)))) {
            isFloat = true;
            digits += next();
            while (std::isdigit(static_cast<unsigned char>(peek()))) digits += next();
        }
        if (peek() == 'e' && (std::isdigit(static_cast<unsigned char>(peek(1))) ||
                              (peek(1) == '-' && std::isdigit(static_cast<unsigned char>(peek(2)))))) {
            isFloat = true;
            digits += next();
            if (peek() == '-') digits += next();
            while (std::isdigit(static_cast<unsigned char>(peek()))) digits += next();
        }
        return make(isFloat ? Tok::Float : Tok::Integer, p, digits);
    }

    Token symbolAfterHash(Pos p) {
        char c = peek();
        if (c == '\'') return make(Tok::Symbol, p, quoted(p));
        if (std::isalpha(static_cast<unsigned char>(c))) {
            std::string s = identifierChars();
            while (peek() == ':') {
                s += next();
                if (std::isalpha(static_cast<unsigned char>(peek()))) s += identifierChars();
            }
            return make(Tok::Symbol, p, s);
        }
        if (isOperatorChar(c)) {
            std::string s;
            while (isOperatorChar(peek())) s += next();
            return make(Tok::Symbol, p, s);
        }
        if (c == '(') return make(Tok::Hash, p);
        if (c == '\0' && !atEnd()) fail(pos, "unexpected NUL byte");
        fail(p, "bad symbol literal");
    }

    Token one() {
        Pos p = pos;
        char c = peek();
        if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            std::string s = identifierChars();
            if (peek() == ':' && peek(1) != '=') {
                next();
                return make(Tok::Keyword, p, s + ":");
            }
            return make(Tok::Ident, p, s);
        }
        if (std::isdigit(static_cast<unsigned char>(c))) return number(p);
        if (c == '\'') return make(Tok::String, p, quoted(p));
        if (c == '$') return characterLiteral(p);
        if (c == '#') {
            next();
            return symbolAfterHash(p);
        }
        if (c == ':' && peek(1) == '=') {
            next(), next();
            return make(Tok::Assign, p);
        }
        if (c == '-' && peek(1) == '-' && peek(2) == '-' && peek(3) == '-') {
            while (peek() == '-') next();
            return make(Tok::Separator, p);
        }
        // A run of operator characters is one operator, as SOM reads it:
        // "x--1" sends -- and "x>=-1" sends >=-.  A minus before a number
        // is read by the parser, which makes it a negative literal where an
        // operand stands.
        if (isBinaryChar(c) || (c == '|' && isOperatorChar(peek(1)))) {
            std::string s;
            while (isOperatorChar(peek())) s += next();
            return make(Tok::Binary, p, s);
        }
        if (c && std::strchr("|.;:^()[]", c)) next();
        switch (c) {
        case '|': return make(Tok::Bar, p, "|");
        case '.': return make(Tok::Period, p);
        case ';': return make(Tok::Semicolon, p);
        case ':': return make(Tok::Colon, p);
        case '^': return make(Tok::Caret, p);
        case '(': return make(Tok::LParen, p);
        case ')': return make(Tok::RParen, p);
        case '[': return make(Tok::LBracket, p);
        case ']': return make(Tok::RBracket, p);
        default: fail(p, "unexpected " + shownCharacter());
        }
    }

    void run() {
        for (;;) {
            skipSpaceAndComments();
            if (atEnd()) {
                out.push_back(make(Tok::End, pos));
                return;
            }
            out.push_back(one());
        }
    }
};

// ---- Long statement sequences ----------------------------------------------
//
// The engine translates every method and block as one unit into a bounded
// native-method zone, so a very long sequence of statements (generated
// code, tables written out as statements) is cut into runs that each
// become a block evaluated in place, `[s1. s2. ...] value`: each block is
// translated alone, with literals of its own.  Returns inside keep their
// meaning (they return from the home method), and the last run of a
// block's body answers the value of its last statement.

constexpr size_t maxRunsInOneSequence = 200;

size_t nodeCount(const Node *n);

size_t nodeCount(const std::vector<NodeP> &body) {
    size_t c = 0;
    for (const NodeP &n : body) c += nodeCount(n.get());
    return c;
}

size_t nodeCount(const Node *n) {
    if (!n) return 0;
    size_t c = 1 + nodeCount(n->value.get()) + nodeCount(n->body);
    for (const Message &m : n->messages) c += 1 + nodeCount(m.args);
    return c;
}

void splitLongSequences(std::vector<NodeP> &body);

// The variable of a long cascade's receiver, under a name no source can
// write.
const char *const cascadeReceiver = "cascade receiver";

NodeP variableNode(const std::string &name, Pos p) {
    NodeP v = std::make_unique<Node>(NodeKind::Variable, p);
    v->name = name;
    return v;
}

// A cascade of more parts than one sequence takes, `r m1; m2; ... mN`, as
// `[:receiver | receiver m1. receiver m2. ... receiver mN] value: r`: the
// receiver is evaluated once, before the parts, each part goes to it and
// the last one's answer is the cascade's, and the block's statements are
// cut into runs as any long sequence.  A cascade to super stays, for the
// code generator to refuse.
NodeP cascadeAsBlock(NodeP c) {
    Pos p = c->pos;
    NodeP b = std::make_unique<Node>(NodeKind::Block, p);
    b->cut = true;
    b->args.push_back(cascadeReceiver);
    b->argPos.push_back(p);
    for (Message &m : c->messages) {
        NodeP part = std::make_unique<Node>(NodeKind::Send, m.pos);
        part->value = variableNode(cascadeReceiver, m.pos);
        for (const NodeP &a : m.args) part->depth = std::max(part->depth, a->depth + 1);
        part->depth = std::max(part->depth, 2);
        part->messages.push_back(std::move(m));
        b->depth = std::max(b->depth, part->depth + 1);
        b->body.push_back(std::move(part));
    }
    NodeP send = std::make_unique<Node>(NodeKind::Send, p);
    send->depth = std::max(b->depth, c->value->depth) + 1;
    send->value = std::move(b);
    send->messages.push_back(Message{"value:", {}, p});
    send->messages[0].args.push_back(std::move(c->value));
    return send;
}

bool isLongCascade(const Node *n) {
    if (n->kind != NodeKind::Cascade) return false;
    const Node *r = n->value.get();
    if (r->kind == NodeKind::Variable && r->name == "super") return false;
    return nodeCount(n) > maxNodesInOneSequence;
}

void splitInside(NodeP &n) {
    if (!n) return;
    if (isLongCascade(n.get())) n = cascadeAsBlock(std::move(n));
    splitInside(n->value);
    if (n->kind == NodeKind::Block) splitLongSequences(n->body);
    for (Message &m : n->messages)
        for (NodeP &a : m.args) splitInside(a);
}

NodeP evaluatedBlock(std::vector<NodeP> statements) {
    Pos p = statements.front()->pos;
    NodeP b = std::make_unique<Node>(NodeKind::Block, p);
    b->cut = true;
    b->body = std::move(statements);
    for (const NodeP &st : b->body) b->depth = std::max(b->depth, st->depth + 1);
    NodeP send = std::make_unique<Node>(NodeKind::Send, p);
    send->depth = b->depth + 1;
    send->value = std::move(b);
    send->messages.push_back(Message{"value", {}, p});
    return send;
}

void splitLongSequences(std::vector<NodeP> &body) {
    for (NodeP &st : body) splitInside(st);
    if (nodeCount(body) <= maxNodesInOneSequence) return;
    std::vector<NodeP> runs, run;
    size_t inRun = 0;
    for (NodeP &st : body) {
        size_t c = nodeCount(st.get());
        if (!run.empty() && inRun + c > maxNodesInOneSequence) {
            runs.push_back(evaluatedBlock(std::move(run)));
            run.clear();
            inRun = 0;
        }
        inRun += c;
        run.push_back(std::move(st));
    }
    runs.push_back(evaluatedBlock(std::move(run)));
    // Runs of runs, while there are too many for one frame.
    while (runs.size() > maxRunsInOneSequence) {
        std::vector<NodeP> outer;
        for (size_t i = 0; i < runs.size(); i += maxRunsInOneSequence) {
            std::vector<NodeP> group;
            for (size_t k = i; k < std::min(runs.size(), i + maxRunsInOneSequence); k++)
                group.push_back(std::move(runs[k]));
            outer.push_back(evaluatedBlock(std::move(group)));
        }
        runs = std::move(outer);
    }
    body = std::move(runs);
}

struct Parser {
    const std::vector<Token> &toks;
    const std::string &file;
    Diags &diags;
    size_t k = 0;

    [[noreturn]] void fail(Pos p, const std::string &msg) { throw Diag{file, p, msg}; }
    // A message written out: no string is made in the frames of the
    // recursion until it is thrown.
    [[noreturn]] [[gnu::noinline]] void fail(Pos p, const char *msg) { throw Diag{file, p, msg}; }

    // One level of the parser's recursion (a parenthesis, a block, a
    // literal array, an assigned value), refused past maxNesting.
    int nesting = 0;
    struct Nested {
        Parser &p;
        Nested(Parser &parser, Pos at) : p(parser) {
            if (p.nesting >= maxNesting) p.fail(at, "too deeply nested");
            p.nesting++;
        }
        ~Nested() { p.nesting--; }
    };
    // The levels of the tree above the expression being parsed: the
    // return, assignment, block and sends it is a part of.  A chain of
    // messages grows its tree at the left, so the node that passes the limit
    // is the message past it only when these levels are counted too.
    int above = 0;
    struct Inside {
        Parser &p;
        explicit Inside(Parser &parser) : p(parser) { p.above++; }
        ~Inside() { p.above--; }
    };
    // A node whose children are in place: its depth, refused when the
    // levels above it and its own pass maxNesting.
    NodeP deepened(NodeP n) {
        int below = n->value ? n->value->depth : 0;
        for (const Message &m : n->messages)
            for (const NodeP &a : m.args) below = std::max(below, a->depth);
        for (const NodeP &st : n->body) below = std::max(below, st->depth);
        if (below + above >= maxNesting) tooDeep(*n, below + above);
        n->depth = below + 1;
        return n;
    }
    // A chain of messages to one receiver nests nothing in the source, but
    // each message is a level of the tree, which every pass recurses
    // through: a chain that makes most of the levels is told as one.
    [[noreturn]] [[gnu::noinline]] void tooDeep(const Node &n, int levels) {
        int chain = 0;
        for (const Node *s = &n; s && s->kind == NodeKind::Send; s = s->value.get()) chain++;
        if (2 * chain > levels) fail(n.pos, "too long a chain of messages: split it into statements");
        fail(n.pos, "too deeply nested");
    }

    const Token &cur() const { return toks[k]; }
    const Token &ahead(size_t n = 1) const { return toks[std::min(k + n, toks.size() - 1)]; }
    bool at(Tok t) const { return cur().kind == t; }
    bool atBinary(const char *op) const { return at(Tok::Binary) && cur().text == op; }
    const Token &take() { return toks[k < toks.size() - 1 ? k++ : k]; }
    const Token &expect(Tok t, const char *what) {
        if (!at(t)) fail(cur().pos, std::string("expected ") + what);
        return take();
    }

    // | a b c |
    void temporaries(std::vector<std::string> &names, std::vector<Pos> &pos) {
        if (!at(Tok::Bar)) return;
        take();
        while (at(Tok::Ident)) {
            names.push_back(cur().text);
            pos.push_back(cur().pos);
            take();
        }
        expect(Tok::Bar, "'|' after the temporaries");
    }

    // ---- Literals ----

    static Literal charLiteral(const Token &t) {
        Literal l(LitKind::Char);
        l.code = t.code;
        return l;
    }

    Literal numberLiteral(const Token &t, bool negative = false) {
        Literal l;
        l.kind = t.kind == Tok::Integer ? LitKind::Integer : LitKind::Float;
        l.text = t.text;
        l.negative = negative;
        return l;
    }

    // A minus and a number after it, as SOM reads a negative literal: at
    // any distance, where an operand stands.
    bool atNegativeNumber() const {
        return atBinary("-") && (ahead().kind == Tok::Integer || ahead().kind == Tok::Float);
    }
    Literal negativeNumber() {
        take();
        return numberLiteral(take(), true);
    }

    Literal arrayElement() {
        const Token &t = cur();
        switch (t.kind) {
        case Tok::Integer: case Tok::Float: take(); return numberLiteral(t);
        case Tok::String: take(); return Literal(LitKind::String, t.text);
        case Tok::Symbol: take(); return Literal(LitKind::Symbol, t.text);
        case Tok::Char: take(); return charLiteral(t);
        case Tok::Hash: take(); return literalArray(t.pos);
        case Tok::LParen: return literalArray(t.pos);
        case Tok::Ident:
            take();
            if (t.text == "nil") return Literal(LitKind::Nil);
            if (t.text == "true") return Literal(LitKind::True);
            if (t.text == "false") return Literal(LitKind::False);
            return Literal(LitKind::Symbol, t.text);
        case Tok::Keyword: {
            // #(at:put:) reads as one symbol
            std::string s;
            while (at(Tok::Keyword)) s += take().text;
            return Literal(LitKind::Symbol, s);
        }
        case Tok::Binary: case Tok::Bar:
            if (atNegativeNumber()) return negativeNumber();
            take();
            return Literal(LitKind::Symbol, t.text);
        default: fail(t.pos, "bad literal array element");
        }
    }

    Literal literalArray(Pos p) {
        Nested level(*this, cur().pos);
        expect(Tok::LParen, "'(' of a literal array");
        Literal l;
        l.kind = LitKind::Array;
        while (!at(Tok::RParen)) {
            if (at(Tok::End)) fail(p, "unterminated literal array");
            l.elems.push_back(arrayElement());
        }
        take();
        return l;
    }

    NodeP literalNode(Pos p, Literal l) {
        NodeP n = std::make_unique<Node>(NodeKind::Literal, p);
        n->lit = std::move(l);
        return n;
    }

    // ---- Expressions ----

    // A variable or a literal: the primaries that nest no expression, out
    // of line so that their temporaries stay out of the recursion's frames.
    [[gnu::noinline]] NodeP leafPrimary() {
        const Token &t = cur();
        switch (t.kind) {
        case Tok::Ident: {
            take();
            if (t.text == "nil") return literalNode(t.pos, Literal(LitKind::Nil));
            if (t.text == "true") return literalNode(t.pos, Literal(LitKind::True));
            if (t.text == "false") return literalNode(t.pos, Literal(LitKind::False));
            NodeP n = std::make_unique<Node>(NodeKind::Variable, t.pos);
            n->name = t.text;
            return n;
        }
        case Tok::Integer: case Tok::Float: take(); return literalNode(t.pos, numberLiteral(t));
        case Tok::String: take(); return literalNode(t.pos, Literal(LitKind::String, t.text));
        case Tok::Symbol: take(); return literalNode(t.pos, Literal(LitKind::Symbol, t.text));
        case Tok::Char:
            take();
            return literalNode(t.pos, charLiteral(t));
        case Tok::Hash: take(); return literalNode(t.pos, literalArray(t.pos));
        case Tok::Binary:
            if (atNegativeNumber()) return literalNode(t.pos, negativeNumber());
            fail(t.pos, "expected an expression");
        default: fail(t.pos, "expected an expression");
        }
    }

    NodeP primary() {
        if (at(Tok::LBracket)) return block();
        if (!at(Tok::LParen)) return leafPrimary();
        Nested level(*this, cur().pos);
        take();
        NodeP e = expression();
        expect(Tok::RParen, "')'");
        return e;
    }

    NodeP block() {
        Nested level(*this, cur().pos);
        Pos p = take().pos;
        NodeP b = std::make_unique<Node>(NodeKind::Block, p);
        if (at(Tok::Colon)) {
            while (at(Tok::Colon)) {
                take();
                Token a = expect(Tok::Ident, "a block argument name after ':'");
                b->args.push_back(a.text);
                b->argPos.push_back(a.pos);
            }
            if (at(Tok::Bar)) take();
            else if (!at(Tok::RBracket)) fail(cur().pos, "expected '|' after the block arguments");
        }
        temporaries(b->temps, b->tempPos);
        {
            Inside in(*this);
            statements(b->body, Tok::RBracket);
        }
        expect(Tok::RBracket, "']'");
        return deepened(std::move(b));
    }

    bool atBinaryOp() const { return at(Tok::Binary) || at(Tok::Bar); }

    void unaryMessages(NodeP &recv) {
        while (at(Tok::Ident)) {
            Token t = take();
            recv = send(std::move(recv), Message{t.text, {}, t.pos});
        }
    }

    NodeP unaryExpr() {
        NodeP e = primary();
        unaryMessages(e);
        return e;
    }

    // The argument of a binary message, one level below it.
    NodeP binaryArgument() {
        Inside in(*this);
        return unaryExpr();
    }

    void binaryMessages(NodeP &recv) {
        while (atBinaryOp()) {
            Token op = take();
            Message m{op.text, {}, op.pos};
            m.args.push_back(binaryArgument());
            recv = send(std::move(recv), std::move(m));
        }
    }

    NodeP binaryExpr() {
        NodeP e = unaryExpr();
        binaryMessages(e);
        return e;
    }

    Message keywordMessage() {
        Message m;
        m.pos = cur().pos;
        Inside in(*this);
        while (at(Tok::Keyword)) {
            m.selector += take().text;
            m.args.push_back(binaryExpr());
        }
        return m;
    }

    NodeP send(NodeP recv, Message m) {
        NodeP s = std::make_unique<Node>(NodeKind::Send, m.pos);
        s->value = std::move(recv);
        s->messages.push_back(std::move(m));
        return deepened(std::move(s));
    }

    // One message of a cascade part: unary, binary or keyword, with the
    // messages that follow it in the same part.
    Message cascadePart() {
        Pos p = cur().pos;
        NodeP holder = std::make_unique<Node>(NodeKind::Variable, p);
        NodeP e;
        if (at(Tok::Ident)) {
            Token t = take();
            e = send(std::move(holder), Message{t.text, {}, t.pos});
            unaryMessages(e);
            binaryMessages(e);
        } else if (atBinaryOp()) {
            e = std::move(holder);
            Token op = take();
            Message m{op.text, {}, op.pos};
            m.args.push_back(binaryArgument());
            e = send(std::move(e), std::move(m));
            binaryMessages(e);
        } else if (at(Tok::Keyword)) {
            return keywordMessage();
        } else {
            fail(p, "expected a message after ';'");
        }
        if (at(Tok::Keyword)) {
            Message m = keywordMessage();
            e = send(std::move(e), std::move(m));
        }
        // A part of several messages: its first message goes to the
        // cascade's receiver, the rest to the results.  Only one message
        // per part is standard; chains are refused.
        if (e->value->kind != NodeKind::Variable || !e->value->name.empty())
            fail(p, "a cascade part sends exactly one message");
        return std::move(e->messages[0]);
    }

    NodeP messageExpr(NodeP prim) {
        unaryMessages(prim);
        binaryMessages(prim);
        if (at(Tok::Keyword)) prim = send(std::move(prim), keywordMessage());
        if (!at(Tok::Semicolon)) return prim;
        if (prim->kind != NodeKind::Send) fail(cur().pos, "a cascade needs a message before ';'");
        NodeP c = std::make_unique<Node>(NodeKind::Cascade, prim->pos);
        c->value = std::move(prim->value);
        c->messages.push_back(std::move(prim->messages[0]));
        while (at(Tok::Semicolon)) {
            take();
            c->messages.push_back(cascadePart());
        }
        return deepened(std::move(c));
    }

    NodeP expression() {
        if (at(Tok::Ident) && ahead().kind == Tok::Assign) {
            Nested level(*this, cur().pos);
            Token name = take();
            take();
            NodeP a = std::make_unique<Node>(NodeKind::Assign, name.pos);
            a->name = name.text;
            {
                Inside in(*this);
                a->value = expression();
            }
            return deepened(std::move(a));
        }
        return messageExpr(primary());
    }

    NodeP statement() {
        if (at(Tok::Caret)) {
            Pos p = take().pos;
            NodeP r = std::make_unique<Node>(NodeKind::Return, p);
            {
                Inside in(*this);
                r->value = expression();
            }
            return deepened(std::move(r));
        }
        return expression();
    }

    // Statements after a return in the same sequence are parsed, so that
    // they must be well formed, but never run: they are dropped, with a
    // warning at the first.
    void statements(std::vector<NodeP> &body, Tok close) {
        bool returned = false, warned = false;
        while (!at(close)) {
            if (at(Tok::End)) fail(cur().pos, close == Tok::RBracket ? "expected ']'" : "expected ')'");
            Pos first = cur().pos;
            NodeP st = statement();
            if (returned && !warned) {
                diags.warning(file, first, "code after a return is never run");
                warned = true;
            }
            if (!returned) {
                returned = st->kind == NodeKind::Return;
                body.push_back(std::move(st));
            }
            if (at(Tok::Period)) {
                take();
                while (at(Tok::Period)) take();
                continue;
            }
            if (!at(close)) fail(cur().pos, "expected '.' or the end of the statements");
        }
    }

    // <primitive: N> or <primitive: N error: temp>
    void primitivePragma(MethodDef &m) {
        if (!(atBinary("<") && ahead().kind == Tok::Keyword && ahead().text == "primitive:")) return;
        m.primitivePos = cur().pos;
        take(), take();
        Token n = cur();
        if (n.kind != Tok::Integer || n.text.size() > 6)
            fail(n.pos, "bad primitive number");
        take();
        m.primitive = std::stol(n.text);
        if (*m.primitive > 65535) fail(n.pos, "bad primitive number");
        if (at(Tok::Keyword) && cur().text == "error:") {
            take();
            m.primitiveErrorPos = cur().pos;
            m.primitiveError = expect(Tok::Ident, "the name of a temporary for the failure code").text;
        }
        if (!atBinary(">")) fail(cur().pos, "expected '>' after the primitive number");
        take();
        if (at(Tok::Period)) take();
    }

    MethodDef method(bool classSide) {
        MethodDef m;
        m.pos = cur().pos;
        m.classSide = classSide;
        if (at(Tok::Ident)) {
            m.selector = take().text;
        } else if (atBinaryOp()) {
            m.selector = take().text;
            Token a = expect(Tok::Ident, "an argument name");
            m.args.push_back(a.text);
            m.argPos.push_back(a.pos);
        } else if (at(Tok::Keyword)) {
            while (at(Tok::Keyword)) {
                m.selector += take().text;
                Token a = expect(Tok::Ident, "an argument name");
                m.args.push_back(a.text);
                m.argPos.push_back(a.pos);
            }
        } else {
            fail(cur().pos, "expected a method pattern");
        }
        if (!atBinary("=")) fail(cur().pos, "expected '=' after the method pattern");
        take();
        if (at(Tok::Ident) && cur().text == "primitive") {
            m.primitivePos = take().pos;
            m.kernelsOwn = true;
            return m;
        }
        expect(Tok::LParen, "'(' of the method body");
        temporaries(m.temps, m.tempPos);
        primitivePragma(m);
        statements(m.body, Tok::RParen);
        expect(Tok::RParen, "')'");
        splitLongSequences(m.body);
        return m;
    }

    // After an error in the method whose pattern starts at token [start]:
    // moves past the parenthesis that closes its body, so that the method
    // after it is read.  False when the class or the file ends first: every
    // later error would be a consequence of the one met.
    bool skipMethod(size_t start) {
        k = start;
        while (!at(Tok::LParen)) {
            if (at(Tok::End) || at(Tok::RParen)) return false;
            take();
        }
        for (int open = 0;; take()) {
            if (at(Tok::End)) return false;
            if (at(Tok::LParen)) open++;
            if (at(Tok::RParen) && --open == 0) break;
        }
        take();
        return true;
    }

    // An error that ends the class file, once reported.
    struct Abandoned {};

    void classBody(ClassDef &c) {
        expect(Tok::LParen, "'(' of the class body");
        temporaries(c.instVars, c.instVarPos);
        bool classSide = false;
        while (!at(Tok::RParen)) {
            if (at(Tok::End)) fail(cur().pos, "expected ')' at the end of the class");
            if (at(Tok::Separator)) {
                if (classSide) diags.error(file, cur().pos, "a second '----' in one class");
                take();
                classSide = true;
                temporaries(c.classVars, c.classVarPos);
                continue;
            }
            size_t start = k;
            try {
                c.methods.push_back(method(classSide));
            } catch (const Diag &d) {
                diags.add(d);
                if (diags.full() || !skipMethod(start)) throw Abandoned{};
            }
        }
        take();
        if (!at(Tok::End)) fail(cur().pos, "text after the end of the class");
    }

    void classDef(ClassDef &c) {
        c.pos = cur().pos;
        c.name = expect(Tok::Ident, "a class name").text;
        // Object written without a superclass is the root, as `Object = nil`.
        c.superName = c.name == "Object" ? "nil" : "Object";
        if (!atBinary("=")) fail(cur().pos, "expected '=' after the class name");
        take();
        c.superPos = cur().pos;
        if (at(Tok::Ident)) c.superName = take().text;
        classBody(c);
    }
};

} // namespace

bool tokenize(const std::string &source, const std::string &file, std::vector<Token> &out,
              Diag &diag) {
    out.clear();
    Lexer lx{source, file, textStart(source), Pos{}, out};
    try {
        lx.run();
    } catch (const Diag &d) {
        diag = d;
        return false;
    }
    return true;
}

bool parseClass(const std::string &source, const std::string &file, ClassDef &out, Diags &diags) {
    out = ClassDef{};
    out.file = file;
    int before = diags.errors;
    std::vector<Token> toks;
    Diag lexical;
    bool lexed = tokenize(source, file, toks, lexical);
    // After a lexical error the tokens before it are parsed on their own,
    // for the class and the methods they hold whole: what the parse meets
    // from the cut on is a consequence of the cut, and is not reported.
    Diags cut;
    if (!lexed) {
        toks.emplace_back();
        toks.back().pos = lexical.pos;
    }
    Parser p{toks, file, lexed ? diags : cut};
    try {
        p.classDef(out);
    } catch (const Diag &d) {
        p.diags.add(d);
    } catch (const Parser::Abandoned &) {
    }
    if (!lexed) {
        for (Diag &d : cut.list)
            if (d.pos.line < lexical.pos.line || (d.pos.line == lexical.pos.line && d.pos.col < lexical.pos.col))
                diags.add(std::move(d));
        diags.add(lexical);
    }
    return diags.errors == before;
}

} // namespace stc
