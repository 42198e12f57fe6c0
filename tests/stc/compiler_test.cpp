// The Smalltalk compiler: bytecodes for each construct, the header forms,
// every error message, the translator's structural rules over the whole
// kernel, and images that load in the engine and pass its checkers.
#include "mman/mmLoad.h"
#include "mman/mmObjCheck.h"
#include "mman/mmOldRt.h"
#include "mman/mmVerify.h"
#include "stc/bytecodeRules.h"
#include "stc/scCompile.h"
#include "stc/scImage.h"
#include "support/imageHeap.h"
#include "tran/nmLookup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <memory>
#include <map>
#include <random>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace imagewriter;
using stctest::decodeMethod;
using stctest::Decoded;

namespace {

typedef std::vector<unsigned char> Bytes;

// The errors of [diags], one a line (no newline after the last), and its
// warnings.
std::string errorsOf(const stc::Diags &diags) {
    std::string all;
    for (const stc::Diag &d : diags.list)
        if (d.severity == stc::Severity::Error) all += (all.empty() ? "" : "\n") + d.text();
    return all;
}
std::vector<std::string> warningsOf(const stc::Diags &diags) {
    std::vector<std::string> all;
    for (const stc::Diag &d : diags.list)
        if (d.severity == stc::Severity::Warning) all.push_back(d.text());
    return all;
}

// One method compiled into a class T with instance variables a and b.
struct Compiled {
    Graph g;
    ObjId method = noObj;
    std::string error;                 // every error, one a line
    std::vector<std::string> warnings;
    Decoded d;
    // The compiled method that a literal of this method holds (a block).
    Decoded literalMethod(size_t i) const {
        Value v = d.literals.at(i);
        const Obj &o = g.obj(refId(v));
        ObjId m = o.cls == g.classNamed("BlockClosure") ? refId(o.slots[0]) : refId(v);
        return decodeMethod(g, m);
    }
};

Compiled compile(const std::string &methodSource, const std::string &className = "T",
                 bool lineTables = false) {
    Compiled c;
    WrittenImage img;
    buildKernel(ImageOptions{}, img);
    c.g = std::move(img.graph);
    stc::ClassDef cls;
    stc::Diags diags;
    std::string src = className + " = ( | a b | " + methodSource + " )";
    if (!stc::parseClass(src, "t.som", cls, diags) || cls.methods.empty()) {
        c.error = errorsOf(diags);
        return c;
    }
    stc::MethodTarget t;
    t.methodClass = c.g.defineClass(className, "Object", fmt::fixed(2));
    t.instVars = {"a", "b"};
    t.lineTables = lineTables;
    stc::GlobalLookup globals = [&](const std::string &name, bool create) -> ObjId {
        auto it = c.g.globals().find(name);
        if (it != c.g.globals().end()) return it->second;
        return create ? c.g.binding(name) : noObj;
    };
    c.method = stc::compileMethod(c.g, cls.methods.at(0), t, globals, "t.som", diags);
    c.warnings = warningsOf(diags);
    if (c.method == noObj) c.error = errorsOf(diags);
    else c.d = decodeMethod(c.g, c.method);
    return c;
}

std::string hex(const Bytes &b) {
    std::string s;
    char buf[8];
    for (unsigned char x : b) {
        std::snprintf(buf, sizeof buf, "%s%d", s.empty() ? "" : " ", x);
        s += buf;
    }
    return s;
}

struct CodeCase {
    const char *source;
    Bytes code;
};

// Bytecodes of the method (after the header) for each construct.
const CodeCase codeCases[] = {
    {"foo = ( ^1 )", {74, 101}},
    {"foo: x = ( ^x )", {16, 101}},
    {"foo = ( ^a )", {0, 101}},
    {"foo = ( a := 3 )", {216, 3, 88, 96}},
    {"foo = ( b := a. ^b )", {0, 89, 1, 101}},
    {"foo = ( | t | t := 5. ^t )", {216, 5, 76, 16, 101}},
    {"foo = ( ^$a )", {215, 97, 101}},
    // A UTF-8 character literal is its code (ж U+0436, 😀 U+1F600), and a
    // byte no character holds is 0xDC00 + the byte, as Strings count it.
    {"foo = ( ^$\xD0\xB6 )", {201, 4, 215, 0x36, 101}},
    {"foo = ( ^$\xF0\x9F\x98\x80 )", {248, 1, 0xF6, 215, 0x00, 101}},
    {"foo = ( ^$\xD0 )", {201, 0xDC, 215, 0xD0, 101}},
    {"foo = ( ^300 )", {249, 1, 44, 101}},
    // Signed 16 bits, widened by the extension: -2, -32770 and 65535.
    {"foo = ( ^-2 )", {249, 255, 254, 101}},
    {"foo = ( ^-32770 )", {201, 1, 249, 255, 254, 101}},
    {"foo = ( ^65535 )", {201, 1, 249, 127, 255, 101}},
    {"foo = ( ^nil )", {98}},
    {"foo = ( ^true )", {99}},
    {"foo = ( ^thisContext )", {84, 101}},
    // A class is read from its binding; a global unbound at compile time
    // sends self unknownGlobal: #Foo while it is nil.
    {"foo = ( ^Object )", {52, 101}},
    {"foo = ( ^Foo )", {52, 104, 70, 182, 195, 102, 68, 29, 130, 101}},
    {"foo = ( ^[zork] )", {68, 250, 0, 1, 101}},
    // Arguments may be assigned; statements after a return are dropped.
    {"foo: x = ( x := 1. ^x )", {74, 76, 16, 101}},
    {"foo = ( ^1. self bar. ^2 )", {74, 101}},
    {"foo = ( ^self bar )", {152, 101}},
    {"foo: x = ( ^x bar )", {16, 112, 101}},
    {"foo: x = ( ^x + 1 )", {16, 200, 101}},
    {"foo: x = ( ^x - 2 )", {16, 75, 161, 101}},
    {"foo: x = ( ^x at: 1 put: 2 )", {16, 74, 75, 177, 101}},
    {"foo: x = ( ^x == nil )", {16, 70, 182, 101}},
    // Identity between two values that may be LargeIntegers is a real send;
    // ~~ is its negation (send == then not).
    {"foo: x = ( ^x == a )", {16, 0, 128, 101}},
    {"foo: x = ( ^x ~~ a )", {16, 0, 128, 113, 101}},
    {"foo: x = ( ^x == 3 )", {16, 216, 3, 182, 101}},
    {"foo: x = ( ^x == 1073741824 )", {16, 28, 129, 101}},
    {"foo: x = ( ^x bar: 1 baz: 2 )", {16, 74, 75, 144, 101}},
    {"foo: x = ( ^x bar: 1 baz: 2 qux: 0 )", {16, 74, 75, 73, 241, 96, 101}},
    {"foo = ( ^super foo )", {68, 28, 242, 1, 101}},
    {"foo: x = ( x bar; baz: 1; qux )", {16, 104, 112, 105, 74, 129, 106, 114, 102, 96}},
    {"foo: x = ( ^x ifTrue: [1] ifFalse: [2] )", {16, 193, 74, 107, 75, 101}},
    {"foo: x = ( x ifTrue: [self bar] )", {16, 193, 152, 102, 96}},
    {"foo: x = ( ^x and: [a] )", {16, 193, 0, 107, 72, 101}},
    {"foo: x = ( ^x ifNil: [1] )", {16, 104, 70, 182, 193, 102, 74, 101}},
    {"foo: x = ( ^x ifNotNil: [:y | y bar] )", {16, 104, 70, 179, 194, 77, 17, 112, 101}},
    {"foo: x = ( ^x ifNil: [1] ifNotNil: [:y | y] )", {16, 104, 70, 179, 194, 77, 17, 108, 102, 74, 101}},
    {"foo = ( | i | i := 0. [i < 10] whileTrue: [i := i + 1] )",
     {73, 76, 103, 16, 216, 10, 162, 196, 16, 200, 76, 227, 245, 96}},
    {"foo = ( 1 to: 3 do: [:i | self bar: i] )",
     {74, 76, 103, 16, 216, 3, 164, 232, 9, 68, 16, 128, 102, 16, 200, 76, 227, 240, 96}},
    {"foo = ( <primitive: 60> ^nil )", {254, 0, 60, 67, 102, 98}},
    // Blocks: a copying block that copies self, a full block for the
    // return from its home, a clean block as a literal closure, and a
    // variable shared through a temp vector.
    {"foo = ( ^[self bar] )", {68, 250, 0, 1, 101}},
    {"foo = ( #(1) do: [:e | ^e] )", {28, 207, 1, 130, 102, 96}},
    {"foo = ( ^[:x | x] )", {28, 101}},
    {"foo = ( | t | [t := 1] value. ^t )", {212, 0, 76, 16, 250, 0, 1, 183, 102, 217, 0, 101}},
};

TEST(StcBytecodes, EachConstruct) {
    for (const CodeCase &k : codeCases) {
        Compiled c = compile(k.source);
        ASSERT_EQ(c.error, "") << k.source;
        EXPECT_EQ(hex(c.d.code), hex(k.code)) << k.source;
        EXPECT_EQ(stctest::checkMethod(c.g, c.method), "") << k.source;
    }
}

TEST(StcBytecodes, BlockBodies) {
    struct BlockCase { const char *source; size_t literal; Bytes code; int numArgs; };
    const BlockCase cases[] = {
        // Copied self is local 0 of the block, after its (no) arguments.
        {"foo = ( ^[self bar] )", 0, {203, 1, 16, 112, 101}, 0},
        {"foo = ( #(1) do: [:e | ^e] )", 1, {16, 222, 1}, 1},
        {"foo = ( | t | [t := 1] value. ^t )", 0, {203, 1, 74, 220, 0, 217, 0, 101}, 0},
        // An instance variable through copied self; a read-only outer
        // argument copied as a value.
        {"foo: x = ( ^[a + x] )", 0, {203, 2, 217, 0, 17, 160, 101}, 0},
        // Two levels of blocks: the inner return leaves both.
        {"foo = ( ^[[^1] value] )", 0, {207, 0, 183, 101}, 0},
        {"foo = ( ^[] )", 0, {98}, 0},
    };
    for (const BlockCase &k : cases) {
        Compiled c = compile(k.source);
        ASSERT_EQ(c.error, "") << k.source;
        Decoded b = c.literalMethod(k.literal);
        EXPECT_TRUE(b.block) << k.source;
        EXPECT_EQ(b.numArgs, k.numArgs) << k.source;
        EXPECT_EQ(hex(b.code), hex(k.code)) << k.source;
    }
    // The inner block of [[^1] value] returns two levels out, and the
    // outer one keeps its context so the return can find the home.
    Compiled c = compile("foo = ( ^[[^1] value] )");
    ASSERT_EQ(c.error, "");
    EXPECT_EQ(hex(c.d.code), hex({207, 0, 101}));
    Decoded outer = c.literalMethod(0);
    Decoded inner = decodeMethod(c.g, refId(outer.literals.at(0)));
    EXPECT_EQ(hex(inner.code), hex({74, 222, 2}));
}

TEST(StcBytecodes, LoopsNestAndDeadCodeIsDropped) {
    // A return in a loop body: the loop still closes with its back jump.
    Compiled c = compile("foo = ( [:x | x] value: 1. [true] whileTrue: [^1]. [a] whileFalse: [b := 1] )");
    ASSERT_EQ(c.error, "");
    EXPECT_EQ(stctest::checkMethod(c.g, c.method), "");
    // Statements after an inlined branch that returns on both sides are dead.
    Compiled d = compile("foo: x = ( x ifTrue: [^1] ifFalse: [^2]. ^3 )");
    ASSERT_EQ(d.error, "");
    EXPECT_EQ(hex(d.d.code), hex({16, 193, 74, 101, 75, 101}));
}

// Jumps at the distances where their encoding changes (a long form's high
// byte, an extension past 1,023 bytes, a second extension byte past 255
// KiB is beyond any method) and across most of the code one method holds:
// every target is an instruction's start with the same operand stack.
TEST(StcBytecodes, JumpsAtTheirEdges) {
    auto statements = [](int n) {
        std::string s;
        for (int i = 0; i < n; i++) s += "b := a. ";
        return s;
    };
    std::vector<std::string> sources;
    for (int n : {2, 3, 4, 127, 128, 129, 510, 511, 512, 513, 514, 990})
        for (const char *form : {"foo = ( a ifTrue: [%]. ^b )", "foo = ( [a] whileTrue: [%]. ^b )",
                                 "foo = ( ^a ifTrue: [%1] ifFalse: [%2] )"}) {
            std::string src = form;
            for (size_t at; (at = src.find('%')) != std::string::npos;) src.replace(at, 1, statements(n));
            sources.push_back(src);
        }
    // A loop around operands with inlined blocks between them: its back
    // jump spans nearly the most code one block may have.
    std::string operand = "(a ifTrue: [" + statements(700) + "1] ifFalse: [2])";
    std::string sum = operand;
    for (int i = 1; i < 5; i++) sum += " + " + operand;
    sources.push_back("foo = ( [a] whileTrue: [b := " + sum + "]. ^b )");
    for (const std::string &src : sources) {
        Compiled c = compile(src);
        ASSERT_EQ(c.error, "") << src.substr(0, 60);
        size_t longest = 0;
        for (size_t id = 0; id < c.g.size(); id++) {
            ObjId o = ObjId(id);
            if (o != c.method && c.g.obj(o).cls != c.g.classNamed("CompiledBlock")) continue;
            EXPECT_EQ(stctest::checkMethod(c.g, o), "") << src.substr(0, 60);
            longest = std::max(longest, decodeMethod(c.g, o).code.size());
        }
        if (&src == &sources.back()) {
            EXPECT_GT(longest, stc::maxCodeBytes * 8 / 10);
        }
    }
}

TEST(StcHeaders, FormsBySize) {
    // Up to three bytecodes packed in the SmallInteger, frameless.
    Compiled s = compile("foo = ( ^a )");
    EXPECT_TRUE(s.d.smallForm);
    EXPECT_EQ(s.d.frameSize, 0);
    // Four to six: the last literal carries three more.
    Compiled six = compile("foo: x = ( ^x bar: 1 baz: 2 )");
    EXPECT_TRUE(six.d.smallForm);
    EXPECT_EQ(six.d.frameSize, 12);
    EXPECT_EQ(six.d.literals.size(), 1u);
    EXPECT_EQ(six.g.obj(six.method).slots.size(), size_t(cmNamedSlots) + 2);
    // Longer: a one-byte header.
    Compiled one = compile("foo: x = ( ^x bar: a baz: b qux: 3 )");
    EXPECT_FALSE(one.d.smallForm);
    EXPECT_FALSE(one.d.fourByteHeader);
    EXPECT_EQ(one.d.numArgs, 1);
    // Four arguments, four temporaries or a large frame: the four-byte header.
    Compiled four = compile("a: p b: q c: r d: s = ( | t u v w | t := p. u := q. v := r. w := s. ^t )");
    EXPECT_TRUE(four.d.fourByteHeader);
    EXPECT_EQ(four.d.numArgs, 4);
    EXPECT_EQ(four.d.numTemps, 4);
    EXPECT_GE(four.d.frameSize, 4 + 4 + 1);
    std::string deep = "foo = ( ^self a: 1 b: 2 c: 3 d: 4 e: 5 f: 6 g: 7 h: (1 + (2 + (3 + (4 + 5)))) )";
    Compiled big = compile(deep);
    ASSERT_EQ(big.error, "");
    EXPECT_TRUE(big.d.fourByteHeader);
    EXPECT_GT(big.d.frameSize, 12);
    EXPECT_EQ(stctest::checkMethod(big.g, big.method), "");
    // The unwind mark of ensure:, and the context flag of context classes.
    Compiled ens = compile("ensure: aBlock = ( | r | r := self value. aBlock value. ^r )");
    EXPECT_TRUE(ens.d.unwindMark);
}

// A read of a name no variable, field or bound global has is warned about
// where it stands (and still compiles); the others are not.
TEST(StcErrors, UnknownNamesAreWarnings) {
    Compiled c = compile("foo: x = ( | t | t := x. ^Pointe new + a + t + Object + [Zork] value )");
    EXPECT_EQ(c.error, "");
    EXPECT_EQ(c.warnings, (std::vector<std::string>{"t.som:1:41: warning: unknown name Pointe",
                                                     "t.som:1:72: warning: unknown name Zork"}));
}

// The line table: every send (a self send folded into one bytecode too)
// with its bytecode offset and line, three bytes each, as the last literal;
// such a method keeps its bytecodes in a byte object even when they would
// fit a SmallInteger, and a method without sends has no table.
TEST(StcLines, SendsKeepTheirLines) {
    Compiled c = compile("foo = ( self bar.\n  a baz: 1.\n\n  ^a + 1 )", "T", true);
    ASSERT_EQ(c.error, "");
    ASSERT_FALSE(c.d.literals.empty());
    const Obj &t = c.g.obj(refId(c.d.literals.back()));
    EXPECT_EQ(t.cls, c.g.classNamed("ByteArray"));
    std::vector<std::pair<int, int>> entries;
    for (size_t i = 0; i + 5 < t.bytes.size(); i += 6)
        entries.push_back({t.bytes[i] << 16 | t.bytes[i + 1] << 8 | t.bytes[i + 2],
                           t.bytes[i + 3] << 16 | t.bytes[i + 4] << 8 | t.bytes[i + 5]});
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].second, 1);
    EXPECT_EQ(entries[1].second, 2);
    EXPECT_EQ(entries[2].second, 4);
    for (auto [offset, line] : entries) EXPECT_LT(size_t(offset), c.d.code.size()) << line;
    EXPECT_LT(entries[0].first, entries[1].first);
    EXPECT_LT(entries[1].first, entries[2].first);

    Compiled shortSend = compile("foo = ( ^a bar )", "T", true);
    EXPECT_FALSE(shortSend.d.smallForm);
    Compiled noSend = compile("foo = ( ^a )", "T", true);
    EXPECT_TRUE(noSend.d.literals.empty());
}

