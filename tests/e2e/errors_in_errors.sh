#!/usr/bin/env bash
# An error raised while an error is being reported (the message cannot be
# made, or the trace cannot be printed) ends the program with the first
# error's message and the rest of its trace, names read from the classes
# themselves, then a short line, on standard error with status 1, on every
# flavour; an error raised while that is printed ends it with the short line
# alone.  $1 is the build directory.
source "$(dirname "$0")/lib/check.sh"

# checkReport WHAT STATUS FIRST LAST MAXLINES: the run that wrote $work/out
# and $work/err ended with status 1, printed nothing, and reported on
# standard error from line FIRST to line LAST in at most MAXLINES lines.
checkReport() {
  local what=$1 status=$2 first=$3 last=$4 most=$5 lines
  [ "$status" = 1 ] || fail "$what: status $status, expected 1"
  [ -s "$work/out" ] && fail "$what printed: $(head -c 300 "$work/out")"
  [ "$(head -1 "$work/err")" = "$first" ] || fail "$what: standard error begins: $(head -c 300 "$work/err")"
  [ "$(tail -1 "$work/err")" = "$last" ] || fail "$what: standard error ends: $(tail -c 300 "$work/err")"
  lines=$(wc -l <"$work/err")
  [ "$lines" -le "$most" ] || fail "$what: $lines lines on standard error"
}

mkdir "$work/src"
cat >"$work/src/Nested.som" <<'PROGRAM'
Nested = (
    run: args = ( | kind |
        kind := args at: 2.
        kind = 'describe' ifTrue: [NestedName new zork].
        kind = 'trace' ifTrue: [NestedTrace new fail].
        kind = 'boolean' ifTrue: [NestedName new ifTrue: [1]].
        kind = 'text' ifTrue: [self error: NestedText new].
        kind = 'print' ifTrue: [NestedPrint new zork].
        kind = 'late' ifTrue: [NestedTrace new call: [self error: 'late']].
        kind = 'deep' ifTrue: [self deep: 100].
        kind = 'broken' ifTrue: [NestedBroken new zork].
        kind = 'zero' ifTrue: [NestedZero new fooBar].
        'not reached' println )
    deep: n = ( n = 0 ifTrue: [NestedName new zork]. ^self deep: n - 1 )
)
PROGRAM
# A class whose name cannot be had: describing an instance raises the error
# being described.
cat >"$work/src/NestedName.som" <<'PROGRAM'
NestedName = ( ---- name = ( ^self noSuchName ) )
PROGRAM
# A class whose name raises an error once its method stands in a trace.
cat >"$work/src/NestedTrace.som" <<'PROGRAM'
NestedTrace = (
    fail = ( ^self error: 'the first error' )
    call: aBlock = ( ^aBlock value )
    ----
    name = ( ^self error: 'no name' ) )
PROGRAM
cat >"$work/src/NestedText.som" <<'PROGRAM'
NestedText = ( asString = ( ^self error: 'no text' ) )
PROGRAM
# A printString with a bug.
cat >"$work/src/NestedPrint.som" <<'PROGRAM'
NestedPrint = ( printString = ( ^self lostText ) )
PROGRAM
# A printString that divides by zero: an error: rather than a message not understood.
cat >"$work/src/NestedZero.som" <<'PROGRAM'
NestedZero = ( printString = ( ^1 / 0 ) )
PROGRAM
# A class that breaks even the report of a failed report.
cat >"$work/src/NestedBroken.som" <<'PROGRAM'
NestedBroken = ( ---- name = ( ^self noName ) plainName = ( ^self noPlainName ) )
PROGRAM
"$build/stc" -cp "$work/src" -o "$work/nested.im" 2>/dev/null || fail "stc"

