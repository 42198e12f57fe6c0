#!/usr/bin/env python3
"""The include fixer: rewrites the include blocks of engine sources so that
checkIncludes.py passes.  Adds the missing direct includes, drops the unused
ones and sorts the block (own header; engine headers; system headers).

usage: fixIncludes.py [--dry-run] [--no-judge] [--add-only] [FILE|DIR...]   (default: all of src/)

--add-only adds and sorts but drops nothing: run over the whole tree first,
so that a later pruning of one directory's headers cannot take from a file
elsewhere a declaration it reached only through them.

The compiler judges every drop: each rewritten file is compiled on its own
(g++ -fsyntax-only); when it no longer compiles, the dropped includes come
back one at a time until it does, and the one that was needed stays, marked
`// keep` so the next run leaves it.  Re-runnable at any time: after a merge
whose include blocks conflicted, take main's side and run it again."""
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import incModel  # noqa: E402
import incRules  # noqa: E402

SRC = incModel.SRC
JOBS = int(os.environ.get("INCLUDE_JOBS", "0")) or min(3, os.cpu_count() or 1)


def includeText(kind, name):
    return f'#include "{name}"' if kind == '"' else f"#include <{name}>"


def rewrite(rel, p, includes, restore=(), mark=True):
    """The file's new text under plan p, with the includes in restore kept
    (and marked) although p drops them."""
    path = os.path.join(SRC, rel)
    lines = open(path, encoding="utf-8").read().split("\n")
    original = {(i["kind"], i["name"]): lines[i["line"] - 1].strip() for i in includes}
    restored = {(i["kind"], i["name"]) for i in restore}
    dropLines = {i["line"] for i, _ in p.unused if (i["kind"], i["name"]) not in restored}
    engine = sorted(set(p.engine) | {n for k, n in restored if k == '"'})
    system = sorted(set(p.system) | {n for k, n in restored if k == "<"})

    def line(kind, name):
        text = original.get((kind, name), includeText(kind, name))
        if mark and (kind, name) in restored and not incRules.KEEP.search(text):
            text += "  // keep"
        return text

    groups = []
    if p.own:
        groups.append([line('"', p.own)])
    if engine:
        groups.append([line('"', n) for n in engine])
    if system:
        groups.append([line("<", n) for n in system])
    block = []
    for g in groups:
        if block:
            block.append("")
        block += g
    rng = incRules.blockRange(lines, includes)
    if rng is None:
        if not block:
            return None
        at = insertionPoint(lines)
        out = lines[:at] + block + ([""] if at < len(lines) and lines[at].strip() else []) + lines[at:]
        if at > 0 and lines[at - 1].strip() and lines[at - 1].startswith("#"):
            out.insert(at, "")
    else:
        lo, hi = rng
        before = [(n, l) for n, l in enumerate(lines[:lo - 1], 1)]
        after = [(n, l) for n, l in enumerate(lines[hi:], hi + 1)]
        out = [l for n, l in before if n not in dropLines] + block + \
            dropLate([(n, l) for n, l in after], dropLines)
        if not block and len(out) > lo - 1 and not out[lo - 1].strip() and lo >= 2 and not out[lo - 2].strip():
            del out[lo - 1]
    text = "\n".join(out)
    return text


def dropLate(numbered, dropLines):
    """The lines after the block without the dropped late includes and the
    comment lines that introduce them."""
    out, lines = [], dict(numbered)
    for n, l in numbered:
        if n not in dropLines:
            out.append(l)
            continue
        while out and out[-1].lstrip().startswith("//"):
            out.pop()
        if out and not out[-1].strip() and not lines.get(n + 1, "x").strip():
            out.pop()
    return out


def insertionPoint(lines):
    for n, l in enumerate(lines):
        if l.strip().startswith("#pragma once"):
            return n + 1
    n = 0
    while n < len(lines) and lines[n].lstrip().startswith("//"):
        n += 1
    return n


def compiles(rel):
    cmd = ["g++", "-std=c++20", "-fsyntax-only", "-DENGINE_FLAVOUR=1", "-DENGINE_PPC_COUNT=1",
           "-I" + SRC, "-x", "c++", os.path.join(SRC, rel)]
    if rel.endswith(".h"):
        cmd.insert(1, "-Wno-pragma-once-outside-header")
    return subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


