#!/usr/bin/env python3
"""Where a run's host instructions and samples fall in translated code.

  hostShare.py STATS [--callgrind FILE] [--perf FILE] [--emulated N]

STATS is the file ENGINE_PPC_JIT_STATS named in that run (the cache's and
the shared stubs' addresses).  From a callgrind profile (--dump-instr=yes)
it prints the host instructions run in the cache (blocks and stubs), in
the indirect branch's shared lookup, and, given the PowerPC instructions
the program runs (the counting build's figure), translated host
instructions per PowerPC instruction.  From `perf script -F ip` output it
prints the share of samples in the cache and in the shared lookup.
"""
import argparse
import re


def read_stats(name):
    stats = {}
    with open(name) as f:
        for line in f:
            key, _, value = line.partition(' ')
            if value.strip():
                stats[key] = int(value)
    return stats


def callgrind_costs(name):
    """Yields (address, Ir) for every instruction line of the profile;
    inclusive costs of calls (the line after calls=) are skipped."""
    addr = 0
    skip_next = False
    number = re.compile(r'^(0x[0-9a-fA-F]+|[+-]\d+|\*)\s+\S+\s+(\d+)')
    with open(name) as f:
        for line in f:
            if line.startswith('calls='):
                skip_next = True
                continue
            m = number.match(line)
            if not m:
                continue
            pos = m.group(1)
            if pos.startswith('0x'):
                addr = int(pos, 16)
            elif pos != '*':
                addr += int(pos)
            if skip_next:
                skip_next = False
                continue
            yield addr, int(m.group(2))


def main():
    p = argparse.ArgumentParser()
    p.add_argument('stats')
    p.add_argument('--callgrind')
    p.add_argument('--perf')
    p.add_argument('--emulated', type=int)
    a = p.parse_args()
    s = read_stats(a.stats)
    low, high = s['cacheAt'], s['cacheAt'] + s['cacheBytes']
    lookup = (s['indirectStubAt'], s['indirectStubEnd'])
    stubs = (low, low + s['stubBytes'])

    def where(ip):
        if lookup[0] <= ip < lookup[1]:
            return 'lookup'
        if stubs[0] <= ip < stubs[1]:
            return 'stubs'
        if low <= ip < high:
            return 'blocks'
        return 'outside'

    if a.callgrind:
        sums = {'lookup': 0, 'stubs': 0, 'blocks': 0, 'outside': 0}
        for ip, ir in callgrind_costs(a.callgrind):
            sums[where(ip)] += ir
        total = sum(sums.values())
        translated = sums['lookup'] + sums['stubs'] + sums['blocks']
        line = 'instructions %d translated %d (%.1f%%) lookup %.1f%% of translated' % (
            total, translated, 100.0 * translated / max(total, 1), 100.0 * sums['lookup'] / max(translated, 1))
        if a.emulated:
            line += ' host/emulated %.2f' % (translated / a.emulated)
        print(line)
    if a.perf:
        counts = {'lookup': 0, 'stubs': 0, 'blocks': 0, 'outside': 0}
        with open(a.perf) as f:
            for line in f:
                field = line.split()
                if field:
                    counts[where(int(field[0], 16))] += 1
        total = sum(counts.values())
        print('samples %d translated %.1f%% lookup %.1f%%' % (
            total, 100.0 * (total - counts['outside']) / max(total, 1), 100.0 * counts['lookup'] / max(total, 1)))


if __name__ == '__main__':
    main()
