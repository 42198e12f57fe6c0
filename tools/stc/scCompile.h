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
#include <string>
#include <vector>

namespace stc {

using imagewriter::Graph;
using imagewriter::ObjId;
using imagewriter::Value;

// The bytecodes the compiler emits.
enum Op : unsigned char {
    opLoadInst = 0, opLoadLocal = 16, opLoadLit = 28, opLoadStatic = 52, opNop = 64,
    opPrimReturn = 67, opLoadSelf = 68, opLoadNil = 70, opLoadTrue = 71, opLoadFalse = 72,
    opLoad0 = 73, opLoad1 = 74, opLoad2 = 75, opStorePopLocal = 76, opLoadThisContext = 84,
    opStorePopInst = 88, opReturnSelf = 96, opReturnNil = 98, opReturnTrue = 99,
    opReturnFalse = 100, opReturn = 101, opPop = 102, opLoopHead = 103, opDupFirst = 104,
    opDupNext = 105, opDupLast = 106, opShortJump = 107, opSend0 = 112, opSend1 = 128,
    opSend2 = 144, opSendSelf0 = 152, opSendSpecial = 160, opShortJumpFalse = 192,
    opSendAdd1 = 200, opExtendByte = 201, opCopyValues = 203, opFullBlock = 207,
    opXLoadInst = 208, opXLoadLocal = 209, opXLoadLit = 210, opXLoadStatic = 211,
    opCreateArray = 212, opLoadChar = 215, opLoadByte = 216, opXLoadLocalIndirect = 217,
    opXStorePopInst = 218, opXStorePopLocal = 219, opXStorePopLocalIndirect = 220,
    opMethodReturn = 222, opLongJump = 224, opLongJumpForward = 228, opLongJumpFalse = 232,
    opLongJumpTrue = 236, opXSend = 241, opXSuper = 242, opXXLoadLocalIndirect = 245,
    opXXStorePopLocalIndirect = 246, opFullCopyingBlock = 247, opExtend2Bytes = 248,
    opLoad2Bytes = 249, opCopyingBlock = 250, opXXSend = 252, opXXSuper = 253,
    opMethodPrimitive = 254,
};

// The special selectors, in the order of the registry's special-selector
// Array (index i is the pair at 2i, 2i+1).  Index 25 is the binding read of
// a static load and is never emitted for a source send.
struct SpecialSelector { const char *selector; int numArgs; };
extern const SpecialSelector specialSelectors[32];
constexpr int staticValueSpecialIndex = 25;

// What the code generator needs to know about the class a method goes into.
struct MethodTarget {
    ObjId methodClass = imagewriter::noObj; // the class or metaclass holding the method
    std::vector<std::string> instVars;      // every instance variable, inherited first
    bool receiverCouldBeContext = false;    // methods of the context classes
};

// Global variables: the binding that a static load of `name` reads, or
// noObj when there is no such global; with `create` a new binding, holding
// nil until the program binds it.  Every name that is no variable, field or
// class is a global resolved at run time: a read of one that is unbound
// when compiled answers `self unknownGlobal: #name` while it is still nil.
typedef std::function<ObjId(const std::string &name, bool create)> GlobalLookup;

// Limits of the bytecode set and the translator's frame tables.
constexpr int maxLocalsAndStack = 250; // locals plus the deepest operand stack
constexpr int maxFrameSize = 255;      // the 4-byte header's frame-size byte
constexpr int maxLiterals = 65536;
constexpr int maxCopiedValues = 255;   // opCopyValues' count byte

// Compiles one method into the graph and answers the compiled method
// (class CompiledMethod, its blocks CompiledBlock), or noObj with `diag`.
ObjId compileMethod(Graph &g, const MethodDef &m, const MethodTarget &target,
                    const GlobalLookup &globals, const std::string &file, Diag &diag);

// The literal value of a literal node in the graph (strings, symbols,
// numbers of any size, literal arrays).
Value literalValue(Graph &g, const Literal &lit);

} // namespace stc
