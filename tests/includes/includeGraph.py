#!/usr/bin/env python3
"""Measures the engine's module graph: units (a source file with its header),
include arrows between units, arrows that run upward between layers, and the
biggest strongly connected component of includes and of calls; and lists the
registrations made by static initialisers.

usage: includeGraph.py [-v] [--registrations | --calls] [SOURCE_DIR] [BUILD_DIR]

--calls is the call check: it lists every call across a forbidden line
(incLayers.py) that ALLOWED_CALLS does not name, every allowed call no
longer made, and every unit outside the knot's directories (KNOT_DIRS) in
the biggest cycle of calls or of includes, and exits 1 when there is one.
Without a build, or with one that lacks some of the normal flavour's
object files (a build stopped half-way, or of other targets only), it
judges nothing: it names what is missing and the command that builds it,
and exits 2; so does --registrations.  An unknown option, or a SOURCE_DIR
without a src directory, is named with the usage line, and exits 2 too.

Calls are read from the normal flavour's object files (nm), so BUILD_DIR must
hold a build; without one only the include graph is measured.

A registration is a file-scope `[[maybe_unused]] static const bool name =
(...)`, or the same without `static` in an unnamed namespace, that sets a
hook or a request server while the program starts.  The engine is linked
from a static library, which leaves out an object file nothing calls into,
and its registration with it.  So each registering unit
must be called by another unit; --registrations lists them and exits 1 when
one is not (or when there is no build to tell)."""
import os
import re
import subprocess
import sys
from collections import defaultdict

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from incLayers import ALLOWED_CALLS, CALLS, KNOT_DIRS, LAYER_NAMES, LAYER_OF_DIR, crossing, layerOf, unitOf  # noqa: E402


def sourceFiles(src):
    for d in sorted(os.listdir(src)):
        full = os.path.join(src, d)
        if d in LAYER_OF_DIR and os.path.isdir(full):
            for f in sorted(os.listdir(full)):
                if re.search(r"\.(h|cpp|def)$", f):
                    yield d + "/" + f


INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def includeArrows(src):
    arrows = set()
    units = set()
    for rel in sourceFiles(src):
        u = unitOf(rel)
        units.add(u)
        text = open(os.path.join(src, rel), encoding="utf-8").read()
        for inc in INCLUDE.findall(text):
            if inc.split("/")[0] in LAYER_OF_DIR and unitOf(inc) != u:
                arrows.add((u, unitOf(inc)))
    return units, arrows


def objectDir(build):
    return os.path.join(build, "CMakeFiles", "engine_normal.dir", "src")


def unbuiltUnits(src, build):
    """The units of the normal flavour whose object file the build lacks: a
    build stopped half-way, or one of another target, knows only part of
    the calls, and would report the rest as calls no longer made and
    smaller cycles as the knot."""
    objdir = objectDir(build)
    return sorted(unitOf(rel) for rel in sourceFiles(src) if rel.endswith(".cpp")
                  and rel not in UNITS_OUTSIDE_THE_ENGINE
                  and not os.path.exists(os.path.join(objdir, rel + ".o")))


# Sources that the normal flavour's library leaves out (CMakeLists.txt):
# the fast engine's and the relocatable engine's glue, each deliverable's
# own `main`.
UNITS_OUTSIDE_THE_ENGINE = {"prim/prUGdummy.cpp", "prim/prUsrSupport.cpp"}


