#!/usr/bin/env bash
# Every name the kernel binds (its classes, SOM's names of engine classes,
# the engine's own globals) taken by a program's class, twice: plain, and
# with two fields.  Each program makes an instance, sends it a method of its
# own, and then works the kernel (large integers, Floats, literals, Symbols,
# blocks, Strings) without naming a class.  stc compiles it and every engine
# runs it as SOM would, or stc refuses it at the program's own file with a
# message that names the class; an image stc writes is never one an engine
# refuses.  SOM's Method and Primitive are the engine's class of methods,
# which a plain class of those names is merged into: its new is refused at
# run time with the kernel's error, and nothing else is.
#   kernelNames.sh STC WORKDIR ENGINE...
set -u
stc=$1 work=$2
shift 2
rm -rf "$work"
mkdir -p "$work/list"
cat >"$work/list/ListNames.som" <<'EOF'
ListNames = ( run = ( (system instVarNamed: #bindings) do: [:b | | c |
    c := b key at: 1.
    ((c isLetter and: [c asUppercase == c]) and: [b key ~= #ListNames]) ifTrue: [b key asString println]] ) )
EOF
"$stc" -cp "$work/list" -o "$work/list/list.im" || exit 1
names=$("$1" -noherald "$work/list/list.im" ListNames) || exit 1
[ "$(wc -l <<<"$names")" -gt 60 ] || { echo "too few names listed: $names"; exit 1; }

bystanders="((2 raisedTo: 80) printString , ' ' , 1.5 printString , ' ' , (#(1 2 3) inject: 0 into: [:s :e | s + e]) printString , ' ' , (#a == 'a' asSymbol) printString , ' ' , ([:x | x + 1] value: 2) printString , ' ' , ('abc' at: 2) printString , ' ' , (7 rem: 2) printString) println"
want="mine
1208925819614629174706176 1.5 6 true 3 \$b 1"
ran=0 refused=0 failures=0
fail() {
  failures=$((failures + 1))
  echo "FAILED $1: $2"
}
for name in $names; do
  for shape in plain fields; do
    dir=$work/$name-$shape
    mkdir -p "$dir"
    if [ $shape = plain ]; then
      echo "$name = ( hello = ( ^'mine' ) )" >"$dir/$name.som"
    else
      echo "$name = ( | a b | hello = ( a := 1. b := 2. ^'mine' ) )" >"$dir/$name.som"
    fi
    echo "Main = ( run = ( $name new hello println. $bystanders ) )" >"$dir/Main.som"
    "$stc" -cp "$dir" -o "$dir/program.im" >"$dir/stc.out" 2>&1
    status=$?
    if [ $status != 0 ]; then
      if [ $status = 1 ] && grep -q "^$dir/$name.som:[0-9]*:[0-9]*: error: class $name " "$dir/stc.out"; then
        refused=$((refused + 1))
      else
        fail "$name $shape" "stc status $status: $(head -c 400 "$dir/stc.out")"
      fi
      continue
    fi
    expected=$want
    case $name-$shape in
    Method-plain | Primitive-plain) expected="Error: this class cannot make plain instances" ;;
    esac
    for engine in "$@"; do
      timeout -s KILL 120 "$engine" -noherald "$dir/program.im" Main >"$dir/out" 2>&1
      status=$?
      out=$(tr -d '\000' <"$dir/out")
      if [ "$expected" = "$want" ]; then
        [ $status = 0 ] && [ "$out" = "$want" ] || fail "$name $shape $(basename "$engine")" "status $status: $(head -c 400 <<<"$out")"
      else
        [ $status = 1 ] && [ "$(head -1 <<<"$out")" = "$expected" ] || fail "$name $shape $(basename "$engine")" "status $status: $(head -c 400 <<<"$out")"
      fi
    done
    ran=$((ran + 1))
  done
done
echo "kernelNames: $ran programs ran, $refused refused by stc, $failures failures"
[ $failures = 0 ] || exit 1
rm -rf "$work"
