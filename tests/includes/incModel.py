"""What each engine source declares, uses and includes, as the compiler front
end sees it (libclang), for the include check and the include fixer.

A file uses an entity when one of its own tokens names it: libclang's token
annotation resolves each identifier to the declaration it refers to, so
locals, members, template parameters, comments and strings need no guessing.
Macro names are resolved the same way; identifiers in `#if` lines and in the
bodies of the file's own `#define`s are looked up by name.  Uses spelled in a
`.def` X-list count for the file that expands it.

An engine header H provides an entity when H itself declares it (any
redeclaration counts, forward declarations included).  A system entity is
provided when one of the file's own system includes declares its name
(systemNames: what a translation unit of that one include sees), since the
C library declares a typedef such as off_t or size_t in many headers."""
import functools
import os
import re
import subprocess
import sys

if "/usr/lib/python3/dist-packages" not in sys.path:
    sys.path.append("/usr/lib/python3/dist-packages")
import clang.cindex as ci  # noqa: E402  (Debian's python3-clang-14)

LIBCLANG = "/usr/lib/llvm-14/lib/libclang.so.1"
if not ci.Config.loaded and os.path.exists(LIBCLANG):
    ci.Config.set_library_file(LIBCLANG)

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", ".."))
SRC = os.path.realpath(os.environ.get("INCLUDE_SRC") or os.path.join(ROOT, "src"))  # another tree: the self-test
# The files do not change while the check runs, and a parse names the same
# headers thousands of times: each path is resolved once.
realpath = functools.lru_cache(maxsize=None)(os.path.realpath)
# One flavour is enough: the flavours differ by constexpr flags, not by
# preprocessing.  The instruction-counting switch is a preprocessor one, so
# parse with it on (its code uses more than the code without it).
# Libraries whose headers live in a directory of their own (cairo, pango
# and glib for the GUI).
LIBRARY_DIRS = ['/usr/include/cairo', '/usr/include/pango-1.0', '/usr/include/glib-2.0', '/usr/lib/x86_64-linux-gnu/glib-2.0/include', '/usr/include/harfbuzz', '/usr/include/freetype2']
LIBRARY_INCLUDES = ["-I" + d for d in LIBRARY_DIRS]
PARSE_ARGS = ["-x", "c++", "-std=c++20", "-DENGINE_FLAVOUR=1", "-DENGINE_PPC_COUNT=1"] + LIBRARY_INCLUDES

INCLUDE_LINE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
CONDITIONAL = re.compile(r"^\s*#\s*(if|ifdef|ifndef|elif)\b(.*)$")
IDENT = re.compile(r"\b[A-Za-z_]\w*\b")
DEFINE = re.compile(r"^\s*#\s*define\s+(\w+)(\(([^)]*)\))?(.*)$")


def isEngine(path):
    return path is not None and realpath(path).startswith(SRC + os.sep)


def relOf(path):
    return os.path.relpath(realpath(path), SRC)


def macroKey(name):
    return "M:" + name


def stripComments(text):
    """The text with comments and string contents blanked, lines kept."""
    def blank(m):
        return re.sub(r"[^\n]", " ", m.group(0))
    return re.sub(r'/\*.*?\*/|//[^\n]*|"(\\.|[^"\\\n])*"|\'(\\.|[^\'\\\n])*\'', blank, text, flags=re.S)


def logicalLines(text):
    """(first line number, joined text) for each logical line."""
    out, lines, i = [], text.split("\n"), 0
    while i < len(lines):
        start, line = i + 1, lines[i]
        while line.endswith("\\") and i + 1 < len(lines):
            i += 1
            line = line[:-1] + " " + lines[i]
        out.append((start, line))
        i += 1
    return out


