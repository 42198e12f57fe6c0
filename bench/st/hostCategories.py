#!/usr/bin/env python3
"""Where translated code's host instructions go, by what they do.

  hostCategories.py STATS CODE CALLGRIND [--emulated N]

STATS and CODE are the files ENGINE_PPC_JIT_STATS and ENGINE_PPC_JIT_CODE
named in a run under callgrind (--dump-instr=yes, --smc-check=all-non-file)
whose profile is CALLGRIND.  The cache's bytes at exit are disassembled
with objdump, each host instruction gets its cost from the profile, and
the costs are summed by the shape of the instruction: an address check
(lea/ror/cmp/jae on ecx), CR0 kept in r15, CA/OV/SO bytes, GPRs in
ppcRegs, LR and CTR, CR and XER, an indirect branch's prediction, the
shared lookup, the other stubs, jumps, and the rest (the work itself).
A block translated again after a flush has its cost counted against the
code that stands there at exit, so the figures hold for runs without
flushes (the stats file's count).  Given N, the PowerPC instructions the
program runs, each category is also shown per PowerPC instruction.
"""
import argparse
import re
import subprocess
import sys

sys.path.insert(0, __file__.rsplit('/', 1)[0])
from hostShare import callgrind_costs, read_stats  # noqa: E402


def disassemble(code, base, start=None, stop=None):
    command = ['objdump', '-D', '-b', 'binary', '-mi386:x86-64', '-M', 'intel', '--adjust-vma=%d' % base]
    if start is not None:
        command += ['--start-address=%d' % start, '--stop-address=%d' % stop]
    out = subprocess.run(command + [code], capture_output=True, text=True, check=True).stdout
    line = re.compile(r'^\s*([0-9a-f]+):\t(?:[0-9a-f]{2} )+\s*\t(.*)$')
    for text in out.splitlines():
        m = line.match(text)
        if m:
            yield int(m.group(1), 16), m.group(2).strip()


def listing(code, base, low, high, run):
    """The instructions in [low, high): disassembled from low, and again
    from every address the profile ran that the listing missed.  The bytes
    between blocks (padding up to their alignment) are no code, and a
    listing that reads them as code goes on out of step into the next
    block; an address that ran is always an instruction's start."""
    insns = {at: text for at, text in disassemble(code, base) if low <= at < high}
    for ip in sorted(run):
        if ip in insns or not low <= ip < high:
            continue
        stop = min(ip + 4096, high)
        again = list(disassemble(code, base, ip, stop))
        for at in [a for a in insns if ip <= a < stop]:
            del insns[at]
        for at, text in again:
            insns[at] = text
    return sorted(insns.items())


def rbx_disp(text):
    m = re.search(r'\[rbx(?:([+-])0x([0-9a-f]+))?\]', text)
    if not m:
        return None
    d = int(m.group(2), 16) if m.group(2) else 0
    return -d if m.group(1) == '-' else d


def classify(insns, s):
    """Yields (address, category) for every instruction of the blocks."""
    fields = {s['lrAt']: 'lr/ctr', s['ctrAt']: 'lr/ctr', s['crAt']: 'cr/xer', s['xerAt']: 'cr/xer',
              s['soAt']: 'ca/ov/so', s['ovAt']: 'ca/ov/so', s['caAt']: 'ca/ov/so', s['pcAt']: 'exits',
              s['exitAt']: 'exits'}
    n = 0
    while n < len(insns):
        at, text = insns[n]
        op = text.split(' ', 1)[0]
        # An address check: lea ecx,[..]; [ror ecx,k;] cmp ecx,imm; jae/jb
        if op == 'lea' and text.startswith('lea    ecx,'):
            k = n + 1
            if k < len(insns) and insns[k][1].startswith('ror    ecx,'):
                k += 1
            if k + 1 < len(insns) and insns[k][1].startswith('cmp    ecx,') and \
                    insns[k + 1][1].split(' ', 1)[0] in ('jae', 'jb'):
                for j in range(n, k + 2):
                    yield insns[j][0], 'address checks'
                n = k + 2
                continue
        # An indirect branch's prediction: cmp eax,imm32; jne; jmp
        if (text.startswith('cmp    eax,0x') or text.startswith('cmp    DWORD PTR [rbx+')) and n + 2 < len(insns) and insns[n + 1][1].startswith('jne') \
                and insns[n + 2][1].startswith('jmp'):
            for j in range(n, n + 3):
                yield insns[j][0], 'indirect sites'
            n += 3
            continue
        d = rbx_disp(text)
        if 'r15' in text:
            cat = 'cr0 (r15)'
        elif d is not None and 0 <= d < 128:
            cat = 'gprs in memory'
        elif d is not None:
            cat = fields.get(d, 'state other')
        elif op.startswith('j') or op == 'call':
            cat = 'jumps and exits'
        else:
            cat = 'work'
        yield at, cat
        n += 1


def main():
    p = argparse.ArgumentParser()
    p.add_argument('stats')
    p.add_argument('code')
    p.add_argument('callgrind')
    p.add_argument('--emulated', type=int)
    a = p.parse_args()
    s = read_stats(a.stats)
    low = s['cacheAt']
    stubs_end = low + s['stubBytes']
    lookup = (s['indirectStubAt'], s['indirectStubEnd'])
    costs = list(callgrind_costs(a.callgrind))
    insns = listing(a.code, low, stubs_end, low + s['cacheUsed'], {ip for ip, _ in costs})
    category = dict(classify(insns, s))
    sums = {}
    for ip, ir in costs:
        if lookup[0] <= ip < lookup[1]:
            cat = 'shared lookup'
        elif low <= ip < stubs_end:
            cat = 'other stubs'
        elif stubs_end <= ip < low + s['cacheUsed']:
            cat = category.get(ip, 'unlisted')
        else:
            continue
        sums[cat] = sums.get(cat, 0) + ir
    total = sum(sums.values())
    for cat, ir in sorted(sums.items(), key=lambda kv: -kv[1]):
        line = '%-16s %14d %6.1f%%' % (cat, ir, 100.0 * ir / max(total, 1))
        if a.emulated:
            line += ' %6.3f' % (ir / a.emulated)
        print(line)
    line = '%-16s %14d' % ('translated', total)
    if a.emulated:
        line += '         %6.3f' % (total / a.emulated)
    print(line)


if __name__ == '__main__':
    main()
