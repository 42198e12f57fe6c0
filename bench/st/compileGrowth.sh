#!/usr/bin/env bash
# How stc's compile time grows with the size of a generated source: one
# integer literal of 50,000 and of 400,000 digits, one class of 10,000 and
# of 40,000 methods.  Each source is compiled once; a compile that grows
# linearly takes 8 and 4 times as long for the larger of each pair.
#   bench/st/compileGrowth.sh STC [WORKDIR]
set -u
stc=$1 work=${2:-${TMPDIR:-/tmp}/compileGrowth.$$}
mkdir -p "$work"
work=$(cd "$work" && pwd)

literal() {
  mkdir -p "$work/digits$1"
  awk -v n="$1" 'BEGIN { s = ""; for (i = 0; i < n; i++) s = s (i % 9 + 1)
    print "Big = ( run = ( (" s " \\\\ 1000) println ) )" }' >"$work/digits$1/Big.som"
  echo "$work/digits$1 Big"
}
methods() {
  mkdir -p "$work/methods$1"
  awk -v n="$1" 'BEGIN { print "Many = ("; for (i = 0; i < n; i++) printf "    m%d = ( ^%d )\n", i, i
    print "    run = ( self m7 println ) )" }' >"$work/methods$1/Many.som"
  echo "$work/methods$1 Many"
}
seconds() {
  local dir=$1 main=$2 start end
  start=$(date +%s.%N)
  "$stc" -cp "$dir" -o "$dir/out.im" -main "$main" || { echo "compile of $dir failed" >&2; exit 1; }
  end=$(date +%s.%N)
  echo "$start $end" | awk '{ printf "%.3f", $2 - $1 }'
}
row() {
  local what=$1 small=$2 large=$3 maker=$4 s l
  s=$(seconds $($maker "$small"))
  l=$(seconds $($maker "$large"))
  echo "$what $small: $s s, $large: $l s, ratio $(echo "$s $l" | awk '{ printf "%.1f", ($1 > 0) ? $2 / $1 : 0 }')"
}
row digits 50000 400000 literal
row methods 10000 40000 methods
rm -rf "$work"