TEST(StcErrors, EveryMessage) {
    struct ErrorCase { const char *source; const char *error; };
    // Columns count from 1 in the line "T = ( | a b | " + source + " )".
    const ErrorCase cases[] = {
        {"foo = ( self := 1 )", "t.som:1:23: error: cannot assign to 'self'"},
        {"foo = ( super := 1 )", "t.som:1:23: error: cannot assign to 'super'"},
        {"foo = ( ^[nil := 1] )", "t.som:1:25: error: cannot assign to 'nil'"},
        {"foo = ( true := false )", "t.som:1:23: error: cannot assign to 'true'"},
        // Globals are written through system global:put: alone.
        {"foo = ( count := a + 1 )", "t.som:1:23: error: unknown variable count"},
        {"foo = ( ^[:x | Integer := x] )", "t.som:1:30: error: unknown variable Integer"},
        {"a: x b: x = ( )", "t.som:1:23: error: 'x' is declared twice"},
        {"foo = ( ^[:y :y | y] )", "t.som:1:29: error: 'y' is declared twice"},
        {"foo = ( ^[:y | | y | y] )", "t.som:1:32: error: 'y' is declared twice"},
        {"foo = ( <primitive: 70000> )", "t.som:1:35: error: bad primitive number"},
        {"foo = ( <primitive: x> )", "t.som:1:35: error: bad primitive number"},
        {"foo = ( ^1 + )", "t.som:1:28: error: expected an expression"},
        {"foo = ( ^'abc )", "t.som:1:24: error: unterminated string"},
        {"foo = ( | t t | )", "t.som:1:27: error: 't' is declared twice"},
        {"foo = primitive", "t.som:1:21: error: a primitive method is written <primitive: N>"},
        {"foo = ( ^1 ) bar ( )", "t.som:1:32: error: expected '=' after the method pattern"},
        {"foo = ( x foo; )", "t.som:1:30: error: expected a message after ';'"},
        {"foo = ( super foo; bar )", "t.som:1:29: error: a cascade cannot go to super"},
        {"foo = ( ^[:x x] )", "t.som:1:28: error: expected '|' after the block arguments"},
        {"foo = ( ^[1 )", "t.som:1:27: error: expected '.' or the end of the statements"},
        {"foo = ( <primitive: 3 )", "t.som:1:37: error: expected '>' after the primitive number"},
        {"foo = ( ^#(1 ^ 2) )", "t.som:1:28: error: bad literal array element"},
        {"foo = ( ^# )", "t.som:1:24: error: bad symbol literal"},
        {"foo = ( ^1 ` )", "t.som:1:26: error: unexpected character '`'"},
        // A character is named whole, columns count characters, and a byte
        // no character holds is named by its value.
        {"foo = ( ^'\xC3\xA9' \xD0\xB6 )", "t.som:1:28: error: unexpected character '\xD0\xB6'"},
        {"foo = ( ^1 \xF0\x9F\x98\x80 )", "t.som:1:26: error: unexpected character '\xF0\x9F\x98\x80'"},
        {"foo = ( ^1 \xD0 )", "t.som:1:26: error: unexpected byte 0xD0"},
        {"foo = ( ^1 \xED\xA0\x80 )", "t.som:1:26: error: unexpected byte 0xED"},
        {"foo = ( ^(1 2) )", "t.som:1:27: error: expected ')'"},
    };
    for (const ErrorCase &k : cases) {
        Compiled c = compile(k.source);
        EXPECT_EQ(c.error, k.error) << k.source;
    }
}

