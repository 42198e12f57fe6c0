#!/usr/bin/env python3
"""The pointer check: every "see NAME" in a comment of the engine's sources
(src/) and tools (tools/) names something that is there, so that a rename
cannot leave a comment pointing at nothing.

usage: checkSeeNames.py [ROOT]   (default: the tree this script is in)

NAME is a word, a qualified name (Translator::write, CLibrary>>opening, a
member after its record), or a file (ppcJit.h, plat/ppcJitLeaf.h).  A name
holds when its words stand in the code (not the comments) of some file of
src or tools, all of a qualified name's words in one file; a file when it
lies under src or tools.  A lowercase word that is neither is read as
English, if ENGLISH lists it; any other word fails.  A stale pointer in a
file another change is rewriting waits in PENDING, listed on every run; one
mended there fails the check until it leaves PENDING.  Exits 1 after
listing every comment that points at nothing."""
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
DIRS = ("src", "tools")
C_LIKE = (".h", ".cpp", ".def")
SMALLTALK = (".som",)

# The English words that follow "see" in the comments, which are no names.
ENGLISH = {"a", "above", "an", "are", "below", "each", "every", "how", "in", "it", "its", "their",
           "them", "there", "these", "this", "those", "the", "what", "whether", "why"}

# (file, name) of the stale pointers left for the change that rewrites
# their file.
PENDING = set()

WORD = r"[A-Za-z_]\w*"
# A name: words joined by :: or >>, a path, or a file with its extension.
NAME = re.compile(rf"\b[Ss]ee\s+({WORD}(?:(?:::|>>|/|\.)(?=[A-Za-z_]){WORD})*)")
FILE = re.compile(r"\.(h|cpp|def|som|py|cmake|txt|md)$")


def commentsAndCode(path, text):
    """(comment text, code text) of a file, each the file's length with the
    other part and string contents blanked, so offsets keep their lines."""
    if path.endswith(SMALLTALK):
        # A Smalltalk comment is in double quotes; strings in single ones.
        pattern = re.compile(r'"[^"]*"|\'(?:[^\']|\'\')*\'', re.S)
        isComment = lambda m: m.group(0).startswith('"')
    else:
        pattern = re.compile(r'/\*.*?\*/|//[^\n]*|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)
        isComment = lambda m: m.group(0).startswith("/")
    comments, code = [], []
    last = 0

    def blank(s):
        return re.sub(r"[^\n]", " ", s)

    for m in pattern.finditer(text):
        between = text[last:m.start()]
        comments.append(blank(between))
        code.append(between)
        if isComment(m):
            # The markers go, so that "see" at a line's end reaches the next.
            comments.append(re.sub(r"^(\s*)(//|\*(?!/))", r"\1  ", m.group(0), flags=re.M))
            code.append(blank(m.group(0)))
        else:
            comments.append(blank(m.group(0)))
            code.append(blank(m.group(0)))
        last = m.end()
    comments.append(blank(text[last:]))
    code.append(text[last:])
    return "".join(comments), "".join(code)


def sources(root):
    for d in DIRS:
        for base, _, files in os.walk(os.path.join(root, d)):
            for f in sorted(files):
                if f.endswith(C_LIKE + SMALLTALK):
                    yield os.path.relpath(os.path.join(base, f), root)


class Tree:
    def __init__(self, root):
        self.root = root
        self.files = {}        # path -> (comments, code)
        self.wordsOf = {}      # path -> the words of its code
        self.everyWord = set()
        self.paths = set()     # every file under src or tools, by each of its tails
        for d in DIRS:
            for base, _, files in os.walk(os.path.join(root, d)):
                for f in files:
                    parts = os.path.relpath(os.path.join(base, f), root).split(os.sep)
                    for i in range(len(parts)):
                        self.paths.add("/".join(parts[i:]))
        for rel in sources(root):
            text = open(os.path.join(root, rel), encoding="utf-8").read()
            comments, code = commentsAndCode(rel, text)
            self.files[rel] = (comments, code)
            words = set(re.findall(WORD, code))
            self.wordsOf[rel] = words
            self.everyWord |= words

    def names(self, name):
        """Whether [name] stands for something in the tree."""
        if FILE.search(name) or "/" in name:
            return name in self.paths
        words = re.split(r"::|>>|\.", name)
        if len(words) == 1:
            return name in self.everyWord or name in ENGLISH
        return any(all(w in ws for w in words) for ws in self.wordsOf.values())


def check(root, pending=PENDING):
    """(problems, the pending pointers still stale) of the tree at [root]."""
    tree = Tree(root)
    out, waiting = [], set()
    for rel, (comments, _) in sorted(tree.files.items()):
        for m in NAME.finditer(comments):
            name = m.group(1)
            if tree.names(name):
                continue
            line = comments.count("\n", 0, m.start(1)) + 1
            if (rel, name) in pending:
                waiting.add((rel, name))
            else:
                out.append(f"{rel}:{line}: \"see {name}\" points at nothing in src or tools")
    for rel, name in sorted(pending - waiting):
        out.append(f"{rel}: \"see {name}\" is mended: drop it from PENDING")
    return out, waiting


def main(argv):
    root = os.path.abspath(argv[0]) if argv else os.path.normpath(os.path.join(HERE, "..", ".."))
    found, waiting = check(root)
    for rel, name in sorted(waiting):
        print(f"{rel}: \"see {name}\" points at nothing, left in PENDING for the change that rewrites the file")
    for p in found:
        print(p)
    if found:
        print(f"pointer check: {len(found)} comments point at nothing")
        return 1
    print("pointer check: every \"see NAME\" names something" + (", but those PENDING" if waiting else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
