// The minimal system every test image holds: nil, true and false, the
// classes the registry names with their metaclasses, symbols, the process
// scheduler with an active process suspended in a context of a compiled
// method, the remembered tables and the finalization queue, and a set of
// sample objects of every kind the loader must treat specially.
#include "imagewriter/iwLayout.h"
#include <cmath>

namespace imagewriter {

namespace {

// Bytecodes used by the kernel's methods.
constexpr q8 opLoadSelf = 68, opReturnSelf = 96, opReturn = 101, opPop = 102,
             opSendSelf0 = 152, opLoadLocal0 = 16, opMethodPrimitive = 254;
constexpr q8 opLoad0 = 73, opSend1 = 128;
constexpr int primQuit = 113;
constexpr int primSnapshot = 405;

// The classes of the kernel beyond the graph's boot classes: name,
// superclass, format.
struct KernelClass { const char *name, *super; q32 format; };
constexpr KernelClass kernelClasses[] = {
    {"Boolean", "Object", fmt::fixed(0)},
    {"True", "Boolean", fmt::fixed(0)},
    {"False", "Boolean", fmt::fixed(0)},
    {"Magnitude", "Object", fmt::fixed(0)},
    {"Character", "Magnitude", fmt::none},
    {"Number", "Magnitude", fmt::fixed(0)},
    {"Integer", "Object", fmt::fixed(0)},
    {"SmallInteger", "Integer", fmt::none},
    {"LargePositiveInteger", "Integer", fmt::bytes},
    {"LargeNegativeInteger", "LargePositiveInteger", fmt::bytes},
    {"Float", "Number", fmt::bytes},
    {"Double", "Number", fmt::bytes},
    {"Point", "Object", fmt::fixed(2)},
    {"Message", "Object", fmt::fixed(2)},
    {"Link", "Object", fmt::fixed(1)},
    {"Process", "Link", fmt::fixed(4)},
    {"LinkedList", "Object", fmt::fixed(2)},
    {"Semaphore", "LinkedList", fmt::fixed(3)},
    {"ProcessorScheduler", "Object", fmt::fixed(2)},
    {"ContextPart", "Object", fmt::varPointers(6)},
    {"MethodContext", "ContextPart", fmt::varPointers(6)},
    {"BlockContext", "ContextPart", fmt::varPointers(6)},
    {"BlockClosure", "Object", fmt::fixed(3)},
    {"TwoByteString", "String", fmt::bytes},
    {"TwoByteSymbol", "String", fmt::bytes},
    {"WeakArray", "Array", fmt::weakPointers(0)},
    {"ExternalData", "ByteArray", fmt::bytes},
    {"Ephemeron", "Object", fmt::fixed(2) | fmt::ephemeron},
    {"WeakTombstone", "Object", fmt::fixed(0)},
};

constexpr int runListCount = 8;
constexpr int activePriority = 4;
constexpr int contextStackSlots = 12;

struct Kernel {
    const ImageOptions &opt;
    WrittenImage &img;
    Graph &g;

    ObjId cls(const char *name) const { return g.classNamed(name); }

    ObjId named(ObjId id, const std::string &name) {
        g.obj(id).name = name;
        return id;
    }

    void defineClasses() {
        for (const KernelClass &k : kernelClasses) g.defineClass(k.name, k.super, k.format);
    }

    ObjId instance(const char *className, size_t slots = 0) {
        return g.newPointers(cls(className), slots);
    }

    // Object>>yourself in the SmallInteger form, UndefinedObject>>quit with
    // the exit primitive, and the start-up method the active process runs:
    // it sends #quit to its receiver.
    ObjId defineMethods() {
        g.addMethod(cls("Object"), "yourself",
                    g.newShortMethod(cls("Object"), {opReturnSelf}, 0, 0, false, {}));
        ObjId quit = g.newMethod(cls("UndefinedObject"),
                                 {opMethodPrimitive, q8(primQuit >> 8), q8(primQuit & 0xFF),
                                  opReturnSelf},
                                 0, 0, true, {});
        g.addMethod(cls("UndefinedObject"), "quit", quit);
        // One temporary, which holds the samples Array for the loader tests.
        ObjId startUp = g.newMethod(cls("UndefinedObject"),
                                    {opLoadLocal0, opPop, opSendSelf0, opPop, opLoadSelf,
                                     opReturn},
                                    0, 1, true, {g.symbolV("quit")});
        g.addMethod(cls("UndefinedObject"), "startUp", startUp);
        // A block of the start-up method, [:x | x], as a closure sample.
        named(g.newClosure(named(g.newBlockMethod(startUp, {opLoadLocal0, opReturn}, 1, 0, {}),
                                 "aBlockMethod")),
              "aBlockClosure");
        return named(startUp, "startUpMethod");
    }