// Errors outside a method body: the class syntax around the methods, and
// what the tokenizer finds unfinished at the end of the file.
TEST(StcErrors, ClassFileMessages) {
    struct ClassFileCase { const char *source, *error; };
    const ClassFileCase cases[] = {
        {"T ( )", "c.som:1:3: error: expected '=' after the class name"},
        {"T = ( foo = ( ^1 )", "c.som:1:19: error: expected ')' at the end of the class"},
        {"T = ( ) extra", "c.som:1:9: error: text after the end of the class"},
        {"T = ( a = ( ) ---- b = ( ) ---- c = ( ) )", "c.som:1:28: error: a second '----' in one class"},
        {"T = ( 3 = ( ) )", "c.som:1:7: error: expected a method pattern"},
        {"T = ( foo = ( 3; bar ) )", "c.som:1:16: error: a cascade needs a message before ';'"},
        {"T = ( foo = ( self bar; baz qux ) )", "c.som:1:25: error: a cascade part sends exactly one message"},
        {"T = ( foo = ( \"never closed ) )", "c.som:1:15: error: unterminated comment"},
        {"T = ( foo = ( ^$", "c.som:1:16: error: character literal without a character"},
        {"T = ( foo = ( ^#(1 2", "c.som:1:16: error: unterminated literal array"},
        {"T = ( foo = ( ^[1.", "c.som:1:19: error: expected ']'"},
        {"T = ( foo = ( 1.", "c.som:1:17: error: expected ')'"},
    };
    for (const ClassFileCase &k : cases) {
        stc::ClassDef cls;
        stc::Diags diags;
        EXPECT_FALSE(stc::parseClass(k.source, "c.som", cls, diags)) << k.source;
        EXPECT_EQ(errorsOf(diags), k.error) << k.source;
    }
}

// A cascade of more parts than one sequence takes is a block evaluated
// with the receiver, its parts cut into runs as a long sequence is: more
// selectors than one method has literals compile, each block within its
// limits.  A cascade to super is still refused.
TEST(StcBytecodes, LongCascadesBecomeEvaluatedBlocks) {
    std::string body = "foo = ( ^self s0";
    for (int i = 1; i <= stc::maxLiterals; i++) body += "; s" + std::to_string(i);
    body += " )";
    Compiled c = compile(body);
    ASSERT_EQ(c.error, "");
    size_t blocks = 0, most = 0;
    for (size_t id = 0; id < c.g.size(); id++) {
        if (c.g.obj(ObjId(id)).cls != c.g.classNamed("CompiledBlock")) continue;
        blocks++;
        EXPECT_EQ(stctest::checkMethod(c.g, ObjId(id)), "");
        most = std::max(most, decodeMethod(c.g, ObjId(id)).literals.size());
    }
    EXPECT_GT(blocks, size_t(stc::maxLiterals) / stc::maxNodesInOneSequence);
    EXPECT_LE(most, stc::maxNodesInOneSequence);
    std::string toSuper = "foo = ( super s0";
    for (int i = 1; i <= 3000; i++) toSuper += "; s" + std::to_string(i);
    EXPECT_EQ(compile(toSuper + " )").error, "t.som:1:29: error: a cascade cannot go to super");
}

// Code that cannot be cut: operands that stay on the stack with inlined
// blocks between them.  Up to maxCodeBytes in one method compile; the node
// whose code passes them is refused, inside the operand that passes them.
TEST(StcErrors, CodeOfOneMethodOrBlock) {
    std::string statements;
    for (int i = 0; i < 390; i++) statements += "b := b + 1. ";
    std::string operand = "(a ifTrue: [" + statements + "1] ifFalse: [2])";
    auto sum = [&](int n) {
        std::string e = operand;
        for (int i = 1; i < n; i++) e += " + " + operand;
        return "foo = ( ^" + e + " )";
    };
    Compiled fits = compile(sum(8));
    ASSERT_EQ(fits.error, "");
    size_t most = 0;
    for (size_t id = 0; id < fits.g.size(); id++)
        if (fits.g.obj(ObjId(id)).cls == fits.g.classNamed("CompiledBlock"))
            most = std::max(most, decodeMethod(fits.g, ObjId(id)).code.size());
    EXPECT_GT(most, stc::maxCodeBytes * 9 / 10);
    std::string source = sum(9);
    Compiled over = compile(source);
    const std::string tail = ": method too large: its code passes 16384 bytes in one method or block";
    ASSERT_GT(over.error.size(), tail.size());
    EXPECT_EQ(over.error.substr(over.error.size() - tail.size()), tail);
    int col = std::stoi(over.error.substr(std::string("t.som:1:").size()));
    size_t lastOperand = std::string("T = ( | a b | ").size() + source.rfind(operand);
    EXPECT_GT(size_t(col), lastOperand) << over.error;
    EXPECT_LT(size_t(col), lastOperand + operand.size()) << over.error;
}

// A NUL byte in a source is a character inside a string, a comment or a
// character literal; anywhere else it is refused where it stands.
TEST(StcErrors, NulBytes) {
    const std::string nul(1, '\0');
    struct NulCase { std::string source, error; };
    const NulCase cases[] = {
        {"foo = ( ^1" + nul + " )", "t.som:1:25: error: unexpected NUL byte"},
        {"foo = ( ^1. " + nul + "2 )", "t.som:1:27: error: unexpected NUL byte"},
        {"foo = ( ^#" + nul + " )", "t.som:1:25: error: unexpected NUL byte"},
        {"foo = ( \"a" + nul + "b\" ^'a" + nul + "b' )", ""},
        {"foo = ( ^$" + nul + " )", ""},
    };
    for (const NulCase &k : cases) {
        Compiled c = compile(k.source);
        EXPECT_EQ(c.error, k.error) << k.source;
    }
    Compiled str = compile(cases[3].source);
    ASSERT_EQ(str.d.literals.size(), 1u);
    EXPECT_EQ(str.g.obj(refId(str.d.literals[0])).bytes, (std::vector<q8>{'a', 0, 'b'}));
    EXPECT_EQ(compile(cases[4].source).d.code, (Bytes{215, 0, 101}));
}

// A long sequence of statements is cut into blocks evaluated in place, each
// with literals of its own; the last block answers the body's value.
TEST(StcBytecodes, LongSequencesBecomeEvaluatedBlocks) {
    std::string body = "foo = ( | t | t := 0. ";
    for (int i = 0; i < 70000; i++) body += "t := t + 's" + std::to_string(i) + "' size. ";
    body += "^[:x | x. ";
    for (int i = 0; i < 3000; i++) body += "x foo" + std::to_string(i) + ". ";
    body += "x] )";
    Compiled c = compile(body);
    ASSERT_EQ(c.error, "");
    EXPECT_LT(c.d.literals.size(), 500u);
    size_t blocks = 0, most = 0;
    for (size_t id = 0; id < c.g.size(); id++) {
        if (c.g.obj(ObjId(id)).cls != c.g.classNamed("CompiledBlock")) continue;
        blocks++;
        EXPECT_EQ(stctest::checkMethod(c.g, ObjId(id)), "");
        Decoded b = decodeMethod(c.g, ObjId(id));
        most = std::max(most, b.code.size());
    }
    EXPECT_GT(blocks, 70000u * 7 / stc::maxNodesInOneSequence);
    EXPECT_LT(most, 4 * stc::maxNodesInOneSequence);
}

