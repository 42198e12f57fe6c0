// Class declaration, method compilation and start-up for a whole program.
#include "stc/scImage.h"
#include "stc/scCompile.h"
#include "mman/mmImageFormat.h"
#include "mman/mmObjLayout.h"
#include "stack/nearName.h"
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace stc {

using imagewriter::noObj;
using imagewriter::Obj;
using imagewriter::ref;
using imagewriter::refId;
using imagewriter::smallInt;
namespace fmt = imagewriter::fmt;

namespace {

// ---- What SOM's library asks of the kernel ---------------------------------
// A program written for SOM's library, or a copy of that library first on
// the class path, names and extends the kernel's classes as SOM's own.
// Every case the compiler and the kernel make for it, why, and what holds
// it (st.* are ctest's runs of tests/st, Stc* the compiler's unit tests):
// - classAliases: SOM's names of engine classes; a program's class of such
//   a name is the engine's when it fits it (see settleSomNames), and the
//   names are globals too.  st.classNames (Nil), st.somMerge (Block1-3).
// - namesSomsSuperclass: SOM's `Metaclass = Class`.
//   StcPrograms.ClassesNamedLikeTheEnginesOwn.
// - extendedAsTheyStand: SOM's Array, String, Symbol, Double and Method,
//   which SOM programs extend without naming the engine's superclass.
//   st.somMerge (String), st.somFirst.
// - runsForSomBlocks: a program's Block1-3 give their own arity's value,
//   value: or value:with: to the blocks SOM runs it for; the others are kept
//   as the nine Blockn>>selector methods that BlockClosure>>valueOfOtherArity:
//   finds, as SOM's lookup would.  st.somMerge, st.blockValue.
// - SOM's `pattern = primitive`: in a class merged into the kernel's, the
//   kernel's own method (see checkKernelsOwn; compileMethod refuses it in any
//   other).  StcPrograms.ClassDeclarationErrors, st.somMerge.
// - SOM's globals nil, true and false (see setUpSystem).  st.somFirst
//   (SomSelectors).
// The kernel's side: Behavior>>isKernelSelector: (Behavior.som) names
// Object's methods beyond SOM's protocol, which reflection leaves out
// (st.engine.SomKernel); System>>load: (System.som) answers the class the
// image holds, as SOM's library's resolve: asks (st.somFirst's SomLoad,
// StcSomLibrary.KeptKernelMethodsReachNoSelectorSomDefines).

// SOM's names for engine classes whose names differ.
const std::pair<const char *, const char *> classAliases[] = {
    {"Nil", "UndefinedObject"}, {"Block", "BlockClosure"}, {"Block1", "BlockClosure"},
    {"Block2", "BlockClosure"}, {"Block3", "BlockClosure"}, {"Method", "CompiledMethod"},
    {"Primitive", "CompiledMethod"},
};

// SOM's Metaclass is a subclass of Class, whose shared part the kernel
// keeps in ClassDescription, the superclass of both its Class and its
// Metaclass: a program's `Metaclass = Class` names that superclass.
bool namesSomsSuperclass(const ClassDef &p) { return p.name == "Metaclass" && p.superName == "Class"; }

// Engine classes whose instances are no plain objects, which SOM's library
// has and SOM programs extend as they stand, by SOM's names.
const char *const extendedAsTheyStand[] = {"Array", "String", "Symbol", "Double", "Method", "Primitive"};

// Every block is a BlockClosure, but SOM's blocks of each arity are
// instances of Block1, Block2 or Block3, each with its own value, value:
// and value:with:.  A program's class under one of those names gives its
// method of such a selector to the blocks SOM would run it for: a Block2's
// value: to blocks of one argument, ...  Any other (a Block's value:, a
// Block3's value:) would take the place of the kernel's for the blocks of
// the arity that selector is for: it is kept under its class's name, as
// Block>>value: or Block3>>value:, which the kernel's value: runs for a
// block of another arity, as SOM's lookup would.
bool runsForSomBlocks(const std::string &somName, const std::string &selector) {
    static const std::pair<const char *, const char *> arities[] = {
        {"value", "Block1"}, {"value:", "Block2"}, {"value:with:", "Block3"}};
    if (somName.compare(0, 5, "Block") != 0) return true;
    for (auto [sel, owner] : arities)
        if (selector == sel) return somName == owner;
    return true;
}

bool endsWith(const std::string &s, const char *tail) {
    size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// The *.som names directly inside `dir`, sorted, or false with errno set.
bool somFiles(const std::string &dir, std::vector<std::string> &out) {
    DIR *d = opendir(dir.c_str());
    if (!d) return false;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n.size() > 4 && n.compare(n.size() - 4, 4, ".som") == 0) out.push_back(dir + "/" + n);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return true;
}

std::string errnoText(int e) { return std::string(" (") + std::strerror(e) + ")"; }

// What a file that is no regular file is, as a warning names it.
const char *fileKind(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "no regular file";
}

enum class ClassFile { Read, Skipped, Unreadable };

// Reads the class file at [path] into [text].  Only a regular file, or a
// symbolic link to one, is a class file: anything else named *.som (a
// directory, a named pipe, whose reader would wait for ever, a device) is
// skipped with a warning.  A link that leads to no file, or a file that
// cannot be read, is an error saying why.
ClassFile readClassFile(const std::string &path, std::string &text, Diags &diags) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        int e = errno;
        char target[4096];
        ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        std::string why = n >= 0 ? "a symbolic link to " + std::string(target, size_t(n)) + " that leads to no file"
                                 : "cannot read the class file";
        diags.add(Diag::about(path, why + errnoText(e)));
        return ClassFile::Unreadable;
    }
    auto skip = [&](mode_t mode) {
        diags.add(Diag::about(path, std::string(fileKind(mode)) + ", not a class file: skipped", Severity::Warning));
        return ClassFile::Skipped;
    };
    if (!S_ISREG(st.st_mode)) return skip(st.st_mode);
    // What was opened is what is read, even when the name has changed
    // since the test: a file opened so never blocks.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        diags.add(Diag::about(path, "cannot read the class file" + errnoText(errno)));
        return ClassFile::Unreadable;
    }
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return skip(st.st_mode);
    }
    text.clear();
    char buffer[65536];
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            int e = errno;
            close(fd);
            if (got == 0) return ClassFile::Read;
            diags.add(Diag::about(path, "cannot read the class file" + errnoText(e)));
            return ClassFile::Unreadable;
        }
        text.append(buffer, size_t(got));
    }
}

