#!/usr/bin/env python3
"""The include tools on a small tree of their own: what the check reports,
what the fixer writes, that a second run changes nothing, and that a drop
the compiler refuses is kept; and the call check on a small compiled tree:
a call added across a line fails it, an allowed one does not, and an
allowed one no longer made does; and a cycle of calls that takes in a unit
outside the runtime's knot fails it; and the given names check, the pointer
check and the registrations' finder on trees of their own."""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

TREE = {
    # A macro used only in #if, a function, and a header that brings both in
    # only by way of another.
    "a/aOne.h": '#pragma once\n#define A_FLAG 1\nint aValue();\n',
    "a/aTwo.h": '#pragma once\n#include "a/aOne.h"\n\nstruct Two { int n; };\n',
    # A type the caller must see whole although it never names it.
    "a/aRet.h": '#pragma once\nstruct Ret { int x; };\n',
    "a/aMake.h": '#pragma once\nstruct Ret;\nRet makeRet();\n',
    "b/bUse.h": '#pragma once\n#include <cstdio>\n\nint bUse(int n);\n',
    "b/bUse.cpp": ('// Uses aValue and A_FLAG through aTwo.h only; <cstdio> is unused.\n'
                   '#include <cstdio>\n#include "a/aTwo.h"\n#include <cstring>\n#include "b/bUse.h"\n\n'
                   'int bUse(int n) {\n#if A_FLAG\n  char c[4];\n  memcpy(c, &n, 4);\n#endif\n'
                   '  Two t{n};\n  return aValue() + t.n;\n}\n'),
    # A header that includes for its .cpp: the .cpp must take it over.
    "b/bOwn.h": '#pragma once\n#include "a/aOne.h"\n\nint bOwn();\n',
    "b/bOwn.cpp": '#include "b/bOwn.h"\n\nint bOwn() { return aValue(); }\n',
    "b/bCall.cpp": ('#include "a/aMake.h"\n#include "a/aRet.h"\n\nint bCall() {\n  makeRet();\n  return 0;\n}\n'),
}

FIXED_USE = ('// Uses aValue and A_FLAG through aTwo.h only; <cstdio> is unused.\n'
             '#include "b/bUse.h"\n\n#include "a/aOne.h"\n#include "a/aTwo.h"\n\n#include <cstring>\n\n'
             'int bUse(int n) {\n#if A_FLAG\n  char c[4];\n  memcpy(c, &n, 4);\n#endif\n'
             '  Two t{n};\n  return aValue() + t.n;\n}\n')


# A tree that calls only downward (ext -> runtime -> object memory), and the
# mutations that each add one call across a line.
CALL_TREE = {
    "mman/mmCell.cpp": "int mmCell() { return 1; }\n",
    "stack/stWalk.cpp": "int mmCell();\nint stWalk() { return mmCell(); }\n",
    "ext/exPrims.cpp": "int stWalk();\nint exPrims() { return stWalk(); }\n",
    "ext/exOptions.cpp": "int optionSetting = 3;\n",
}
# Each row: the file, what is added to it, the call it adds (caller, name,
# callee) and the line it crosses.
CALL_MUTATIONS = [
    ("stack/stWalk.cpp", "int exPrims();\nint stUp() { return exPrims(); }\n", "stack/stWalk", "exPrims",
     "ext/exPrims", "the runtime calls object memory's upper floor, ext or start-up"),
    ("ext/exPrims.cpp", "extern int optionSetting;\nint exUp() { return optionSetting; }\n", "ext/exPrims",
     "optionSetting", "ext/exOptions", "ext calls start-up"),
    ("mman/mmCell.cpp", "int stWalk();\nint mmUp() { return stWalk(); }\n", "mman/mmCell", "stWalk",
     "stack/stWalk", "object memory's ground floor calls the runtime, what stands on it, or ext"),
]