// A magnitude (least significant byte first) as decimal digits, by long
// division: what an integer literal's magnitude must read back as.
std::string decimalOf(std::vector<q8> mag) {
    std::string digits;
    while (!mag.empty()) {
        unsigned rest = 0;
        for (size_t i = mag.size(); i-- > 0;) {
            unsigned v = rest * 256 + mag[i];
            mag[i] = q8(v / 10);
            rest = v % 10;
        }
        digits += char('0' + rest);
        while (!mag.empty() && mag.back() == 0) mag.pop_back();
    }
    std::reverse(digits.begin(), digits.end());
    return digits.empty() ? "0" : digits;
}

// Integer literals of any length read back as their digits, at the sizes
// where their conversion cuts them in two and multiplies by halves; one
// written with leading zeros is the value it names, a SmallInteger when
// it fits.
TEST(StcBytecodes, LongIntegerLiterals) {
    WrittenImage img;
    buildKernel(ImageOptions{}, img);
    Graph &g = img.graph;
    std::mt19937 rng(81);
    std::vector<std::string> cases = {std::string("1") + std::string(4000, '0'), std::string(3000, '9')};
    for (size_t n : {13, 287, 288, 289, 576, 577, 1153, 2305, 6000}) {
        std::string d(1, char('1' + rng() % 9));
        while (d.size() < n) d += char('0' + rng() % 10);
        cases.push_back(d);
    }
    for (const std::string &digits : cases) {
        stc::Literal lit(stc::LitKind::Integer, digits);
        const Obj &o = g.obj(refId(stc::literalValue(g, lit)));
        EXPECT_EQ(o.cls, g.classNamed("LargePositiveInteger"));
        EXPECT_EQ(decimalOf(o.bytes), digits) << digits.size();
    }
    EXPECT_EQ(stc::literalValue(g, stc::Literal(stc::LitKind::Integer, "0000000000000042")), smallInt(::oopInt(42)));
    EXPECT_EQ(stc::literalValue(g, stc::Literal(stc::LitKind::Integer, "0000000000000000")), smallInt(::oopInt(0)));
    const Obj &large = g.obj(refId(stc::literalValue(g, stc::Literal(stc::LitKind::Integer, "0000001234567890123"))));
    EXPECT_EQ(decimalOf(large.bytes), "1234567890123");
    EXPECT_EQ(large.bytes.size(), 6u);
}

// In a literal array a minus before a number negates it, at any size and,
// as SOM reads it, at any distance; a minus before anything else, and a
// run of operator characters, is a symbol.
TEST(StcBytecodes, NegativeNumbersInLiteralArrays) {
    Compiled c = compile("foo = ( ^#(-1 -200.0 - 3 -12345678901234567890 #(-4) - a --5) )");
    ASSERT_EQ(c.error, "");
    const Obj &a = c.g.obj(refId(c.d.literals.at(0)));
    ASSERT_EQ(a.slots.size(), 9u);
    EXPECT_EQ(a.slots[0], smallInt(::oopInt(-1)));
    EXPECT_EQ(c.g.obj(refId(a.slots[1])).cls, c.g.classNamed("Double"));
    EXPECT_EQ(a.slots[2], smallInt(::oopInt(-3)));
    EXPECT_EQ(c.g.obj(refId(a.slots[3])).cls, c.g.classNamed("LargeNegativeInteger"));
    EXPECT_EQ(c.g.obj(refId(a.slots[4])).slots.at(0), smallInt(::oopInt(-4)));
    EXPECT_EQ(a.slots[5], c.g.symbolV("-"));
    EXPECT_EQ(a.slots[6], c.g.symbolV("a"));
    EXPECT_EQ(a.slots[7], c.g.symbolV("--"));
    EXPECT_EQ(a.slots[8], smallInt(::oopInt(5)));
}

// Runs of operator characters and negative numbers as SOM reads them: a run
// is one operator whatever follows it, a bar among its characters too, and
// a minus before a number where an operand stands is a negative literal at
// any distance.  Each pair compiles alike, and x--2 is no x - -2.
TEST(StcBytecodes, OperatorRunsAndNegativeNumbers) {
    const std::pair<const char *, const char *> alike[] = {
        {"^x--2", "^x -- 2"},       {"^x+-3", "^x +- 3"},         {"^x>=-4", "^x >=- 4"},
        {"^x||5", "^x || 5"},       {"^x|-6", "^x |- 6"},         {"^x - -2", "^x - - 2"},
        {"^x -2", "^x - 2"},        {"^x max: - 7", "^x max: -7"},
        {"^- 2.5 abs", "^-2.5 abs"}, {"x foo; -8", "x foo; - 8"},
    };
    for (auto [a, b] : alike) {
        Compiled ca = compile(std::string("foo: x = ( ") + a + " )");
        Compiled cb = compile(std::string("foo: x = ( ") + b + " )");
        ASSERT_EQ(ca.error, "") << a;
        ASSERT_EQ(cb.error, "") << b;
        EXPECT_EQ(hex(ca.d.code), hex(cb.d.code)) << a;
        EXPECT_EQ(ca.d.literals, cb.d.literals) << a;
    }
    Compiled runs = compile("foo: x = ( ^x--2 )");
    Compiled minus = compile("foo: x = ( ^x - -2 )");
    EXPECT_TRUE(hex(runs.d.code) != hex(minus.d.code) || runs.d.literals != minus.d.literals);
    EXPECT_NE(compile("foo = ( ^- x )").error.find("expected an expression"), std::string::npos);
}

// A literal array holds a UTF-8 character literal as one Character, and
// the literal after it reads on from the byte after its last.
TEST(StcBytecodes, UnicodeCharactersInLiteralArrays) {
    Compiled c = compile("foo = ( ^#($\xE2\x82\xAC $b $\xF0\x9F\x98\x80$c) )");
    ASSERT_EQ(c.error, "");
    const Obj &a = c.g.obj(refId(c.d.literals.at(0)));
    ASSERT_EQ(a.slots.size(), 4u);
    EXPECT_EQ(a.slots[0], character(0x20AC));
    EXPECT_EQ(a.slots[1], character('b'));
    EXPECT_EQ(a.slots[2], character(0x1F600));
    EXPECT_EQ(a.slots[3], character('c'));
}

// Sources generated past the limits of the method and block forms.
TEST(StcErrors, FormLimits) {
    auto names = [](const char *prefix, int n, const char *sep) {
        std::string r;
        for (int i = 0; i < n; i++) r += (i ? sep : "") + std::string(prefix) + std::to_string(i);
        return r;
    };
    std::string manyArgs = "k0: a0";
    for (int i = 1; i < 256; i++) manyArgs += " k" + std::to_string(i) + ": a" + std::to_string(i);
    std::string deep = "1";
    for (int i = 0; i < 260; i++) deep = "(1 + " + deep + ")";
    std::string assignAll;
    for (int i = 0; i < 300; i++) assignAll += "t" + std::to_string(i) + " := 1. ";
    // 248 temporaries and one operand make a frame of 255 words; one more
    // temporary passes the frame-size byte.
    struct LimitCase { std::string source, error; };
    const LimitCase cases[] = {
        {manyArgs + " = ( ^a0 )", "t.som:1:15: error: too many arguments"},
        {"foo = ( | " + names("t", 248, " ") + " | ^0 )", ""},
        {"foo = ( | " + names("t", 249, " ") + " | ^0 )", "t.som:1:15: error: method too large: its frame exceeds 255 words"},
        {"foo = ( | " + names("t", 256, " ") + " | ^0 )", "t.som:1:15: error: method too large: too many temporaries and operands"},
        {"foo = ( ^" + deep + " )", "t.som:1:15: error: method too large: too many temporaries and operands"},
        {"foo = ( ^[ | " + names("t", 300, " ") + " | [" + names("t", 300, ". ") + "] ] )",
         "t.som:1:1420: error: a block copies more than 255 values"},
        {"foo = ( | " + names("t", 300, " ") + " | [" + assignAll + "] value )",
         "t.som:1:4124: error: too many variables for a block to reach"},
    };
    for (const LimitCase &k : cases) {
        Compiled c = compile(k.source);
        EXPECT_EQ(c.error, k.error) << k.source.substr(0, 60);
    }
}

