#!/usr/bin/env python3
"""The include check: every engine source includes what it uses and nothing
else, each header once, in one order, and no layer includes upward past the
lines the engine keeps.

usage: checkIncludes.py [--all] [ROOT] [FILE...]   (default: every file under src/)

By default only the rules the tree already keeps fail the check: no header
included twice, no include across the layer lines below, and no start-up
global read by object memory.  --all also reports the order, the unused and
the missing includes, which the tree does not keep yet.

Order: a .cpp opens with its own header; then the engine's headers, sorted;
then the system's, sorted; each group once.  An engine header counts as used
when the file names something it declares; a name that an engine header
declares counts as included only when the file includes that header itself
(or is that header's own .cpp).  For the system headers the check knows the
C and C++ library names in SYSTEM_NAMES.  X-list includes of .def files are
left alone.  Exits 1 after listing every problem."""
import os
import re
import sys

ALL = "--all" in sys.argv
sys.argv = [a for a in sys.argv if a != "--all"]
ROOT = sys.argv[1] if len(sys.argv) > 1 and os.path.isdir(sys.argv[1]) else \
    os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))
SRC = os.path.join(ROOT, "src")

# Layer lines that no include may cross.
FORBIDDEN = [
    (r"^mman/", r"^(ext/exInit|ext/exOptions|plat/lnxShell)\.h$", "object memory includes start-up or options"),
    (r"^plat/", r"^mman/(?!mmTypes\.h$)", "the platform layer includes object-memory internals"),
]
# Globals of start-up that object memory must not read, even by way of
# another header.
FORBIDDEN_NAMES = [(r"^mman/", {"zemOptions", "desiredLoadPolicyName", "extraHeapBytesOption",
                                "nmZoneSizeOption", "showHerald", "reportVersionOnly"})]

SYSTEM_NAMES = {
    "cstdio": r"\b(printf|fprintf|snprintf|vsnprintf|sprintf|fopen|fclose|fwrite|fread|fputs|fputc|fflush|fseek|ftell|"
              r"FILE|stdout|stderr|stdin|puts|putchar|remove|rename|tmpfile|fgets|perror|setvbuf|fileno|getline)\b",
    "cstring": r"\b(memcpy|memmove|memset|memcmp|strcmp|strncmp|strlen|strcpy|strncpy|strchr|strrchr|strstr|strerror|"
               r"strcat|strdup|strtok|memchr)\b",
    "cstdlib": r"\b(abort|exit|_Exit|malloc|calloc|realloc|free|getenv|strtol|strtoul|strtoull|atoi|qsort|"
               r"EXIT_SUCCESS|EXIT_FAILURE|mkstemp|setenv|unsetenv)\b",
    "cstdarg": r"\b(va_list|va_start|va_end|va_copy)\b",
    "cerrno": r"\berrno\b|\bE[A-Z]{3,}\b",
    "csignal": r"\b(raise|sigaction|sigset_t|sigemptyset|sigaddset|SIG[A-Z]+|signal)\b",
    "csetjmp": r"\b(setjmp|longjmp|jmp_buf)\b",
    "clocale": r"\b(setlocale|LC_ALL)\b",
    "ctime": r"\b(clock_gettime|timespec|CLOCK_MONOTONIC|time_t|nanosleep)\b",
    "cmath": r"\b(std::)?(isnan|isinf|floor|ceil|fabs|sqrt|pow|ldexp|frexp|fmod|trunc)\s*\(",
    "algorithm": r"\bstd::(min|max|sort|fill|copy|find|reverse|swap|count|any_of|all_of|lower_bound|upper_bound|"
                 r"equal|unique|remove_if|max_element|min_element|clamp)\b",
    "vector": r"\bstd::vector\b", "string": r"\bstd::(string|to_string)\b", "map": r"\bstd::map\b",
    "set": r"\bstd::set\b", "array": r"\bstd::array\b", "optional": r"\bstd::(optional|nullopt)\b",
    "utility": r"\bstd::(pair|move|exchange|make_pair)\b", "memory": r"\bstd::(unique_ptr|make_unique|shared_ptr)\b",
    "functional": r"\bstd::function\b", "initializer_list": r"\bfor\s*\([^)]*:\s*\{",
    "cstdint": r"\b(u?int(8|16|32|64)_t|uintptr_t|intptr_t|INT\d+_MAX|UINT\d+_MAX)\b",
    "cstddef": r"\b(size_t|ptrdiff_t|offsetof|nullptr_t)\b",
    "pthread.h": r"\bpthread_\w+", "unistd.h": r"\b(read|write|close|lseek|unlink|getpid|chdir|isatty|sysconf|"
                                                 r"_SC_PAGESIZE|getpagesize|access|usleep|fork|_exit|dup2|pipe)\s*\(",
    "sys/mman.h": r"\b(mmap|munmap|mprotect|madvise|MAP_\w+|PROT_\w+|MADV_\w+)\b",
    "sys/time.h": r"\b(setitimer|itimerval|ITIMER_REAL|gettimeofday|timeval)\b",
    "fcntl.h": r"\b(open|O_RDONLY|O_WRONLY|O_CREAT|O_TRUNC|O_RDWR)\b",
    "sys/stat.h": r"\b(fstat|stat|struct stat|S_IS\w+)\b", "sys/wait.h": r"\b(waitpid|WIFEXITED|WEXITSTATUS)\b",
    "zlib.h": r"\b(z_stream|inflate\w*|deflate\w*|Z_\w+|gz\w+|crc32|adler32|compress\w*|uncompress\w*|zlibVersion)\b",
    "dlfcn.h": r"\b(dlopen|dlsym|dlclose|RTLD_\w+)\b",
    "atomic": r"\bstd::atomic\b", "limits": r"\bstd::numeric_limits\b", "type_traits": r"\bstd::(is_\w+|enable_if)\b",
    "bit": r"\bstd::(bit_cast|popcount|countl_zero|countr_zero)\b", "new": r"\bstd::nothrow\b|\bplacement new\b",
    "initializer_list ": r"\bstd::initializer_list\b", "cinttypes": r"\bPRI[diux]\d+\b",
}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)


