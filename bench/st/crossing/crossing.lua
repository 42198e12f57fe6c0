-- The same figures through LuaJIT's FFI.
local ffi = require("ffi")
ffi.cdef[[
int trivial(int);
void qsort(void *, size_t, size_t, int (*)(const void *, const void *));
]]
local lib = ffi.load(arg[1])
local function now() return os.clock() * 1e9 end
local function best(f, n)
  local b
  for _ = 1, 3 do local t = now(); f(); t = (now() - t) / n; if not b or t < b then b = t end end
  return b
end
local n = 20000000
print(string.format("callout %.3f", best(function() local s = 0 for i = 1, n do s = s + lib.trivial(i) end end, n)))
local count = 0
local cmp = ffi.cast("int (*)(const void *, const void *)", function(a, b)
  count = count + 1
  local x, y = ffi.cast("const int *", a)[0], ffi.cast("const int *", b)[0]
  if x < y then return -1 elseif x > y then return 1 else return 0 end
end)
local v = ffi.new("int[20000]")
local b
for _ = 1, 3 do
  local seed = 12345
  for i = 0, 19999 do seed = (seed * 1103515245 + 12345) % 4294967296; v[i] = seed % 1000000 end
  count = 0
  local t = now(); ffi.C.qsort(v, 20000, 4, cmp); t = (now() - t) / count
  if not b or t < b then b = t end
end
print(string.format("compare %.3f", b))