// Nesting past the limit is refused where it starts, whichever way the
// source nests (the recursion of the parser, or a chain of messages that
// makes the tree as deep), and nesting just inside it compiles.
TEST(StcErrors, DeepNesting) {
    auto times = [](const std::string &s, int n) {
        std::string r;
        r.reserve(s.size() * size_t(n));
        for (int i = 0; i < n; i++) r += s;
        return r;
    };
    auto blocks = [&](int n) { return times("[", n) + times("]", n); };
    auto parens = [&](int n) { return times("(", n) + "1" + times(")", n); };
    auto arrays = [&](int n) { return "#" + times("(", n) + times(")", n); };
    auto sums = [&](int n) { return "1" + times(" + 1", n); };
    auto unaries = [&](int n) { return "1 abs" + times(" abs", n - 1); };
    auto keywords = [&](int n) { return "1" + times(" max: (1", n) + times(")", n); };
    auto assigns = [&](int n) { return times("a := ", n) + "1"; };
    auto inBlocks = [&](int n, const std::string &e) { return times("[", n) + e + times("]", n); };
    struct DeepCase { std::string expression, error; };
    const DeepCase cases[] = {
        {blocks(10000), "t.som:1:1024: error: too deeply nested"},
        {parens(100000), "t.som:1:1024: error: too deeply nested"},
        {arrays(100000), "t.som:1:1025: error: too deeply nested"},
        {sums(100000), "t.som:1:4018: error: too long a chain of messages: split it into statements"},
        // Past the limit by one: the message past it, not the return above.
        {sums(999), "t.som:1:4018: error: too long a chain of messages: split it into statements"},
        {unaries(100000), "t.som:1:4018: error: too long a chain of messages: split it into statements"},
        // A chain inside nesting that makes most of the levels is a chain;
        // one message after deep nesting is nesting.
        {inBlocks(300, sums(800)), "t.som:1:3118: error: too long a chain of messages: split it into statements"},
        {inBlocks(997, "1 abs abs"), "t.som:1:1027: error: too deeply nested"},
        {keywords(100000), "t.som:1:8031: error: too deeply nested"},
        {assigns(100000), "t.som:1:5024: error: too deeply nested"},
    };
    for (const DeepCase &k : cases) {
        Compiled c = compile("foo = ( ^" + k.expression + " )");
        EXPECT_EQ(c.error, k.error) << k.expression.substr(0, 40);
    }
    // Just inside the limit: a return and a statement take two levels.
    const int inside = stc::maxNesting - 2;
    for (const std::string &e : {blocks(inside), arrays(inside), sums(inside), unaries(inside), assigns(inside)}) {
        Compiled c = compile("foo = ( ^" + e + " )");
        EXPECT_EQ(c.error, "") << e.substr(0, 40);
    }
    // Operands that stay on the stack pass its limit long before.
    Compiled c = compile("foo = ( ^" + parens(inside) + " + " + keywords(inside) + " )");
    EXPECT_EQ(c.error, "t.som:1:15: error: method too large: too many temporaries and operands");
}

// ---- Whole programs ---------------------------------------------------------

std::string writeFile(const std::string &dir, const std::string &name, const std::string &text) {
    for (size_t i = 1; i <= dir.size(); i++)
        if (i == dir.size() || dir[i] == '/') mkdir(dir.substr(0, i).c_str(), 0755);
    std::string path = dir + "/" + name;
    std::ofstream(path) << text;
    return path;
}

const char *demoSource =
    "Demo = (\n"
    "    | count |\n"
    "    run: args = ( count := 0. 1 to: 10 do: [:i | count := count + i]. count println )\n"
    "    ----\n"
    "    | instances |\n"
    "    new = ( instances := (instances ifNil: [0]) + 1. ^super new )\n"
    ")\n";

// The numeric primitives read their receiver without testing its class, so
// only methods of the classes they are meant for may name them.
std::string receiverClassRule(const Graph &g, ObjId method) {
    struct Range { int first, last; std::vector<std::string> classes; };
    const Range ranges[] = {
        {1, 17, {"SmallInteger"}},
        {21, 38, {"LargePositiveInteger", "LargeNegativeInteger"}},
    };
    Decoded d = decodeMethod(g, method);
    if (d.code.size() < 3 || d.code[0] != 254) return "";
    int prim = d.code[1] * 256 + d.code[2];
    ObjId cls = refId(g.obj(method).slots[cmClass]);
    for (const Range &r : ranges) {
        if (prim < r.first || prim > r.last) continue;
        for (const std::string &name : r.classes)
            if (g.classNamed(name) == cls) return "";
        return "primitive " + std::to_string(prim) + " in a method of a class it does not take";
    }
    return "";
}

// Every row of the table of fields the engine trusts or checks names a
// field of the kernel's class at the slot the engine reads: a row that
// missed would guard nothing (stc refuses an assignment by name and slot).
TEST(StcKernel, TheTrustedAndCheckedFieldsAreTheKernelsOwn) {
    struct Row { const char *className, *field; size_t slot; };
    static const Row rows[] = {
#define TRUSTED_FIELD(kind, className, field, slot, rule) {#className, #field, slot},
#define TRUSTED_ELEMENTS(kind, className, rule)
#define CHECKED_FIELD(className, field, slot, guard) {#className, #field, slot},
#include "mman/mmTrustedFields.def"
#undef TRUSTED_FIELD
#undef TRUSTED_ELEMENTS
#undef CHECKED_FIELD
    };
    std::vector<stc::ClassDef> classes;
    stc::Diags diags;
    ASSERT_TRUE(stc::readClassPath(STC_KERNEL_DIR, {}, classes, diags)) << stc::printed(diags);
    auto find = [&](const std::string &name) -> const stc::ClassDef * {
        for (const stc::ClassDef &c : classes)
            if (c.name == name) return &c;
        return nullptr;
    };
    for (const Row &r : rows) {
        // The class's fields, its superclasses' first.
        std::vector<std::string> fields;
        for (const stc::ClassDef *c = find(r.className); c; c = find(c->superName))
            fields.insert(fields.begin(), c->instVars.begin(), c->instVars.end());
        ASSERT_NE(find(r.className), nullptr) << r.className;
        ASSERT_LT(r.slot, fields.size()) << r.className << " " << r.field;
        EXPECT_EQ(fields[r.slot], r.field) << r.className << " slot " << r.slot;
    }
}

TEST(StcPrograms, EveryMethodKeepsTheTranslatorsRules) {
    std::string dir = testScratchDir() + "/stc-rules";
    writeFile(dir, "Demo.som", demoSource);
    std::vector<stc::ClassDef> classes;
    stc::Diags diags;
    ASSERT_TRUE(stc::readClassPath(STC_KERNEL_DIR, {dir}, classes, diags)) << stc::printed(diags);
    WrittenImage img;
    ASSERT_TRUE(stc::buildProgram(classes, stc::BuildOptions{}, img, diags)) << stc::printed(diags);
    ObjId cm = img.graph.classNamed("CompiledMethod"), cb = img.graph.classNamed("CompiledBlock");
    size_t methods = 0;
    for (size_t id = 0; id < img.graph.size(); id++) {
        ObjId o = ObjId(id);
        if (img.graph.obj(o).cls != cm && img.graph.obj(o).cls != cb) continue;
        methods++;
        EXPECT_EQ(stctest::checkMethod(img.graph, o), "") << "method object " << id;
        EXPECT_EQ(receiverClassRule(img.graph, o), "") << "method object " << id;
    }
    EXPECT_GT(methods, 300u);
}

TEST(StcPrograms, ClassDeclarationErrors) {
    struct ClassCase { std::string file, source, error; };
    std::string wide = "W = ( |";
    for (int i = 0; i < 4096; i++) wide += " v" + std::to_string(i);
    wide += " | )";
    // A class object holds its own six fields before the class-side ones.
    auto classSide = [](int n) {
        std::string s = "V = ( ---- |";
        for (int i = 0; i < n; i++) s += " k" + std::to_string(i);
        return s + " | )";
    };
    const ClassCase cases[] = {
        {"B.som", "B = ( foo = ( ) foo = ( ) )", "B.som:1:17: error: method foo is defined twice"},
        {"C.som", "C = ByteArray ( | x | )", "C.som:1:19: error: a byte class cannot have instance variables"},
        {"Object.som", "Object = nil ( | extra | )", "Object.som:1:1: error: class Object is the one every object is built on"},
        {"Class.som", "Class = Object ( | extra | )", "Class.som:1:1: error: class Class is the one every class is built on"},
        {"Metaclass.som", "Metaclass = Class ( | extra | )", "Metaclass.som:1:1: error: class Metaclass is the one every class is built on"},
        {"Metaclass.som", "Metaclass = Vector ( )", "Metaclass.som:1:1: error: class Metaclass is the one every class is built on"},
        {"W.som", wide, "W.som:1:1: error: too many instance variables"},
        {"V.som", classSide(4090), "V.som:1:1: error: too many class-side variables"},
        {"F.som", "F = ( | a b a | )", "F.som:1:13: error: a is already a field of F"},
        {"G.som", "G = Vector ( | first | )", "G.som:1:16: error: first is already a field of Vector"},
        {"H.som", "H = ( ---- | k k | )", "H.som:1:16: error: k is already a class-side variable of H"},
        // SOM's `= primitive` stands only for a method the kernel has.
        {"P.som", "P = ( foo = primitive )", "P.som:1:13: error: a primitive method is written <primitive: N>"},
        {"Integer.som", "Integer = ( zork = primitive )",
         "Integer.som:1:20: error: SOM's primitive zork has no method in the kernel's Integer"},
        {"Block.som", "Block = ( ---- new = primitive )",
         "Block.som:1:22: error: SOM's primitive new has no method in the kernel's BlockClosure class"},
        // The fields the engine relies on: in the kernel class itself, on
        // a class side, in a subclass and from a block.
        {"Behavior.som", "Behavior = ( reformat: f = ( format := f ) )",
         "Behavior.som:1:30: error: cannot assign to 'format': the engine relies on that field"},
        {"R.som", "R = ( ---- rewire = ( superclass := nil ) )",
         "R.som:1:23: error: cannot assign to 'superclass': the engine relies on that field"},
        {"K.som", "K = Class ( swap = ( ^[methodDict := nil] ) )",
         "K.som:1:24: error: cannot assign to 'methodDict': the engine relies on that field"},
        {"B.som", "B = BlockClosure ( rehome = ( outerContext := nil ) )",
         "B.som:1:31: error: cannot assign to 'outerContext': the engine relies on that field"},
    };
    for (const ClassCase &k : cases) {
        std::string dir = testScratchDir() + "/stc-class-" + k.file;
        writeFile(dir, k.file, k.source);
        std::vector<stc::ClassDef> classes;
        stc::Diags diags;
        ASSERT_TRUE(stc::readClassPath(STC_KERNEL_DIR, {dir}, classes, diags)) << stc::printed(diags);
        WrittenImage img;
        EXPECT_FALSE(stc::buildProgram(classes, stc::BuildOptions{}, img, diags)) << k.file;
        std::string text = errorsOf(diags);
        EXPECT_NE(text.find(k.error), std::string::npos) << text;
    }
    // Just inside both counts.
    wide = wide.substr(0, wide.rfind(" v4095")) + " | " + classSide(4089).substr(6);
    std::string dir = testScratchDir() + "/stc-class-widest";
    writeFile(dir, "V.som", wide);
    std::vector<stc::ClassDef> classes;
    stc::Diags diags;
    ASSERT_TRUE(stc::readClassPath(STC_KERNEL_DIR, {dir}, classes, diags)) << stc::printed(diags);
    WrittenImage img;
    EXPECT_TRUE(stc::buildProgram(classes, stc::BuildOptions{}, img, diags)) << stc::printed(diags);
}

