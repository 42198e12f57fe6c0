#!/usr/bin/env python3
"""What MixedArithmetic.som prints, computed in Python: the kernel's
Integer/Double operations against Python's arithmetic. / and // divide as
Doubles; an Integer's % takes the divisor's sign as Python's does, a
Double's % and every rem: the dividend's (math.fmod); quo: truncates."""
import math
from decimal import Decimal

def show(v):
    if isinstance(v, bool): return 'true' if v else 'false'
    if isinstance(v, int): return str(v)
    if math.isnan(v): return 'NaN'
    if math.isinf(v): return 'Infinity' if v > 0 else '-Infinity'
    if v == 0: return '-0.0' if math.copysign(1, v) < 0 else '0.0'
    if 1e-3 <= abs(v) < 1e7:
        r = repr(v)
        return r if '.' in r else r + '.0'
    sign, digits, exp = Decimal(repr(v)).normalize().as_tuple()
    ds = ''.join(map(str, digits))
    e = exp + len(ds) - 1
    return ('-' if sign else '') + ds[0] + '.' + (ds[1:] or '0') + 'E' + str(e)

integers = [7, -7, 3, 1, 1 << 40, -(1 << 40), (1 << 53) + 1, 1 << 200]
doubles = [2.5, -2.5, 1.2, 0.5, -0.1, 1.0e300, 9007199254740992.0]
int_ops = {'+': lambda a, b: a + b, '-': lambda a, b: a - b, '*': lambda a, b: a * b,
           '/': lambda a, b: a / b, '//': lambda a, b: a / b, '%': lambda a, b: a % b,
           'rem:': math.fmod, 'quo:': lambda a, b: math.trunc(a / b),
           '<': lambda a, b: a < b, '>': lambda a, b: a > b, '<=': lambda a, b: a <= b,
           '>=': lambda a, b: a >= b, '=': lambda a, b: a == b, '~=': lambda a, b: a != b}
double_ops = dict(int_ops)
del double_ops['quo:']
double_ops['%'] = math.fmod
for i in integers:
    for d in doubles:
        for op, f in int_ops.items():
            print(show(i), op, show(d), '=', show(f(i, d)))
        for op, f in double_ops.items():
            print(show(d), op, show(i), '=', show(f(d, i)))
roundings = [(1 << 54) + 1, (1 << 54) + 2, (1 << 54) + 6, (1 << 100) + (1 << 47),
             (1 << 100) + (1 << 47) + 1, (1 << 100) + (3 << 47),
             (1 << 1024) - (1 << 970) - 1, (1 << 1024) - (1 << 970), 1 << 1030]
def as_double(i):
    try: return float(i)
    except OverflowError: return math.inf if i > 0 else -math.inf
for i in roundings:
    print(show(as_double(i)))
    print(show(as_double(-i)))
print(-1)
print((2 ** 64 - 1) >> 1)
print(1024 >> 1)
