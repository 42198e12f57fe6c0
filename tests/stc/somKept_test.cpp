// SOM's library on the class path before the kernel: each of its `pattern =
// primitive` methods keeps the kernel's method of that selector, which must
// not reach, through the kernel's own methods, a selector SOM's files
// define in Smalltalk: SOM's method would run in the middle of the kernel's
// (SOM's System>>resolve: sends load:, whose kernel method sent resolve:,
// and the two recursed until the stack's bound).
#include "stc/scCompile.h"
#include "stc/scImage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <sys/stat.h>
#include <tuple>

namespace {

const std::string somLibrary = ENGINE_SOURCE_DIR "/../shared/som/Smalltalk";

// One side of a class, by name: where a lookup starts or goes on.
struct Side {
    std::string cls;
    bool classSide = false;
    bool operator<(const Side &o) const { return std::tie(cls, classSide) < std::tie(o.cls, o.classSide); }
    bool operator==(const Side &o) const { return cls == o.cls && classSide == o.classSide; }
};

// A method a lookup finds: the kernel's (fromKernel) or SOM's.
struct Found {
    const stc::ClassDef *cls = nullptr;
    const stc::MethodDef *method = nullptr;
    std::string name() const {
        return (cls->somName.empty() ? cls->name : cls->somName) + (method->classSide ? " class" : "") + ">>" +
               method->selector;
    }
};

// SOM's Block, Block1, Block2 and Block3 are all the kernel's BlockClosure:
// stc keeps a value, value: or value:with: of one of them under its class's
// name (Block2>>value) but for the arity that class is for.
std::string selectorAsCompiled(const stc::ClassDef &c, const stc::MethodDef &m) {
    static const std::map<std::string, std::string> ownerOf = {
        {"value", "Block1"}, {"value:", "Block2"}, {"value:with:", "Block3"}};
    auto it = ownerOf.find(m.selector);
    if (m.classSide || c.somName.compare(0, 5, "Block") != 0 || it == ownerOf.end() || it->second == c.somName)
        return m.selector;
    return c.somName + ">>" + m.selector;
}

// The classes of the merged image: the kernel's (a class SOM's library
// merges into keeps its kernel source beside SOM's) and SOM's, several of
// which may be one kernel class.
struct Merged {
    std::map<std::string, const stc::ClassDef *> kernel;
    std::map<std::string, std::vector<const stc::ClassDef *>> program;