// -main must name a class the image holds: else no image, and the reason.
TEST(StcPrograms, MainClassMustExist) {
    std::string dir = testScratchDir() + "/stc-main";
    writeFile(dir, "Hello.som", "Hello = ( run = ( ^1 ) )");
    std::vector<stc::ClassDef> classes;
    stc::Diags diags;
    ASSERT_TRUE(stc::readClassPath(STC_KERNEL_DIR, {dir}, classes, diags)) << stc::printed(diags);
    stc::BuildOptions options;
    options.defaultProgram = "Nosuch";
    WrittenImage img;
    EXPECT_FALSE(stc::buildProgram(classes, options, img, diags));
    EXPECT_EQ(errorsOf(diags), "stc: error: -main Nosuch: no class of that name is on the class path or in the kernel");
    options.defaultProgram = "Hello";
    WrittenImage good;
    stc::Diags none;
    EXPECT_TRUE(stc::buildProgram(classes, options, good, none)) << stc::printed(none);
}

// A class-path class whose superclass nothing defines (a test class in a
// benchmark folder) is left out with a warning, and so is a class built on
// it; it is an error when the program needs it: the default program, or a
// class the others read.
TEST(StcPrograms, UnknownSuperclass) {
    struct Case { const char *name, *benchSource, *main; bool built; };
    const Case cases[] = {
        {"unused", "Bench = ( run = ( ^1 ) )", "", true},
        {"main", "Bench = ( run = ( ^1 ) )", "BenchTest", false},
        {"mainAbove", "Bench = ( run = ( ^1 ) )", "More", false},
        {"read", "Bench = ( run = ( ^BenchTest new ) )", "", false},
    };
    for (const Case &k : cases) {
        std::string dir = testScratchDir() + "/stc-super-" + k.name;
        writeFile(dir, "Bench.som", k.benchSource);
        writeFile(dir, "BenchTest.som", "BenchTest = TestCase ( testRun = ( ^Bench new run ) )");
        writeFile(dir, "More.som", "More = BenchTest ( )");
        std::vector<stc::ClassDef> classes;
        stc::Diags diags;
        ASSERT_TRUE(stc::readClassPath(STC_KERNEL_DIR, {dir}, classes, diags)) << stc::printed(diags);
        WrittenImage img;
        stc::BuildOptions options;
        options.defaultProgram = k.main;
        EXPECT_EQ(stc::buildProgram(classes, options, img, diags), k.built) << k.name;
        if (!k.built) {
            EXPECT_EQ(errorsOf(diags), dir + "/BenchTest.som:1:13: error: unknown superclass TestCase") << k.name;
            continue;
        }
        EXPECT_EQ(warningsOf(diags), (std::vector<std::string>{
                                         dir + "/BenchTest.som:1:13: warning: class BenchTest is left out: unknown superclass TestCase",
                                         dir + "/More.som:1:8: warning: class More is left out: superclass BenchTest is left out (" +
                                             dir + "/BenchTest.som: unknown superclass TestCase)"}));
        EXPECT_EQ(img.graph.classNamed("BenchTest"), imagewriter::noObj);
        EXPECT_NE(img.graph.classNamed("Bench"), imagewriter::noObj);
    }
}

// Classes whose superclasses name one another are left out as a cycle, and
// are an error when the program needs one of them.
TEST(StcPrograms, SuperclassCycle) {
    std::string dir = testScratchDir() + "/stc-super-cycle";
    writeFile(dir, "A.som", "A = B ( )");
    writeFile(dir, "B.som", "B = A ( )");
    writeFile(dir, "C.som", "C = C ( )");
    for (const char *main : {"", "A", "C"}) {
        std::vector<stc::ClassDef> classes;
        stc::Diags diags;
        ASSERT_TRUE(stc::readClassPath(STC_KERNEL_DIR, {dir}, classes, diags)) << stc::printed(diags);
        WrittenImage img;
        stc::BuildOptions options;
        options.defaultProgram = main;
        bool built = stc::buildProgram(classes, options, img, diags);
        EXPECT_EQ(built, *main == 0) << main;
        if (!built) {
            EXPECT_EQ(errorsOf(diags), dir + "/" + main + ".som:1:5: error: the superclasses of " + main + " form a cycle");
            continue;
        }
        EXPECT_EQ(warningsOf(diags), (std::vector<std::string>{
                                         dir + "/A.som:1:5: warning: class A is left out: superclass B is left out: the superclasses of A form a cycle",
                                         dir + "/B.som:1:5: warning: class B is left out: superclass A is left out: the superclasses of B form a cycle",
                                         dir + "/C.som:1:5: warning: class C is left out: superclass C is left out: the superclasses of C form a cycle"}));
    }
}

// The class path comes before the kernel: its Vector replaces the kernel's,
// a class defined again later on the path is dropped with a warning naming
// both files.
TEST(StcPrograms, ClassPathComesBeforeTheKernel) {
    std::string dir = testScratchDir() + "/stc-classpath";
    writeFile(dir + "/a", "Vector.som", "Vector = ( mine = ( ^1 ) )");
    writeFile(dir + "/a", "Twice.som", "Twice = ( a = ( ^1 ) )");
    writeFile(dir + "/b", "Twice.som", "Twice = ( b = ( ^2 ) )");
    std::vector<stc::ClassDef> classes;
    stc::Diags diags;
    ASSERT_TRUE(stc::readClassPath(STC_KERNEL_DIR, {dir + "/a", dir + "/b"}, classes, diags));
    std::map<std::string, std::vector<std::string>> files;
    for (const stc::ClassDef &c : classes) files[c.name].push_back(c.file);
    EXPECT_EQ(files["Vector"], std::vector<std::string>{dir + "/a/Vector.som"});
    EXPECT_EQ(files["Twice"], std::vector<std::string>{dir + "/a/Twice.som"});
    EXPECT_EQ(files["Array"].size(), 1u);
    EXPECT_EQ(warningsOf(diags), std::vector<std::string>{dir + "/b/Twice.som:1:1: warning: class Twice is ignored: " +
                                                           dir + "/a/Twice.som defines it first"});
    WrittenImage img;
    ASSERT_TRUE(stc::buildProgram(classes, stc::BuildOptions{}, img, diags)) << stc::printed(diags);
    const Graph &g = img.graph;
    const Obj &md = g.obj(refId(g.obj(g.classNamed("Vector")).slots[clsMethodDict]));
    std::vector<Value> selectors;
    for (size_t i = mdNamedSlots; i + 1 < md.slots.size(); i += 2) selectors.push_back(md.slots[i]);
    EXPECT_EQ(selectors, std::vector<Value>{img.graph.symbolV("mine")});
    EXPECT_EQ(g.obj(refId(md.slots[mdOrder])).slots, selectors);
}