    ObjId process(ObjId context, int priority) {
        ObjId p = instance("Process", 4);
        g.obj(p).slots[1] = ref(context);
        g.obj(p).slots[2] = smallInt(priority);
        return p;
    }

    ObjId context(ObjId method, const std::vector<Value> &stack, oopInt pc = 1) {
        ObjId stacka = g.newPointers(cls("Array"), contextStackSlots);
        for (size_t i = 0; i < stack.size(); i++) g.obj(stacka).slots[i] = stack[i];
        ObjId ctx = instance("MethodContext", 6);
        std::vector<Value> &s = g.obj(ctx).slots;
        s[0] = ref(method);
        s[1] = smallInt(pc);           // bytecode pc, 1 the first bytecode
        s[2] = g.nilV();               // sender
        s[3] = g.nilV();               // receiver
        s[4] = smallInt(oopInt(stack.size()));
        s[5] = ref(stacka);
        return ctx;
    }

    // The context a snapshot leaves: UndefinedObject>>snapshot: (the
    // snapshot primitive) at pc 4, right after its primitive bytecode, with
    // the receiver it answers on top of its stack; its sender is suspended
    // right after the send of #snapshot: and then sends #quit.
    ObjId snapshotContext(ObjId samples) {
        ObjId undefined = cls("UndefinedObject");
        ObjId snap = g.newMethod(undefined,
                                 {opMethodPrimitive, q8(primSnapshot >> 8),
                                  q8(primSnapshot & 0xFF), opReturnSelf},
                                 1, 0, true, {});
        g.addMethod(undefined, "snapshot:", named(snap, "snapshotMethod"));
        ObjId caller = g.newMethod(undefined,
                                   {opLoadLocal0, opPop, opLoadSelf, opLoad0, opSend1, opPop,
                                    opSendSelf0 + 1, opPop, opReturnSelf},
                                   0, 1, true, {g.symbolV("snapshot:"), g.symbolV("quit")});
        g.addMethod(undefined, "saveAndQuit", named(caller, "saveAndQuitMethod"));
        // Suspended after the send: the bytecode pc of the pop that follows it.
        ObjId callerCtx = named(context(caller, {ref(samples)}, 6), "snapshotSenderContext");
        ObjId ctx = context(snap, {smallInt(0), g.nilV()}, 4);
        g.obj(ctx).slots[2] = ref(callerCtx);
        return ctx;
    }

    // The scheduler with its run lists, the active process (suspended in
    // the start-up context, or in the context a snapshot leaves) and one
    // runnable process of lower priority.
    ObjId scheduler(ObjId startUp, ObjId samples) {
        ObjId ctx = opt.snapshotContext ? snapshotContext(samples)
                                        : context(startUp, {ref(samples)});
        ObjId active = named(process(named(ctx, "activeContext"), activePriority),
                             "activeProcess");
        std::vector<Value> lists;
        for (int i = 0; i < runListCount; i++) lists.push_back(ref(instance("LinkedList", 2)));
        ObjId runLists = named(g.newArray(lists), "runLists");
        // A runnable process at priority 2: on run list 2 (element 1).
        ObjId waiting = named(process(context(startUp, {g.nilV()}), 2), "runnableProcess");
        ObjId list2 = refId(lists[1]);
        g.obj(list2).slots = {ref(waiting), ref(waiting)};
        g.obj(waiting).slots[3] = ref(list2);
        ObjId s = named(instance("ProcessorScheduler", 2), "scheduler");
        g.obj(s).slots = {ref(runLists), ref(active)};
        return s;
    }

    ObjId specialSelectorArray() {
        std::vector<Value> pairs;
        for (const SpecialSelector &s : specialSelectors) {
            pairs.push_back(g.symbolV(s.selector));
            pairs.push_back(smallInt(s.numArgs));
        }
        return named(g.newArray(pairs), "specialSelectors");
    }

    ObjId errorCodeTable() {
        std::vector<Value> codes;
        for (int k = 1; k <= 37; k++) codes.push_back(smallInt(-k));
        return named(g.newArray(codes), "errorCodeTable");
    }

