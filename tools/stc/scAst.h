// The Smalltalk compiler's front end: source positions, diagnostics, tokens
// and the syntax tree of a class file.
//
// A class file reads
//     Name = Superclass ( | instance variables | methods
//                         ---- | class-side variables | class-side methods )
// and a method
//     pattern = ( | temporaries | <primitive: N> statements )
// The tree keeps every node's position, so that the code generator can
// report its errors at their place too.
#pragma once
#include "stc/scDiag.h"
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace stc {

// ---- Tokens -----------------------------------------------------------------

enum class Tok {
    End, Ident, Keyword /* foo: */, Binary /* + <= ... */, Bar, Integer, Float, String,
    Symbol, Char, Assign, Period, Semicolon, Colon, Caret, LParen, RParen, LBracket,
    RBracket, Hash /* # before ( */, Separator /* ---- */,
};

struct Token {
    Tok kind = Tok::End;
    std::string text; // identifier, keyword, operator, digits, string or symbol contents
    unsigned code = 0;     // a Char literal's character
    Pos pos;
};

// ---- Syntax tree ------------------------------------------------------------

struct Node;
typedef std::unique_ptr<Node> NodeP;

enum class NodeKind {
    Literal, Variable, Assign, Send, Cascade, Block, Return,
};

enum class LitKind { Nil, True, False, Integer, Float, String, Symbol, Char, Array };

struct Literal {
    Literal() = default;
    explicit Literal(LitKind k, std::string t = {}) : kind(k), text(std::move(t)) {}
    LitKind kind = LitKind::Nil;
    std::string text;           // Integer digits (magnitude), Float text, String, Symbol
    bool negative = false;      // Integer, Float
    unsigned code = 0;          // Char
    std::vector<Literal> elems; // Array
};

struct Message {
    std::string selector;
    std::vector<NodeP> args;
    Pos pos;
};

struct Node {
    NodeKind kind;
    Pos pos;
    // Literal
    Literal lit;
    // Variable, Assign: the name (self, super, thisContext included)
    std::string name;
    // Assign: value; Send, Cascade: receiver; Return: value
    NodeP value;
    // Send: one message; Cascade: every message, sent to one receiver
    std::vector<Message> messages;
    // Block
    std::vector<std::string> args, temps;
    std::vector<Pos> argPos, tempPos;
    std::vector<NodeP> body;
    // Block: one stc made of a run of a long sequence or of a long cascade,
    // where the program wrote no block.
    bool cut = false;
    // Levels of the tree from this node down: every pass over the tree
    // recurses that deep.
    int depth = 1;

    explicit Node(NodeKind k, Pos p) : kind(k), pos(p) {}
};

struct MethodDef {
    std::string selector;
    std::vector<std::string> args, temps;
    std::vector<Pos> argPos, tempPos;
    std::optional<long> primitive;
    Pos primitivePos;
    std::string primitiveError;  // <primitive: N error: name>: the temporary given the failure code
    Pos primitiveErrorPos;
    std::vector<NodeP> body;
    Pos pos;
    bool classSide = false;
    // Written as SOM writes a primitive, `pattern = primitive`: no body of
    // its own, the kernel's method of the selector stands.
    bool kernelsOwn = false;
};

struct ClassDef {
    std::string name, superName; // superName "nil": no superclass
    std::vector<std::string> instVars, classVars;
    std::vector<Pos> instVarPos, classVarPos;
    std::vector<MethodDef> methods; // both sides, classSide tells which
    std::string file;
    Pos pos, superPos;
    bool fromKernel = false; // read from the kernel directory
    std::string somName;     // SOM's name it was written under (Block2), when it stands for an engine class
    // The kernel's class of this name, which a program's class stands in
    // for (buildProgram decides how: see scImage.h).
    std::unique_ptr<ClassDef> shadows;
};

// Tokens of one source text.  Answers false with `diag` set at the first
// character that starts no token, [out] holding the tokens before it.
bool tokenize(const std::string &source, const std::string &file, std::vector<Token> &out,
              Diag &diag);

// Statements in one sequence, or parts of one cascade, beyond which it is
// cut into evaluated blocks (counted as syntax-tree nodes, each a few
// bytecodes).
constexpr size_t maxNodesInOneSequence = 2000;

// How deep expressions, blocks and literal arrays may nest, and how long a
// chain of messages may be (each message a level of the tree): deeper
// source is refused before any pass could overflow the compiler's stack.
constexpr int maxNesting = 1000;

// Parses one class file into [out], with its errors and warnings added to
// [diags]: after an error in a method the parser reads on from the next
// method, so that one run reports them all.  Answers false after an error;
// [out] then holds what could be read (no name when not even that).
bool parseClass(const std::string &source, const std::string &file, ClassDef &out, Diags &diags);

} // namespace stc