struct Builder {
    Builder(imagewriter::WrittenImage &i, const BuildOptions &o, Diags &d)
        : img(i), g(i.graph), opt(o), diags(d) {}
    imagewriter::WrittenImage &img;
    imagewriter::Graph &g;
    const BuildOptions &opt;
    Diags &diags;
    std::map<std::string, std::vector<std::string>> instVars;  // all, inherited first
    std::map<std::string, std::vector<std::string>> classVars; // class side, all
    std::set<std::string> fromKernelWriter;                     // classes the writer made

    bool error(const std::string &file, Pos p, const std::string &msg) { return diags.error(file, p, msg); }

    std::string superNameOf(ObjId cls) const {
        Value s = g.obj(cls).slots[imagewriter::clsSuperclass];
        if (!imagewriter::isRef(s) || refId(s) == g.nil()) return "nil";
        Value n = g.obj(refId(s)).slots[imagewriter::clsName];
        const Obj &sym = g.obj(refId(n));
        return std::string(sym.bytes.begin(), sym.bytes.end());
    }

    q32 formatOf(ObjId cls) const {
        return q32(::oopIntVal(g.obj(cls).slots[imagewriter::clsFormat]));
    }

    Value symbolArray(const std::vector<std::string> &names) {
        std::vector<Value> v;
        for (const std::string &n : names) v.push_back(g.symbolV(n));
        return ref(g.newArray(v));
    }

    // The writer's own classes: their instance variables are those the
    // kernel source names, and their count must be the engine's.
    bool declareExisting(const ClassDef &c, ObjId cls) {
        std::string sup = superNameOf(cls);
        if (c.name != "Object" && sup != c.superName)
            return error(c.file, c.superPos, "class " + c.name + " has superclass " + sup +
                                                  " in the engine's kernel");
        std::vector<std::string> all = sup == "nil" ? std::vector<std::string>{} : instVars[sup];
        all.insert(all.end(), c.instVars.begin(), c.instVars.end());
        q32 count = formatOf(cls) & 0xFFF;
        if (all.size() != count)
            return error(c.file, c.pos, "class " + c.name + " has " + std::to_string(count) +
                                            " instance variables in the engine");
        instVars[c.name] = all;
        return true;
    }

    bool declareNew(const ClassDef &c) {
        ObjId sup = c.superName == "nil" ? noObj : g.classNamed(c.superName);
        std::vector<std::string> all = c.superName == "nil" ? std::vector<std::string>{}
                                                            : instVars[c.superName];
        all.insert(all.end(), c.instVars.begin(), c.instVars.end());
        q32 format = fmt::fixed(q32(all.size()));
        if (sup != noObj) {
            q32 sf = formatOf(sup);
            q32 kind = sf & (fmt::indexable | fmt::pointers | fmt::weak);
            if ((sf & fmt::indexable) && !(sf & fmt::pointers) && !c.instVars.empty())
                return error(c.file, placeOf(c, c.instVarPos, 0), "a byte class cannot have instance variables");
            if (sf & fmt::indexable) format = kind | q32(all.size());
            if (sf == fmt::none && all.empty()) format = fmt::none;
        }
        if (all.size() > 0xFFF) return error(c.file, c.pos, "too many instance variables");
        g.defineClass(c.name, c.superName == "nil" ? "" : c.superName, format);
        instVars[c.name] = all;
        return true;
    }

    // Class-side variables are fields of the class object after its own,
    // as many as a format counts; the class keeps their names, inherited
    // first, for its metaclass's fields.
    bool declareClassSide(const ClassDef &c) {
        ObjId cls = g.classNamed(c.name);
        std::string sup = superNameOf(cls);
        std::vector<std::string> all = sup == "nil" ? std::vector<std::string>{} : classVars[sup];
        all.insert(all.end(), c.classVars.begin(), c.classVars.end());
        if (auto it = mergedInto.find(c.name); it != mergedInto.end())
            for (const std::string &v : it->second->classVars)
                if (std::find(all.begin(), all.end(), v) == all.end()) all.push_back(v);
        classVars[c.name] = all;
        ObjId meta = g.metaclassOf(cls);
        if (imagewriter::classSlotCount + all.size() > 0xFFF) return error(c.file, c.pos, "too many class-side variables");
        q32 n = q32(imagewriter::classSlotCount + all.size());
        g.obj(meta).slots[imagewriter::clsFormat] = smallInt(::oopInt(fmt::fixed(n)));
        g.obj(cls).slots.resize(n, g.nilV());
        g.obj(cls).slots[imagewriter::clsInstVarNames] = symbolArray(instVars[c.name]);
        if (!all.empty()) g.obj(cls).slots[imagewriter::clsClassVarNames] = symbolArray(all);
        return true;
    }

