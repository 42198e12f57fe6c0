// An independent reading of compiled methods for the compiler tests: the
// header forms decoded, and the structural rules the translator enforces
// checked over the bytecodes (operands in range, extensions consumed by the
// next bytecode, jumps inside the method, back jumps to the innermost open
// loop head, equal operand stacks at every join, super sends with their
// class literal, no falling off the end, a frame big enough).
#pragma once
#include "imagewriter/iwGraph.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace stctest {

// One shape for the three encodings decodeMethod reads: bytecodes packed in a SmallInteger, and
// byte objects with a one-byte or a four-byte header. checkMethod works on this result alone, so
// header differences end here. frameSize is 0 for a frameless method and is otherwise compared
// with the locals plus the deepest operand stack. couldBeCtx and unwindMark can be set only from a
// four-byte header.
struct Decoded {
    bool smallForm = false;      // bytecodes packed in a SmallInteger
    bool fourByteHeader = false;
    int numArgs = 0, numTemps = 0, frameSize = 0;
    bool block = false, couldBeCtx = false, unwindMark = false;
    std::vector<unsigned char> code;             // the bytecodes after the header
    std::vector<imagewriter::Value> literals;    // the literal frame proper
};

using namespace imagewriter;

// decodeMethod(g, method); checkMethod(g, method) answers "" when the
// method keeps every rule, else the first broken one.


namespace rules {

// Argument counts of the special selectors, by index.
const int specialArgs[32] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                             1, 2, 0, 1, 0, 0, 1, 0, 1, 0, 0, 1, 0, 0, 0, 0};

// Opcodes rejected wherever they occur. 254 and 67 are not listed because they are legal in one
// place, the primitive prologue; checkMethod rejects them elsewhere itself.
bool refused(unsigned c) {
    return (c >= 44 && c <= 51) || c == 65 || c == 66 || c == 85 || c == 97 || c == 202 ||
           c == 214 || c == 221 || c == 251 || c == 255;
}

// Operand bytes after the opcode.
int operandBytes(unsigned c) {
    // The instruction scan steps by this count, so a wrong entry shifts every later instruction
    // start and makes good jumps look as if they land inside an instruction. The extensions 201
    // and 248 count their own operands here, 1 and 2.
    if (c == 201 || (c >= 203 && c <= 213) || (c >= 215 && c <= 242 && c != 221)) return 1;
    if ((c >= 243 && c <= 250) || c == 252 || c == 253 || c == 254) return 2;
    return 0;
}

// How many extensions a bytecode accepts.
int extensionsAccepted(unsigned c) {
    // For most of these the extension is the high part of an operand: 201 1 before 207 5 names
    // literal 1 * 256 + 5 = 261.
    if (c == 207 || c == 208 || c == 210 || c == 211 || c == 212 || c == 213 || c == 215 ||
        c == 218 || c == 222 || (c >= 224 && c <= 239) || c == 249)
        return 1;
    // These carry two operands, a literal index and a count. The first extension widens the
    // literal index, the second the count.
    if (c == 243 || c == 244 || c == 247 || c == 250 || c == 252 || c == 253) return 2;
    return 0;
}


} // namespace rules
using namespace rules;

inline Decoded decodeMethod(const Graph &g, ObjId method) {
    Decoded d;
    const Obj &m = g.obj(method);
    // The literal frame follows the named slots. In the small form its last entry may turn out to
    // be bytecodes and is removed again below.
    d.literals.assign(m.slots.begin() + cmNamedSlots, m.slots.end());
    Value b = m.slots[cmBytes];
    if (oopIsInt(b)) {
        d.smallForm = true;
        q32 v = q32(oopIntVal(b));
        // The bytecodes sit above the six header bits, first one highest: shifts of 22, 14 and 6
        // take bits 22-29, 14-21 and 6-13.
        auto three = [&](q32 w) {
            for (int i = 0; i < 3; i++) d.code.push_back((unsigned char)(w >> (22 - 8 * i)));
        };
        three(v);
        // A SmallInteger as last literal of a small-form method is read as three more bytecodes,
        // so it must leave the literals or the index checks would accept one too many.
        if (!d.literals.empty() && oopIsInt(d.literals.back())) {
            three(q32(oopIntVal(d.literals.back())));
            d.literals.pop_back();
        }
        while (d.code.size() > 1 && d.code.back() == 64) d.code.pop_back();
        // The low six bits are the header. For 0x15 the 0x10 bit gives a frame of 12, bits 2-3
        // give one argument and bits 0-1 one temporary.
        d.block = v & 0x20;
        d.frameSize = v & 0x10 ? 12 : 0;
        d.numArgs = int(v >> 2 & 3);
        d.numTemps = int(v & 3);
        return d;
    }
    const std::vector<q8> &bytes = g.obj(refId(b)).bytes;
    unsigned h = bytes[0];
    d.block = h & 0x20;
    size_t start = 1;
    // With the top bit set, counts and frame size have a byte each, and 0x10 changes meaning from
    // "frame of 12" to the context flag. Without it, arguments and temporaries are limited to 3
    // each.
    if (h >= 128) {
        d.fourByteHeader = true;
        d.numArgs = bytes[1];
        d.numTemps = bytes[2];
        d.frameSize = bytes[3];
        d.couldBeCtx = h & 0x10;
        d.unwindMark = h & 0x08;
        start = 4;
    } else {
        d.numArgs = int(h >> 2 & 3);
        d.numTemps = int(h & 3);
        d.frameSize = h & 0x10 ? 12 : 0;
    }
    d.code.assign(bytes.begin() + long(start), bytes.end());
    return d;
}

