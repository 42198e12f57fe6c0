#!/usr/bin/env bash
# The engine binary run as a process: help, bad options and their exit
# statuses.  $1 is the build directory.
source "$(dirname "$0")/lib/check.sh"

usage='^usage: engine -gui -guilib guilib.so -h bytes'
check "help" 0 'Engine Options:' -?
check "help ignores the rest" 0 "$usage" -?x anything
check "help lists the tracing options" 0 '^ENGINE_PPC_JIT_STATS=file' -?
check_error "unknown option" 7 "^Fatal error: No such option 'q'$" -q
check_error "usage follows an option error" 7 "$usage" -q
check_error "unknown g option" 7 "^Fatal error: No such option 'g'$" -gux
check_error "missing value" 7 '^Fatal error: Missing argument to -z$' -z
check_error "missing gui library" 7 '^Fatal error: Missing argument to -guilib$' -guilib
check_error "negative heap" 7 "^Fatal error: Can't set option 'h' \(excess mbytes in heap\) to -1, should be between 0 and 524288000\.$" -h -1
check_error "octal 8" 7 "badly formed option value '08'" -h08
check_error "value too wide" 7 "badly formed option value '99999999999'" -o 99999999999
check_error "shift too wide" 7 "badly formed option value '32s'" -o 32s
check_error "gui library path too long" 7 '^Fatal error: Path of the gui library' -guilib "/$(printf 'a%.0s' $(seq 1100))"
check_error "options after -v are still parsed" 7 "No such option 'q'" -v -q
check_error "error message is cut, not overrun" 7 "badly formed option value '0x1111" -h "0x$(printf '1%.0s' $(seq 5000))"

check "debug option in the normal build" 0 "$usage" -d 0x1f -?
check_error "zone size beyond 31 bits" 7 "^Fatal error: Can't set option 'z' \(size of nmethod zone\) to 4000000000, should be between 0 and 16777216\.$" -z 4000000000

# The translation threshold: 1 to 255 in decimal digits, or unset or empty;
# anything else is refused before the image loads.
for bad in abc 0 -1 256 16x ' 8'; do
  ENGINE_PPC_THRESHOLD=$bad check_error "threshold '$bad'" 7 "^Error: ENGINE_PPC_THRESHOLD: badly formed run count '$bad' \(1 to 255\)\.$" "$build/resource.im"
done
for good in 1 255 ''; do
  ENGINE_PPC_THRESHOLD=$good check "threshold '$good'" 0 '^Hello from Smalltalk$' "$build/resource.im"
done

# The settings read from the environment at start-up reach the translator:
# with translation off it translates no block, and at threshold 1 more
# blocks than at 255.
blocks() { sed -n 's/^blocks //p' "$work/stats"; }
ENGINE_PPC_INTERPRET=1 ENGINE_PPC_JIT_STATS="$work/stats" check "interpreted" 0 '^Hello from Smalltalk$' "$build/resource.im"
[ "$(blocks)" = 0 ] || fail "ENGINE_PPC_INTERPRET=1 translated $(blocks) blocks"
ENGINE_PPC_THRESHOLD=1 ENGINE_PPC_JIT_STATS="$work/stats" check "statistics at threshold 1" 0 '^Hello from Smalltalk$' "$build/resource.im"
eager=$(blocks)
ENGINE_PPC_THRESHOLD=255 ENGINE_PPC_JIT_STATS="$work/stats" check "statistics at threshold 255" 0 '^Hello from Smalltalk$' "$build/resource.im"
lazy=$(blocks)
[ "${eager:-0}" -gt "${lazy:-0}" ] || fail "threshold 1 translated ${eager:-no} blocks, 255 ${lazy:-no}"

# The assertion build has no translator debug option.
engine="$build/engine-assertlg"
check_error "no debug option in the assertion build" 7 "^Fatal error: No such option 'd'$" -d 1
check "assertion build help" 0 '^usage: engine-assertlg .* -v -\[xX\]\[q\] ' -X -?

end_of_cases