// A program's classes named like classes the engine needs: Point fits the
// engine's (its fields are the engine's) and is merged into it, kernel
// methods and the program's; Link names a field of its own, so the
// engine's Link, which Process is built on, stays as KernelLink and kernel
// code reads it; a program that defines KernelLink as well is refused.
TEST(StcPrograms, ClassesNamedLikeTheEnginesOwn) {
    std::string dir = testScratchDir() + "/stc-engine-names";
    writeFile(dir, "Point.som", "Point = ( | y | norm = ( ^y ) ---- | made | )");
    writeFile(dir, "Link.som", "Link = ( | value | value = ( ^value ) )");
    std::vector<stc::ClassDef> classes;
    stc::Diags diags;
    ASSERT_TRUE(stc::readClassPath(STC_KERNEL_DIR, {dir}, classes, diags)) << stc::printed(diags);
    WrittenImage img;
    ASSERT_TRUE(stc::buildProgram(classes, stc::BuildOptions{}, img, diags)) << stc::printed(diags);
    Graph &g = img.graph;
    auto selectors = [&](ObjId cls) {
        std::set<Value> out;
        const Obj &md = g.obj(refId(g.obj(cls).slots[clsMethodDict]));
        for (size_t i = mdNamedSlots; i + 1 < md.slots.size(); i += 2) out.insert(md.slots[i]);
        return out;
    };
    auto fieldCount = [&](ObjId cls) { return oopIntVal(g.obj(cls).slots[clsFormat]) & 0xFFF; };
    auto superOf = [&](ObjId cls) { return refId(g.obj(cls).slots[clsSuperclass]); };
    ObjId point = g.classNamed("Point");
    EXPECT_EQ(point, g.engineClass("Point"));
    EXPECT_EQ(fieldCount(point), 2);
    EXPECT_EQ(fieldCount(g.metaclassOf(point)), classSlotCount + 1);
    EXPECT_TRUE(selectors(point).count(g.symbolV("norm")));
    EXPECT_TRUE(selectors(point).count(g.symbolV("printString")));
    ObjId kept = g.classNamed("KernelLink"), link = g.classNamed("Link");
    ASSERT_NE(kept, noObj);
    EXPECT_EQ(kept, g.engineClass("Link"));
    EXPECT_NE(link, kept);
    EXPECT_EQ(superOf(g.classNamed("Process")), kept);
    EXPECT_EQ(fieldCount(kept), 1);
    EXPECT_TRUE(selectors(kept).count(g.symbolV("nextLink")));
    EXPECT_EQ(fieldCount(link), 1);
    EXPECT_EQ(selectors(link), std::set<Value>{g.symbolV("value")});
    EXPECT_EQ(g.obj(g.globals().at("Link")).slots[1], ref(link));
    EXPECT_EQ(g.obj(g.globals().at("KernelLink")).slots[1], ref(kept));

    // SOM's own Metaclass.som, `Metaclass = Class ( )`: SOM's Class stands
    // where the kernel's ClassDescription does, so it merges.
    writeFile(dir + "/som", "Metaclass.som", "Metaclass = Class ( isSom = ( ^true ) )");
    std::vector<stc::ClassDef> som;
    ASSERT_TRUE(stc::readClassPath(STC_KERNEL_DIR, {dir + "/som"}, som, diags)) << stc::printed(diags);
    WrittenImage img3;
    ASSERT_TRUE(stc::buildProgram(som, stc::BuildOptions{}, img3, diags)) << stc::printed(diags);
    ObjId meta = img3.graph.classNamed("Metaclass");
    EXPECT_EQ(meta, img3.graph.engineClass("Metaclass"));
    EXPECT_EQ(refId(img3.graph.obj(meta).slots[clsSuperclass]), img3.graph.classNamed("ClassDescription"));
    const Obj &md = img3.graph.obj(refId(img3.graph.obj(meta).slots[clsMethodDict]));
    EXPECT_NE(std::find(md.slots.begin(), md.slots.end(), img3.graph.symbolV("isSom")), md.slots.end());
    EXPECT_NE(std::find(md.slots.begin(), md.slots.end(), img3.graph.symbolV("instanceClass")), md.slots.end());

    writeFile(dir + "/clash", "Link.som", "Link = ( | value | )");
    writeFile(dir + "/clash", "KernelLink.som", "KernelLink = ( )");
    std::vector<stc::ClassDef> clash;
    ASSERT_TRUE(stc::readClassPath(STC_KERNEL_DIR, {dir + "/clash"}, clash, diags)) << stc::printed(diags);
    WrittenImage img2;
    EXPECT_FALSE(stc::buildProgram(clash, stc::BuildOptions{}, img2, diags));
    EXPECT_NE(errorsOf(diags).find("class Link needs the name KernelLink for the engine's own Link"), std::string::npos)
        << stc::printed(diags);
}

// A hierarchy as deep as the engine's lookup reaches compiles; a class one
// level deeper is refused where it is declared.  The class side goes up
// through Class, ClassDescription, Behavior and Object too.
TEST(StcPrograms, HierarchyWithinTheEnginesLookup) {
    std::string dir = testScratchDir() + "/stc-deep";
    const int fits = maxClassChainLength - 6;
    auto name = [](int k) {
        char n[16];
        std::snprintf(n, sizeof n, "C%05d", k);
        return std::string(n);
    };
    for (int k = 0; k <= fits; k++)
        writeFile(dir, name(k) + ".som", name(k) + " = " + (k ? name(k - 1) : "Object") + " ( foo = ( ^" +
                                             std::to_string(k) + " ) )\n");
    for (bool deeper : {false, true}) {
        std::string last = dir + "/" + name(fits + 1) + ".som";
        if (deeper) writeFile(dir, name(fits + 1) + ".som", name(fits + 1) + " = " + name(fits) + " ( )\n");
        std::vector<stc::ClassDef> classes;
        stc::Diags diags;
        ASSERT_TRUE(stc::readClassPath(STC_KERNEL_DIR, {dir}, classes, diags)) << stc::printed(diags);
        WrittenImage img;
        bool built = stc::buildProgram(classes, stc::BuildOptions{}, img, diags);
        EXPECT_EQ(built, !deeper) << stc::printed(diags);
        if (deeper) {
            EXPECT_EQ(errorsOf(diags), last + ":1:1: error: class " + name(fits + 1) +
                                       " lies too deep: a lookup from its class side passes 4096 classes, the most the engine walks");
        }
    }
}

// The image stc writes loads in the engine, passes the heap checkers and
// holds what was written.
TEST(StcPrograms, ImageLoadsAndPassesTheCheckers) {
    std::string dir = testScratchDir() + "/stc-image";
    writeFile(dir, "Demo.som", demoSource);
    std::vector<stc::ClassDef> classes;
    stc::Diags diags;
    ASSERT_TRUE(stc::readClassPath(STC_KERNEL_DIR, {dir}, classes, diags)) << stc::printed(diags);
    WrittenImage img;
    stc::BuildOptions bo;
    bo.defaultProgram = "Demo";
    ASSERT_TRUE(stc::buildProgram(classes, bo, img, diags)) << stc::printed(diags);
    std::string path = dir + "/demo.im";
    ImageOptions io;
    io.herald = bo.herald;
    ASSERT_TRUE(writeImage(path, io, img));
    ScopedTestImage loaded(path);
    ASSERT_TRUE(loaded.ok) << (loadFailure.message ? loadFailure.message : "");
    EXPECT_TRUE(objectMemoryOk(true));
    EXPECT_TRUE(oldSpaceOk(true));
    EXPECT_TRUE(oldRtOk());
    EXPECT_EQ(compareWithGraph(img), "");
}

