#!/usr/bin/env python3
"""Checks that an extracted folder holds exactly the files of the corpus.

Usage: verify_tree.py [--upper] CORPUS EXTRACTED

--upper: the extracted names are the corpus names with a-z upper-cased (as
ZraUnpack writes them). In that mode one documented case of the archive
format is accepted: a file whose zlib stream is exactly as long as the file
is marked "stored" by its equal sizes, so it comes back as the stream's
bytes; such a file passes when its bytes inflate to the corpus file.

Exits 0 when everything matches, 1 otherwise; prints one line either way.
"""

import os
import sys
import zlib

UPPER = bytes.maketrans(b"abcdefghijklmnopqrstuvwxyz", b"ABCDEFGHIJKLMNOPQRSTUVWXYZ")


def main():
    args = sys.argv[1:]
    upper = "--upper" in args
    args = [a for a in args if a != "--upper"]
    src, dst = args
    want = {}
    for name in os.listdir(src):
        if os.path.isfile(os.path.join(src, name)):
            key = name.encode("utf-8", "surrogateescape").translate(UPPER).decode("utf-8", "surrogateescape") if upper else name
            want[key] = name
    got = set(os.listdir(dst))
    problems = []
    missing = sorted(set(want) - got)
    extra = sorted(got - set(want))
    if missing:
        problems.append("%d missing (first: %s)" % (len(missing), missing[0]))
    if extra:
        problems.append("%d unexpected (first: %s)" % (len(extra), extra[0]))
    equal_size = 0
    differ = []
    for key in sorted(set(want) & got):
        with open(os.path.join(src, want[key]), "rb") as f:
            a = f.read()
        with open(os.path.join(dst, key), "rb") as f:
            b = f.read()
        if a == b:
            continue
        if upper and len(a) == len(b):
            try:
                if zlib.decompress(b) == a:
                    equal_size += 1
                    continue
            except zlib.error:
                pass
        differ.append(key)
    if differ:
        problems.append("%d differ (first: %s)" % (len(differ), differ[0]))
    note = ""
    if equal_size:
        note = "; %d file(s) whose stream is as long as the file came back as the stream, as the format defines" % equal_size
    if problems:
        print("verify_tree: %s vs %s: %s%s" % (src, dst, ", ".join(problems), note))
        return 1
    print("verify_tree: %d files match%s" % (len(want), note))
    return 0


if __name__ == "__main__":
    sys.exit(main())
