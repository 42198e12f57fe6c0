# The same figures through python3's ctypes.
import ctypes, sys, time

lib = ctypes.CDLL(sys.argv[1])
libc = ctypes.CDLL(None)
trivial = lib.trivial
trivial.argtypes, trivial.restype = [ctypes.c_int], ctypes.c_int

def best(f, n):
    b = None
    for _ in range(3):
        t = time.perf_counter_ns(); f(); t = (time.perf_counter_ns() - t) / n
        b = t if b is None or t < b else b
    return b

n = 200000
def calls():
    for i in range(n): trivial(i)
print("callout %.3f" % best(calls, n))
CMP = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int))
count = [0]
def compare(a, b):
    count[0] += 1
    x, y = a[0], b[0]
    return -1 if x < y else (1 if x > y else 0)
cmp = CMP(compare)
libc.qsort.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_size_t, CMP]
v = (ctypes.c_int * 20000)()
b = None
for _ in range(3):
    seed = 12345
    for i in range(20000):
        seed = (seed * 1103515245 + 12345) % 4294967296
        v[i] = seed % 1000000
    count[0] = 0
    t = time.perf_counter_ns(); libc.qsort(v, 20000, 4, cmp); t = (time.perf_counter_ns() - t) / count[0]
    b = t if b is None or t < b else b
print("compare %.3f" % b)
