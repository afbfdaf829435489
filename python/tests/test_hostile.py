"""Damaged and hostile archives: every one fails with a zra.Error, never a crash, and
none makes the reader hold what its header claims."""

import resource
import struct
import zlib

import pytest

import zra
from conftest import build_archive, packed

HEADER = b"TAVRINMAS10".ljust(16, b"\0")


def bomb():
    # 2 GiB claimed from a few hundred bytes; the stream really inflates to 64 MiB.
    stream = zlib.compress(b"\0" * (64 << 20), 9)
    return build_archive([("BOMB.BMP", stream, 0x7FFFFFFF, 18)])


def overlapping():
    one = zlib.compress(b"a" * 1000, 9)
    archive = bytearray(build_archive([("A.BMP", one, 1000, 18), ("B.BMP", one, 1000, 18)]))
    # B's offset made A's: one payload behind two entries.
    struct.pack_into("<i", archive, 24 + 256 + 4, 0)
    return bytes(archive)


CASES = {
    # name: (archive bytes, fails on open?)
    "empty file": (b"", True),
    "header cut short": (HEADER[:10], True),
    "count past the file": (HEADER + struct.pack("<Ii", 1000, 0), True),
    "count past 2 GiB of directory": (HEADER + struct.pack("<Ii", 0xFFFFFFFF, 0), True),
    "payload outside the file": (build_archive([("A.BMP", b"x" * 10, None, 18)])[:-5], True),
    "negative sizes": (build_archive([("A.BMP", b"", -5, 18)]), True),
    "name with a path": (build_archive([packed("../EVIL.BMP", b"evil")]), True),
    "name empty": (build_archive([packed("", b"x")]), True),
    "not a stream": (build_archive([("A.BMP", b"\x78\x9c garbage", 100, 18)]), False),
    "stream longer than its size": (build_archive([packed("A.BMP", b"z" * 1000)[:2] + (10, 18)]), False),
    "bytes after the stream": (build_archive([("A.BMP", zlib.compress(b"q" * 99) + b"junk", 99, 18)]), False),
    "stream cut short": (build_archive([("A.BMP", zlib.compress(b"c" * 1000)[:-6], 1000, 18)]), False),
    "stream one byte longer than its size": (build_archive([packed("A.BMP", b"l" * 100)[:2] + (99, 18)]), False),
    "stream one byte shorter than its size": (build_archive([packed("A.BMP", b"s" * 100)[:2] + (101, 18)]), False),
    "bomb": (bomb(), False),
    "overlapping payloads": (overlapping(), True),
}


@pytest.mark.parametrize("name", CASES)
def test_hostile_archive_fails_with_a_zra_error(name, tmp_path):
    data, fails_on_open = CASES[name]
    path = tmp_path / "hostile.zra"
    path.write_bytes(data)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    if fails_on_open:
        with pytest.raises(zra.DamagedArchiveError):
            zra.open(path)
    else:
        with zra.open(path) as archive:
            verdicts = archive.test()
            assert not any(v.ok for v in verdicts)
            for entry in archive.entries:
                with pytest.raises(zra.DamagedArchiveError) as caught:
                    archive.read(entry.name)
                assert caught.value.entry == entry.index
                # read inflates on its own path; it fails as the library's check does.
                assert str(caught.value) == verdicts[entry.index].reason
            with pytest.raises(zra.ExtractError):
                archive.extract(tmp_path / "out")
            assert list((tmp_path / "out").iterdir()) == []
    # Opened without the checks, the directory is read as far as it can be and each
    # entry tested; whatever fails, fails as a zra.Error.
    try:
        with zra.open(path, strict=False) as archive:
            verdicts = archive.test()
            assert len(verdicts) == len(archive)
    except zra.Error:
        pass
    # Nothing near the 2 GiB a header claims was reserved (ru_maxrss is in KiB).
    grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
    assert grown < 256 << 10