def includeLines(text):
    """Every #include of the file: dicts with line (1-based), kind ('"' or
    '<'), name, depth (preprocessor conditional depth, an include guard not
    counted)."""
    out, depth = [], 0
    lines = stripComments(text).split("\n")
    raw = text.split("\n")
    guard = None
    for i, line in enumerate(lines):
        m = re.match(r"^\s*#\s*(if|ifdef|ifndef|elif|else|endif)\b\s*(\w*)", line)
        if m:
            d = m.group(1)
            if d == "ifndef" and guard is None and depth == 0 and not out and \
                    i + 1 < len(lines) and re.match(r"^\s*#\s*define\s+" + re.escape(m.group(2)) + r"\b", lines[i + 1]):
                guard = m.group(2)
                continue
            if d in ("if", "ifdef", "ifndef"):
                depth += 1
            elif d == "endif":
                depth = max(0, depth - 1) if depth else 0
            continue
        m = INCLUDE_LINE.match(raw[i])
        if m and line.lstrip().startswith("#"):
            out.append({"line": i + 1, "kind": m.group(1), "name": m.group(2), "depth": depth})
    return out


def _annotate(tu, tokens):
    n = len(tokens)
    if not n:
        return []
    arr = (ci.Token * n)()
    for i, t in enumerate(tokens):
        arr[i].int_data = t.int_data
        arr[i].ptr_data = t.ptr_data
    curs = (ci.Cursor * n)()
    ci.conf.lib.clang_annotateTokens(tu, arr, n, curs)
    out = []
    for i in range(n):
        c = curs[i]
        c._tu = tu
        out.append(c)
    return out


def _fileTokens(tu, path):
    size = os.path.getsize(path)
    extent = tu.get_extent(path, (0, size))
    return list(tu.get_tokens(extent=extent))


class Analysis:
    """Plain data (picklable) about one file."""

    def __init__(self, rel):
        self.rel = rel
        self.errors = []
        self.includes = []        # includeLines() of the file
        self.declares = set()     # keys the file declares
        self.declaredNames = {}   # key -> spelling, for the name tables
        self.uses = {}            # key -> (spelling, engine header rel or None)
        self.nameUses = set()     # identifiers of #if lines and #define bodies
        self.sysUses = {}         # name of a system entity -> the file declaring it
        self.sysVia = {}          # system file path -> spelling of the system header that brought it


def _cursorKey(ref):
    if ref.kind == ci.CursorKind.MACRO_DEFINITION:
        return macroKey(ref.spelling)
    usr = ref.get_usr()
    return usr or None


SKIP_KINDS = {ci.CursorKind.NAMESPACE, ci.CursorKind.NAMESPACE_ALIAS, ci.CursorKind.TEMPLATE_TYPE_PARAMETER,
              ci.CursorKind.TEMPLATE_NON_TYPE_PARAMETER, ci.CursorKind.TEMPLATE_TEMPLATE_PARAMETER,
              ci.CursorKind.PARM_DECL}


def ownHeaderOf(rel):
    if rel.endswith(".cpp"):
        h = rel[:-4] + ".h"
        if os.path.exists(os.path.join(SRC, h)):
            return h
    return None


LOCAL_SCOPES = {ci.CursorKind.FUNCTION_DECL, ci.CursorKind.CXX_METHOD, ci.CursorKind.CONSTRUCTOR,
                ci.CursorKind.DESTRUCTOR, ci.CursorKind.FUNCTION_TEMPLATE, ci.CursorKind.LAMBDA_EXPR,
                ci.CursorKind.CONVERSION_FUNCTION}
CLASS_SCOPES = {ci.CursorKind.STRUCT_DECL, ci.CursorKind.CLASS_DECL, ci.CursorKind.UNION_DECL,
                ci.CursorKind.CLASS_TEMPLATE, ci.CursorKind.CLASS_TEMPLATE_PARTIAL_SPECIALIZATION}

_index = None