    // The samples: one object of every kind, reachable from the active
    // context's first temporary.  Extra spaces add their own kinds.
    ObjId samples() {
        std::vector<Value> s;
        auto add = [&](ObjId id, const char *name) { s.push_back(ref(named(id, name))); };
        add(g.newByteString("hello world"), "aByteString");
        add(g.newTwoByteString(u"Gr\u00FC\u00DFe \u4E16\u754C"), "aTwoByteString");
        add(g.newByteArray({1, 2, 3, 250, 0, 7, 0x80}), "aByteArray");
        add(g.newFloat(1.5f), "aFloat");
        add(g.newDouble(3.141592653589793), "aDouble");
        add(g.newLargeInteger(0x10000000005LL), "aLargePositiveInteger");
        add(g.newLargeInteger(-0x800000009LL), "aLargeNegativeInteger");
        add(g.symbol("hello:world:"), "aSymbol");
        ObjId tbs = g.newTwoByteString(u"\u03BB\u03C3");
        g.obj(tbs).cls = cls("TwoByteSymbol");
        add(tbs, "aTwoByteSymbol");
        add(g.newArray({smallInt(42), smallInt(-7), character('A'), character(0x3BB),
                        g.nilV(), ref(g.classNamed("True")), smallInt(536870911),
                        smallInt(-536870912)}),
            "anArray");
        add(g.newArray({}), "anEmptyArray");
        add(g.newByteString(std::string(3000, 'x')), "aLongString");
        add(g.newPointers(cls("Array"), 600), "aLongArray");
        ObjId weak = g.newArray({g.symbolV("hello:world:"), smallInt(1)});
        g.obj(weak).cls = cls("WeakArray");
        g.obj(weak).weak = true;
        add(weak, "aWeakArray");
        ObjId point = g.newPointers(cls("Point"), 2);
        g.obj(point).slots = {smallInt(3), smallInt(4)};
        add(point, "aPoint");
        ObjId frozen = g.newByteString("immutable");
        g.obj(frozen).immutable = true;
        add(frozen, "anImmutableString");
        ObjId hashed = g.newPointers(cls("Object"), 0);
        g.obj(hashed).hash = g.nextHash();
        add(hashed, "aHashedObject");
        ObjId sem = g.newPointers(cls("Semaphore"), 3);
        g.obj(sem).slots[2] = smallInt(0);
        add(sem, "aSemaphore");
        ObjId ext = g.newBytes(cls("ExternalData"), {0xDE, 0xAD, 0xBE, 0xEF});
        add(ext, "anExternalData");
        ObjId eph = g.newPointers(cls("Ephemeron"), 2);
        g.obj(eph).slots = {g.symbolV("key"), smallInt(99)};
        g.obj(eph).ephemeron = true;
        add(eph, "anEphemeron");
        ObjId samplesArray = named(g.newArray(s), "samples");
        return samplesArray;
    }

    void addSample(ObjId samplesArray, ObjId id, const std::string &name) {
        named(id, name);
        g.obj(samplesArray).slots.push_back(ref(id));
    }

    // Objects of the optional spaces, attached to the samples.
    void spaceSamples(ObjId samplesArray) {
        if (opt.largeSpace) {
            std::vector<q8> b(5000);
            for (size_t i = 0; i < b.size(); i++) b[i] = q8(i * 7);
            ObjId l = g.newByteArray(b);
            g.obj(l).bodyIn = BodyIn::Large;
            addSample(samplesArray, l, "aLargeSpaceByteArray");
            ObjId ls = g.newByteString(std::string(2500, 'L'));
            g.obj(ls).bodyIn = BodyIn::Large;
            addSample(samplesArray, ls, "aLargeSpaceString");
        }
        if (opt.fixedSpace) {
            for (int k = 0; k < std::max(1, opt.fixedSegments); k++) {
                std::vector<q8> b(100 + 37 * size_t(k));
                for (size_t i = 0; i < b.size(); i++) b[i] = q8(i + 3 * size_t(k));
                ObjId f = g.newByteArray(b);
                g.obj(f).bodyIn = BodyIn::Fixed;
                g.obj(f).segment = q8(k);
                std::string name = "aFixedSpaceByteArray" + std::to_string(k);
                addSample(samplesArray, f, name);
                ObjId f2 = g.newByteString("fixed " + std::to_string(k));
                g.obj(f2).bodyIn = BodyIn::Fixed;
                g.obj(f2).segment = q8(k);
                addSample(samplesArray, f2, "aFixedSpaceString" + std::to_string(k));
            }
        }
        if (opt.newSpace) {
            ObjId na = g.newArray({smallInt(1), g.symbolV("new"), ref(samplesArray)}, Space::New);
            addSample(samplesArray, na, "aNewArray");
            addSample(samplesArray, g.newByteString("in new space", Space::New), "aNewString");
            addSample(samplesArray, g.newDouble(-2.5, Space::New), "aNewDouble");
            ObjId nl = g.newPointers(cls("Array"), 700, Space::New);
            addSample(samplesArray, nl, "aNewLongArray");
            if (opt.largeSpace) {
                ObjId nb = g.newByteArray(std::vector<q8>(3000, 0x5A), Space::New);
                g.obj(nb).bodyIn = BodyIn::Large;
                addSample(samplesArray, nb, "aNewLargeSpaceByteArray");
            }
            if (opt.fixedSpace) {
                ObjId nf = g.newByteArray(std::vector<q8>(40, 0xA5), Space::New);
                g.obj(nf).bodyIn = BodyIn::Fixed;
                addSample(samplesArray, nf, "aNewFixedSpaceByteArray");
            }
        }
    }

