#!/usr/bin/env python3
"""Writes archives whose entries declare a Size smaller than their streams hold.

Usage: make_understated.py many OUT [COUNT]   COUNT entries (default 400) of 0.2-2 MB,
                                                each declaring an eighth of its length
       make_understated.py bomb OUT [MIB]     one entry of MIB (default 256) MiB of
                                                zero bytes declaring 1 byte
       make_understated.py bombs OUT [COUNT [MIB]]
                                              COUNT (default 24) such entries of MIB
                                                (default 96) MiB: more than the memory
                                                budget holds at once
"""
import random
import struct
import sys
import zlib


def archive(entries):
    """entries: (name, declared size, zlib stream)."""
    header = b"TAVRINMAS10".ljust(16, b"\0")
    data = b"".join(stream for _, _, stream in entries)
    out = [header, struct.pack("<Ii", len(entries), len(data))]
    offset = 0
    for name, size, stream in entries:
        out.append(struct.pack("<iiii", 18, offset, size, len(stream)))
        out.append(name.encode().ljust(240, b"\0"))
        offset += len(stream)
    out.append(data)
    return b"".join(out)


def text_pool(rng, length):
    # Words from a small vocabulary: compresses about as well as game data does.
    words = [bytes(rng.choice(b"abcdefghijklmnop") for _ in range(rng.randint(2, 9))) + b" "
             for _ in range(400)]
    return b"".join(rng.choices(words, k=length // 5))[:length]


def zeros(mib):
    stream = zlib.compressobj(9)
    chunk = bytes(1 << 20)
    return b"".join(stream.compress(chunk) for _ in range(mib)) + stream.flush()


def main():
    kind, out = sys.argv[1], sys.argv[2]
    if kind == "many":
        count = int(sys.argv[3]) if len(sys.argv) > 3 else 400
        rng = random.Random(11)
        pool = text_pool(rng, 4_000_000)
        entries = []
        for i in range(count):
            length = rng.randint(200_000, 2_000_000)
            start = rng.randint(0, len(pool) - length)
            content = pool[start:start + length]
            entries.append((f"E{i:05d}.BMP", len(content) // 8, zlib.compress(content, 6)))
    elif kind == "bomb":
        mib = int(sys.argv[3]) if len(sys.argv) > 3 else 256
        entries = [("BOMB.BMP", 1, zeros(mib))]
    elif kind == "bombs":
        count = int(sys.argv[3]) if len(sys.argv) > 3 else 24
        mib = int(sys.argv[4]) if len(sys.argv) > 4 else 96
        packed = zeros(mib)
        entries = [(f"B{i:03d}.BMP", 1, packed) for i in range(count)]
    else:
        sys.exit(__doc__)
    with open(out, "wb") as f:
        f.write(archive(entries))


if __name__ == "__main__":
    main()
