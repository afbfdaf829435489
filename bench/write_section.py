#!/usr/bin/env python3
"""Writes one script's section into bench/results.md, leaving the others as they are.

Usage: write_section.py RESULTS SECTION_TEXT

SECTION_TEXT begins with its "## " heading, perhaps after a "<!-- section: ... -->"
line. The section in RESULTS that has the same heading is replaced where it stands:
from its heading (and a section marker right above it) to the next "## " heading or
marker. A heading not yet there is appended. bench/run.sh rewrites what comes before
the first such section and keeps the rest.
"""
import sys


def is_start(line):
    return line.startswith("## ") or line.startswith("<!-- section: ")


def main():
    path, section = sys.argv[1], sys.argv[2].strip("\n")
    heading = next(line for line in section.split("\n") if line.startswith("## "))
    try:
        lines = open(path).read().split("\n")
    except FileNotFoundError:
        lines = []
    if heading in lines:
        start = lines.index(heading)
        if start > 0 and lines[start - 1].startswith("<!-- section: "):
            start -= 1
        end = next((i for i in range(lines.index(heading) + 1, len(lines)) if is_start(lines[i])),
                   len(lines))
        lines[start:end] = section.split("\n") + ([""] if end < len(lines) else [])
        text = "\n".join(lines)
    else:
        text = "\n".join(lines).rstrip("\n")
        text = (text + "\n\n" if text else "") + section
    open(path, "w").write(text.rstrip("\n") + "\n")


if __name__ == "__main__":
    main()