    // Bulk old objects for a large image: chains of Arrays and ByteArrays.
    void bulk(ObjId samplesArray) {
        if (opt.bulkBytes == 0) return;
        ulonglong written = 0;
        Value prev = g.nilV();
        int n = 0;
        q32 seed = 12345;
        while (written < opt.bulkBytes) {
            // Varied bytes, so that a compressed body is not trivially small.
            std::vector<q8> b(4000);
            for (q8 &byte : b) {
                seed = seed * 1103515245u + 12345u;
                byte = q8(seed >> 24);
            }
            ObjId ba = g.newByteArray(b);
            ObjId a = g.newPointers(cls("Array"), 60);
            std::vector<Value> &s = g.obj(a).slots;
            s[0] = prev;
            s[1] = ref(ba);
            for (size_t i = 2; i < s.size(); i++) s[i] = smallInt(oopInt(n * 64 + i));
            prev = ref(a);
            written += 4000 + 60 * 4;
            n++;
        }
        addSample(samplesArray, refId(prev), "bulkHead");
    }

    // The former perm objects become old objects of segment 0 that keep
    // the perm mark.
    void absorbPerm() {
        for (size_t id = 0; id < g.size(); id++) {
            Obj &o = g.obj(ObjId(id));
            if (o.space != Space::Perm) continue;
            o.space = Space::Old;
            o.segment = 0;
            o.extraMisc |= isMarkedBit;
        }
    }

    // Spread the old objects over the old segments, in creation order
    // (segment 0 is the former perm space when perm space was absorbed).
    void spreadOverSegments() {
        int first = opt.permAbsorbed ? 1 : 0;
        int n = oldSegmentCount(opt) - first;
        if (n <= 1 && first == 0) return;
        int k = 0;
        for (size_t id = 0; id < g.size(); id++) {
            Obj &o = g.obj(ObjId(id));
            if (o.space != Space::Old || o.bodyIn != BodyIn::Own) continue;
            if (o.extraMisc & isMarkedBit) continue;
            o.segment = q8(first + k++ % n);
        }
    }