// The program: errors go to standard error and leave no image behind.
TEST(StcPrograms, CommandLine) {
    std::string dir = testScratchDir() + "/stc-cli";
    std::string bad = dir + "/bad";
    writeFile(bad, "Bad.som", "Bad = (\n  run = ( self := 1 )\n)\n");
    std::string out = dir + "/bad.im";
    std::string err = dir + "/err.txt";
    std::string cmd = std::string(ENGINE_BINARY_DIR) + "/stc -cp " + bad + " -o " + out + " 2>" + err;
    int rc = std::system(cmd.c_str());
    EXPECT_NE(rc, 0);
    struct stat st;
    EXPECT_NE(stat(out.c_str(), &st), 0);
    std::ifstream e(err);
    std::string line;
    std::getline(e, line);
    EXPECT_EQ(line, bad + "/Bad.som:2:11: error: cannot assign to 'self'");

    std::string good = dir + "/good";
    writeFile(good, "Demo.som", demoSource);
    std::string goodOut = dir + "/good.im";
    cmd = std::string(ENGINE_BINARY_DIR) + "/stc -cp " + good + " -o " + goodOut + " -main Demo";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(stat(goodOut.c_str(), &st), 0);

    // A command line stc cannot take says what it cannot take, then the usage.
    struct UsageCase { std::string args, first; };
    const UsageCase usage[] = {
        {"-cp " + good + " -x -o " + goodOut, "stc: unknown option -x (stc --help lists the options)"},
        {"-cp " + good + " --frob", "stc: unknown option --frob (stc --help lists the options)"},
        {"-cp " + good + " -o", "stc: option -o needs a value (stc --help lists the options)"},
        {good + "/Demo.som", "stc: unexpected argument " + good + "/Demo.som (stc --help lists the options)"},
        {"-cp " + good, "stc: no image named: give -o FILE (stc --help lists the options)"},
    };
    for (const UsageCase &k : usage) {
        cmd = std::string(ENGINE_BINARY_DIR) + "/stc " + k.args + " 2>" + err;
        int status = std::system(cmd.c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << k.args;
        std::ifstream u(err);
        std::getline(u, line);
        EXPECT_EQ(line, k.first);
    }
}

// A class path or an output that the file system refuses: the message is
// about the whole file, with no position in it.
TEST(StcPrograms, FileErrors) {
    std::string dir = testScratchDir() + "/stc-files";
    writeFile(dir + "/good", "Demo.som", demoSource);
    struct FileCase { std::string classDir, out, error; };
    const FileCase cases[] = {
        {dir + "/missing", dir + "/a.im", dir + "/missing: error: cannot read the directory (No such file or directory)"},
        {dir + "/good", dir + "/no/such/dir/a.im",
         dir + "/no/such/dir/a.im: error: cannot make a file in the directory " + dir +
             "/no/such/dir (No such file or directory)"},
    };
    for (const FileCase &k : cases) {
        stc::Diags diags;
        EXPECT_FALSE(stc::compileToImage(STC_KERNEL_DIR, {k.classDir}, stc::BuildOptions{}, k.out, diags));
        EXPECT_EQ(errorsOf(diags), k.error);
        struct stat st;
        EXPECT_NE(stat(k.out.c_str(), &st), 0) << k.out;
    }
}

// A file's bytes; "" for a directory or no file.
std::string fileText(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// stc writes its image to a new file, an empty one or over an image, never
// over a class file or any other file, and a failed compile leaves an
// image that was there as it was.  Nothing is left beside the output.
TEST(StcPrograms, OutputNeverTakesAnotherFilesPlace) {
    std::string dir = testScratchDir() + "/stc-output";
    std::string src = dir + "/src";
    std::string hello = writeFile(src, "Hello.som", demoSource);
    std::string notes = writeFile(dir, "notes.txt", "my notes\n");
    std::string binary = writeFile(dir, "data.bin", std::string(600, '\x01'));
    std::string empty = writeFile(dir, "empty.im", "");
    std::string image = dir + "/demo.im";
    std::remove(image.c_str());
    std::string stc = std::string(ENGINE_BINARY_DIR) + "/stc -cp " + src + " -main Demo -o ";
    auto run = [&](const std::string &out) { return std::system((stc + out + " 2>/dev/null").c_str()); };
    struct OutCase { std::string out; bool written; };
    const OutCase cases[] = {
        {hello, false}, {notes, false}, {binary, false}, {src, false}, {dir + "/new.som", false},
        {empty, true}, {image, true}, {image, true},
    };
    for (const OutCase &k : cases) {
        std::string before = fileText(k.out);
        EXPECT_EQ(run(k.out) == 0, k.written) << k.out;
        std::string after = fileText(k.out);
        if (k.written) EXPECT_EQ(after.substr(36, 4), "TIMG") << k.out;
        else EXPECT_EQ(after, before) << k.out;
    }
    struct stat st;
    EXPECT_NE(stat((dir + "/new.som").c_str(), &st), 0);
    // A compile that fails keeps the image there.
    std::string kept = fileText(image);
    writeFile(src, "Bad.som", "Bad = ( run = ( self := 1 ) )\n");
    EXPECT_NE(run(image), 0);
    EXPECT_EQ(fileText(image), kept);
    std::vector<std::string> left;
    for (const std::string &d : {dir, src}) {
        std::unique_ptr<DIR, int (*)(DIR *)> listing(opendir(d.c_str()), closedir);
        while (dirent *e = readdir(listing.get()))
            if (std::string(e->d_name).find("stc-") != std::string::npos) left.push_back(e->d_name);
    }
    EXPECT_EQ(left, std::vector<std::string>{});
}

// A directory's entries, one a line: the name, what lstat says of it, its
// link and a hash of its bytes, for telling that nothing in it changed.
std::string listing(const std::string &dir) {
    std::vector<std::string> lines;
    std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(dir.c_str()), closedir);
    while (dirent *e = d ? readdir(d.get()) : nullptr) {
        std::string name = e->d_name, path = dir + "/" + name;
        struct stat st;
        if (name == "." || name == ".." || lstat(path.c_str(), &st) != 0) continue;
        char link[512] = "";
        if (S_ISLNK(st.st_mode)) link[readlink(path.c_str(), link, sizeof link - 1)] = 0;
        lines.push_back(name + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" +
                        std::to_string(st.st_gid) + " " + std::to_string(st.st_ino) + "/" +
                        std::to_string(st.st_nlink) + " " + link + " #" +
                        std::to_string(std::hash<std::string>{}(fileText(path))) + "\n");
    }
    std::sort(lines.begin(), lines.end());
    std::string all;
    for (const std::string &l : lines) all += l;
    return all;
}

// stc -o over what is there: a symbolic link is written through, the file
// written keeps the mode, owner and group of the one it replaces, and a
// hard link that keeps the old image is named; a read-only image (by its
// mode, root's too), one the user may not write, a directory the user
// may not write in and a link that leads nowhere or to a class file are
// refused with what stops them.  A failed compile over each leaves the
// directory as it was.  Run as root, whom no permission stops, the user's
// side is taken by nobody.
TEST(StcPrograms, OutputKeepsWhatItReplaces) {
    std::string dir = testScratchDir() + "/stc-replace";
    std::string good = dir + "/good", bad = dir + "/bad";
    writeFile(good, "Demo.som", demoSource);
    writeFile(bad, "Demo.som", "Demo = ( run = ( self := 1 ) )\n");
    const bool root = geteuid() == 0;
    const uid_t nobody = 65534;
    chmod(testScratchDir().c_str(), 0755);  // nobody reaches the class files
    std::string stc = std::string(ENGINE_BINARY_DIR) + "/stc -kernel " + STC_KERNEL_DIR;
    auto run = [&](bool asNobody, const std::string &src, const std::string &out, const std::string &args = "") {
        std::string who = asNobody && root ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
        return std::system((who + stc + " -cp " + src + " -o " + out + args + " 2>" + dir + "/err").c_str());
    };
    ASSERT_EQ(run(false, good, dir + "/old.im"), 0);
    ASSERT_EQ(run(false, good, dir + "/new.im", " -main Demo"), 0);
    const std::string oldImage = fileText(dir + "/old.im"), newImage = fileText(dir + "/new.im");
    ASSERT_NE(oldImage, newImage);
    auto place = [&](const std::string &d, const std::string &name, mode_t mode) {
        writeFile(d, name, oldImage);
        chmod((d + "/" + name).c_str(), mode);
    };
    auto mode = [](const std::string &path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
    };
    auto owner = [](const std::string &path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) : "";
    };
    struct ReplaceCase {
        std::string name;
        bool rootOnly, asNobody;
        std::function<void(const std::string &)> setUp;  // makes what d/out.im names
        std::string says;                                // on standard error: "" nothing
        std::function<void(const std::string &)> written; // checks of the written image; null: refused
    };
    const ReplaceCase cases[] = {
        {"link", false, false, [&](const std::string &d) { place(d, "real.im", 0644); symlink("real.im", (d + "/out.im").c_str()); },
         "", [&](const std::string &d) {
             EXPECT_TRUE(S_ISLNK(mode(d + "/out.im")));
             EXPECT_TRUE(fileText(d + "/real.im") == newImage) << "the linked image was not replaced";
         }},
        {"link to no file", false, false, [&](const std::string &d) { writeFile(d, "x", ""); symlink("gone.im", (d + "/out.im").c_str()); },
         "out.im: error: a symbolic link that leads to no file (No such file or directory)", nullptr},
        {"link to a class file", false, false, [&](const std::string &d) { writeFile(d, "Empty.som", ""); symlink("Empty.som", (d + "/out.im").c_str()); },
         "out.im: error: the image would take the place of a class file", nullptr},
        {"private", false, false, [&](const std::string &d) { place(d, "out.im", 0600); },
         "", [&](const std::string &d) { EXPECT_EQ(mode(d + "/out.im") & 07777, 0600u); }},
        {"group writable", false, false, [&](const std::string &d) { place(d, "out.im", 0664); },
         "", [&](const std::string &d) { EXPECT_EQ(mode(d + "/out.im") & 07777, 0664u); }},
        {"another's", true, false, [&](const std::string &d) { place(d, "out.im", 0640); chown((d + "/out.im").c_str(), nobody, nobody); },
         "", [&](const std::string &d) {
             EXPECT_EQ(owner(d + "/out.im"), "65534:65534");
             EXPECT_EQ(mode(d + "/out.im") & 07777, 0640u);
         }},
        {"hard link", false, false, [&](const std::string &d) { place(d, "out.im", 0644); link((d + "/out.im").c_str(), (d + "/other.im").c_str()); },
         "out.im: warning: written as a new file; the other name of the file it replaced (a hard link) keeps the image that was there",
         [&](const std::string &d) { EXPECT_TRUE(fileText(d + "/other.im") == oldImage) << "the hard link lost the old image"; }},
        {"read-only", false, false, [&](const std::string &d) { place(d, "out.im", 0444); },
         "out.im: error: a read-only image: stc leaves it as it is", nullptr},
        {"read-only through a link", false, false, [&](const std::string &d) { place(d, "real.im", 0444); symlink("real.im", (d + "/out.im").c_str()); },
         "out.im: error: a read-only image: stc leaves it as it is", nullptr},
        {"not the user's to write", true, true, [&](const std::string &d) { place(d, "out.im", 0644); chmod(d.c_str(), 0777); },
         "out.im: error: an image stc may not write (Permission denied)", nullptr},
        {"new, in a directory the user may not write", false, true, [&](const std::string &d) { writeFile(d, "x", ""); chmod(d.c_str(), root ? 0755 : 0555); },
         "out.im: error: cannot make a file in the directory ", nullptr},
        {"over an image, in a directory the user may not write", false, true, [&](const std::string &d) { place(d, "out.im", 0666); chmod(d.c_str(), root ? 0755 : 0555); },
         "out.im: error: cannot make a file in the directory ", nullptr},
        {"new, as the user", false, true, [&](const std::string &d) { writeFile(d, "x", ""); chmod(d.c_str(), 0777); },
         "", [&](const std::string &d) { EXPECT_EQ(owner(d + "/out.im"), root ? "65534:65534" : owner(d + "/x")); }},
    };
    int n = 0;
    for (const ReplaceCase &k : cases) {
        if (k.rootOnly && !root) continue;
        SCOPED_TRACE(k.name);
        std::string d = dir + "/case" + std::to_string(n++);
        k.setUp(d);
        std::string out = d + "/out.im", before = listing(d);
        EXPECT_NE(run(k.asNobody, bad, out, " -main Demo"), 0);
        EXPECT_EQ(listing(d), before) << "a failed compile changed the directory";
        int status = run(k.asNobody, good, out, " -main Demo");
        std::string err = fileText(dir + "/err");
        if (k.says.empty()) EXPECT_EQ(err, "");
        else EXPECT_EQ(err.substr(0, d.size() + 1 + k.says.size()), d + "/" + k.says) << err;
        if (k.written) {
            EXPECT_EQ(status, 0);
            EXPECT_TRUE(fileText(out) == newImage) << "the new image was not written";
            k.written(d);
            EXPECT_EQ(listing(d).find("stc-"), std::string::npos);
        } else {
            EXPECT_NE(status, 0);
            EXPECT_EQ(listing(d), before);
        }
        chmod(d.c_str(), 0755);
    }
}

} // namespace
