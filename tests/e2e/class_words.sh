#!/usr/bin/env bash
# One class word of the default image moved to a neighbouring entry: every
# class word at 8 places spread over the table, one entry up and one down,
# on the normal engine, and the 12 most used at 2 places on the other
# flavours.  Each image is refused as damaged or runs: never a signal, a
# hang or a report that blames the engine or names a file of its source
# (fuzz/class_word_survey.py, which this runs, says how to run more).
source "$(dirname "$0")/lib/check.sh"
survey=$(dirname "$0")/../../fuzz/class_word_survey.py
image=$build/resource.im

survey() {
  local name=$1; shift
  if out=$(python3 "$survey" "$@" --jobs 4 --timeout 30 2>&1); then
    echo "ok   $name: $(head -1 <<<"$out")"
  else
    fail "$name"
    sed 's/^/  | /' <<<"$out" | head -20
  fi
}

survey "every class word, normal engine" "$build/engine" "$image" --places 8
for flavour in engine-fast engine-assertlg; do
  survey "the 12 most used class words, $flavour" "$build/$flavour" "$image" --classes 12 --places 2
done

# A refused image says that it is damaged, and names no source file.
python3 - "$image" "$work/moved.im" <<'PY'
import struct, sys
image = bytearray(open(sys.argv[1], "rb").read())
table = len(image) - struct.unpack_from("<I", image, 116)[0]
# The first entry whose class is the most used one (a byte class in the
# kernel) gets the class of the entry after it.
words = [struct.unpack_from("<I", image, at)[0] for at in range(table + 4, len(image), 12)]
common = max(set(w for w in words if w), key=words.count)
at = table + 4 + 12 * words.index(common)
struct.pack_into("<I", image, at, common + 12)
open(sys.argv[2], "wb").write(image)
PY
check_error "a moved class word told as damage" 1 "^The image file is damaged: it cannot be loaded.$" "$work/moved.im"
end_of_cases