def callGraph(build, units):
    """The units built and, for each call arrow, the symbols it calls (as the
    object files spell them); None without a build."""
    defs, uses = {}, defaultdict(set)
    objdir = objectDir(build)
    if not os.path.isdir(objdir):
        return None
    for root, _, files in os.walk(objdir):
        for f in files:
            if not f.endswith(".o"):
                continue
            unit = os.path.basename(root) + "/" + f[: -len(".cpp.o")]
            if unit not in units:
                continue  # an object file left from a source since removed
            out = subprocess.run(["nm", "--format=posix", os.path.join(root, f)],
                                 capture_output=True, text=True).stdout
            for line in out.splitlines():
                parts = line.split()
                if len(parts) < 2:
                    continue
                name, kind = parts[0], parts[1]
                if kind == "U":
                    uses[unit].add(name)
                elif kind in "TDBRG":   # strong definitions; inline (weak) ones are the header's
                    defs.setdefault(name, unit)
    arrows = defaultdict(set)
    for u, names in uses.items():
        for n in names:
            d = defs.get(n)
            if d and d != u:
                arrows[(u, d)].add(n)
    return set(uses), arrows


def plainNames(symbols):
    """Symbol -> its name without parameters ("_Z6vmExiti" -> "vmExit")."""
    symbols = sorted(symbols)
    out = subprocess.run(["c++filt"], input="\n".join(symbols), capture_output=True, text=True).stdout.split("\n")
    return {s: d.split("(")[0] for s, d in zip(symbols, out)}


def callProblems(built, arrows, allowed):
    """The calls across a forbidden line that [allowed] does not name, and the
    allowed calls of a built unit no longer made."""
    made = set()
    problems = []
    crossings = {(a, b): crossing(a, b, CALLS) for a, b in arrows}
    names = plainNames({n for ab, why in crossings.items() if why for n in arrows[ab]})
    for (a, b), why in sorted(crossings.items()):
        if why is None:
            continue
        for n in sorted({names[s] for s in arrows[(a, b)]}):
            made.add((a, b, n))
            if not any(a == f and b == t and n in ns for f, t, ns, _ in allowed):
                problems.append(f"{a} uses {n} of {b}: {why}")
    for f, t, ns, why in allowed:
        for n in ns:
            if f in built and (f, t, n) not in made:
                problems.append(f"{f} no longer uses {n} of {t}: drop it from ALLOWED_CALLS ({why})")
    return problems


REGISTRATION = re.compile(r"^\[\[maybe_unused\]\]\s+(?:static\s+)?const\s+bool\s+(\w+)\s*=\s*([^;]*);", re.M)


def registrations(src):
    """(unit, name, what it runs) for every registration under [src]."""
    out = []
    for rel in sourceFiles(src):
        text = open(os.path.join(src, rel), encoding="utf-8").read()
        for name, body in REGISTRATION.findall(text):
            out.append((unitOf(rel), name, " ".join(body.split())))
    return out


def reportRegistrations(regs, calls):
    """Prints each registration and the units that pull its unit in; answers
    how many are pulled in by nothing."""
    lost = 0
    print(f"registrations by static initialisers: {len(regs)}")
    for unit, name, body in regs:
        callers = sorted({a for a, b in calls if b == unit}) if calls is not None else None
        if callers is None:
            pulled = "(no build: callers unknown)"
            lost += 1
        elif callers:
            pulled = f"called by {len(callers)} units ({', '.join(callers[:3])}{', ...' if len(callers) > 3 else ''})"
        else:
            pulled = "CALLED BY NO UNIT: a static link leaves it out"
            lost += 1
        print(f"  {unit}: {name} = {body}; {pulled}")
    return lost


def biggestScc(nodes, arrows):
    succ = defaultdict(list)
    for a, b in arrows:
        succ[a].append(b)
    index, low, onStack, stack, best = {}, {}, set(), [], []
    counter = [0]
    sys.setrecursionlimit(10000)

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        onStack.add(v)
        for w in succ[v]:
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in onStack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                onStack.discard(w)
                comp.append(w)
                if w == v:
                    break
            if len(comp) > len(best):
                best[:] = comp

    for v in sorted(nodes):
        if v not in index:
            visit(v)
    return sorted(best)


def knotProblems(what, nodes, arrows):
    """The units outside KNOT_DIRS in the biggest cycle of [arrows] (one of
    a single unit is no cycle)."""
    scc = biggestScc(nodes, arrows)
    if len(scc) < 2:
        return []
    return [f"{u} is in the biggest cycle of {what} ({len(scc)} units): only units of "
            f"{', '.join(sorted(KNOT_DIRS))} may be" for u in scc if u.split("/")[0] not in KNOT_DIRS]


