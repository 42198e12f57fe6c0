// The code generator: one method's syntax tree to a compiled method in the
// image writer's graph, in the engine's bytecode set.
//
// Variables: arguments and temporaries live in the frame's locals; a
// variable that a block captures and that is assigned anywhere lives in a
// temp vector (an Array held in a local) so that every closure shares it;
// a captured variable that is never assigned is copied into the block.
// Blocks are activated with the closure as receiver, so a block reaches
// self, instance variables and outer variables through its copied values.
// A block that contains a return from its home method (or a block that
// does) keeps its outer context: a full block.
#pragma once
#include "imagewriter/iwGraph.h"
#include "stc/scAst.h"
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace stc {

using imagewriter::Graph;
using imagewriter::ObjId;
using imagewriter::Value;

// The bytecodes the compiler emits: opName is the first code of each row.
enum Op : unsigned char {
#define BYTECODE(name, first, count, length, text, ...) op##name = first,
#include "tran/tBytecodes.def"
#undef BYTECODE
};
// How many codes the row that starts at [first] spans.
constexpr int opCount(Op first) {
    switch (first) {
#define BYTECODE(name, first, count, length, text, ...) \
    case op##name: return count;
#include "tran/tBytecodes.def"
#undef BYTECODE
    }
    return 0;
}

// The special selectors by index (imagewriter::specialSelectors); the
// static-value index is the binding read of a static load and is never
// emitted for a source send.
using enum imagewriter::SpecialIndex;
using imagewriter::specialSelectors;

// What the code generator needs to know about the class a method goes into.
struct MethodTarget {
    ObjId methodClass = imagewriter::noObj; // the class or metaclass holding the method
    std::vector<std::string> instVars;      // every instance variable, inherited first
    bool receiverCouldBeContext = false;    // methods of the context classes
    bool lineTables = false;                // each method's send lines as its last literal
    bool kernelCode = false;                // reads globals bound now as constants
    std::vector<bool> engineFields;         // by field index: the engine's own, never assigned
};

// Global variables: the binding that a static load of `name` reads, or
// noObj when there is no such global; with `create` a new binding, holding
// nil until the program binds it.  Every name read that is no variable,
// field or class is a global resolved at run time: a read of one that is
// unbound when compiled answers `self unknownGlobal: #name` while it is
// still nil.
typedef std::function<ObjId(const std::string &name, bool create)> GlobalLookup;

// Limits of the bytecode set and the translator's frame tables.
constexpr int maxLocalsAndStack = 250; // locals plus the deepest operand stack
constexpr int maxFrameSize = 255;      // the 4-byte header's frame-size byte
constexpr int maxLiterals = 65536;
constexpr int maxCopiedValues = 255;   // opCopyValues' count byte
// The bytecodes of one method or block.  The engine translates each into
// its native-method zone in one piece: 16 KiB of the costliest bytecodes
// need under 1 MB of native code, a fifth of the default zone.  The
// compiler cuts long sequences and cascades into blocks far below this
// (the largest method of the kernel or of SOM's sources has about 500
// bytes); code that cannot be cut, operands that stay on the stack while
// inlined blocks between them grow, is refused.
constexpr size_t maxCodeBytes = 16384;

// Compiles one method into the graph and answers the compiled method
// (class CompiledMethod, its blocks CompiledBlock), or noObj after adding
// its errors to [diags]: every error of the names and assignments, or the
// one that stops the code.  A read of a global unbound at compile time is
// warned about ("unknown name"), and so is an assignment to an argument;
// an assignment to a name that is no variable is an error.
ObjId compileMethod(Graph &g, const MethodDef &m, const MethodTarget &target,
                    const GlobalLookup &globals, const std::string &file, Diags &diags);

// The selectors a method's code sends as compiled: the control structures
// compiled in line send none of their own (a counted loop sends its
// comparison and +), an identity test is a send of ==.
std::set<std::string> sentSelectors(const MethodDef &m);

// The literal value of a literal node in the graph (strings, symbols,
// numbers of any size, literal arrays).
Value literalValue(Graph &g, const Literal &lit);

} // namespace stc
