#!/usr/bin/env bash
# Numbers read and print the same in a locale whose decimal point is a
# comma: builds de_DE.UTF-8 into a directory of its own (LOCPATH), then runs
# the suite's NumberText program, CCalls (whose C snprintf prints a double)
# and the default image under it.
#   commaLocale.sh ENGINE SUITE_IMAGE DEFAULT_IMAGE WORKDIR
set -u
engine=$1 suite=$2 default=$3 work=$4
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$work/locales"
if [ ! -d "$work/locales/de_DE.UTF-8" ]; then
  localedef -i de_DE -f UTF-8 "$work/locales/de_DE.UTF-8" 2>"$work/localedef.err" || {
    cat "$work/localedef.err"; echo "cannot build a comma locale"; exit 1; }
fi
export LOCPATH=$work/locales
export LC_ALL=de_DE.UTF-8
bash "$here/run.sh" "$engine" "$suite" NumberText "$work/run" || exit 1
# The locale's numbers alone, so that the C library's messages stay the
# expected ones.
LC_ALL= LANG=de_DE.UTF-8 LC_MESSAGES=C bash "$here/run.sh" "$engine" "$suite" CCalls "$work/run" || exit 1
# The default image's demo prints a square root.
timeout -s KILL 280 "$engine" -noherald "$default" >"$work/default.out" 2>&1 || {
  cat "$work/default.out"; echo "the default image failed"; exit 1; }
grep -qx '2 sqrt = 1.4142135623730951' "$work/default.out" || {
  cat "$work/default.out"; echo "the default image printed its square root otherwise"; exit 1; }
echo "commaLocale: passed"