def report(name, nodes, arrows, kind):
    up = [(a, b) for a, b in arrows if layerOf(b) > layerOf(a)]
    forbidden = [(a, b) for a, b in arrows if crossing(a, b, kind)]
    pairs = defaultdict(int)
    for a, b in up:
        pairs[(LAYER_NAMES[layerOf(a)], LAYER_NAMES[layerOf(b)])] += 1
    scc = biggestScc(nodes, arrows)
    print(f"{name}: {len(arrows)} arrows, {len(up)} upward, {len(forbidden)} across a forbidden line; "
          f"biggest cycle {len(scc)} of {len(nodes)} units")
    for (a, b), n in sorted(pairs.items()):
        print(f"  upward {a} -> {b}: {n}")
    if "-v" in sys.argv:
        for a, b in sorted(up):
            print(f"    {a} -> {b}")
        print("  cycle: " + " ".join(scc))


USAGE = "usage: includeGraph.py [-v] [--registrations | --calls] [SOURCE_DIR] [BUILD_DIR]"


def main():
    if "-h" in sys.argv or "--help" in sys.argv:
        print(__doc__)
        return 0
    args = [a for a in sys.argv[1:] if not a.startswith("-")]
    unknown = [a for a in sys.argv[1:] if a.startswith("-") and a not in ("-v", "--calls", "--registrations")]
    if unknown or len(args) > 2 or {"--calls", "--registrations"} <= set(sys.argv):
        why = f"unknown option {unknown[0]}" if unknown else \
            "more than a source and a build directory" if len(args) > 2 else "--calls or --registrations, not both"
        print(f"includeGraph.py: {why}\n{USAGE}", file=sys.stderr)
        return 2
    root = args[0] if args else os.path.join(os.path.dirname(__file__), "..", "..")
    build = args[1] if len(args) > 1 else os.path.join(root, "build")
    if not os.path.isdir(os.path.join(root, "src")):
        print(f"includeGraph.py: {root} is no source tree (it has no src directory): "
              f"give the directory that holds src\n{USAGE}", file=sys.stderr)
        return 2
    units, incs = includeArrows(os.path.join(root, "src"))
    graph = callGraph(build, units)
    calls = None if graph is None else set(graph[1])
    check = next((name for flag, name in (("--calls", "call check"), ("--registrations", "registration check"))
                  if flag in sys.argv), None)
    if check:
        unbuilt = unbuiltUnits(os.path.join(root, "src"), build) if graph is not None else None
        if graph is None or unbuilt:
            what = (f"lacks the object files of {len(unbuilt)} units ({', '.join(unbuilt[:5])}"
                    f"{', ...' if len(unbuilt) > 5 else ''}), so it cannot tell their calls" if unbuilt
                    else "holds no object files of the normal flavour to read the calls from")
            print(f"{check}: the build in {build} {what}: build the engine first "
                  f"(cmake --build {build} --target engine)")
            return 2
    if "--calls" in sys.argv:
        return checkCalls(graph, units, incs)
    regs = registrations(os.path.join(root, "src"))
    if "--registrations" in sys.argv:
        return 1 if reportRegistrations(regs, calls) else 0
    print(f"units: {len(units)}")
    report("includes", units, incs, "includes")
    if calls is not None:
        report("calls", units, calls, CALLS)
    reportRegistrations(regs, calls)
    return 0


def checkCalls(graph, units, incs):
    problems = callProblems(*graph, ALLOWED_CALLS)
    problems += knotProblems("calls", units, set(graph[1])) + knotProblems("includes", units, incs)
    for p in problems:
        print(p)
    allowed = sum(len(ns) for _, _, ns, _ in ALLOWED_CALLS)
    print(f"call check: {len(problems)} problems; {allowed} calls across a line allowed for now")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
