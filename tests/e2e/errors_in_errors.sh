#!/usr/bin/env bash
# An error raised while an error is being reported (the message cannot be
# made, or the trace cannot be printed) ends the program at once with a short
# line on standard error and status 1, on every flavour; an error raised by
# the text of an error's message is reported in full.  $1 is the build
# directory.
source "$(dirname "$0")/lib/check.sh"

mkdir "$work/src"
cat >"$work/src/Nested.som" <<'PROGRAM'
Nested = (
    run: args = ( | kind |
        kind := args at: 2.
        kind = 'describe' ifTrue: [NestedName new zork].
        kind = 'trace' ifTrue: [NestedTrace new fail].
        kind = 'boolean' ifTrue: [NestedName new ifTrue: [1]].
        kind = 'text' ifTrue: [self error: NestedText new].
        'not reached' println )
)
PROGRAM
# A class whose name cannot be had: describing an instance raises the error
# being described.
cat >"$work/src/NestedName.som" <<'PROGRAM'
NestedName = ( ---- name = ( ^self noSuchName ) )
PROGRAM
# A class whose name raises an error once its method stands in a trace.
cat >"$work/src/NestedTrace.som" <<'PROGRAM'
NestedTrace = ( fail = ( ^self error: 'the first error' ) ---- name = ( ^self error: 'no name' ) )
PROGRAM
cat >"$work/src/NestedText.som" <<'PROGRAM'
NestedText = ( asString = ( ^self error: 'no text' ) )
PROGRAM
"$build/stc" -cp "$work/src" -o "$work/nested.im" 2>/dev/null || fail "stc"

short='Error: an error was raised while an error was being reported'
# kind | first line of standard error | last line
cases=(
  "describe|$short|$short"
  "boolean|$short|$short"
  "trace|Error: the first error|$short"
  "text|Error: no text|  Nil>>startUp line 3"
)
for flavour in engine engine-assertlg engine-fast; do
  for c in "${cases[@]}"; do
    IFS='|' read -r kind first last <<<"$c"
    timeout -s KILL 60 "$build/$flavour" -noherald "$work/nested.im" Nested "$kind" \
      >"$work/out" 2>"$work/err"
    status=$?
    what="$flavour $kind"
    [ "$status" = 1 ] || fail "$what: status $status, expected 1"
    [ -s "$work/out" ] && fail "$what printed: $(head -c 300 "$work/out")"
    [ "$(head -1 "$work/err")" = "$first" ] || fail "$what: standard error begins: $(head -c 300 "$work/err")"
    [ "$(tail -1 "$work/err")" = "$last" ] || fail "$what: standard error ends: $(tail -c 300 "$work/err")"
    lines=$(wc -l <"$work/err")
    [ "$lines" -le 12 ] || fail "$what: $lines lines on standard error"
  done
done

end_of_cases
echo "errors in errors: passed"
