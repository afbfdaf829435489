#!/usr/bin/env python3
"""Checks the layers the build draws: every quoted #include of the source tree must be
reachable from the including file's own folder or from an include root its layer may
see, and none may climb out with "..". A header of another target that is not in one
of those roots is that target's private header.

Usage: tests/layers.py [ROOT]      (default: the project folder)
Prints each offending include as FILE:LINE: message, and exits 1 if there is one.
"""

import re
import sys
from pathlib import Path

ROOT = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent)

# Include roots: (folder, prefix an include must start with to be looked up there).
LIBRARY = ("include", "zra/")
INTERNAL = ("src/internal", "zra/")
IMAGE = ("src/image/include", "zra/")
PICTURES = ("src/pictures/include", "zra/")
PLATFORM = (".", "platform/")
TOOL = ("zra", "")
TESTS = [("tests/support", ""), ("tests/image", ""), ("tests/view", "")]

# Each layer by its folder (the longest match wins) and the roots it may see.
LAYERS = {
    "include/zra": [LIBRARY],
    "src": [LIBRARY, INTERNAL],
    "src/internal": [LIBRARY],
    "src/image": [IMAGE],
    "src/pictures": [LIBRARY, IMAGE, PICTURES],
    "platform": [LIBRARY, PLATFORM],
    "packer": [LIBRARY, INTERNAL, PLATFORM],
    "unpacker": [LIBRARY, INTERNAL, PLATFORM],
    "zra": [LIBRARY, INTERNAL, IMAGE, PICTURES, PLATFORM],
    "examples": [LIBRARY, IMAGE, PICTURES],
    "python": [LIBRARY, IMAGE, PICTURES],
    "bench": [LIBRARY, INTERNAL, IMAGE, PICTURES],
    # The tests see every public root, the tool's headers and the programs' own.
    "tests": [LIBRARY, INTERNAL, IMAGE, PICTURES, PLATFORM, TOOL, ("packer", ""), ("unpacker", "")] + TESTS,
}

# Headers the build writes (the gallery's page as data).
GENERATED = {"view_page_data.h"}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def layer_of(path: Path):
    rel = path.relative_to(ROOT).as_posix()
    best = None
    for folder in LAYERS:
        if rel.startswith(folder + "/") and (best is None or len(folder) > len(best)):
            best = folder
    return best


def reachable(source: Path, name: str, roots) -> bool:
    if (source.parent / name).is_file():
        return True
    return any(name.startswith(prefix) and (ROOT / folder / name).is_file()
               for folder, prefix in roots)


def main() -> int:
    problems = []
    for source in sorted(ROOT.rglob("*")):
        if source.suffix not in (".h", ".cpp", ".c", ".cc") or not source.is_file():
            continue
        rel = source.relative_to(ROOT).as_posix()
        if rel.startswith(("build/", ".git/")) or "/corpus/" in rel:
            continue
        layer = layer_of(source)
        if layer is None:
            continue
        for number, line in enumerate(source.read_text(errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            name = match.group(1)
            where = f"{rel}:{number}"
            if ".." in Path(name).parts:
                problems.append(f'{where}: "{name}" climbs out of its folder')
            elif name not in GENERATED and not reachable(source, name, LAYERS[layer]):
                problems.append(f'{where}: "{name}" is not a header that {layer}/ may include')
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