    // A program's class named like a class the engine needs (one the image
    // writer made), one the kernel's own workings run on, or one other
    // kernel classes are built on.  When it fits the kernel's class (its
    // superclass is the kernel's or one above, and it names no field the
    // kernel's class lacks) it is merged into it: the kernel's methods
    // first, the program's replacing those of their selectors.  Otherwise
    // the kernel's class lives on as Kernel<name>, the kernel's code reads
    // it under its first name, and the program's class is a class of its
    // own.  Only the classes every object or class is built on cannot step
    // aside.  A program's class named like any other kernel class replaces
    // it, and one named like a global of the engine's own takes the name
    // from it, as a class steps aside.
    bool settleShadows(std::vector<ClassDef> &classes) {
        std::map<std::string, const ClassDef *> kernelDefs;
        for (const ClassDef &c : classes) {
            if (c.fromKernel) kernelDefs[c.name] = &c;
            if (c.shadows) kernelDefs[c.name] = c.shadows.get();
        }
        settleSomNames(classes, kernelDefs);
        std::set<std::string> merge;
        for (const ClassDef &p : classes) {
            if (p.fromKernel) continue;
            ObjId engine = g.classNamed(p.name);
            bool kernelNeeds = p.shadows && (kernelRunsOn(p.name) || kernelBuildsOn(p.name, kernelDefs));
            if (engine == noObj && !kernelNeeds && !isEnginesGlobal(p.name)) continue;
            if ((engine != noObj || kernelNeeds) && fitsKernelClass(p, kernelDefs)) {
                merge.insert(p.name);
                continue;
            }
            if (cannotStepAside(p.name))
                return error(p.file, p.pos, "class " + p.name + " is the one every " +
                                                (p.name == "Object" ? "object" : "class") +
                                                " is built on: a program's " + p.name +
                                                " may add methods, but neither fields nor another superclass");
            std::string kept = "Kernel" + p.name;
            if (definedIn(classes, kept) || (engine != noObj && !g.renameClass(p.name, kept)))
                return error(p.file, p.pos, "class " + p.name + " needs the name " + kept +
                                                " for the engine's own " + p.name + ", and the program defines it");
            renamed[p.name] = kept;
        }
        std::vector<ClassDef> kernelKept;
        for (ClassDef &p : classes) {
            if (!p.shadows) continue;
            std::unique_ptr<ClassDef> k = std::move(p.shadows);
            if (!merge.count(p.name) && !renamed.count(p.name)) continue; // replaced whole
            if (renamed.count(p.name)) k->name = renamed[p.name];
            kernelKept.push_back(std::move(*k));
        }
        for (ClassDef &k : kernelKept) classes.insert(classes.begin(), std::move(k));
        for (ClassDef &c : classes)
            if (c.fromKernel && renamed.count(c.superName)) c.superName = renamed[c.superName];
        for (const ClassDef &c : classes)
            if (!c.fromKernel && merge.count(c.name)) mergedInto[c.name] = &c;
        return true;
    }
    // A program's class under SOM's name for an engine class (Nil, Block,
    // Method, ...), as a copy of SOM's Nil.som extended is, is the engine's
    // class when it fits it, and is merged into it as a program's
    // UndefinedObject would be; otherwise it is a class of its own under its
    // name, which then names no engine class.
    void settleSomNames(std::vector<ClassDef> &classes, const std::map<std::string, const ClassDef *> &kernelDefs) {
        for (ClassDef &p : classes) {
            if (p.fromKernel) continue;
            for (auto [alias, name] : classAliases) {
                if (p.name != alias) continue;
                bool programHasEngineName = false;
                for (const ClassDef &c : classes) programHasEngineName |= !c.fromKernel && c.name == name && c.somName.empty();
                p.name = name;
                p.somName = alias;
                // Block2 = Block: SOM's two names of one engine class.
                std::string super = p.superName;
                if (aliasOf(super) == name) p.superName = superNameOf(name, kernelDefs);
                if (programHasEngineName || !fitsKernelClass(p, kernelDefs)) {
                    p.name = alias;
                    p.superName = super;
                    p.somName.clear();
                    ownSomNames.insert(alias);
                }
                break;
            }
        }
    }
    std::set<std::string> ownSomNames; // SOM's names the program's own classes hold
    static std::string aliasOf(const std::string &somName) {
        for (auto [alias, name] : classAliases)
            if (somName == alias) return name;
        return "";
    }

    std::map<std::string, std::string> renamed;          // program's name: the kernel's class's or global's
    std::map<std::string, const ClassDef *> mergedInto;  // program classes merged into the engine's

    static bool cannotStepAside(const std::string &name) {
        for (const char *n : {"Object", "Behavior", "ClassDescription", "Class", "Metaclass"})
            if (name == n) return true;
        return false;
    }

    // The globals the engine's kernel binds beside its classes and SOM's
    // globals: its process scheduler, and two constants of String's methods
    // (see setUpSystem).  SOM has none of them, and a program's class of
    // such a name is its own: the kernel's code reads the engine's under
    // Kernel<name>.
    static bool isEnginesGlobal(const std::string &name) {
        for (const char *n : {"Processor", "StringIndexHint", "StringsOfAscii"})
            if (name == n) return true;
        return false;
    }
    // The name the kernel's global of [name] has in the image.
    std::string kernelsName(const std::string &name) const {
        auto it = renamed.find(name);
        return it == renamed.end() ? name : it->second;
    }

    // Whether some kernel class is built on the kernel's class [name]: a
    // program's class replacing it would take away the fields and methods
    // those classes use.
    static bool kernelBuildsOn(const std::string &name, const std::map<std::string, const ClassDef *> &kernelDefs) {
        for (auto &[sub, def] : kernelDefs)
            if (def->superName == name) return true;
        return false;
    }

    // The kernel's classes its own workings run on, besides those the image
    // writer makes: the `system` object's class, what its boot sets up, and
    // the table its run-time Symbols and Dictionaries are built on.  A
    // program's class of such a name is merged or steps aside as one of the
    // engine's does, rather than replacing the kernel's.
    static bool kernelRunsOn(const std::string &name) {
        for (const char *n : {"System", "IOAccessor", "MemoryPolicy", "ExternalMessage", "Hashtable", "HashEntry"})
            if (name == n) return true;
        return false;
    }

    // A superclass's name, from the writer's class or the kernel's source.
    std::string superNameOf(const std::string &name,
                            const std::map<std::string, const ClassDef *> &kernelDefs) const {
        if (ObjId cls = g.classNamed(name); cls != noObj) return superNameOf(cls);
        auto it = kernelDefs.find(name);
        return it == kernelDefs.end() ? "nil" : it->second->superName;
    }

    bool fitsKernelClass(const ClassDef &p, const std::map<std::string, const ClassDef *> &kernelDefs) const {
        bool superFits = namesSomsSuperclass(p);
        for (std::string s = superNameOf(p.name, kernelDefs); !superFits; s = superNameOf(s, kernelDefs)) {
            if (p.superName == s) superFits = true;
            if (s == "nil" || superFits) break;
        }
        if (!superFits || !makesWhatProgramMakes(p)) return false;
        // Class-side fields are declared with the kernel's source of the class.
        if (!kernelDefs.count(p.name) && !p.classVars.empty()) return false;
        std::vector<std::string> fields = kernelFields(p.name, kernelDefs);
        for (const std::string &v : p.instVars)
            if (std::find(fields.begin(), fields.end(), v) == fields.end()) return false;
        return true;
    }