def analyse(rel):
    global _index
    if _index is None:
        _index = ci.Index.create()
    a = Analysis(rel)
    path = os.path.join(SRC, rel)
    text = open(path, encoding="utf-8").read()
    a.includes = includeLines(text)
    opts = ci.TranslationUnit.PARSE_DETAILED_PROCESSING_RECORD
    try:
        tu = _index.parse(path, args=PARSE_ARGS + ["-I" + SRC], options=opts)
    except ci.TranslationUnitLoadError as e:
        a.errors.append(f"cannot be parsed: {e}")
        return a
    for d in tu.diagnostics:
        if d.severity >= ci.Diagnostic.Error:
            loc = d.location
            where = f"{relOf(loc.file.name) if isEngine(loc.file.name) else loc.file}:{loc.line}" if loc.file else ""
            a.errors.append(f"does not compile on its own: {where}: {d.spelling}")
            break
    mainPath = realpath(path)
    defs = [os.path.join(SRC, i["name"]) for i in a.includes if i["name"].endswith(".def")
            and os.path.exists(os.path.join(SRC, i["name"]))]
    ownFiles = {mainPath} | {realpath(d) for d in defs}
    graph = _inclusionGraph(tu)
    a.defParent = {p: relOf(q) for p, q in graph[1].items() if p.endswith(".def") and isEngine(q)}
    for p in [mainPath] + defs:
        _scanTokens(a, tu, p, ownFiles)
    _scanText(a, text)
    for p in defs:
        _scanText(a, open(p, encoding="utf-8").read())
    _scanMacroDefinitions(a, tu, ownFiles)
    _systemIncludes(a, tu, mainPath, graph)
    del a.defParent
    return a


def _scanTokens(a, tu, path, ownFiles):
    tokens = _fileTokens(tu, path)
    cursors = _annotate(tu, tokens)
    for t, c in zip(tokens, cursors):
        if t.kind != ci.TokenKind.IDENTIFIER:
            continue
        spelling = t.spelling
        kind = c.kind
        if kind.is_invalid() or kind == ci.CursorKind.TRANSLATION_UNIT:
            continue
        if kind == ci.CursorKind.MACRO_DEFINITION:
            continue
        if kind.is_declaration() and c.spelling == spelling:
            loc = c.location
            tl = t.location
            if loc.line == tl.line and loc.column == tl.column:
                parent = c.semantic_parent
                pk = parent.kind if parent is not None else None
                if kind not in SKIP_KINDS and pk not in LOCAL_SCOPES:
                    key = _cursorKey(c)
                    if key:
                        a.declares.add(key)
                        if pk not in CLASS_SCOPES:
                            a.declaredNames[key] = spelling
                continue
        ref = c.referenced
        if ref is None or ref.kind.is_invalid() or ref.kind in SKIP_KINDS:
            continue
        if ref.spelling != spelling and not (ref.kind in (ci.CursorKind.CONSTRUCTOR, ci.CursorKind.DESTRUCTOR)):
            continue
        _recordUse(a, ref, spelling, ownFiles)


def _recordUse(a, ref, spelling, ownFiles):
    f = ref.location.file
    if f is None:
        return
    p = realpath(f.name)
    if p in ownFiles:
        return
    if isEngine(p):
        key = _cursorKey(ref)
        header = a.defParent.get(p, relOf(p)) if p.endswith(".def") else relOf(p)
        if key and key not in a.uses:
            a.uses[key] = (spelling, header)
    elif ref.semantic_parent is None or ref.semantic_parent.kind not in CLASS_SCOPES:
        # A member of a library class comes with the class, which the file names.
        a.sysUses.setdefault(spelling, p)


def _scanText(a, text):
    code = stripComments(text)
    for _, line in logicalLines(code):
        m = CONDITIONAL.match(line)
        if m:
            a.nameUses |= set(IDENT.findall(m.group(2))) - {"defined"}
            continue
        m = DEFINE.match(line)
        if m:
            params = set(IDENT.findall(m.group(3) or ""))
            body = re.sub(r"(\.|->)\s*\w+", " ", m.group(4))
            a.nameUses |= set(IDENT.findall(body)) - params - {"__VA_ARGS__"}


def _scanMacroDefinitions(a, tu, ownFiles):
    for c in tu.cursor.get_children():
        if c.kind == ci.CursorKind.MACRO_DEFINITION:
            f = c.location.file
            if f is not None and realpath(f.name) in ownFiles:
                a.declares.add(macroKey(c.spelling))
                a.declaredNames[macroKey(c.spelling)] = c.spelling
        elif c.kind == ci.CursorKind.MACRO_INSTANTIATION:
            f = c.location.file
            if f is not None and realpath(f.name) in ownFiles:
                ref = c.referenced
                if ref is not None and not ref.kind.is_invalid():
                    _recordUse(a, ref, c.spelling, ownFiles)


