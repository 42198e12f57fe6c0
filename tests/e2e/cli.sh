#!/usr/bin/env bash
# The engine binary run as a process: help, bad options and their exit
# statuses.  $1 is the build directory.
source "$(dirname "$0")/lib/check.sh"

usage='^usage: engine -gui -guilib guilib.so -h bytes'
check "help" 0 'Engine Options:' -?
check "help ignores the rest" 0 "$usage" -?x anything
check "unknown option" 7 "^Fatal error: No such option 'q'$" -q
check "usage follows an option error" 7 "$usage" -q
check "unknown g option" 7 "^Fatal error: No such option 'g'$" -gux
check "missing value" 7 '^Fatal error: Missing argument to -z$' -z
check "missing gui library" 7 '^Fatal error: Missing argument to -guilib$' -guilib
check "negative heap" 7 "^Fatal error: Can't set option 'h' \(excess mbytes in heap\) to -1, should be between 0 and 524288000\.$" -h -1
check "octal 8" 7 "badly formed option value '08'" -h08
check "value too wide" 7 "badly formed option value '99999999999'" -o 99999999999
check "shift too wide" 7 "badly formed option value '32s'" -o 32s
check "gui library path too long" 7 '^Fatal error: Path of the gui library' -guilib "/$(printf 'a%.0s' $(seq 1100))"
check "options after -v are still parsed" 7 "No such option 'q'" -v -q
check "error message is cut, not overrun" 7 "badly formed option value '0x1111" -h "0x$(printf '1%.0s' $(seq 5000))"

check "debug option in the normal build" 0 "$usage" -d 0x1f -?

# The assertion build has no translator debug option.
engine="$build/engine-assertlg"
check "no debug option in the assertion build" 7 "^Fatal error: No such option 'd'$" -d 1
check "assertion build help" 0 '^usage: engine-assertlg .* -v -\[xX\]\[q\] ' -X -?

end_of_cases