short='Error: an error was raised while an error was being reported'
# kind | first line of standard error | last line | a line it holds once
cases=(
  "describe|Error: instance of NestedName does not understand #zork|$short|  Nested>>run: line 4"
  "boolean|Error: a condition is not a Boolean: instance of NestedName|$short|  Nested>>run: line 6"
  "trace|Error: the first error|$short|  NestedTrace>>fail line 2"
  "text|Error: an error whose message is instance of NestedText|$short|  Nested>>run: line 7"
  "zero|Error: instance of NestedZero does not understand #fooBar|$short|  Nested>>run: line 12"
  "print|Error: instance of NestedPrint does not understand #zork|$short|  Nil>>startUp line 3"
  "late|Error: late|$short|  NestedTrace>>call: line 3"
  "deep|Error: instance of NestedName does not understand #zork|$short|  ... and 84 more frames"
  "broken|$short|$short|$short"
)
# interpreted: the normal engine without translated blocks.
for flavour in engine engine-assertlg engine-fast interpreted; do
  binary=$flavour interpret=
  [ "$flavour" = interpreted ] && binary=engine interpret=1
  for c in "${cases[@]}"; do
    IFS='|' read -r kind first last once <<<"$c"
    ENGINE_PPC_INTERPRET=$interpret timeout -s KILL 60 "$build/$binary" -noherald "$work/nested.im" Nested "$kind" \
      >"$work/out" 2>"$work/err"
    status=$?
    what="$flavour $kind"
    checkReport "$what" "$status" "$first" "$last" 24
    [ "$(grep -cxF -- "$once" "$work/err")" = 1 ] || fail "$what: not once: '$once' in $(head -c 1500 "$work/err")"
  done
