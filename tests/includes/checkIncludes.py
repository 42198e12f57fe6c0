#!/usr/bin/env python3
"""The include check: every engine source under src/ includes what it uses
and nothing else, each header once, in one order, compiles on its own, and
no layer includes upward past the lines the engine keeps (incLayers.py).

usage: checkIncludes.py [--layers] [FILE...]   (default: every file under src/)

What a file declares and uses comes from the compiler front end (libclang,
Debian's python3-clang-14; see incModel.py); the rules are in incRules.py.
--layers checks only the layer lines (no parse).  fixIncludes.py rewrites
the include blocks so that this check passes.  Exits 1 after listing every
problem."""
import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import incLayers  # noqa: E402
import incModel  # noqa: E402
import incRules  # noqa: E402

SRC = incModel.SRC
# What start-up read from the command line, which object memory must not
# read, even by way of another header: its choices reach it as arguments.
FORBIDDEN_NAMES = [(r"^mman/", {"zemOptions", "settings", "startUpSettings"})]


def layerProblems(rel, includes, usedNames):
    problems = []
    names = [i["name"] for i in includes if i["kind"] == '"']
    unit = incLayers.unitOf(rel)
    for n in names:
        why = incLayers.crossing(unit, incLayers.unitOf(n)) if "/" in n else None
        if why:
            problems.append(f"{why}: {n}")
    for src, banned in FORBIDDEN_NAMES:
        if re.search(src, rel):
            problems += [f"reads the start-up global {n}" for n in sorted(banned & usedNames)]
    return problems


def textUses(rel):
    code = incModel.stripComments(open(os.path.join(SRC, rel), encoding="utf-8").read())
    code = re.sub(r"^\s*#\s*include.*$", "", code, flags=re.M)
    return set(re.findall(r"\b[A-Za-z_]\w*\b", re.sub(r"(\.|->)\s*\w+", " ", code)))


def main(argv):
    layersOnly = "--layers" in argv
    files = [a for a in argv if not a.startswith("--")]
    every = incModel.sourceFiles()
    files = [os.path.relpath(os.path.abspath(f), SRC) if os.path.exists(f) else f for f in files] or every
    start = time.time()
    bad = 0

    def report(rel, problems):
        nonlocal bad
        for p in problems:
            print(f"src/{rel}: {p}")
            bad += 1

    if layersOnly:
        for rel in files:
            text = open(os.path.join(SRC, rel), encoding="utf-8").read()
            report(rel, layerProblems(rel, incModel.includeLines(text), textUses(rel)))
    else:
        # The provider tables need every header, whatever files are checked.
        wanted = sorted(set(files) | {r for r in every if r.endswith(".h")})
        analyses = incModel.analyseAll(wanted)
        tables = incRules.Tables(analyses)
        for rel in files:
            a = analyses[rel]
            used = {n for n, _ in a.uses.values()} | a.nameUses
            report(rel, a.errors + layerProblems(rel, a.includes, used) + incRules.plan(rel, tables).problems)
    if bad:
        print(f"include check: {bad} problems")
        return 1
    print(f"include check: {len(files)} files clean ({time.time() - start:.0f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
