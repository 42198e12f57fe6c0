#!/usr/bin/env python3
"""What LargeArithmetic.som prints, computed in Python: \\\\ takes the
divisor's sign (Python's %), rem: the dividend's, quo: truncates, and a
right shift rounds toward negative infinity, as Python's >> does."""

def quo(a, b):
    q = abs(a) // abs(b)
    return q if (a < 0) == (b < 0) else -q

def shape(v):
    if isinstance(v, bool): return ''
    if -(1 << 29) <= v < (1 << 29): return ' small'
    cls = 'LargeNegativeInteger' if v < 0 else 'LargePositiveInteger'
    return ' %s %d' % (cls, (abs(v).bit_length() + 7) // 8)

def show(v):
    if isinstance(v, bool): return 'true' if v else 'false'
    return str(v)

operands = [0, 1, -1, 7, 12345, 2**29 - 1, 2**29, -2**29, -2**29 - 1,
            2**31 - 1, 2**31, -2**31, 2**32 - 1, 2**32, -2**32,
            1103515245, 73244475, 2**63 - 1, 2**63, -2**63, -2**63 - 1, 2**64 - 1,
            2**64, -2**64, 2**65 + 3, 2**96 - 1, -2**96]
ops = [('+', lambda a, b: a + b), ('-', lambda a, b: a - b), ('*', lambda a, b: a * b),
       ('bitAnd:', lambda a, b: a & b), ('bitOr:', lambda a, b: a | b),
       ('bitXor:', lambda a, b: a ^ b), ('\\\\', lambda a, b: a % b),
       ('rem:', lambda a, b: a - b * quo(a, b)), ('quo:', quo),
       ('<', lambda a, b: a < b), ('>', lambda a, b: a > b), ('<=', lambda a, b: a <= b),
       ('>=', lambda a, b: a >= b), ('=', lambda a, b: a == b)]
divisions = {'\\\\', 'rem:', 'quo:'}
shifts = [-65, -64, -63, -33, -32, -31, -16, -1, 1, 16, 31, 32, 33, 62, 63, 64]

for a in operands:
    for b in operands:
        for name, f in ops:
            if b == 0 and name in divisions: continue
            r = f(a, b)
            print('%d %s %d = %s%s' % (a, name, b, show(r), shape(r)))
    for n in shifts:
        r = a << n if n > 0 else a >> -n
        print('%d bitShift: %d = %d%s' % (a, n, r, shape(r)))