done
# The trace that failed goes on where it stopped, with the program's frames.
timeout -s KILL 60 "$build/engine" -noherald "$work/nested.im" Nested late >/dev/null 2>"$work/err"
[ "$(sed -n 2,3p "$work/err")" = "  [] in Nested>>run: line 9
  NestedTrace>>call: line 3" ] || fail "late: the trace: $(cat "$work/err")"
[ "$(grep -c 'Nested>>run: line 9' "$work/err")" = 2 ] || fail "late: frames repeated or lost: $(cat "$work/err")"

# A report ends whatever the program's System>>exit: does (merged into the
# kernel's System, it raises): the report does not go through it.  A report
# that cannot end as the kernel ends it (`system` re-classed so that it
# understands nothing): the engine writes the short line itself and ends
# with status 1, long before memory runs out.  (Reclassed has as many
# fields as the kernel's System, as re-classing asks.)
mkdir "$work/exit" "$work/reclass"
cat >"$work/exit/System.som" <<'PROGRAM'
System = Object ( exit: status = ( ^self error: 'exit refused' ) )
PROGRAM
cat >"$work/exit/ExitRaises.som" <<'PROGRAM'
ExitRaises = ( run = ( nil foo ) )
PROGRAM
cat >"$work/reclass/Object.som" <<'PROGRAM'
Object = nil ( reclassAs: anObject = ( <primitive: 535> ^nil ) )
PROGRAM
cat >"$work/reclass/Reclassed.som" <<'PROGRAM'
Reclassed = ( | a b c d e f g h i j k l m n o p |
    run = ( (system reclassAs: Reclassed new) isNil ifTrue: ['not re-classed' println]. nil foo ) )
PROGRAM
"$build/stc" -cp "$work/exit" -o "$work/exit.im" -main ExitRaises 2>/dev/null || fail "stc exit"
"$build/stc" -cp "$work/reclass" -o "$work/reclass.im" -main Reclassed 2>/dev/null || fail "stc reclass"
for flavour in engine engine-assertlg engine-fast; do
  for c in "exit|Error: nil does not understand #foo|  Nil>>startUp line 3" "reclass|$short|$short"; do
    IFS='|' read -r kind first last <<<"$c"
    ENGINE_MEMORY_LIMIT=256m timeout -s KILL 60 "$build/$flavour" -noherald "$work/$kind.im" >"$work/out" 2>"$work/err"
    status=$?
    what="$flavour $kind"
    checkReport "$what" "$status" "$first" "$last" 8
  done
done

# An ending that never comes: the program's System>>exit: calls itself, and
# the program ends through it (the depth watcher's report, which does not
# go through it, ends the run) with the depth report, status 1, where the
# scavenger ended it with its bare "Out of memory." and status 5.
# SmallInteger and String exchanged by become:, which broke the kernel's own
# report and its memory policy, is refused: a class keeps its identity, and
# the program goes on.
mkdir "$work/recurse" "$work/swap"
cat >"$work/recurse/System.som" <<'PROGRAM'
System = Object ( exit: s = ( ^self exit: s + 1 ) )
PROGRAM
cat >"$work/recurse/ExitRecurses.som" <<'PROGRAM'
ExitRecurses = ( run = ( system exit: 0 ) )
PROGRAM
cat >"$work/swap/Object.som" <<'PROGRAM'
Object = nil ( exchange: anObject = ( <primitive: 72> ^nil ) )
PROGRAM
cat >"$work/swap/Swapped.som" <<'PROGRAM'
Swapped = ( run = ( SmallInteger exchange: String. 'after' println ) )
PROGRAM
"$build/stc" -cp "$work/recurse" -o "$work/recurse.im" -main ExitRecurses 2>/dev/null || fail "stc recurse"
"$build/stc" -cp "$work/swap" -o "$work/swap.im" -main Swapped 2>/dev/null || fail "stc swap"
for flavour in engine engine-fast; do
  what="$flavour recurse"
  ENGINE_MEMORY_LIMIT=256m timeout -s KILL 60 "$build/$flavour" -noherald "$work/recurse.im" >&- 2>"$work/err"
  status=$?
  [ "$status" = 1 ] || fail "$what: status $status, expected 1: $(tail -c 300 "$work/err")"
  head -1 "$work/err" | grep -q '^Error: the stack of a process is deeper than' ||
    fail "$what: standard error begins: $(head -1 "$work/err")"
  grep -q 'src/[a-z]*/[A-Za-z]*\.cpp' "$work/err" && fail "$what: names an engine source file"
  what="$flavour swap"
  timeout -s KILL 60 "$build/$flavour" -noherald "$work/swap.im" >"$work/out" 2>"$work/err"
  status=$?
  [ "$status" = 0 ] && [ "$(cat "$work/out")" = after ] && [ ! -s "$work/err" ] ||
    fail "$what: status $status, output $(head -c 200 "$work/out"), errors $(head -c 300 "$work/err")"
done

# A program's own report that goes on (System>>reportError:from: merged) is
# no report within a report, however deep the errors come.
mkdir "$work/goes"
cat >"$work/goes/System.som" <<'PROGRAM'
System = Object ( reportError: message from: aContext = ( self errorPrintln: 'logged: ' + message asString ) )
PROGRAM
cat >"$work/goes/GoesOn.som" <<'PROGRAM'
GoesOn = (
    deep: n = ( n = 0 ifTrue: [^'bottom']. self error: 'level ' + n printString. nil zork. ^self deep: n - 1 )
    run = ( (self deep: 100) println ) )
PROGRAM
"$build/stc" -cp "$work/goes" -o "$work/goes.im" -main GoesOn 2>/dev/null || fail "stc goes"
timeout -s KILL 60 "$engine" -noherald "$work/goes.im" >"$work/out" 2>"$work/err"
status=$?
[ "$status" = 0 ] || fail "goes on: status $status, expected 0: $(tail -2 "$work/err")"
[ "$(cat "$work/out")" = bottom ] || fail "goes on printed: $(head -c 300 "$work/out")"
[ "$(grep -c '^logged: ' "$work/err")" = 200 ] || fail "goes on: $(grep -c '^logged: ' "$work/err") errors logged"

# A program's own System>>startIO that registers an accessor class of its
# own: the kernel's output and the error report still reach their
# descriptors, in the first run and in one restarted from a save, whether
# System's snapshot or ImageSaver itself saved it.  One whose
# startKernelIO registers no accessor class at all: the error report
# reaches standard error all the same (the engine writes it), and output
# ends the program saying why.  And a report whose writes fail (the error
# accessor made one of a closed descriptor) is an error in the report: the
# engine's short line.
mkdir "$work/ownio"
cat >"$work/ownio/System.som" <<'PROGRAM'
System = Object ( startIO = ( ^self ioInform: (Array with: nil with: nil with: OwnAccessor) ) )
PROGRAM
cat >"$work/ownio/OwnAccessor.som" <<'PROGRAM'
OwnAccessor = IOAccessor ( )
PROGRAM
cat >"$work/ownio/OwnIO.som" <<'PROGRAM'
OwnIO = ( run: args = ( | saved |
    args size = 3 ifTrue: [
        saved := (args at: 2) = 'save'
            ifTrue: [system snapshot: (args at: 3)]
            ifFalse: [(ImageSaver on: (args at: 3)) saveWithPolicy: 0].
        saved isNil ifTrue: [^'saved' println]].
    'before' println. system errorPrintln: 'to stderr'. nil foo ) )
PROGRAM
mkdir "$work/noio"
cat >"$work/noio/System.som" <<'PROGRAM'
System = Object ( startKernelIO = ( ^nil ) )
PROGRAM
cat >"$work/noio/NoIO.som" <<'PROGRAM'
NoIO = ( run: args = (
    (args size = 3 and: [((ImageSaver on: (args at: 3)) saveWithPolicy: 0) isNil]) ifTrue: [^system exit: 0].
    (args size = 2 and: [(args at: 2) = 'print']) ifTrue: ['out' println].
    nil foo ) )
PROGRAM
mkdir "$work/badfd"
cat >"$work/badfd/BadErr.som" <<'PROGRAM'
BadErr = ( run = ( system instVarNamed: #err put: (IOAccessor on: 99). nil foo ) )
PROGRAM
"$build/stc" -cp "$work/ownio" -o "$work/ownio.im" -main OwnIO 2>/dev/null || fail "stc ownio"
"$build/stc" -cp "$work/badfd" -o "$work/badfd.im" -main BadErr 2>/dev/null || fail "stc badfd"
"$build/stc" -cp "$work/noio" -o "$work/noio.im" -main NoIO 2>/dev/null || fail "stc noio"
for flavour in engine engine-assertlg engine-fast; do
  for saver in save imagesaver; do
    timeout -s KILL 60 "$build/$flavour" -noherald "$work/ownio.im" OwnIO $saver "$work/ownio-$saver.im" >"$work/out" 2>"$work/err"
    [ "$(cat "$work/out")" = saved ] || fail "$flavour own startIO, saving ($saver): $(head -c 300 "$work/out" "$work/err")"
  done
  for image in ownio.im ownio-save.im ownio-imagesaver.im; do
    timeout -s KILL 60 "$build/$flavour" -noherald "$work/$image" >"$work/out" 2>"$work/err"
    status=$?
    [ "$status" = 1 ] || fail "$flavour own startIO ($image): status $status, expected 1"
    [ "$(cat "$work/out")" = before ] || fail "$flavour own startIO ($image) printed: $(head -c 300 "$work/out")"
    [ "$(sed -n 1,2p "$work/err")" = "to stderr
Error: nil does not understand #foo" ] || fail "$flavour own startIO ($image): standard error: $(head -c 300 "$work/err")"
  done
  timeout -s KILL 60 "$build/$flavour" -noherald "$work/badfd.im" >"$work/out" 2>"$work/err"
  checkReport "$flavour failed report write" $? "$short" "$short" 1
  timeout -s KILL 60 "$build/$flavour" -noherald "$work/noio.im" NoIO save "$work/noio-saved.im" >"$work/out" 2>"$work/err"
  [ "$?" = 0 ] && [ ! -s "$work/err" ] || fail "$flavour no accessor, saving: $(head -c 300 "$work/err")"
  for image in noio.im noio-saved.im; do
    timeout -s KILL 60 "$build/$flavour" -noherald "$work/$image" >"$work/out" 2>"$work/err"
    checkReport "$flavour no accessor ($image)" $? "Error: nil does not understand #foo" "  Nil>>startUp line 3" 6
  done
  timeout -s KILL 60 "$build/$flavour" -noherald "$work/noio.im" NoIO print >"$work/out" 2>"$work/err"
  checkReport "$flavour no accessor, output" $? \
    "cannot write to standard output: no accessor class is registered (System>>startKernelIO registers the kernel's)" \
    "cannot write to standard output: no accessor class is registered (System>>startKernelIO registers the kernel's)" 1
done

end_of_cases
echo "errors in errors: passed"