def compileCallTree(root, tree):
    for rel, text in tree.items():
        path = os.path.join(root, "src", rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        obj = os.path.join(root, "build", "CMakeFiles", "engine_normal.dir", "src", rel + ".o")
        os.makedirs(os.path.dirname(obj), exist_ok=True)
        subprocess.run(["g++", "-c", "-o", obj, path], check=True)


def checkCalls(expect):
    sys.path.insert(0, HERE)
    import includeGraph
    for rel, added, caller, name, callee, why in CALL_MUTATIONS:
        report = f"{caller} uses {name} of {callee}: {why}"
        with tempfile.TemporaryDirectory() as root:
            compileCallTree(root, CALL_TREE)
            r = subprocess.run([sys.executable, os.path.join(HERE, "includeGraph.py"), "--calls", root,
                                os.path.join(root, "build")], stdout=subprocess.PIPE, text=True)
            expect(r.returncode == 0 and "0 problems" in r.stdout, "the call check passes a downward tree", r.stdout)
            compileCallTree(root, {rel: CALL_TREE[rel] + added})
            r = subprocess.run([sys.executable, os.path.join(HERE, "includeGraph.py"), "--calls", root,
                                os.path.join(root, "build")], stdout=subprocess.PIPE, text=True)
            expect(r.returncode == 1 and report in r.stdout, "the call check fails on: " + report, r.stdout)
            units = {rel.rsplit(".", 1)[0] for rel in CALL_TREE}
            built, arrows = includeGraph.callGraph(os.path.join(root, "build"), units)
            allowed = [(caller, callee, [name], why)]
            expect(includeGraph.callProblems(built, arrows, allowed) == [],
                   "an allowed call passes: " + report)
            stale = [(caller, callee, [name, "gone"], why), ("stack/notBuilt", callee, ["gone"], why)]
            expect(includeGraph.callProblems(built, arrows, stale) ==
                   [f"{caller} no longer uses gone of {callee}: drop it from ALLOWED_CALLS ({why})"],
                   "an allowed call no longer made fails, of a built unit only: " + report)


# A build that lacks an object file judges no call: it names the unit and
# how to build it, and ends with status 2, as it does without a build.
def checkUnbuilt(expect):
    with tempfile.TemporaryDirectory() as root:
        compileCallTree(root, CALL_TREE)
        os.remove(os.path.join(root, "build", "CMakeFiles", "engine_normal.dir", "src", "stack", "stWalk.cpp.o"))
        for flag in ("--calls", "--registrations"):
            r = subprocess.run([sys.executable, os.path.join(HERE, "includeGraph.py"), flag, root,
                                os.path.join(root, "build")], stdout=subprocess.PIPE, text=True)
            expect(r.returncode == 2 and "lacks the object files of 1 units (stack/stWalk)" in r.stdout and
                   "cmake --build" in r.stdout and "problems" not in r.stdout,
                   f"{flag} on a half-built tree says what is missing", r.stdout)
        r = subprocess.run([sys.executable, os.path.join(HERE, "includeGraph.py"), "--calls", root,
                            os.path.join(root, "nothing")], stdout=subprocess.PIPE, text=True)
        expect(r.returncode == 2 and "cmake --build" in r.stdout, "--calls without a build says what to build",
               r.stdout)
    # A wrong command line is named with the usage line, never a trace.
    with tempfile.TemporaryDirectory() as root:
        for args, why in [(["--calls", os.path.join(root, "none"), root], "is no source tree"),
                          (["--calls", root, root], "is no source tree"),
                          (["--call"], "unknown option --call"),
                          (["--calls", "--registrations"], "not both"),
                          (["--calls", root, root, root], "more than a source and a build directory")]:
            r = subprocess.run([sys.executable, os.path.join(HERE, "includeGraph.py"), *args],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            expect(r.returncode == 2 and why in r.stderr and "usage:" in r.stderr and "Traceback" not in r.stderr,
                   f"includeGraph.py {' '.join(args)} says: {why}", r.stderr)


# Two cycles the knot's rule judges: one of the runtime's directories and
# one that takes in an ext unit.
KNOT_TREES = [
    ({"stack/stA.cpp": "int tB();\nint stA(int n) { return n ? tB() : 0; }\n",
      "tran/tB.cpp": "int stA(int);\nint tB() { return stA(0); }\n"}, []),
    ({"ext/exA.cpp": "int exB();\nint exA(int n) { return n ? exB() : 0; }\n",
      "ext/exB.cpp": "int exA(int);\nint exB() { return exA(0); }\n"},
     [f"ext/{u} is in the biggest cycle of calls (2 units): only units of prim, stack, tran may be"
      for u in ("exA", "exB")]),
]


def checkKnot(expect):
    for tree, want in KNOT_TREES:
        with tempfile.TemporaryDirectory() as root:
            compileCallTree(root, tree)
            r = subprocess.run([sys.executable, os.path.join(HERE, "includeGraph.py"), "--calls", root,
                                os.path.join(root, "build")], stdout=subprocess.PIPE, text=True)
            got = [line for line in r.stdout.splitlines() if "biggest cycle" in line]
            expect(sorted(got) == sorted(want) and (r.returncode == 1) == bool(want),
                   "the knot's rule judges the cycle of " + " ".join(sorted(tree)), r.stdout)


# A name a function and one an X-list generate; the check sees both, and
# sees the first go when it is renamed.
NAMES_TREE = {
    "a/aKinds.def": "KIND(char, 0)\nKIND(int, 4)\n",
    "a/aKinds.h": "#pragma once\nenum Kind {\n#define KIND(name, n) name##Kind = n,\n#include \"a/aKinds.def\"\n#undef KIND\n};\n",
    "a/aKinds.cpp": '#include "a/aKinds.h"\n\nint scavengeStacks() { return charKind; }  // intKind\n',
}


def checkGivenNames(expect):
    sys.path.insert(0, HERE)
    import checkGivenNames as names
    with tempfile.TemporaryDirectory() as root:
        src = os.path.join(root, "src")
        for rel, text in NAMES_TREE.items():
            os.makedirs(os.path.dirname(os.path.join(src, rel)), exist_ok=True)
            with open(os.path.join(src, rel), "w") as f:
                f.write(text)
        given = ["charKind", "intKind", "scavengeStacks"]
        expect(names.missingNames(src, given) == [], "the given names check sees generated and spelled names")
        with open(os.path.join(src, "a/aKinds.cpp"), "w") as f:
            f.write(NAMES_TREE["a/aKinds.cpp"].replace("scavengeStacks", "scanStacks"))
        with open(os.path.join(src, "a/aKinds.def"), "w") as f:
            f.write("KIND(char, 0)\n")
        expect(names.missingNames(src, given) == ["intKind", "scavengeStacks"],
               "the given names check sees a rename, and a name a table no longer generates, "
               "but not a name in a comment")


SEE_TREE = {
    "src/a/aOne.h": ("#pragma once\n// see the aTwo.h below; see Box::size and (see\n// aMake).\n"
                     "struct Box { int size; };\nint aMake();\n"),
    "src/a/aTwo.h": "#pragma once\n/* see a/aOne.h and\n * see aGone */\nint aKept(); // see aOld, not code\n",
    "src/a/aOld.cpp": '// see aTwo.h\nconst char *s = "see aQuoted";\n',
    "tools/k/Box.som": 'Box = ( | size | "see Box>>size; see aStale" size = ( ^size ) )\n',
}


def checkSeeNames(expect):
    sys.path.insert(0, HERE)
    import checkSeeNames as see
    with tempfile.TemporaryDirectory() as root:
        for rel, text in SEE_TREE.items():
            os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
            with open(os.path.join(root, rel), "w") as f:
                f.write(text)
        found, waiting = see.check(root, pending={("src/a/aTwo.h", "aOld"), ("src/a/aOld.cpp", "aTwo.h")})
        expect(sorted(found) == ['src/a/aOld.cpp: "see aTwo.h" is mended: drop it from PENDING',
                                 'src/a/aTwo.h:3: "see aGone" points at nothing in src or tools',
                                 'tools/k/Box.som:1: "see aStale" points at nothing in src or tools'],
               "the pointer check finds a name only comments hold, in C and in Smalltalk, and a mended "
               "pending one, but not words, members, paths, a pointer across lines or a string", str(found))
        expect(waiting == {("src/a/aTwo.h", "aOld")}, "the pointer check lists a stale pending one", str(waiting))


def checkRegistrations(expect):
    sys.path.insert(0, HERE)
    import includeGraph
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.join(root, "stack"))
        with open(os.path.join(root, "stack", "sOne.cpp"), "w") as f:
            f.write("[[maybe_unused]] static const bool served = (serve(), true);\nnamespace {\n"
                    "[[maybe_unused]] const bool hooked =\n    (hook = run, true);\n}  // namespace\n")
        names = [n for _, n, _ in includeGraph.registrations(root)]
        expect(names == ["served", "hooked"], "a registration is found with and without static", str(names))


def run(tool, src, *args):
    env = dict(os.environ, INCLUDE_SRC=src, INCLUDE_JOBS="2")
    r = subprocess.run([sys.executable, os.path.join(HERE, tool), *args], env=env,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return r.returncode, r.stdout


def main():
    failures = []

    def expect(cond, what, detail=""):
        if not cond:
            failures.append(what + ("\n" + detail if detail else ""))

    with tempfile.TemporaryDirectory() as root:
        src = os.path.join(root, "src")
        for rel, text in TREE.items():
            os.makedirs(os.path.dirname(os.path.join(src, rel)), exist_ok=True)
            with open(os.path.join(src, rel), "w") as f:
                f.write(text)
        rc, out = run("checkIncludes.py", src)
        expect(rc == 1, "the check fails on the unfixed tree", out)
        for text in ["src/b/bUse.cpp: uses A_FLAG, aValue from a/aOne.h without including it",
                     "src/b/bUse.cpp: line 2: includes <cstdio> but uses nothing from it",
                     "src/b/bUse.cpp: does not open with its own header b/bUse.h",
                     "src/b/bCall.cpp: line 2: includes a/aRet.h but uses nothing it declares",
                     "src/a/aTwo.h: line 2: includes a/aOne.h but uses nothing it declares"]:
            expect(text in out, "the check reports: " + text, out)
        expect("src/b/bUse.h: line 2: includes <cstdio> but uses nothing from it" in out,
               "a header's unused system include is reported", out)
        rc, out = run("fixIncludes.py", src)
        expect(rc == 0, "the fixer runs", out)
        got = open(os.path.join(src, "b/bUse.cpp")).read()
        expect(got == FIXED_USE, "the fixer writes the block in order", got)
        call = open(os.path.join(src, "b/bCall.cpp")).read()
        expect('#include "a/aRet.h"  // keep' in call, "a drop the compiler refuses is kept and marked", call)
        expect("#include" not in open(os.path.join(src, "a/aTwo.h")).read(), "an unused header include goes")
        own = open(os.path.join(src, "b/bOwn.cpp")).read()
        expect('#include "b/bOwn.h"\n\n#include "a/aOne.h"\n' in own,
               "a .cpp takes over what its own header no longer includes", own)
        rc, out = run("checkIncludes.py", src)
        expect(rc == 0, "the check passes after the fixer", out)
        before = {rel: open(os.path.join(src, rel)).read() for rel in TREE}
        rc, out = run("fixIncludes.py", src)
        after = {rel: open(os.path.join(src, rel)).read() for rel in TREE}
        expect(before == after, "a second run of the fixer changes nothing", out)
    # The lines the check holds the engine's tree to: each row an include
    # and whether it crosses one.
    sys.path.insert(0, HERE)
    import incLayers
    for fromUnit, toUnit, banned in [("plat/unxIO", "stack/processes", True),
                                     ("plat/ppcCpu", "mman/mmObj", True),
                                     ("plat/x11Win", "ext/exEvents", True),
                                     ("mman/mmLoad", "ext/exEvents", True),
                                     ("mman/mmLoad", "stack/processes", True),
                                     ("mman/mmLoad", "mman/mmScavenge", True),
                                     ("mman/mmSnapshot", "ext/exNamedVars", True),
                                     ("stack/processes", "ext/exEvents", True),
                                     ("ext/exCall", "ext/exInit", True),
                                     ("stack/assertFail", "plat/lnxExit", True),
                                     ("mman/mmScavenge", "stack/processes", False),
                                     ("plat/unxIO", "stack/requests", False),
                                     ("mman/mmLoad", "mman/mmInflate", False)]:
        crossed = incLayers.crossing(fromUnit, toUnit) is not None
        expect(crossed == banned, f"{fromUnit} -> {toUnit} {'crosses' if banned else 'crosses no'} forbidden line")
    checkCalls(expect)
    checkUnbuilt(expect)
    checkKnot(expect)
    checkGivenNames(expect)
    checkSeeNames(expect)
    checkRegistrations(expect)
    for f in failures:
        print("include tools self-test FAILED: " + f)
    print("include tools self-test: " + ("passed" if not failures else f"{len(failures)} failed"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