    // An engine class whose instances are no plain objects (immediates such
    // as Characters, bytes such as Floats, the contexts, methods and method
    // dictionaries only the engine makes) cannot make what a program's class
    // of plain fields makes with new: a program's Character or Float is one
    // only when it names the engine class's own superclass, as a program
    // extending that class does, or is one SOM programs extend as it stands
    // (by SOM's name: SOM's Method is a CompiledMethod, a program's
    // CompiledMethod is its own).  Object tells nothing, as every class
    // that names no superclass has it: a program's ContextPart,
    // CompiledCode, MethodDictionary or Ephemeron is its own.
    bool makesWhatProgramMakes(const ClassDef &p) const {
        ObjId engine = g.classNamed(p.name);
        if (engine == noObj) return true;
        q32 f = formatOf(engine);
        bool plain = (f & fmt::pointers) && !(f & (fmt::indexable | fmt::weak | fmt::ephemeron));
        std::string super = superNameOf(engine);
        if (plain || (p.superName == super && super != "Object")) return true;
        const std::string &written = p.somName.empty() ? p.name : p.somName;
        for (const char *n : extendedAsTheyStand)
            if (written == n) return true;
        return false;
    }

    // The instance variables the kernel names for a class, inherited first.
    static std::vector<std::string> kernelFields(const std::string &name,
                                                 const std::map<std::string, const ClassDef *> &defs) {
        auto it = defs.find(name);
        if (it == defs.end()) return {};
        std::vector<std::string> all =
            it->second->superName == "nil" ? std::vector<std::string>{} : kernelFields(it->second->superName, defs);
        all.insert(all.end(), it->second->instVars.begin(), it->second->instVars.end());
        return all;
    }

    bool declareAll(const std::vector<ClassDef> &classes) {
        for (auto &[name, id] : g.classes()) fromKernelWriter.insert(name);
        // The writer's classes the kernel does not describe keep nameless fields.
        std::vector<const ClassDef *> pending;
        for (const ClassDef &c : classes)
            if (c.fromKernel || !mergedInto.count(c.name)) pending.push_back(&c);
        std::set<std::string> done;
        auto ready = [&](const ClassDef *c) {
            return c->superName == "nil" || done.count(c->superName) ||
                   (fromKernelWriter.count(c->superName) && !definedIn(classes, c->superName));
        };
        while (!pending.empty()) {
            bool progress = false;
            for (size_t i = 0; i < pending.size();) {
                const ClassDef *c = pending[i];
                if (!ready(c)) {
                    i++;
                    continue;
                }
                ObjId existing = g.classNamed(c->name); // settleShadows left none to programs
                bool ok = existing != noObj ? declareExisting(*c, existing) : declareNew(*c);
                if (!ok || !withinLookupReach(*c) || !declareClassSide(*c)) return false;
                done.insert(c->name);
                pending.erase(pending.begin() + long(i));
                progress = true;
            }
            if (!progress && !leaveOut(pending, done, classes)) return unknownSuperclass(pending);
        }
        for (auto &[name, id] : g.classes()) g.setGlobal(name, ref(id));
        g.setGlobal(kernelsName("Processor"), ref(g.findNamed("scheduler")));
        for (auto [alias, name] : classAliases)
            if (g.engineClass(name) != noObj && !ownSomNames.count(alias))
                g.setGlobal(alias, ref(g.engineClass(name)));
        return true;
    }

    // The engine looks a message up through at most maxClassChainLength
    // classes, and a class-side message goes up through the metaclasses
    // and then Class and its superclasses: a class that deep is refused.
    bool withinLookupReach(const ClassDef &c) {
        int length = 0;
        for (Value k = ref(g.metaclassOf(g.classNamed(c.name))); imagewriter::isRef(k) && refId(k) != g.nil();
             k = g.obj(refId(k)).slots[imagewriter::clsSuperclass])
            if (++length > maxClassChainLength)
                return error(c.file, c.pos, "class " + c.name + " lies too deep: a lookup from its class side passes " +
                                                std::to_string(maxClassChainLength) + " classes, the most the engine walks");
        return true;
    }

    static const ClassDef *named(const std::vector<const ClassDef *> &classes, const std::string &name) {
        for (const ClassDef *c : classes)
            if (c->name == name) return c;
        return nullptr;
    }

    // The error for a class the program needs (the default program, else
    // the first pending) whose superclasses are nowhere: the class up its
    // chain whose superclass no file defines, or a cycle of superclasses.
    bool unknownSuperclass(const std::vector<const ClassDef *> &pending) {
        const ClassDef *start = named(pending, opt.defaultProgram);
        if (!start) start = pending.front();
        std::set<std::string> seen{start->name};
        const ClassDef *c = start;
        while (const ClassDef *up = named(pending, c->superName)) {
            if (!seen.insert(up->name).second)
                return error(start->file, start->superPos, "the superclasses of " + start->name + " form a cycle");
            c = up;
        }
        return error(c->file, c->superPos, "unknown superclass " + c->superName);
    }

    // Every class left pending has no known superclass.  A class-path file
    // of that kind is left out with a warning (a folder may hold a class
    // meant for another program), unless the kernel defines it, it is the
    // default program or a class already declared reads its name: false.
    bool leaveOut(std::vector<const ClassDef *> &pending, const std::set<std::string> &done,
                  const std::vector<ClassDef> &classes) {
        for (const ClassDef *c : pending) {
            if (c->fromKernel || c->name == opt.defaultProgram) return false;
            for (const ClassDef &user : classes)
                if (done.count(user.name) && readsName(user, c->name)) return false;
        }
        for (const ClassDef *c : pending) {
            std::string reason = leftOutReason(c, pending);
            leftOut[c->name] = c->file + ": " + reason;
            diags.warning(c->file, c->superPos, "class " + c->name + " is left out: " + reason);
        }
        pending.clear();
        return true;
    }
    std::map<std::string, std::string> leftOut; // name: file and reason

    // Why a pending class is left out.  When its superclass is a class-path
    // class left out too, the reason names that one and the class at the
    // root of the chain whose superclass is nowhere, so that a misspelt
    // name two levels up is found from any class built on it.
    static std::string leftOutReason(const ClassDef *c, const std::vector<const ClassDef *> &pending) {
        std::set<std::string> seen{c->name};
        const ClassDef *root = c;
        while (const ClassDef *up = named(pending, root->superName)) {
            if (!seen.insert(up->name).second)
                return "superclass " + c->superName + " is left out: the superclasses of " + c->name +
                       " form a cycle";
            root = up;
        }
        if (root == c) return "unknown superclass " + c->superName;
        return "superclass " + c->superName + " is left out (" + root->file + ": unknown superclass " +
               root->superName + ")";
    }