    void build() {
        defineClasses();
        named(g.nil(), "nil");
        ObjId t = named(instance("True"), "true");
        ObjId f = named(instance("False"), "false");
        ObjId startUp = defineMethods();
        // Every class is a global, so compiled code can name it.
        std::vector<std::pair<std::string, ObjId>> classList(g.classes().begin(), g.classes().end());
        for (auto &[name, c] : classList) g.setGlobal(name, ref(c));
        g.setGlobal("Association", ref(cls("Association")));
        std::vector<Value> bindings;
        for (auto &[name, b] : g.globals()) bindings.push_back(ref(b));
        ObjId globals = named(g.newArray(bindings), "globals");
        ObjId special = specialSelectorArray();
        // Everything so far is the kernel proper: with perm space it goes there.
        size_t kernelEnd = g.size();
        ObjId registry = named(g.newPointers(cls("Array"), size_t(opt.registrySlots)),
                               "registry");
        ObjId smp = samples();
        addSample(smp, globals, "globals");
        addSample(smp, g.findNamed("aBlockClosure"), "aBlockClosure");
        spaceSamples(smp);
        ObjId sched = scheduler(startUp, smp);
        if (opt.hybridTaggedContext) {
            ObjId tagged = context(startUp, {g.nilV()});
            g.obj(tagged).classTag = oopFromInt(methodContextClassX);
            addSample(smp, tagged, "aTaggedContext");
        }
        ObjId rtObj = named(g.newBytes(cls("ByteArray"), {}), "rememberedTable");
        g.obj(rtObj).body = Body::RawWords;
        ObjId oldRt = noObj;
        if (opt.oldRememberedTable) {
            oldRt = named(g.newBytes(cls("ByteArray"), {}), "oldRememberedTable");
            g.obj(oldRt).body = Body::RawWords;
        }
        ObjId queue = noObj;
        if (opt.finalQueue) {
            queue = named(g.newPointers(cls("WeakArray"), size_t(opt.finalQueueSlots)),
                          "finalizationQueue");
            g.obj(queue).weak = true;
        }
        ObjId tombstone = named(instance("WeakTombstone"), "weakTombstone");

        auto set = [&](int slot, Value v) {
            if (size_t(slot) < g.obj(registry).slots.size()) g.obj(registry).slots[size_t(slot)] = v;
        };
        set(nilOopX, g.nilV());
        set(trueOopX, ref(t));
        set(falseOopX, ref(f));
        set(processorSchedulerX, ref(sched));
        const std::pair<int, const char *> classSlots[] = {
            {methodContextClassX, "MethodContext"}, {blockContextClassX, "BlockContext"},
            {blockClosureClassX, "BlockClosure"}, {smallIntegerClassX, "SmallInteger"},
            {characterClassX, "Character"}, {floatClassX, "Float"}, {pointClassX, "Point"},
            {messageClassX, "Message"}, {arrayClassX, "Array"},
            {semaphoreClassX, "Semaphore"}, {byteStringClassX, "ByteString"},
            {largePositiveIntegerClassX, "LargePositiveInteger"},
            {cDataByteClassX, "ExternalData"}, {byteSymbolClassX, "Symbol"},
            {byteArrayClassX, "ByteArray"},
            {largeNegativeIntegerClassX, "LargeNegativeInteger"},
            {twoByteStringClassX, "TwoByteString"}, {twoByteSymbolClassX, "TwoByteSymbol"},
            {doubleClassX, "Double"}, {weakArrayClassX, "WeakArray"}};
        for (auto [slot, name] : classSlots) set(slot, ref(cls(name)));
        const std::pair<int, const char *> selectorSlots[] = {
            {doesNotUnderstandSelectorX, "doesNotUnderstand:"},
            {cannotReturnSelectorX, "cannotReturn:"}, {mustBeBooleanSelectorX, "mustBeBoolean"},
            {cannotResumeSelectorX, "cannotResume"}, {atSelectorX, "at:"},
            {atPutSelectorX, "at:put:"}, {sizeSelectorX, "size"},
            {unwindSelectorX, "unwind:through:"}, {badBytecodeSelectorX, "badBytecodeAt:"},
            {attemptToAssignSelectorX, "attemptToAssign:withIndex:"}};
        for (auto [slot, sel] : selectorSlots) set(slot, g.symbolV(sel));
        set(specialSelectorsX, ref(special));
        set(errorCodeTableX, opt.errorCodeTable ? ref(errorCodeTable()) : g.nilV());
        set(rtOopX, ref(rtObj));
        set(oldRtOopX, oldRt == noObj ? g.nilV() : ref(oldRt));
        set(finalQueueOopX, queue == noObj ? g.nilV() : ref(queue));
        set(weakRefTombstoneOopX, ref(tombstone));
        bulk(smp);
        img.registry = registry;

        if (opt.permSpace || opt.permAbsorbed) {
            for (size_t id = 0; id < kernelEnd; id++) g.obj(ObjId(id)).space = Space::Perm;
            // Symbols made later (selectors of the registry) are kernel too.
            for (auto &[s, id] : g.symbols()) g.obj(id).space = Space::Perm;
            g.obj(registry).space = Space::Perm;
            // A perm object whose body lies in large space, and one that
            // refers to new space: both must be on the remembered tables.
            if (opt.largeSpace) {
                ObjId pl = g.newByteArray(std::vector<q8>(2100, 0x11), Space::Perm);
                g.obj(pl).bodyIn = BodyIn::Large;
                addSample(smp, pl, "aPermLargeSpaceByteArray");
            }
            ObjId pa = g.newArray({ref(smp), smallInt(5)}, Space::Perm);
            if (opt.newSpace) g.obj(pa).slots.push_back(ref(g.findNamed("aNewArray")));
            addSample(smp, pa, "aPermArray");
        }
        if (opt.permAbsorbed) absorbPerm();
        spreadOverSegments();
    }
};

} // namespace

void buildKernel(const ImageOptions &options, WrittenImage &image) {
    image.graph = Graph();
    Kernel k{options, image, image.graph};
    k.build();
}

} // namespace imagewriter
