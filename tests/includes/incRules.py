"""The include rules, shared by the check and the fixer.

For each file: the engine headers it must include (it uses something they
declare and no header it includes declares it), the ones it must drop (it
uses nothing they declare, or it repeats one), the same for the system
headers, and the include block in its one order: a .cpp's own header first,
then the engine's headers sorted, then the system's sorted, the groups
separated by one blank line.

A .cpp may rely on what its own header includes (that header is its
interface); a header relies on nothing its includers include.  Includes
inside `#if` blocks and includes of `.def` X-lists are left alone.  An
include that the compiler needs although no token of the file names
anything of it (a complete type behind a call, say) is marked `// keep`."""
import os
import re

from incModel import SRC, ownHeaderOf, systemNameTables

KEEP = re.compile(r"//\s*keep\b")


class Tables:
    def __init__(self, analyses):
        self.analyses = analyses
        self.settled = {}     # header -> its includes as the fixer is about to write them
        self.providers = {}   # key -> engine headers declaring it
        self.byName = {}      # spelling -> engine headers declaring something so spelled
        for rel, a in analyses.items():
            if not rel.endswith(".h"):
                continue
            for key in a.declares:
                self.providers.setdefault(key, set()).add(rel)
                self.byName.setdefault(a.declaredNames.get(key, ""), set()).add(rel)

        wanted = {i["name"] for a in analyses.values() for i in a.includes if i["kind"] == "<"}
        self.sysNames = systemNameTables(wanted)

    def declaresSys(self, header, name):
        names = self.sysNames.get(header)
        return names is None or name in names

    def includesOf(self, rel):
        if rel in self.settled:
            return self.settled[rel]
        a = self.analyses.get(rel)
        if a is not None:
            return a.includes
        from incModel import includeLines
        p = os.path.join(SRC, rel)
        return includeLines(open(p, encoding="utf-8").read()) if os.path.exists(p) else []


def isDef(name):
    return name.endswith(".def")


def keptLines(rel):
    path = os.path.join(SRC, rel)
    out = set()
    for i, line in enumerate(open(path, encoding="utf-8").read().split("\n"), 1):
        if KEEP.search(line):
            out.add(i)
    return out


class Plan:
    """What one file should include."""

    def __init__(self, rel):
        self.rel = rel
        self.own = None
        self.missing = {}        # engine header -> names that need it
        self.unused = []         # include dicts to drop, with a reason
        self.missingSys = {}     # system header -> names
        self.engine = []         # the block's engine headers, sorted
        self.system = []         # the block's system headers, sorted
        self.problems = []


def plan(rel, t):
    a = t.analyses[rel]
    p = Plan(rel)
    own = ownHeaderOf(rel)
    p.own = own
    kept = keptLines(rel)
    top = [i for i in a.includes if i["depth"] == 0 and not isDef(i["name"])]
    direct = {i["name"] for i in a.includes if i["kind"] == '"' and not isDef(i["name"])}
    ownIncludes = set()
    if own:
        ownIncludes = {i["name"] for i in t.includesOf(own) if i["kind"] == '"' and not isDef(i["name"])}
    avail = direct | ownIncludes | {rel} | ({own} if own else set())
    need = {}

    def use(provs, name, preferred):
        provs = {h for h in provs if h.endswith(".h")}
        if not provs:
            return
        for h in provs & direct:
            need.setdefault(h, set()).add(name)
        if not provs & avail:
            choice = preferred if preferred in provs else sorted(provs)[0]
            p.missing.setdefault(choice, set()).add(name)

    for key, (name, header) in a.uses.items():
        if key in a.declares:
            continue
        use(t.providers.get(key, set()) | {header}, name, header)
    if rel.endswith(".cpp"):
        # A .cpp that defines a function a header declares includes that
        # header: its calls before the definition need it, and the compiler
        # then checks the two agree.
        for key in a.declares:
            if "@F@" in key and key in t.providers:
                use(t.providers[key], a.declaredNames.get(key, key), None)
    ownNames = set(a.declaredNames.values())
    for name in a.nameUses - ownNames:
        provs = t.byName.get(name, set()) - {rel}
        if len(provs) == 1 or provs & avail:
            use(provs, name, None)

    seen = set()
    for i in top:
        n = i["name"]
        if n in seen:
            p.unused.append((i, "repeats " + n))
            continue
        seen.add(n)
        if i["line"] in kept:
            continue
        if i["kind"] == '"':
            if n == own:
                continue
            if n in ownIncludes:
                p.unused.append((i, f"repeats {n}, which its own header {own} includes"))
            elif n not in need:
                p.unused.append((i, f"includes {n} but uses nothing it declares"))

    needSys = set()
    directSys = [i["name"] for i in a.includes if i["kind"] == "<"]
    ownSys = [i["name"] for i in t.includesOf(own) if i["kind"] == "<"] if own else []
    for name, path in a.sysUses.items():
        provs = [s for s in directSys if t.declaresSys(s, name)]
        needSys |= set(provs)
        if not provs and not any(t.declaresSys(s, name) for s in ownSys):
            via = a.sysVia.get(path)
            if via:
                p.missingSys.setdefault(via, set()).add(name)
    needSys |= {s for s in directSys if t.sysNames.get(s) is None}
    for i in top:
        if i["kind"] == "<" and i["name"] not in needSys and i["line"] not in kept \
                and not any(u[0] is i for u in p.unused):
            p.unused.append((i, f"includes <{i['name']}> but uses nothing from it"))

    dropped = {id(u[0]) for u in p.unused}
    keepTop = [i for i in top if id(i) not in dropped]
    p.engine = sorted({i["name"] for i in keepTop if i["kind"] == '"' and i["name"] != own} | set(p.missing))
    p.system = sorted({i["name"] for i in keepTop if i["kind"] == "<"} | set(p.missingSys))
    for h, names in sorted(p.missing.items()):
        p.problems.append(f"uses {', '.join(sorted(names)[:4])} from {h} without including it")
    for h, names in sorted(p.missingSys.items()):
        p.problems.append(f"uses {', '.join(sorted(names)[:4])} from <{h}> without including it")
    for i, why in p.unused:
        p.problems.append(f"line {i['line']}: {why}")
    if own and not (top and top[0]["name"] == own):
        p.problems.append(f"does not open with its own header {own}")
    order = [i["name"] for i in blockIncludes(rel, a.includes)]
    want = ([own] if own and own in order else []) + [n for n in p.engine if n in order] + \
        [n for n in p.system if n in order]
    if [n for n in order if n in want] != want:
        p.problems.append("includes not in order (own header, engine sorted, system sorted)")
    return p


def blockIncludes(rel, includes):
    """The include dicts of the leading block: the first run of top-level
    non-.def includes, blank lines between them allowed."""
    text = open(os.path.join(SRC, rel), encoding="utf-8").read().split("\n")
    block = blockRange(text, includes)
    if block is None:
        return []
    lo, hi = block
    return [i for i in includes if lo <= i["line"] <= hi]


def blockRange(lines, includes):
    top = [i for i in includes if i["depth"] == 0 and not isDef(i["name"])]
    if not top:
        return None
    byLine = {i["line"] for i in top}
    lo = top[0]["line"]
    hi, n = lo, lo + 1
    while n <= len(lines):
        if n in byLine:
            hi = n
        elif lines[n - 1].strip():
            break
        n += 1
    return lo, hi