inline std::string checkMethod(const Graph &g, ObjId method) {
    Decoded d = decodeMethod(g, method);
    const std::vector<unsigned char> &c = d.code;
    std::string problem;
    // Keeps only the first problem, so later failures caused by it don't hide it. Positions are
    // reported counting from 1.
    auto bad = [&](size_t pos, const std::string &what) {
        if (problem.empty()) problem = what + " at pc " + std::to_string(pos + 1);
    };
    // A frameless method has nowhere to keep temporaries, and a block needs a frame even without
    // any.
    if (d.frameSize == 0 && (d.numTemps || d.block)) bad(0, "frameless with temporaries");
    int numLits = int(d.literals.size());
    // Not final: the copy bytecode 203 adds a block's copied values to this count further down.
    int locals = d.numArgs + d.numTemps;
    // Decode every instruction: start, opcode position, extension value(s).
    struct InsInfo { size_t start, op; unsigned ext1 = 0, ext2 = 0; int exts = 0; };
    std::vector<InsInfo> ins;
    // Keyed by the first extension byte, not the opcode, so a jump that would skip an
    // instruction's extensions finds no entry and is refused.
    std::map<size_t, size_t> insAt; // instruction start -> index
    size_t i = 0;
    // 254 is accepted only as the first byte, with a two-byte primitive number, and 67 only
    // directly after it. Both are entered by hand because the general scan refuses them.
    if (!c.empty() && c[0] == 254) {
        if (c.size() < 3) return "primitive bytecode cut short";
        ins.push_back({0, 0});
        insAt[0] = 0;
        i = 3;
        if (i < c.size() && c[i] == 67) {
            ins.push_back({i, i});
            insAt[i] = 1;
            i++;
        }
    }
    while (i < c.size()) {
        InsInfo in{i, i};
        while (in.op < c.size() && (c[in.op] == 201 || c[in.op] == 248)) {
            // 201 extends by one byte and 248 by two: 248 1 246 gives 1 * 256 + 246 = 502. An
            // operand past the end reads as 0 here; the check after the loop then reports the
            // cut-off extension.
            unsigned v = c[in.op] == 201 ? (in.op + 1 < c.size() ? c[in.op + 1] : 0)
                                         : (in.op + 2 < c.size() ? c[in.op + 1] * 256u + c[in.op + 2] : 0);
            (in.exts == 0 ? in.ext1 : in.ext2) = v;
            in.exts++;
            in.op += c[in.op] == 201 ? 2 : 3;
        }
        if (in.op >= c.size()) {
            bad(i, "extension at the end");
            return problem;
        }
        unsigned op = c[in.op];
        if (in.exts > extensionsAccepted(op)) bad(in.op, "too many extensions");
        if (refused(op) || op == 254 || op == 67) bad(in.op, "refused bytecode " + std::to_string(op));
        if (in.op + size_t(operandBytes(op)) >= c.size() + (operandBytes(op) ? 0 : 1))
            bad(in.op, "operand beyond the end");
        insAt[i] = ins.size();
        ins.push_back(in);
        // Continues after the operands, so operand bytes are never taken for opcodes.
        i = in.op + 1 + size_t(operandBytes(op));
    }
    // The flow pass below reads operand bytes without testing bounds, so it may run only once
    // every instruction is known to be complete.
    if (!problem.empty()) return problem;

    // Stack depths by forward flow; loops by the order of the code.
    std::vector<int> depth(ins.size(), -1000);
    size_t first = 0;
    int startDepth = 0;
    // Flow starts after the primitive prologue, with the error code on the stack. In 254 0 60 67
    // 102 98, the 102 pops that code, taking the depth from 1 to 0 before the return.
    if (!c.empty() && c[0] == 254) {
        first = ins.size() > 1 && c[ins[1].op] == 67 ? 2 : 1;
        startDepth = 1; // the error code
    }
    if (first < ins.size()) depth[first] = startDepth;
    int maxDepth = startDepth;
    std::vector<size_t> loops;
    auto join = [&](size_t target, int dep, size_t from) {
        auto it = insAt.find(target);
        if (it == insAt.end() || target >= c.size()) {
            bad(from, "jump outside the bytecodes or into an instruction");
            return;
        }
        // The first path to arrive sets the depth; each later one must agree with it.
        int &t = depth[it->second];
        if (t == -1000) t = dep;
        else if (t != dep) bad(from, "operand stacks differ at a join");
    };
    bool sawCopy = false;
    for (size_t k = first; k < ins.size() && problem.empty(); k++) {
        const InsInfo &in = ins[k];
        unsigned op = c[in.op];
        size_t after = in.op + 1 + size_t(operandBytes(op));
        unsigned b1 = operandBytes(op) >= 1 ? c[in.op + 1] : 0;
        unsigned b2 = operandBytes(op) >= 2 ? c[in.op + 2] : 0;
        int dep = depth[k];
        // Unreached code has no depth to check, but its loop heads and back jumps must still pair
        // up. A loop whose body returns has a dead back jump, and without this pop its head would
        // be reported as open.
        if (dep == -1000) {
            if (op == 103) loops.push_back(in.op); // dead loops still nest
            if (op >= 224 && op <= 227 && !loops.empty()) loops.pop_back();
            continue;
        }
        auto local = [&](unsigned n) {
            if (int(n) >= locals) bad(in.op, "local " + std::to_string(n) + " out of range");
        };
        auto literal = [&](unsigned n) {
            if (int(n) >= numLits) bad(in.op, "literal " + std::to_string(n) + " out of range");
        };
        // effect is the net change of the operand stack. A send removes receiver and arguments and
        // pushes the answer, so it is minus the argument count. falls tells whether control can
        // reach the next instruction.
        int effect = 0;
        bool falls = true;
        if (op <= 15) effect = 1;
        else if (op <= 27) local(op - 16), effect = 1;
        else if (op <= 43) literal(op - 28), effect = 1;
        else if (op >= 52 && op <= 63) literal(op - 52), effect = 1;
        else if (op == 64 || op == 103 || op == 105) effect = 0;
        else if (op == 68 || (op >= 70 && op <= 75) || op == 84 || op == 104) effect = 1;
        else if (op == 69) effect = 0;
        else if (op >= 76 && op <= 83) local(op - 76), effect = -1;
        else if (op == 86 || op == 87) local(op - 86), effect = 0;
        else if (op >= 88 && op <= 95) effect = -1;
        else if (op == 96 || (op >= 98 && op <= 100)) falls = false;
        else if (op == 101 || op == 222) effect = -1, falls = false;
        else if (op == 102 || op == 106) effect = -1;
        else if (op >= 107 && op <= 111) join(after + (op - 106), dep, in.op), falls = false;
        else if (op >= 112 && op <= 127) literal(op - 112);
        else if (op >= 128 && op <= 143) literal(op - 128), effect = -1;
        else if (op >= 144 && op <= 151) literal(op - 144), effect = -2;
        else if (op >= 152 && op <= 159) literal(op - 152), effect = 1;
        else if (op >= 160 && op <= 191) effect = -specialArgs[op - 160];
        else if (op >= 192 && op <= 199) effect = -1, join(after + (op - 191), dep - 1, in.op);
        else if (op == 200) effect = 0;
        else if (op == 203) {
            // Copied values become locals numbered after the arguments and temporaries, so they
            // must be counted before any bytecode names them. In a block without either, 203 1
            // makes the copied value local 0.
            if (k != first || !d.block || sawCopy) bad(in.op, "copy values not at the start of a block");
            sawCopy = true;
            locals += int(b1);
        } else if (op == 204 || op == 205 || op == 241) literal(b1 & 31), effect = -int(b1 >> 5);
        else if (op == 206 || op == 223 || op == 240) {
            // Tested before the lookup, which has only 32 entries.
            if (b1 >= 32) bad(in.op, "special index out of range");
            else effect = -specialArgs[b1];
        } else if (op == 207) literal(in.ext1 * 256 + b1), effect = 1;
        else if (op == 208 || op == 215 || op == 216 || op == 249) effect = 1;
        else if (op == 209) local(b1), effect = 1;
        else if (op == 210 || op == 211) literal(in.ext1 * 256 + b1), effect = 1;
        else if (op == 212) effect = 1;
        else if (op == 213) effect = -int(in.ext1 * 256 + b1);
        else if (op == 217) local(b1 >> 4), effect = 1;
        else if (op == 218) effect = -1;
        else if (op == 219) local(b1), effect = -1;
        else if (op == 220) local(b1 >> 4), effect = -1;
        else if (op >= 224 && op <= 227) {
            // The opcode gives a negative high part: 227 245 is -256 + 245 = -11, counted from the
            // byte after the jump. With the jump at index 11 that is 13 - 11 = 2, the index where
            // the loop's 103 must stand.
            long dist = long((int(op) - 228) * 256 + int(b1)) - 1024L * in.ext1;
            size_t target = size_t(long(after) + dist);
            if (loops.empty() || loops.back() != target) bad(in.op, "back jump not to the innermost loop head");
            else loops.pop_back();
            falls = false;
        } else if (op >= 228 && op <= 231) {
            join(after + (op - 228) * 256 + b1 + 1024 * in.ext1, dep, in.op);
            falls = false;
        } else if (op >= 232 && op <= 239) {
            // The condition is popped on both paths, so the target too gets dep - 1. Masking with
            // 3 gives 232-235 and 236-239 the same four distance ranges.
            effect = -1;
            join(after + (op & 3) * 256 + b1 + 1024 * in.ext1, dep - 1, in.op);
        } else if (op == 242 || op == 253) {
            // 242 packs both operands in one byte, literal in the low five bits and argument count
            // in the top three; 253 has a byte for each.
            unsigned n = op == 242 ? b1 >> 5 : in.ext2 * 256 + b1;
            literal(op == 242 ? b1 & 31 : in.ext1 * 256 + b2);
            const InsInfo &prev = ins[k - 1];
            unsigned p = c[prev.op];
            if (!((p >= 28 && p <= 43) || p == 210)) bad(in.op, "super send without its class literal");
            // The class literal is popped along with receiver and arguments. For 68 28 242 1 the
            // depth goes 1, 2, then 1 with the answer.
            effect = -int(n) - 1;
        } else if (op == 243 || op == 244 || op == 252) {
            literal(in.ext1 * 256 + b2);
            effect = -int(in.ext2 * 256 + b1);
        } else if (op == 245) local(b1), effect = 1;
        else if (op == 246) local(b1), effect = -1;
        else if (op == 247 || op == 250) {
            literal(in.ext1 * 256 + b1);
            unsigned n = in.ext2 * 256 + b2;
            if (op == 250 && n == 0) bad(in.op, "copying block without values");
            // The copied values are popped and the closure pushed, so copying one value leaves the
            // depth unchanged.
            effect = 1 - int(n);
        } else {
            bad(in.op, "unknown bytecode " + std::to_string(op));
        }
        if (op == 103) loops.push_back(in.op);
        int next = dep + effect;
        if (next < 0) bad(in.op, "operand stack underflow");
        // Taken from reached instructions only; dead code asks for no frame space.
        maxDepth = std::max(maxDepth, std::max(dep, next));
        if (falls) {
            if (k + 1 >= ins.size()) bad(in.op, "falls off the end");
            else {
                // A forward jump may already have set this depth, in which case falling through
                // must arrive with the same one.
                int &t = depth[k + 1];
                if (t == -1000) t = next;
                else if (t != next) bad(in.op, "operand stacks differ at a join");
            }
        }
    }
    if (!problem.empty()) return problem;
    if (!loops.empty()) return "an open loop head";
    // By now locals includes the copied values. Two locals and a deepest stack of three need a
    // frame of at least 5.
    if (d.frameSize != 0 && d.frameSize < locals + maxDepth) return "frame too small";
    return "";
}

} // namespace stctest