    static bool readsName(const Node *n, const std::string &name) {
        if (!n) return false;
        if (n->kind == NodeKind::Variable && n->name == name) return true;
        if (readsName(n->value.get(), name)) return true;
        for (const Message &m : n->messages)
            for (const NodeP &a : m.args)
                if (readsName(a.get(), name)) return true;
        for (const NodeP &st : n->body)
            if (readsName(st.get(), name)) return true;
        return false;
    }
    static bool readsName(const ClassDef &c, const std::string &name) {
        for (const MethodDef &m : c.methods)
            for (const NodeP &st : m.body)
                if (readsName(st.get(), name)) return true;
        return false;
    }

    static bool definedIn(const std::vector<ClassDef> &classes, const std::string &name) {
        for (const ClassDef &c : classes)
            if (c.name == name) return true;
        return false;
    }

    // The fields of [instVars], the fields of an instance of [cls], that
    // the engine relies on and no method may assign.
    std::vector<bool> engineFields(ObjId cls, const std::vector<std::string> &instVars) const {
        struct Row { const char *className, *field; size_t slot; };
        static const Row rows[] = {
#define TRUSTED_FIELD(kind, className, field, slot, rule) {#className, #field, slot},
#define TRUSTED_ELEMENTS(kind, className, rule)
#define CHECKED_FIELD(className, field, slot, guard)
#include "mman/mmTrustedFields.def"
#undef TRUSTED_FIELD
#undef TRUSTED_ELEMENTS
#undef CHECKED_FIELD
        };
        std::vector<bool> fields(instVars.size());
        for (const Row &r : rows)
            if (r.slot < instVars.size() && instVars[r.slot] == r.field && inherits(cls, r.className))
                fields[r.slot] = true;
        return fields;
    }

    bool inherits(ObjId cls, const std::string &ancestor) const {
        ObjId a = g.engineClass(ancestor);
        for (Value c = ref(cls); imagewriter::isRef(c) && refId(c) != g.nil();
             c = g.obj(refId(c)).slots[imagewriter::clsSuperclass])
            if (refId(c) == a) return true;
        return false;
    }

    // A field named twice in one object, by the class or by it and a
    // superclass, would leave one of the two unreachable: refused where it
    // is named again, as an argument named twice is.  A class-side variable
    // named like a field every class has hides that field from the class's
    // class-side methods, while the methods every class has read it still:
    // a warning.
    bool checkFieldNames(const std::vector<ClassDef> &classes) {
        int before = diags.errors;
        const std::vector<std::string> &everyClass = instVars["Class"];
        size_t ownFields = std::min(everyClass.size(), size_t(imagewriter::classSlotCount));
        for (const ClassDef &c : classes) {
            if (c.fromKernel || leftOut.count(c.name)) continue;
            checkRepeats(c, c.instVars, c.instVarPos, instVars, "a field");
            checkRepeats(c, c.classVars, c.classVarPos, classVars, "a class-side variable");
            for (size_t j = 0; j < c.classVars.size(); j++)
                if (std::find(everyClass.begin(), everyClass.begin() + long(ownFields), c.classVars[j]) !=
                    everyClass.begin() + long(ownFields))
                    diags.warning(c.file, placeOf(c, c.classVarPos, j),
                                  c.classVars[j] + " hides the field of that name every class has: the class-side methods of " +
                                      c.name + " read this one");
        }
        return diags.errors == before;
    }

    // The errors for the names of [own], the fields or the class-side
    // variables [c] declares, that it or a superclass declares before:
    // [all] holds each class's, inherited first.  A class merged into the
    // kernel's names only fields the kernel's has (settleShadows).
    void checkRepeats(const ClassDef &c, const std::vector<std::string> &own, const std::vector<Pos> &pos,
                      const std::map<std::string, std::vector<std::string>> &all, const char *what) {
        static const std::vector<std::string> none;
        auto mine = all.find(c.name);
        const std::vector<std::string> &fields = mine == all.end() ? none : mine->second;
        size_t inherited = mergedInto.count(c.name) || fields.size() < own.size() ? 0 : fields.size() - own.size();
        auto inheritedEnd = fields.begin() + long(inherited);
        for (size_t j = 0; j < own.size(); j++) {
            auto earlier = own.begin() + long(j);
            std::string owner;
            if (std::find(own.begin(), earlier, own[j]) != earlier)
                owner = c.name;
            else if (auto f = std::find(fields.begin(), inheritedEnd, own[j]); f != inheritedEnd)
                owner = declaring(c.name, size_t(f - fields.begin()), all);
            if (!owner.empty()) error(c.file, placeOf(c, pos, j), own[j] + " is already " + what + " of " + owner);
        }
    }

    // The class of [name]'s superclasses that declares its [i]th field of
    // [all]: the one furthest up whose own list reaches that far.
    std::string declaring(const std::string &name, size_t i,
                          const std::map<std::string, std::vector<std::string>> &all) const {
        std::string owner = name;
        for (std::string s = superNameOf(g.classNamed(name)); s != "nil"; s = superNameOf(g.classNamed(s))) {
            auto f = all.find(s);
            if (f == all.end() || f->second.size() <= i) break;
            owner = s;
        }
        return owner;
    }

    // Where the [j]th name of a class's list stands, or the class's own
    // place for a list read without its places.
    static Pos placeOf(const ClassDef &c, const std::vector<Pos> &pos, size_t j) {
        return j < pos.size() ? pos[j] : c.pos;
    }

    // The program named by -main must be a class of the image.  When it is
    // not, the error says what the class path holds under that name: the
    // class its file of that name defines instead, or a class whose name
    // differs from it only as nearName allows.
    bool checkDefaultProgram(const std::vector<ClassDef> &classes) {
        const std::string &name = opt.defaultProgram;
        if (name.empty() || g.classNamed(name) != noObj) return true;
        std::string why = "-main " + name + ": no class of that name is on the class path or in the kernel";
        std::string meant(classNameTyped(name)), file = meant + ".som";
        for (const ClassDef &c : classes) {
            size_t slash = c.file.rfind('/');
            const std::string &defined = c.somName.empty() ? c.name : c.somName;
            if (!c.fromKernel && defined != meant &&
                c.file.compare(slash == std::string::npos ? 0 : slash + 1, std::string::npos, file) == 0)
                why += "; " + c.file + " defines " + defined;
        }
        std::vector<std::string> names;
        for (auto &[n, id] : g.classes()) names.push_back(n);
        if (std::string near = nearName(name, names); !near.empty()) why += "; did you mean " + near + "?";
        return error("", Pos{}, why);
    }

