#!/usr/bin/env python3
"""Writes a program that asks the kernel, with canUnderstand:, for every
method header of SOM's class files (DIR/*.som), class and instance side,
and prints those the kernel lacks.  Integer's are asked of both of its
representations.
    somProtocol.py DIR > Protocol.som"""
import os
import re
import sys


def tokens(src):
    i, n = 0, len(src)
    while i < n:
        c = src[i]
        if c.isspace(): i += 1; continue
        if c == '"':
            j = src.index('"', i + 1); i = j + 1; continue
        if c == "'":
            j = i + 1
            while src[j] != "'" or (j + 1 < n and src[j + 1] == "'"):
                j += 2 if src[j] == "'" else 1
            yield ('str', src[i:j + 1]); i = j + 1; continue
        m = re.match(r'[A-Za-z_][A-Za-z0-9_]*:?', src[i:])
        if m: yield ('id', m.group()); i += len(m.group()); continue
        if src.startswith('----', i):
            j = i
            while j < n and src[j] == '-': j += 1
            yield ('sep', '----'); i = j; continue
        m = re.match(r'[~&|*/\\+=><,@%-]+', src[i:])
        if m: yield ('op', m.group()); i += len(m.group()); continue
        yield ('p', c); i += 1

def headers(path):
    toks = list(tokens(open(path).read()))
    # Class = Super (
    k = 0
    while toks[k] != ('p', '('): k += 1
    cls = toks[0][1]
    k += 1
    side = 'i'
    out = []
    pattern = []
    while k < len(toks):
        t = toks[k]
        if t == ('p', '|') or t == ('op', '|') and not pattern:
            k += 1
            while toks[k] not in (('p', '|'), ('op', '|')): k += 1
            k += 1; continue
        if t[0] == 'sep': side = 'c'; k += 1; continue
        if t == ('p', ')'): break
        if t == ('op', '=') and pattern and toks[k + 1] in (('p', '('), ('id', 'primitive')):
            sel = pattern[0] if len(pattern) == 1 else (
                pattern[0] if pattern[0][0] in '~&|*/\\+=><,@%-' else ''.join(pattern[0::2]))
            out.append((cls, side, sel))
            pattern = []
            if toks[k + 1] == ('p', '('):
                depth = 0; k += 1
                while True:
                    if toks[k] == ('p', '('): depth += 1
                    elif toks[k] == ('p', ')'):
                        depth -= 1
                        if depth == 0: break
                    k += 1
            else:
                k += 1
            k += 1; continue
        pattern.append(t[1]); k += 1
    return out


def program(rows):
    chunks = [rows[i:i + 30] for i in range(0, len(rows), 30)]
    out = ['Protocol = (', '    | missing |',
           '    check: cls named: name side: side selector: sel = (',
           "        ((side = 'c' ifTrue: [cls class] ifFalse: [cls]) canUnderstand: sel asSymbol) ifFalse: [",
           "            missing := missing + 1.",
           "            system println: name + (side = 'c' ifTrue: [' class>>'] ifFalse: ['>>']) + sel] )"]
    for n, chunk in enumerate(chunks):
        out.append('    part%d = (' % n)
        for cls, side, sel in chunk:
            impls = ['SmallInteger', 'LargePositiveInteger'] if cls == 'Integer' else [cls]
            for impl in impls:
                out.append("        self check: %s named: '%s' side: '%s' selector: '%s'." % (impl, cls, side, sel))
        out.append('    )')
    out.append('    run = ( missing := 0.')
    out.extend('        self part%d.' % n for n in range(len(chunks)))
    out.append("        system println: 'missing ' + missing printString + ' of %d' )" % len(rows))
    out.append(')')
    return '\n'.join(out)


rows = []
for f in sorted(os.listdir(sys.argv[1])):
    if f.endswith('.som'):
        rows.extend(headers(os.path.join(sys.argv[1], f)))
print(program(rows))
