#!/usr/bin/env bash
# The host executes only what it runs: in a running engine that has
# translated hot code, made a callback thunk and called C, no mapping is
# both writable and executable but the translator's cache of x86-64 code,
# which must be: it writes blocks there, and chains them by patching their
# jumps, while the host runs the blocks beside them.  The heap, the
# native-method zone and the glue window (PowerPC code is data to the
# interpreter) are readable and writable, and thunks are executed from a
# view that is not writable.  $1 is the build directory.
source "$(dirname "$0")/lib/check.sh"

mkdir "$work/src"
cat >"$work/src/Hot.som" <<'PROGRAM'
Hot = ( run = ( | sum cb libc |
    sum := 0.
    1 to: 200000 do: [:i | sum := sum + (i \\ 7)].
    sum println.
    CDatum registerClasses.
    libc := CLibrary program.
    cb := CCallback returns: 4 arguments: #(4) block: [:x | x + 1].
    ((libc function: 'abs' returns: 4 arguments: #(4)) call: -3) println.
    'running' println.
    (Delay forSeconds: 30) wait ) )
PROGRAM
"$build/stc" -cp "$work/src" -o "$work/t.im" -main Hot || fail "stc"

for flavour in engine engine-assertlg engine-fast; do
  stats="$work/$flavour.jit"
  ENGINE_PPC_JIT_STATS=$stats "$build/$flavour" -noherald "$work/t.im" >"$work/$flavour.out" 2>"$work/$flavour.err" &
  pid=$!
  wait_running "$work/$flavour.out"
  cp "/proc/$pid/maps" "$work/$flavour.maps"
  kill -TERM "$pid"
  wait "$pid"
  status=$?
  [ "$status" = 143 ] || fail "$flavour: status $status after SIGTERM: $(head -c 300 "$work/$flavour.err")"
  [ -f "$stats" ] || { fail "$flavour: no translator figures: $(head -c 300 "$work/$flavour.err")"; continue; }
  cache=$(printf '%x' "$(awk '$1 == "cacheAt" {print $2}' "$stats")")
  # Each writable and executable mapping that is not the translator's cache.
  others=$(awk -v cache="$cache" '$2 ~ /w/ && $2 ~ /x/ && $1 !~ "^0*" cache "-"' "$work/$flavour.maps")
  [ -z "$others" ] || fail "$flavour: writable and executable: $others"
  grep -q "^0*$cache-.* rwxp " "$work/$flavour.maps" || fail "$flavour: the translator's cache at $cache is not in the map"
done

end_of_cases
echo "executable_memory: passed"