    std::map<std::pair<ObjId, std::string>, ObjId> compiled;

    // Every method of every class, each error reported and the method left
    // out; false after an error.
    bool compileAll(const std::vector<ClassDef> &classes) {
        int before = diags.errors;
        GlobalLookup globals = [&](const std::string &name, bool create) -> ObjId {
            auto it = g.globals().find(name);
            if (it != g.globals().end()) return it->second;
            return create ? g.binding(name) : noObj;
        };
        GlobalLookup kernelGlobals = [&](const std::string &name, bool create) -> ObjId {
            return globals(kernelsName(name), create);
        };
        for (const ClassDef &c : classes) {
            if (leftOut.count(c.name)) continue;
            ObjId cls = g.classNamed(c.name);
            std::set<std::pair<bool, std::string>> seen;
            // Each side's methods enter its dictionary in one sort.
            std::map<ObjId, imagewriter::Graph::Methods> bySide;
            for (const MethodDef &m : c.methods) {
                if (diags.full()) return false;
                if (!seen.insert({m.classSide, m.selector}).second) {
                    error(c.file, m.pos, "method " + m.selector + " is defined twice");
                    continue;
                }
                if (m.kernelsOwn) {
                    if (!c.fromKernel && mergedInto.count(c.name)) {
                        kernelsOwn.push_back({&c, &m});
                        continue;
                    }
                }
                std::string selector = m.selector;
                if (!m.classSide && !runsForSomBlocks(c.somName, m.selector)) selector = c.somName + ">>" + m.selector;
                MethodTarget t;
                t.methodClass = m.classSide ? g.metaclassOf(cls) : cls;
                t.lineTables = true;
                t.kernelCode = c.fromKernel;
                if (m.classSide) {
                    t.instVars = instVars["Class"];
                    t.instVars.resize(imagewriter::classSlotCount);
                    const auto &cv = classVars[c.name];
                    t.instVars.insert(t.instVars.end(), cv.begin(), cv.end());
                } else {
                    t.instVars = instVars[c.name];
                    t.receiverCouldBeContext = g.engineClass("ContextPart") != noObj &&
                                               inherits(cls, "ContextPart");
                }
                t.engineFields = engineFields(m.classSide ? g.engineClass("Class") : cls, t.instVars);
                ObjId method = compileMethod(g, m, t, c.fromKernel ? kernelGlobals : globals, c.file, diags);
                if (method == noObj) continue;
                // The selector's Symbol (and its hash) is made now, as
                // when each method entered its dictionary at once.
                g.symbol(selector);
                bySide[t.methodClass].push_back({selector, method});
                compiled[{t.methodClass, selector}] = method;
            }
            for (auto &[side, methods] : bySide) g.addMethods(side, methods);
        }
        return diags.errors == before;
    }

    // SOM's `pattern = primitive` in a class merged into the kernel's keeps
    // the kernel's method, which the class or one above it must have.
    std::vector<std::pair<const ClassDef *, const MethodDef *>> kernelsOwn;
    // The kernel may keep it in a subclass, as its Integer keeps its
    // arithmetic in SmallInteger and the large integers.
    bool checkKernelsOwn() {
        int before = diags.errors;
        for (auto [c, m] : kernelsOwn) {
            ObjId cls = g.classNamed(c->name);
            bool found = false;
            for (auto &[where, method] : compiled) {
                if (where.second != m->selector) continue;
                for (auto &[name, k] : g.classes())
                    if (where.first == (m->classSide ? g.metaclassOf(k) : k) && (related(k, cls) || related(cls, k)))
                        found = true;
            }
            if (!found)
                error(c->file, m->primitivePos, "SOM's primitive " + m->selector + " has no method in the kernel's " +
                                                    c->name + (m->classSide ? " class" : ""));
        }
        return diags.errors == before;
    }

    // Whether cls is ancestor or inherits from it.
    bool related(ObjId cls, ObjId ancestor) const {
        for (Value k = ref(cls); imagewriter::isRef(k) && refId(k) != g.nil(); k = g.obj(refId(k)).slots[imagewriter::clsSuperclass])
            if (refId(k) == ancestor) return true;
        return false;
    }

    // The active process resumes in UndefinedObject>>startUp; the writer's
    // other runnable process is taken off its run list.
    bool setUpStart() {
        ObjId undefined = g.engineClass("UndefinedObject");
        auto it = compiled.find({undefined, "startUp"});
        if (it == compiled.end()) return error("", Pos{}, "the kernel defines no UndefinedObject>>startUp");
        ObjId ctx = g.findNamed("activeContext");
        Obj &c = g.obj(ctx);
        c.slots[0] = ref(it->second);
        c.slots[1] = smallInt(1);
        c.slots[4] = smallInt(0);
        ObjId stacka = refId(c.slots[5]);
        std::fill(g.obj(stacka).slots.begin(), g.obj(stacka).slots.end(), g.nilV());
        ObjId waiting = g.findNamed("runnableProcess");
        Value list = g.obj(waiting).slots[3];
        g.obj(refId(list)).slots = {g.nilV(), g.nilV()};
        g.obj(waiting).slots[3] = g.nilV();
        return true;
    }

    // The global `system`: an instance of System holding every binding and
    // the default program's name.
    bool setUpSystem() {
        ObjId sys = g.classNamed(kernelSystem());
        if (sys == noObj) return error("", Pos{}, "the kernel defines no class System");
        systemObj = g.newPointers(sys, instVars[kernelSystem()].size());
        g.setGlobal("system", ref(systemObj));
        // SOM's globals nil, true and false, which system global: and
        // hasGlobal: answer too.
        g.setGlobal("nil", g.nilV());
        g.setGlobal("true", ref(g.findNamed("true")));
        g.setGlobal("false", ref(g.findNamed("false")));
        // What the kernel's String remembers of the text it last read
        // character by character (String.som), a constant of its methods.
        if (ObjId weak = g.engineClass("WeakArray"); weak != noObj) {
            ObjId hint = g.newPointers(weak, 5);
            g.obj(hint).weak = true;
            g.setGlobal(kernelsName("StringIndexHint"), ref(hint));
        }
        // The one-character Strings of ASCII, immutable, that charAt: answers.
        std::vector<Value> ascii;
        for (int c = 0; c < 128; c++) {
            ObjId one = g.newByteString(std::string(1, char(c)));
            g.obj(one).immutable = true;
            ascii.push_back(ref(one));
        }
        g.setGlobal(kernelsName("StringsOfAscii"), ref(g.newArray(ascii)));
        return true;
    }
    ObjId systemObj = noObj;
    // The kernel's System, set aside when the program has a System of its own.
    std::string kernelSystem() const { return kernelsName("System"); }