    explicit Merged(const std::vector<stc::ClassDef> &classes) {
        for (const stc::ClassDef &c : classes) {
            if (c.fromKernel) kernel[c.name] = &c;
            else program[c.name].push_back(&c);
        }
    }
    bool defines(const std::string &name) const { return kernel.count(name) || program.count(name); }
    std::string superOf(const std::string &name) const {
        auto it = kernel.find(name);
        if (it != kernel.end()) return it->second->superName;
        auto p = program.find(name);
        return p == program.end() ? "nil" : p->second.front()->superName;
    }
    bool inherits(std::string name, const std::string &ancestor) const {
        for (int depth = 0; name != "nil" && depth < 100; name = superOf(name), depth++)
            if (name == ancestor) return true;
        return false;
    }
    // The same in SOM's own hierarchy, where Metaclass is a Class.
    bool inheritsInSom(std::string name, const std::string &ancestor) const {
        for (int depth = 0; name != "nil" && depth < 100; depth++) {
            if (name == ancestor) return true;
            auto p = program.find(name);
            name = p == program.end() ? superOf(name) : p->second.front()->superName;
        }
        return false;
    }
    // The name the kernel's code reads for a class: the kernel's class set
    // aside under Kernel<name> when the program's took its name.
    std::string kernelsName(const std::string &name) const {
        return kernel.count("Kernel" + name) && program.count(name) ? "Kernel" + name : name;
    }
    // The method of sel on one side of a class: SOM's where SOM's class
    // defines it in Smalltalk, else the kernel's (the one a `= primitive`
    // keeps, too).
    Found methodAt(const Side &at, const std::string &sel) const {
        if (auto p = program.find(at.cls); p != program.end())
            for (const stc::ClassDef *c : p->second)
                for (const stc::MethodDef &m : c->methods)
                    if (!m.kernelsOwn && m.classSide == at.classSide && selectorAsCompiled(*c, m) == sel)
                        return {c, &m};
        if (auto k = kernel.find(at.cls); k != kernel.end())
            for (const stc::MethodDef &m : k->second->methods)
                if (m.classSide == at.classSide && m.selector == sel) return {k->second, &m};
        return {};
    }
    // What a send of sel finds from a side; a class side goes on to Class
    // when Object's is passed.
    Found lookup(Side from, const std::string &sel) const {
        for (int depth = 0; depth < 200; depth++) {
            if (from.cls == "nil") {
                if (!from.classSide) return {};
                from = {"Class", false};
            }
            if (Found f = methodAt(from, sel); f.cls) return f;
            from.cls = superOf(from.cls);
        }
        return {};
    }
    // The classes whose instances SOM's methods of a class are for.
    std::vector<std::string> subclassesOf(const std::string &name) const {
        std::vector<std::string> out;
        for (auto &[n, c] : kernel)
            if (inherits(n, name) || inheritsInSom(n, name)) out.push_back(n);
        for (auto &[n, c] : program)
            if (!kernel.count(n) && inheritsInSom(n, name)) out.push_back(n);
        return out;
    }
};

// A kernel method running for a receiver of a known class.
struct Activation {
    Found method;
    Side self;
    bool operator<(const Activation &o) const {
        return std::tie(method.method, self) < std::tie(o.method.method, o.self);
    }
};

// A send whose receiver is known: where its lookup starts, the receiver's
// side (super's lookup starts above the method's class) and the selector.
struct Send {
    Side start, self;
    std::string selector;
    bool operator==(const Send &o) const { return start == o.start && self == o.self && selector == o.selector; }
};

// The receivers known: self, super, the global system, thisContext,
// literals, blocks and the classes named.  Any other is not followed.
bool receiverOf(const Merged &merged, const Activation &a, const stc::Node *r, Side &start, Side &self) {
    using stc::LitKind;
    static const std::map<LitKind, const char *> literalClasses = {
        {LitKind::Nil, "UndefinedObject"}, {LitKind::True, "True"}, {LitKind::False, "False"},
        {LitKind::Integer, "SmallInteger"}, {LitKind::Float, "Double"}, {LitKind::String, "String"},
        {LitKind::Symbol, "Symbol"}, {LitKind::Char, "Character"}, {LitKind::Array, "Array"}};
    if (r->kind == stc::NodeKind::Block) self = {"BlockClosure", false};
    else if (r->kind == stc::NodeKind::Literal) self = {literalClasses.at(r->lit.kind), false};
    else if (r->kind != stc::NodeKind::Variable) return false;
    else if (r->name == "self" || r->name == "super") self = a.self;
    else if (r->name == "system") self = {merged.kernelsName("System"), false};
    else if (r->name == "thisContext") self = {"MethodContext", false};
    else if (std::string cls = merged.kernelsName(r->name); merged.defines(cls))
        self = {cls, true};
    else return false;
    start = self;
    if (r->kind == stc::NodeKind::Variable && r->name == "super")
        start = {merged.superOf(a.method.cls->name), a.method.method->classSide};
    return true;
}

void sendsOf(const Merged &merged, const Activation &a, const stc::Node *n, std::vector<Send> &out) {
    if (!n) return;
    sendsOf(merged, a, n->value.get(), out);
    for (const stc::NodeP &st : n->body) sendsOf(merged, a, st.get(), out);
    for (const stc::Message &m : n->messages)
        for (const stc::NodeP &arg : m.args) sendsOf(merged, a, arg.get(), out);
    Side start, self;
    if ((n->kind == stc::NodeKind::Send || n->kind == stc::NodeKind::Cascade) &&
        receiverOf(merged, a, n->value.get(), start, self))
        for (const stc::Message &m : n->messages) out.push_back({start, self, m.selector});
}

// The sends of an activation whose receivers are known, each once, but for
// those compiled in line (sentSelectors tells them) and identity tests,
// which translated code answers itself but for a LargeInteger, whose
// kernel classes answer ==.
std::vector<Send> knownSends(const Merged &merged, const Activation &a) {
    std::set<std::string> sent = stc::sentSelectors(*a.method.method);
    std::vector<Send> all, out;
    for (const stc::NodeP &st : a.method.method->body) sendsOf(merged, a, st.get(), all);
    for (const Send &s : all)
        if (sent.count(s.selector) && s.selector != "==" && std::find(out.begin(), out.end(), s) == out.end())
            out.push_back(s);
    return out;
}

// Each `= primitive` of SOM's library, with its class.
std::vector<std::pair<std::string, const stc::MethodDef *>> somPrimitives(const Merged &merged) {
    std::vector<std::pair<std::string, const stc::MethodDef *>> out;
    for (auto &[name, defs] : merged.program)
        for (const stc::ClassDef *c : defs)
            for (const stc::MethodDef &m : c->methods)
                if (m.kernelsOwn) out.push_back({name, &m});
    return out;
}

// A class that cannot answer every primitive SOM's library gives it with a
// kernel method has no instances of its own: the kernel answers those in
// its subclasses (Integer's arithmetic in SmallInteger and the large
// integers).
bool hasInstances(const Merged &merged, const Side &cls) {
    for (auto &[name, m] : somPrimitives(merged))
        if (m->classSide == cls.classSide && merged.inherits(cls.cls, name)) {
            Found f = merged.lookup(cls, m->selector);
            if (!f.cls || !f.cls->fromKernel) return false;
        }
    return true;
}

// The messages by which an object is told of an error are the program's to
// answer: the kernel sends them so that a program's method of one runs (SOM's
// own VectorSubclass answers error: itself, and its tests expect that answer
// from Vector's at:), and SOM's library defines each in Smalltalk.
const std::set<std::string> errorHooks = {"error:", "subclassResponsibility", "doesNotUnderstand:arguments:",
                                          "escapedBlock:", "unknownGlobal:"};

TEST(StcSomLibrary, SentSelectorsAreThoseCompiledAsSends) {
    struct Case { std::string method; std::set<std::string> sends; };
    const Case cases[] = {
        {"m = ( ^a foo: 1 bar: b baz )", {"foo:bar:", "baz"}},
        {"m = ( a ifTrue: [b x] ifFalse: [b y]. [a z] whileTrue. a and: [b w] )", {"x", "y", "z", "w"}},
        {"m = ( 1 to: a do: [:i | i p] )", {"<=", "+", "p"}},
        {"m = ( a to: 1 by: -1 do: [:i | ] )", {">=", "+"}},
        {"m = ( a timesRepeat: [b q] )", {"<=", "+", "q"}},
        {"m = ( a ifTrue: b. a to: b do: c )", {"ifTrue:", "to:do:"}},
        {"m = ( a x; y: 1; z. super w. ^a == b )", {"x", "y:", "z", "w", "=="}},
        {"m = ( a ifNotNil: [:v | v n] ifNil: [nil k] )", {"n", "k"}},
    };
    for (const Case &k : cases) {
        stc::ClassDef cls;
        stc::Diags diags;
        ASSERT_TRUE(stc::parseClass("T = ( | a b c | " + k.method + " )", "t.som", cls, diags)) << stc::printed(diags);
        EXPECT_EQ(stc::sentSelectors(cls.methods.at(0)), k.sends) << k.method;
    }
}

TEST(StcSomLibrary, KeptKernelMethodsReachNoSelectorSomDefines) {
    struct stat st;
    if (stat((somLibrary + "/Object.som").c_str(), &st) != 0) GTEST_SKIP() << "no SOM library at " << somLibrary;
    std::vector<stc::ClassDef> classes;
    stc::Diags diags;
    ASSERT_TRUE(stc::readClassPath(STC_KERNEL_DIR, {somLibrary}, classes, diags)) << stc::printed(diags);
    imagewriter::WrittenImage img;
    ASSERT_TRUE(stc::buildProgram(classes, stc::BuildOptions{}, img, diags)) << stc::printed(diags);
    Merged merged(classes);

    // Each kept method, for each receiver class it runs for.
    std::map<Activation, Activation> reachedFrom; // an activation: the one whose send ran it
    std::deque<Activation> pending;
    for (auto &[name, m] : somPrimitives(merged))
        for (const std::string &r : merged.subclassesOf(name)) {
            Side self{r, m->classSide};
            Activation a{merged.lookup(self, m->selector), self};
            if (a.method.cls && a.method.cls->fromKernel && hasInstances(merged, self) &&
                reachedFrom.emplace(a, Activation{}).second)
                pending.push_back(a);
        }
    EXPECT_GT(reachedFrom.size(), 50u) << "SOM's primitives keep the kernel's methods";
    auto describe = [&](Activation a) {
        std::string chain = a.method.name() + " (for " + a.self.cls + ")";
        while ((a = reachedFrom[a]).method.cls) chain = a.method.name() + " > " + chain;
        return chain;
    };
    std::vector<std::string> faults;
    while (!pending.empty()) {
        Activation a = pending.front();
        pending.pop_front();
        for (const Send &s : knownSends(merged, a)) {
            if (errorHooks.count(s.selector)) continue;
            Found f = merged.lookup(s.start, s.selector);
            if (!f.cls) continue;
            if (!f.cls->fromKernel)
                faults.push_back(describe(a) + " sends " + s.selector + ", which SOM's " + f.name() + " defines");
            else if (Activation next{f, s.self}; reachedFrom.emplace(next, a).second)
                pending.push_back(next);
        }
    }
    std::string all;
    for (const std::string &f : faults) all += f + "\n";
    EXPECT_TRUE(faults.empty()) << faults.size() << " sends of kept kernel methods reach SOM's methods:\n" << all;
}

} // namespace
