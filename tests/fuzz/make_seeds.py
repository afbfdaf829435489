#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into tests/fuzz/corpus/<target>/.

Usage: tests/fuzz/make_seeds.py ZRAPACK

ZRAPACK is a built ZraPack; it packs a tiny folder into the first seed of unpack_fuzz.
The other seeds are built here byte by byte, many of them damaged on purpose. The
seeds are committed; run this again only to change them.
"""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")


def deflate(data, level=9, strategy=zlib.Z_DEFAULT_STRATEGY, zdict=None):
    c = zlib.compressobj(level, zlib.DEFLATED, 15, 8, strategy, **({"zdict": zdict} if zdict else {}))
    return c.compress(data) + c.flush()


def archive(entries, count=None, tail=b""):
    """entries: (name, kind, size, packed_size, payload, offset or None for the true one)."""
    directory, data = b"", b""
    for name, kind, size, packed, payload, offset in entries:
        at = len(data) if offset is None else offset
        data += payload
        field = name[:240].ljust(240, b"\0")
        directory += struct.pack("<iiii", kind, at, size, packed) + field
    n = len(entries) if count is None else count
    header = b"TAVRINMAS10".ljust(16, b"\0") + struct.pack("<Ii", n, len(data) + len(tail))
    return header + directory + data + tail


def packed(name, content, kind=18):
    stream = deflate(content)
    return (name, kind, len(content), len(stream), stream, None)


def stored(name, content, kind=18):
    return (name, kind, len(content), len(content), content, None)


def raw(name, size, packed_size, payload=b"", offset=None, kind=18):
    return (name, kind, size, packed_size, payload, offset)


def write(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def unpack_seeds(zrapack):
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "src")
        os.mkdir(src)
        for name, content in [(b"road.bmp", b"road " * 40), (b"Sky.DDS", bytes(range(64))),
                              (b"empty.tga", b""), (b"walk.anm", b"w"), (b"caf\xc3\xa9.jpg", b"cafe")]:
            with open(os.path.join(os.fsencode(src), name), "wb") as f:
                f.write(content)
        subprocess.run([zrapack, src, os.path.join(tmp, "game.zra")], check=True,
                       stdout=subprocess.DEVNULL)
        with open(os.path.join(tmp, "game.zra"), "rb") as f:
            write("unpack_fuzz", "packed_by_zrapack.zra", f.read())

    text = b"the quick brown fox jumps over the lazy dog " * 8
    stream = deflate(text)
    damaged = bytearray(stream)
    damaged[2] = 0xFF  # first block of the reserved type 3
    write("unpack_fuzz", "payload_kinds.zra", archive([
        packed(b"INFLATED.BMP", text),
        stored(b"STORED.BMP", b"RAWDATA"),
        (b"STREAM_KEPT.ZMD", 17, len(stream), len(stream), stream, None),
        raw(b"EMPTY.TGA", 0, 8, deflate(b"")),
        raw(b"NOTHING.TGA", 0, 0),
        raw(b"SMALL_SIZE.MAG", 1, len(stream), stream, kind=31),
        raw(b"NO_SIZE.JPG", 0, len(stream), stream, kind=22),
        raw(b"HUGE_SIZE.DDS", 0x7FFFFFFF, len(stream), stream, kind=55),
    ]))
    write("unpack_fuzz", "stream_failures.zra", archive([
        raw(b"NEGATIVE_SIZE.BMP", -1, len(stream), stream),
        raw(b"NO_PAYLOAD.BMP", 10, 0),
        raw(b"DAMAGED.BMP", len(text), len(damaged), bytes(damaged)),
        raw(b"CUT.BMP", len(text), 20, stream[:20]),
        raw(b"DICTIONARY.BMP", 100, 8, b"\x78\xbb\x00\x00\x00\x01\x03\x00"),
        packed(b"LAST.BMP", b"last"),
    ]))
    write("unpack_fuzz", "names.zra", archive([
        stored(n, b"x") for n in [b"", b".", b"..", b"A/B", b"A\\B", b"C:X", b"case.pak",
                                  b"Case.Pak", b"lower.bmp", b"\x80\x81\x9f\xe9.BMP", b"N" * 240]
    ]))
    write("unpack_fuzz", "past_the_end.zra",
          archive([stored(b"FIRST.BMP", b"first"), raw(b"BAD.BMP", 1000, 1000, offset=5)]))
    write("unpack_fuzz", "negative_offset.zra",
          archive([stored(b"FIRST.BMP", b"first"), raw(b"BAD.BMP", 10, 10, offset=-1000)]))
    write("unpack_fuzz", "short_directory.zra", archive([stored(b"A.BMP", b"a")], count=3))
    write("unpack_fuzz", "no_entries.zra", archive([], tail=b"leftover bytes"))


def decompress_seeds():
    def seed(name, estimate, stream):
        # The target reads the estimate from 4 little-endian bytes; 0xFF on top is negative.
        write("decompress_fuzz", name, struct.pack("<I", estimate) + stream)

    text = b"the quick brown fox jumps over the lazy dog " * 20
    seed("empty_stream", 0, deflate(b""))
    seed("level9_exact_estimate", len(text), deflate(text))
    seed("level9_no_estimate", 0, deflate(text) + b"TRAILING")
    seed("level0_stored_blocks", 100, deflate(text[:300], level=0))
    # Fixed-code blocks with length codes, so mutations reach the fixed tables' edges.
    seed("fixed_codes_runs", 3000, deflate(b"a" * 2000 + text[:200], level=1, strategy=zlib.Z_FIXED))
    seed("cut_short", len(text), deflate(text)[:30])
    seed("preset_dictionary", 200, deflate(b"dictionary words", zdict=b"dictionary"))
    seed("negative_estimate", 0xFF000000, deflate(b"x"))


def names_seeds():
    # The target takes its collation choice from the last byte and splits the rest in
    # three strings at each backslash that is not doubled.
    for name, data in [
        ("ascii", b"road_1.bmp\\ROAD_2.BMP\\_x.bmp\x01"),
        ("cp1252_high", b"caf\xe9.tga\\\x80\x81\x8d\x8f\x90\x9d\x9f\\\xff\x00"),
        ("utf8", b"caf\xc3\xa9.jpg\\\xe2\x82\xac\xf0\x9f\x98\x80\\CAF\xc3\x89.JPG\x01"),
        ("not_utf8", b"\xc0\xaf\xed\xa0\x80\\\xe2\x82\\a\xe9z\x00"),
        ("long", b"n" * 300 + b"\\" + b"N" * 237 + b"\\\x01"),
    ]:
        write("names_fuzz", name, data)


def view_seeds():
    # Raw requests to the gallery, whose Host is 127.0.0.1:0 in the target.
    host = b"Host: 127.0.0.1:0\r\n"
    for name, data in [
        ("page", b"GET / HTTP/1.1\r\n" + host + b"\r\n"),
        ("entries", b"GET /api/entries?offset=2&limit=3&filter=orb+dds&kind=dds HTTP/1.1\r\n"
         + host + b"\r\n"),
        ("entry", b"GET /api/entry/5 HTTP/1.1\r\n" + host + b"\r\n"),
        ("thumb", b"GET /entry/5/thumb.png HTTP/1.1\r\n" + host
         + b"Sec-Fetch-Site: same-origin\r\n\r\n"),
        ("range", b"GET /entry/0/raw HTTP/1.1\r\n" + host + b"Range: bytes=10-19\r\n\r\n"),
        ("suffix_range", b"HEAD /entry/13/raw HTTP/1.1\r\n" + host + b"Range: bytes=-20\r\n\r\n"),
        ("many_ranges", b"GET /entry/2/raw HTTP/1.1\r\n" + host
         + b"Range: bytes=0-,5-9,-3\r\nIf-Range: x\r\n\r\n"),
        ("past_end", b"GET /entry/13/raw HTTP/1.1\r\n" + host + b"Range: bytes=999999999-\r\n\r\n"),
        ("cross_site", b"GET /entry/8/full.png HTTP/1.1\r\n" + host
         + b"Origin: http://attacker.example\r\nSec-Fetch-Site: cross-site\r\n\r\n"),
        ("tricks", b"GET /entry/%31/../raw?x=%zz HTTP/1.1\r\nHost: localhost:0\r\n"
         + b"If-None-Match: \"x\"\r\n\r\n"),
    ]:
        write("view_fuzz", name, data)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    if os.path.isdir(CORPUS):
        shutil.rmtree(CORPUS)
    unpack_seeds(sys.argv[1])
    decompress_seeds()
    names_seeds()
    view_seeds()


if __name__ == "__main__":
    main()