    // After compilation every binding exists, also those of names no class
    // defines.
    bool fillSystem() {
        ObjId instance = systemObj;
        std::vector<Value> bindings;
        for (auto &[name, b] : g.globals()) bindings.push_back(ref(b));
        const auto &iv = instVars[kernelSystem()];
        auto slot = [&](const char *n) {
            return int(std::find(iv.begin(), iv.end(), n) - iv.begin());
        };
        if (size_t(slot("bindings")) < iv.size())
            g.obj(instance).slots[size_t(slot("bindings"))] = ref(g.newArray(bindings));
        if (size_t(slot("symbols")) < iv.size()) {
            std::vector<Value> syms;
            for (auto &[text, id] : g.symbols()) syms.push_back(ref(id));
            g.obj(instance).slots[size_t(slot("symbols"))] = ref(g.newArray(syms));
        }
        if (size_t(slot("leftOut")) < iv.size() && !leftOut.empty()) {
            std::vector<Value> pairs;
            for (auto &[name, why] : leftOut) {
                pairs.push_back(ref(g.newByteString(name)));
                pairs.push_back(ref(g.newByteString(why)));
            }
            g.obj(instance).slots[size_t(slot("leftOut"))] = ref(g.newArray(pairs));
        }
        if (size_t(slot("defaultProgram")) < iv.size() && !opt.defaultProgram.empty())
            g.obj(instance).slots[size_t(slot("defaultProgram"))] = g.symbolV(opt.defaultProgram);
        return true;
    }
};

} // namespace

namespace {

// Why [dir], given to [option], is no directory to read.
std::string unreadableDirectory(const std::string &dir, const char *option, int e) {
    if (e != ENOTDIR) return "cannot read the directory" + errnoText(e);
    struct stat st;
    if (stat(dir.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        return std::string(fileKind(st.st_mode)) + ", not a directory: " + option + " takes directories";
    if (!endsWith(dir, ".som")) return std::string("a file, not a directory: ") + option + " takes directories";
    size_t slash = dir.rfind('/');
    return std::string("a class file, not a directory: ") + option + " takes the directories that hold class files (" +
           option + " " + (slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash)) + ")";
}

// The classes of the class files in [dir], each with what could be read
// of it.  False when the directory or one of its files cannot be read.
bool parseDirectory(const std::string &dir, const char *option, std::vector<ClassDef> &out, Diags &diags) {
    std::vector<std::string> files;
    if (!somFiles(dir, files)) {
        diags.add(Diag::about(dir, unreadableDirectory(dir, option, errno)));
        return false;
    }
    bool readable = true;
    for (const std::string &f : files) {
        if (diags.full()) break;
        std::string text;
        ClassFile read = readClassFile(f, text, diags);
        readable &= read != ClassFile::Unreadable;
        if (read != ClassFile::Read) continue;
        ClassDef c;
        parseClass(text, f, c, diags);
        diags.sources[f] = std::move(text);
        if (!c.name.empty()) out.push_back(std::move(c));
    }
    return readable;
}

} // namespace

bool readClassPath(const std::string &kernelDir, const std::vector<std::string> &classPath,
                   std::vector<ClassDef> &out, Diags &diags) {
    std::vector<ClassDef> program;
    std::map<std::string, std::string> definedIn;
    bool readable = true;
    for (const std::string &dir : classPath) {
        std::vector<ClassDef> classes;
        readable &= parseDirectory(dir, "-cp", classes, diags);
        for (ClassDef &c : classes) {
            auto [it, fresh] = definedIn.insert({c.name, c.file});
            if (fresh) program.push_back(std::move(c));
            else diags.warning(c.file, c.pos, "class " + c.name + " is ignored: " + it->second + " defines it first");
        }
    }
    std::vector<ClassDef> kernel;
    readable &= parseDirectory(kernelDir, "-kernel", kernel, diags);
    for (ClassDef &c : kernel) {
        c.fromKernel = true;
        if (definedIn.count(c.name)) {
            for (ClassDef &p : program)
                if (p.name == c.name) p.shadows = std::make_unique<ClassDef>(std::move(c));
            continue;
        }
        out.push_back(std::move(c));
    }
    for (ClassDef &c : program) out.push_back(std::move(c));
    return readable;
}

// Programs keep every activation of a deep recursion alive as contexts
// once their stack pages are emptied, and the kernel never grows old space:
// old space gets 32 MB of headroom beyond the image's objects.  The image
// loads promoting: its classes, methods and literals become perm space,
// which a full collection (primitive 138) neither marks nor compacts, so
// that one costs what the program made at run time rather than the kernel.
// The kernel's boot turns IEEE doubles on (System>>useIEEEDoubles), which
// makes every native method made so far again: the image is written with
// them on already.
namespace {
constexpr unsigned programHeadroomFactor = 320000;

imagewriter::ImageOptions imageOptions(const BuildOptions &options) {
    imagewriter::ImageOptions io;
    io.herald = options.herald;
    io.headroomSize = programHeadroomFactor;
    io.loadPolicy = promotingLoad;
    io.ieeeInfNaN = true;
    return io;
}
} // namespace

bool buildProgram(std::vector<ClassDef> &classes, const BuildOptions &options,
                  imagewriter::WrittenImage &img, Diags &diags) {
    imagewriter::buildKernel(imageOptions(options), img);
    Builder b(img, options, diags);
    int before = diags.errors;
    if (!b.settleShadows(classes) || !b.declareAll(classes)) return false;
    b.checkFieldNames(classes);
    b.checkDefaultProgram(classes);
    // The System instance exists before the methods are compiled, so that
    // `system` is a known global.
    if (!b.setUpSystem()) return false;
    b.compileAll(classes);
    b.checkKernelsOwn();
    return diags.errors == before && b.fillSystem() && b.setUpStart();
}

namespace {

// ---- The output ---------------------------------------------------------------
//
// The image goes only where nothing but an image is lost: a new file, an
// empty one, or an image (a header whose full stop and checksum hold).  A
// class file or a file of any other kind is never written over, nor is a
// name ending in .som, which the next compile of its directory would read
// as a class file.  A symbolic link is written through, onto the file it
// names.  An image that is read-only by its mode is refused, root's
// included, as one that the user may not write is: root passes every
// permission check, and a read-only image is one its owner meant to keep.
// The image is written beside its file under a name of its own and
// renamed onto it when whole, so that a failed compile or write leaves an
// image already there as it was; the new file takes the old one's mode,
// and its owner and group where the user may give them.  A file of more
// names than one (hard links) keeps the old image under its other names,
// which the compile says.

bool isImageFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    q8 h[imageHeaderBytes];
    if (!in.read(reinterpret_cast<char *>(h), sizeof h)) return false;
    q32 stored = 0;
    for (int i = 3; i >= 0; i--) stored = stored << 8 | h[hdrChecksum + i];
    return h[hdrFullStop] == imageHeaderFullStop && imageHeaderChecksum(h) == stored;
}

// The file an image is written to: the output, or the file its symbolic
// link names, and what is there now.
struct OutputFile {
    std::string path;
    bool exists = false;
    struct stat was {};
};

// The directory of `path`, named absolutely where it can be, for messages.
std::string directoryOf(const std::string &path) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (char *real = realpath(dir.c_str(), nullptr)) {
        dir = real;
        std::free(real);
    }
    return dir;
}

