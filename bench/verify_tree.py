#!/usr/bin/env python3
"""Checks that an extracted folder holds exactly the files of the corpus.

Usage: verify_tree.py [--upper] CORPUS EXTRACTED

--upper: the extracted names are the corpus names with a-z upper-cased (as
ZraUnpack writes them). Every file must come back byte for byte.

Exits 0 when everything matches, 1 otherwise; prints one line either way.
"""

import os
import sys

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
    differ = []
    for key in sorted(set(want) & got):
        with open(os.path.join(src, want[key]), "rb") as f:
            a = f.read()
        with open(os.path.join(dst, key), "rb") as f:
            b = f.read()
        if a != b:
            differ.append(key)
    if differ:
        problems.append("%d differ (first: %s)" % (len(differ), differ[0]))
    if problems:
        print("verify_tree: %s vs %s: %s" % (src, dst, ", ".join(problems)))
        return 1
    print("verify_tree: %d files match" % len(want))
    return 0


if __name__ == "__main__":
    sys.exit(main())
