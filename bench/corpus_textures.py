#!/usr/bin/env python3
"""Make a folder of large textures of very different compressibility among many
small files: the folder where packing time is decided by how the large files are
shared out among the processors, since their bytes do not tell their cost.

Usage: corpus_textures.py OUT [TEXTURES [SMALL]]

TEXTURES (default 50) uncompressed 1024x1024 RGBA DDS files with mipmaps
(5,592,532 bytes each) whose pixel data runs from noise to a few levels of
grey, so that zlib at level 9 takes from about 0.1 s to about 0.9 s over one
of them; SMALL (default 3000) small files of the other six kinds, 1 to 48 KB.
The names are shuffled against the costs, so that neither the directory order
nor the sizes predict them. Deterministic (fixed seed); standard library only.
"""

import os
import random
import struct
import sys

TEXTURE_SIDE = 1024
# The top level and every mipmap down to 1x1, four bytes a pixel.
TEXTURE_BYTES = sum((TEXTURE_SIDE >> m) ** 2 * 4 for m in range(11))
SEGMENT = 1024
SMALL_KINDS = ["bmp", "zmd", "tga", "anm", "mag", "jpg"]


def levels_table(bits):
    """Maps a random byte to one of 2**bits evenly spaced values."""
    top = (1 << bits) - 1
    return bytes((b & top) * (255 // top) for b in range(256))


def dds_header(side):
    # DDSURFACEDESC2 of an uncompressed 32-bit RGBA texture with a full mipmap chain.
    flags = 0x1 | 0x2 | 0x4 | 0x8 | 0x1000 | 0x20000  # caps height width pitch format mipcount
    mips = side.bit_length()
    pixel_format = struct.pack("<8I", 32, 0x41, 0, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000)
    head = struct.pack("<4s7I", b"DDS ", 124, flags, side, side, side * 4, 0, mips)
    head += b"\0" * 44 + pixel_format
    head += struct.pack("<5I", 0x1000 | 0x400000 | 0x8, 0, 0, 0, 0)  # texture, mipmap, complex
    assert len(head) == 128
    return head


def pixels(rng, length, share, table):
    """Random bytes where about `share` of the 1 KiB segments hold few levels: the
    more of them, the longer zlib's level-9 match search runs."""
    raw = rng.randbytes(length)
    out = bytearray()
    for pos in range(0, length, SEGMENT):
        piece = raw[pos : pos + SEGMENT]
        out += piece.translate(table) if rng.random() < share else piece
    return bytes(out)


def main():
    out = sys.argv[1]
    textures = int(sys.argv[2]) if len(sys.argv) > 2 else 50
    small = int(sys.argv[3]) if len(sys.argv) > 3 else 3000
    rng = random.Random(20261231)
    os.makedirs(out)
    four_levels = levels_table(2)
    sixteen_levels = levels_table(4)

    # Shares from none to 0.45 of four-level segments: about 0.1 s to 0.9 s at level 9.
    shares = [0.45 * t / max(1, textures - 1) for t in range(textures)]
    rng.shuffle(shares)
    for t, share in enumerate(shares):
        with open(os.path.join(out, "tex%03d.dds" % t), "wb") as f:
            f.write(dds_header(TEXTURE_SIDE))
            f.write(pixels(rng, TEXTURE_BYTES, share, four_levels))

    for s in range(small):
        kind = SMALL_KINDS[s % len(SMALL_KINDS)]
        length = rng.randint(1024, 48 * 1024)
        with open(os.path.join(out, "s%04d.%s" % (s, kind)), "wb") as f:
            f.write(pixels(rng, length, rng.random(), sixteen_levels))


if __name__ == "__main__":
    main()