// The file a symbolic link at `path` leads to, or `path` itself; "" with
// `why` when the link leads to no file.
std::string followLink(const std::string &path, std::string &why) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    char *real = realpath(path.c_str(), nullptr);
    if (!real) {
        why = std::string("a symbolic link that leads to no file (") + std::strerror(errno) +
              "): stc writes through a link only onto an image";
        return "";
    }
    std::string target = real;
    std::free(real);
    return target;
}

// Why the image may not be written to `path`, or "" with `out` filled.
std::string outputProblem(const std::string &path, OutputFile &out) {
    const char *classFile = "the image would take the place of a class file: name the image NAME.im";
    if (endsWith(path, ".som")) return classFile;
    std::string why;
    out.path = followLink(path, why);
    if (out.path.empty()) return why;
    if (endsWith(out.path, ".som")) return classFile;
    out.exists = stat(out.path.c_str(), &out.was) == 0;
    if (out.exists) {
        const struct stat &st = out.was;
        if (S_ISDIR(st.st_mode)) return "a directory, not an image file";
        if (!S_ISREG(st.st_mode)) return "not a plain file: the image is written to a new file or over an image";
        if (st.st_size != 0 && !isImageFile(out.path))
            return "not an image, and stc writes only to a new file or over an image: the file is left as it is";
        if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
            return "a read-only image: stc leaves it as it is (chmod u+w lets it be replaced)";
        if (access(out.path.c_str(), W_OK) != 0)
            return std::string("an image stc may not write (") + std::strerror(errno) + "): it is left as it is";
    }
    std::string dir = directoryOf(out.path);
    if (access(dir.c_str(), W_OK | X_OK) != 0)
        return "cannot make a file in the directory " + dir + " (" + std::strerror(errno) + ")";
    return "";
}

// Gives the new file at `fd` the mode of the file it replaces, and its
// owner and group where the user may; a set-user or set-group bit stays
// only with the owner and group it was set for.  A new output gets the
// mode the user's umask leaves.
void takeOverAttributes(int fd, const OutputFile &out) {
    if (!out.exists) {
        mode_t mask = umask(0);
        umask(mask);
        fchmod(fd, 0666 & ~mask);
        return;
    }
    mode_t mode = out.was.st_mode & 07777;
    if (fchown(fd, out.was.st_uid, out.was.st_gid) != 0) {
        mode &= ~mode_t(S_ISUID);
        if (fchown(fd, uid_t(-1), out.was.st_gid) != 0) mode &= ~mode_t(S_ISGID);
    }
    fchmod(fd, mode);
}

// Writes the image to a fresh file beside `out` and renames it onto it;
// answers "" or why it failed, with nothing left behind.
std::string writeImageFile(const OutputFile &out, const imagewriter::ImageOptions &io,
                           imagewriter::WrittenImage &img) {
    std::string temp = out.path + ".stc-XXXXXX";
    int fd = mkstemp(temp.data());
    if (fd < 0) return "cannot make a file in the directory " + directoryOf(out.path) + " (" + std::strerror(errno) + ")";
    errno = 0;
    std::string why;
    if (!imagewriter::writeImage(temp, io, img)) why = errno ? std::strerror(errno) : "the writer failed";
    else takeOverAttributes(fd, out);
    close(fd);
    if (why.empty() && std::rename(temp.c_str(), out.path.c_str()) != 0) why = std::strerror(errno);
    if (!why.empty()) {
        unlink(temp.c_str());
        return "cannot write the image: " + why;
    }
    return "";
}

} // namespace

bool compileToImage(const std::string &kernelDir, const std::vector<std::string> &classPath,
                    const BuildOptions &options, const std::string &outPath, Diags &diags) {
    int before = diags.errors;
    OutputFile out;
    if (std::string problem = outputProblem(outPath, out); !problem.empty())
        diags.add(Diag::about(outPath, problem));
    std::vector<ClassDef> classes;
    imagewriter::WrittenImage img;
    if (!readClassPath(kernelDir, classPath, classes, diags) || diags.full() ||
        !buildProgram(classes, options, img, diags) || diags.errors != before)
        return false;
    if (std::string why = writeImageFile(out, imageOptions(options), img); !why.empty()) {
        diags.add(Diag::about(outPath, why));
        return false;
    }
    if (out.exists && out.was.st_nlink > 1) {
        nlink_t others = out.was.st_nlink - 1;
        diags.add(Diag::about(outPath, "written as a new file; " +
                                           (others == 1 ? std::string("the other name of the file it replaced (a hard link) keeps")
                                                        : "the " + std::to_string(others) +
                                                              " other names of the file it replaced (hard links) keep") +
                                           " the image that was there",
                              Severity::Warning));
    }
    return true;
}

} // namespace stc