def stripped(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    text = re.sub(r"//[^\n]*", "", text)
    text = re.sub(r'"(\\.|[^"\\\n])*"', '""', text)
    text = re.sub(r"'(\\.|[^'\\\n])'", "' '", text)
    return text


def topLevel(code):
    """The code outside every brace pair except namespaces, extern "C" and
    enums (whose constants are declarations of the header)."""
    out, depth, kinds, i = [], 0, [], 0
    opener = re.compile(r"(namespace\s*\w*\s*|extern\s*\"\"\s*|enum\s+(class\s+)?\w*\s*(:\s*[\w:]+\s*)?)$")
    while i < len(code):
        c = code[i]
        if c == "{":
            transparent = bool(opener.search(code[max(0, i - 80):i]))
            kinds.append(transparent)
            out.append(" ; " if not transparent else " ")
        elif c == "}":
            if kinds:
                kinds.pop()
            out.append(" ; ")
        elif all(kinds):
            out.append(c)
        i += 1
    return "".join(out)


def declaredNames(header):
    code = stripped(open(header, encoding="utf-8").read())
    names = set(re.findall(r"^\s*#\s*define\s+(\w+)", code, re.M))
    code = re.sub(r"^\s*#.*$", "", code, flags=re.M)
    top = topLevel(code)
    for stmt in top.split(";"):
        stmt = " ".join(stmt.split())
        if not stmt:
            continue
        for m in re.finditer(r"\b(?:struct|class|union|enum(?:\s+class)?)\s+(\w+)", stmt):
            names.add(m.group(1))
        m = re.match(r"(?:typedef\s.*?\(\s*\*\s*(\w+)\s*\)|typedef\s.*?(\w+)\s*(?:\[[^\]]*\])?$)", stmt)
        if m:
            names.add(m.group(1) or m.group(2))
            continue
        m = re.match(r"using\s+(\w+)\s*=", stmt)
        if m:
            names.add(m.group(1))
            continue
        if "(" in stmt:
            m = re.search(r"(?:^|[\s*&:>])(~?\w+)\s*\((?!\s*\*)", stmt)
            fp = re.search(r"\(\s*\*\s*(\w+)\s*\)\s*\(", stmt)
            if fp:
                names.add(fp.group(1))
            elif m and m.group(1) not in ("if", "while", "for", "switch", "return", "sizeof", "alignof",
                                         "static_assert", "decltype", "noexcept", "alignas"):
                names.add(m.group(1))
            continue
        # Variables and enum constants: every name before = , [ or the end.
        body = re.sub(r"=[^,]*", "", stmt)
        for part in body.split(","):
            m = re.search(r"(\w+)\s*(?:\[[^\]]*\])*\s*$", part.strip())
            if m and not re.fullmatch(r"\d\w*|const|constexpr|inline|extern|static|int|bool|char|void|q8|q16|q32|oop",
                                      m.group(1)):
                names.add(m.group(1))
    return names - {"main"}


def engineHeaders():
    table = {}
    for d in sorted(os.listdir(SRC)):
        full = os.path.join(SRC, d)
        if not os.path.isdir(full):
            continue
        for f in sorted(os.listdir(full)):
            if f.endswith(".h"):
                table[d + "/" + f] = declaredNames(os.path.join(full, f))
    return table


def ownHeader(rel):
    if rel.endswith(".cpp"):
        return rel[:-4] + ".h"
    return None


def checkFile(rel, table, owners):
    problems = []
    text = open(os.path.join(SRC, rel), encoding="utf-8").read()
    code = stripped(text)
    includes = [(m.group(1), m.group(2)) for m in INCLUDE.finditer(text) if not m.group(2).endswith(".def")]
    names = [n for _, n in includes]
    for n in sorted({n for n in names if names.count(n) > 1}):
        problems.append(f"includes {n} more than once")
    own = ownHeader(rel)
    engine = [n for k, n in includes if k == '"']
    layerProblems(rel, engine, stripped(text), problems)
    if not ALL:
        return problems
    system = [n for k, n in includes if k == "<"]
    rest = engine[1:] if own and engine[:1] == [own] else engine
    if own and own in table and engine[:1] != [own]:
        problems.append(f"does not open with its own header {own}")
    if rest != sorted(rest):
        problems.append("engine includes not sorted: " + " ".join(rest))
    if system != sorted(system):
        problems.append("system includes not sorted: " + " ".join(system))
    kinds = [k for k, _ in includes if not (own and _ == own)]
    if kinds != sorted(kinds, key=lambda k: k == "<"):
        problems.append("engine includes must come before system includes")
    body = re.sub(r"^\s*#\s*include.*$", "", code, flags=re.M)
    used = usedNames(body)
    selfNames = table.get(rel, set()) | (table.get(own, set()) if own else set())
    for n in rest:
        if n not in table:
            if not os.path.exists(os.path.join(SRC, n)):
                problems.append(f"includes {n}, which is no engine header")
            continue
        if not (table[n] & used):
            problems.append(f"includes {n} but uses nothing it declares")
    direct = set(engine) | ({own} if own else set())
    for name in sorted(used - selfNames):
        hs = owners.get(name)
        if hs and not (hs & direct) and rel not in hs:
            problems.append(f"uses {name} from {sorted(hs)[0]} without including it")
    for h in system:
        pattern = SYSTEM_NAMES.get(h)
        if pattern and not re.search(pattern, body):
            problems.append(f"includes <{h}> but uses nothing from it")
    for h, pattern in SYSTEM_NAMES.items():
        h = h.strip()
        if h not in system and re.search(pattern, body) and not (h == "cstdint" or h == "cstddef"):
            if rel.endswith(".h") or not (own and h in systemOf(own)):
                problems.append(f"uses <{h}> without including it")
    return problems


def layerProblems(rel, engine, code, problems):
    for src, dst, why in FORBIDDEN:
        if re.search(src, rel):
            for n in engine:
                if re.search(dst, n):
                    problems.append(f"{why}: {n}")
    used = usedNames(re.sub(r"^\s*#\s*include.*$", "", code, flags=re.M))
    for src, banned in FORBIDDEN_NAMES:
        if re.search(src, rel):
            for n in sorted(banned & used):
                problems.append(f"reads the start-up global {n}")


NOT_TYPES = {"return", "case", "else", "delete", "new", "goto", "throw", "sizeof", "co_return", "not", "and", "or"}


def usedNames(body):
    """The names a file uses: every identifier except members (after . or
    ->) and names the file declares itself (locals, parameters, its own
    globals), which may shadow a header's."""
    names = set(re.findall(r"\b[A-Za-z_]\w*\b", re.sub(r"(\.|->)\s*\w+", " ", body)))
    local = set()
    for m in re.finditer(r"\b([A-Za-z_][\w:]*)(?:<[^<>;]*>)?[\s*&]+([A-Za-z_]\w*)\s*(?=[=;,)\[{]|:(?!:))", body):
        if m.group(1) not in NOT_TYPES:
            local.add(m.group(2))
    return names - local


_systemCache = {}


def systemOf(header):
    if header not in _systemCache:
        path = os.path.join(SRC, header)
        text = open(path, encoding="utf-8").read() if os.path.exists(path) else ""
        _systemCache[header] = {m.group(2) for m in INCLUDE.finditer(text) if m.group(1) == "<"}
    return _systemCache[header]


def main():
    table = engineHeaders()
    owners = {}
    for h, ns in table.items():
        for n in ns:
            owners.setdefault(n, set()).add(h)
    files = [a for a in sys.argv[1:] if not os.path.isdir(a)]
    if not files:
        files = [d + "/" + f for d in sorted(os.listdir(SRC)) if os.path.isdir(os.path.join(SRC, d))
                 for f in sorted(os.listdir(os.path.join(SRC, d))) if re.search(r"\.(h|cpp)$", f)]
    files = [os.path.relpath(os.path.abspath(f), SRC) if os.path.exists(f) else f for f in files]
    bad = 0
    for rel in files:
        for p in checkFile(rel, table, owners):
            print(f"src/{rel}: {p}")
            bad += 1
    if bad:
        print(f"include check: {bad} problems")
        return 1
    print(f"include check: {len(files)} files clean")
    return 0


sys.exit(main())
