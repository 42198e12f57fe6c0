#!/usr/bin/env python3
"""Writes ManyMethodsBench.som into a directory: a program that runs 6,000
small methods 20 times each, more native code than a small zone holds.
Each round calls every method once through 60 driver methods of 100 sends.
    bench/st/manyMethods.py DIR [METHODS] [ROUNDS]"""
import sys

out = sys.argv[1]
methods = int(sys.argv[2]) if len(sys.argv) > 2 else 6000
rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 20
per_driver = 100
drivers = (methods + per_driver - 1) // per_driver

lines = ['"%d methods run %d times each: the native-method zone\'s working set."' % (methods, rounds),
         'ManyMethodsBench = (']
for k in range(drivers):
    lines.append('    drive%d: x = ( | s | s := 0.' % k)
    for m in range(k * per_driver, min(methods, (k + 1) * per_driver)):
        lines.append('        s := s + (self m%d: x).' % m)
    lines.append('        ^s )')
for m in range(methods):
    lines.append('    m%d: x = ( | y | y := x + %d. y > 5000 ifTrue: [y := y - 5000]. ^y \\\\ 97 )'
                 % (m, m % 4096))
lines.append('    run = ( | total |')
lines.append('        total := 0.')
lines.append('        1 to: %d do: [:round |' % rounds)
for k in range(drivers):
    lines.append('            total := total + (self drive%d: round).' % k)
lines.append('            total := total \\\\ 1000000].')
lines.append('        total println )')
lines.append(')')
with open(out + '/ManyMethodsBench.som', 'w') as f:
    f.write('\n'.join(lines) + '\n')