SYSTEM_DIRS = ["/usr/include/c++/12", "/usr/include/x86_64-linux-gnu/c++/12", "/usr/include/c++/12/backward",
               "/usr/lib/llvm-14/lib/clang/14.0.6/include", "/usr/local/include", "/usr/include/x86_64-linux-gnu",
               "/usr/include"] + LIBRARY_DIRS


def _inclusionGraph(tu):
    children, parent, byName = {}, {}, {}
    for inc in tu.get_includes():
        src = realpath(inc.source.name)
        dst = realpath(inc.include.name)
        children.setdefault(src, set()).add(dst)
        parent.setdefault(dst, src)
        byName.setdefault(_spelledInclude(src, inc.location.line), dst)
    return children, parent, byName


def _resolve(name, byName):
    if name in byName:
        return byName[name]
    for d in SYSTEM_DIRS:
        p = os.path.join(d, name)
        if os.path.exists(p):
            return realpath(p)
    return None


def _systemIncludes(a, tu, mainPath, graph):
    children, parent, byName = graph

    spelledOf = {p: n for n, p in byName.items()}
    for p in set(a.sysUses.values()):
        q = p
        while q in parent and not isEngine(parent[q]) and parent[q] != mainPath:
            q = parent[q]
        if q in spelledOf:
            a.sysVia[p] = spelledOf[q]


_textChildrenCache = {}


def _textChildren(path):
    """The files a system header includes, by its text (a header already
    entered elsewhere is not entered again, so the parse does not list it)."""
    if path in _textChildrenCache:
        return _textChildrenCache[path]
    out = set()
    try:
        text = open(path, encoding="utf-8", errors="replace").read()
    except OSError:
        text = ""
    for m in re.finditer(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', text, re.M):
        kind, name = m.group(1), m.group(2)
        here = os.path.join(os.path.dirname(path), name)
        if kind == '"' and os.path.exists(here):
            out.add(realpath(here))
            continue
        for d in SYSTEM_DIRS:
            q = os.path.join(d, name)
            if os.path.exists(q):
                out.add(realpath(q))
                break
    _textChildrenCache[path] = out
    return out


def _spelledInclude(path, line):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            for i, text in enumerate(f, 1):
                if i == line:
                    m = INCLUDE_LINE.match(text)
                    return m.group(2) if m else os.path.basename(path)
    except OSError:
        pass
    return os.path.basename(path)


def systemNames(name):
    """Every identifier of the preprocessed text of a unit holding only
    `#include <name>`, macro definitions kept (g++ -E -dD): what that
    include brings in, to the word, at the cost of a few names it only uses."""
    cmd = ["g++", "-E", "-dD", "-P", "-std=c++20", "-x", "c++"] + LIBRARY_INCLUDES + ["-"]
    r = subprocess.run(cmd, input=f"#include <{name}>\n", stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                       text=True)
    if r.returncode != 0:
        return None
    return set(re.findall(r"[A-Za-z_]\w*", r.stdout))


def systemNameTables(names, jobs=None):
    from concurrent.futures import ThreadPoolExecutor
    names = sorted(names)
    jobs = jobs or int(os.environ.get("INCLUDE_JOBS", "0")) or min(8, os.cpu_count() or 1)
    with ThreadPoolExecutor(jobs) as pool:
        return dict(zip(names, pool.map(systemNames, names)))


def sourceFiles():
    out = []
    for d in sorted(os.listdir(SRC)):
        full = os.path.join(SRC, d)
        if os.path.isdir(full):
            for f in sorted(os.listdir(full)):
                if re.search(r"\.(h|cpp)$", f):
                    out.append(d + "/" + f)
    return out


def analyseAll(rels, jobs=None):
    import multiprocessing
    jobs = jobs or int(os.environ.get("INCLUDE_JOBS", "0")) or min(8, os.cpu_count() or 1)
    if jobs <= 1 or len(rels) <= 1:
        return {r: analyse(r) for r in rels}
    with multiprocessing.Pool(jobs) as pool:
        return dict(zip(rels, pool.map(analyse, rels, chunksize=1)))