def write(rel, text):
    with open(os.path.join(SRC, rel), "w", encoding="utf-8") as f:
        f.write(text)


def targets(args):
    every = incModel.sourceFiles()
    if not args:
        return every
    out = []
    for a in args:
        r = os.path.relpath(os.path.abspath(a), SRC)
        out += [f for f in every if f == r or f.startswith(r.rstrip("/") + "/")]
    return sorted(set(out))


def fixOnce(files, judge, dryRun, addOnly=False):
    every = incModel.sourceFiles()
    wanted = sorted(set(files) | {r for r in every if r.endswith(".h")})
    analyses = incModel.analyseAll(wanted)
    tables = incRules.Tables(analyses)
    changed = []
    # Headers first: a .cpp is planned against its own header's new block.
    for rel in sorted(files, key=lambda r: not r.endswith(".h")):
        a = analyses[rel]
        if a.errors:
            print(f"src/{rel}: {a.errors[0]} (left as it is)")
            continue
        p = incRules.plan(rel, tables)
        if addOnly:
            p.unused = [u for u in p.unused if u[1].startswith("repeats")]
            p.engine = sorted({i["name"] for i in a.includes if i["depth"] == 0 and i["kind"] == '"'
                               and not incRules.isDef(i["name"]) and i["name"] != p.own} | set(p.missing))
            p.system = sorted({i["name"] for i in a.includes if i["depth"] == 0 and i["kind"] == "<"}
                              | set(p.missingSys))
        old = open(os.path.join(SRC, rel), encoding="utf-8").read()
        new = rewrite(rel, p, a.includes)
        if new is not None and new != old:
            changed.append((rel, p, a.includes, old, new))
            if rel.endswith(".h"):
                # Its .cpp is planned against the block written now.
                tables.settled[rel] = [{"kind": '"', "name": n, "depth": 0, "line": 0} for n in p.engine] + \
                    [{"kind": "<", "name": n, "depth": 0, "line": 0} for n in p.system]
    if dryRun:
        for rel, *_ in changed:
            print(f"would rewrite src/{rel}")
        return []
    for rel, p, inc, old, new in changed:
        write(rel, new)
    if judge:
        # Headers settle first, so that a .cpp is judged against its headers' final blocks.
        for group in ([c for c in changed if c[0].endswith(".h")], [c for c in changed if not c[0].endswith(".h")]):
            with ThreadPoolExecutor(JOBS) as pool:
                results = list(pool.map(lambda c: compiles(c[0]), group))
            for (rel, p, inc, old, new), ok in zip(group, results):
                if not ok:
                    settle(rel, p, inc, old)
    return [c[0] for c in changed]


def settle(rel, p, includes, old):
    """The rewritten file does not compile.  When it compiles with all its
    drops undone, bring them back one at a time and keep the one it needs;
    when it does not, the fault lies in a header it reaches: it keeps the
    additions and drops nothing, and the next pass looks again."""
    dropped = [i for i, _ in p.unused]
    write(rel, restoredText(rel, p, includes, old, dropped, mark=False))
    if not compiles(rel):
        print(f"src/{rel}: does not compile even with its drops undone; left with them undone")
        return
    for i in dropped:
        write(rel, restoredText(rel, p, includes, old, [i]))
        if compiles(rel):
            print(f"src/{rel}: kept {i['name']} (the compiler needs it)")
            return
    write(rel, restoredText(rel, p, includes, old, dropped, mark=False))
    print(f"src/{rel}: needs more than one of its dropped includes; left with them undone")


def restoredText(rel, p, includes, old, restore, mark=True):
    write(rel, old)
    return rewrite(rel, p, includes, restore=restore, mark=mark)


def main(argv):
    dryRun = "--dry-run" in argv
    judge = "--no-judge" not in argv
    addOnly = "--add-only" in argv
    files = targets([a for a in argv if not a.startswith("--")])
    total = set()
    for _ in range(4):
        changed = fixOnce(files, judge, dryRun, addOnly)
        total |= set(changed)
        if not changed or dryRun:
            break
    print(f"include fixer: {len(total)} of {len(files)} files rewritten")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
