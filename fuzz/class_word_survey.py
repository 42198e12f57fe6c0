#!/usr/bin/env python3
"""The class-word survey: one object's class word moved to a neighbouring
object-table entry, the damage of a single byte that still names an entry in
use, so that only the loader's check of each object's shape against its
class's format tells it.  For each class word of the image (the most used
first), at places spread over the table, the class word is moved one entry
up and one down, and the engine is run on each such image with a time limit.
A clean refusal or a normal run is sound; a signal or a hang is a fault,
and so is a report that blames the damage on the engine ("caused by a
virtual machine bug") or names a file of the engine's source.

  fuzz/class_word_survey.py ENGINE IMAGE [--classes N] [--places N]
                            [--jobs N] [--timeout S] [--show]

By hand, every class word at 8 places: fuzz/class_word_survey.py
build/engine build/resource.im.  The e2e test runs a bounded survey.
Prints the counts and each fault; exits 1 when any image ended with a
signal, a hang or such a report."""
import argparse
import collections
import concurrent.futures
import os
import re
import signal
import struct
import subprocess
import sys
import tempfile

HEADER_BYTES = 512
# A report that tells damaged input as the engine's own fault, or where in
# the engine's source it was found.
MISREPORT = re.compile(r"caused by a virtual machine bug|src/[a-z]+/[A-Za-z0-9]+\.(cpp|h)")
ENTRY_BYTES = 12
# The header's word fields this survey reads (byte offsets).
PLATFORM_FLAGS = 44
FILE_FORMAT = 43
BYTES_IN_OT = 116
NUM_SANDBARS = 120


def old_table(image):
    """The file offset and entry count of the saved old object table: the
    last section of a plain image."""
    if len(image) < HEADER_BYTES or image[FILE_FORMAT] != 0:
        sys.exit("the survey needs a plain (uncompressed) image")
    order = "<" if image[PLATFORM_FLAGS] & 1 else ">"
    if struct.unpack_from(order + "I", image, NUM_SANDBARS)[0]:
        sys.exit("the survey reads images saved as one old segment")
    table_bytes = struct.unpack_from(order + "I", image, BYTES_IN_OT)[0]
    return order, len(image) - table_bytes, table_bytes // ENTRY_BYTES


def class_words(image, order, table, entries):
    """Each class word in use, with the file offsets of its entries' class
    words in table order; immediates (context tags) are left out."""
    uses = collections.defaultdict(list)
    for k in range(entries):
        at = table + ENTRY_BYTES * k + 4
        word = struct.unpack_from(order + "I", image, at)[0]
        if word and not word & 3:
            uses[word].append(at)
    return sorted(uses.items(), key=lambda kv: -len(kv[1]))


def spread(offsets, places):
    """Up to [places] of [offsets], evenly spread, the first and last kept."""
    if len(offsets) <= places:
        return offsets
    step = (len(offsets) - 1) / (places - 1)
    return [offsets[round(i * step)] for i in range(places)]


def run_one(engine, image, order, at, word, timeout, scratch):
    damaged = bytearray(image)
    struct.pack_into(order + "I", damaged, at, word)
    path = os.path.join(scratch, "%d-%08x.im" % (at, word))
    with open(path, "wb") as f:
        f.write(damaged)
    try:
        done = subprocess.run([engine, path], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, timeout=timeout)
        rc = done.returncode
        report = done.stderr.decode(errors="replace")
        tail = report.strip().splitlines()[-1:]
    except subprocess.TimeoutExpired:
        rc, report, tail = None, "", []
    os.unlink(path)
    if rc is None:
        kind = "hang"
    elif rc < 0 or rc >= 128:
        kind = "signal"
    elif MISREPORT.search(report):
        kind = "misreported"
    elif rc == 0:
        kind = "ran"
    else:
        kind = "refused"
    return kind, rc, at, word, tail


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("engine")
    p.add_argument("image")
    p.add_argument("--classes", type=int, default=0, help="the N most used class words (0: all)")
    p.add_argument("--places", type=int, default=8, help="places per class word and direction")
    p.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    p.add_argument("--timeout", type=float, default=20.0, help="seconds before a run counts as a hang")
    p.add_argument("--show", action="store_true", help="print every image's outcome")
    args = p.parse_args()

    image = open(args.image, "rb").read()
    order, table, entries = old_table(image)
    words = class_words(image, order, table, entries)
    if args.classes:
        words = words[:args.classes]
    cases = [(at, word + delta) for word, offsets in words for at in spread(offsets, args.places)
             for delta in (ENTRY_BYTES, -ENTRY_BYTES)]

    counts = collections.Counter()
    faults = []
    with tempfile.TemporaryDirectory() as scratch, \
            concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        runs = [pool.submit(run_one, args.engine, image, order, at, w, args.timeout, scratch) for at, w in cases]
        for r in runs:
            kind, rc, at, word, tail = r.result()
            counts[kind] += 1
            if kind in ("signal", "hang", "misreported"):
                faults.append((kind, rc, at, word))
            if args.show:
                print("%-7s rc=%-4s offset %d class word 0x%08x %s" % (kind, rc, at, word, " ".join(tail)))

    print("%d class words, %d images: %d refused, %d ran, %d signal, %d hang, %d misreported" %
          (len(words), len(cases), counts["refused"], counts["ran"], counts["signal"], counts["hang"],
           counts["misreported"]))
    for kind, rc, at, word in faults:
        print("FAULT %s (status %s): class word at file offset %d set to 0x%08x" % (kind, rc, at, word))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
