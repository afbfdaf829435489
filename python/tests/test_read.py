"""Reading: the entries, the name rule, contents, file objects, test and diff."""

import errno
import io
import os
import random
import subprocess
import zlib

import pytest

import zra
from conftest import BIN, SAMPLES, build_archive, packed


def ascii_upper(name):
    return name.translate(str.maketrans("abcdefghijklmnopqrstuvwxyz", "ABCDEFGHIJKLMNOPQRSTUVWXYZ"))


def sample_files():
    return {ascii_upper(p.name): p for p in SAMPLES.iterdir() if p.is_file()}


def test_pack_writes_what_zrapack_writes(samples_archive, tmp_path):
    if BIN is None:
        pytest.skip("ZRA_BIN_DIR not set")
    reference = tmp_path / "reference.zra"
    subprocess.run([str(BIN / "ZraPack"), str(SAMPLES), str(reference)], check=True,
                   stdout=subprocess.DEVNULL)
    assert samples_archive.read_bytes() == reference.read_bytes()


def test_entries_and_contents_match_the_samples(samples_archive):
    files = sample_files()
    with zra.open(samples_archive) as archive:
        entries = archive.entries
        assert sorted(e.name for e in entries) == sorted(n for n in files if n.split(".")[-1] in
                                                        ("BMP", "ZMD", "TGA", "ANM", "MAG", "JPG", "DDS"))
        offset = 0
        for entry in entries:
            content = files[entry.name].read_bytes()
            assert archive.read(entry.name) == content
            assert entry.read() == content
            assert entry.size == len(content)
            assert entry.offset == offset
            assert entry.stored == (entry.size == entry.packed_size)
            offset += entry.packed_size
        labels = {e.name: e.label for e in entries}
        assert labels["ROAD.BMP"] == "bmp" and labels["TOWN_MAP.MAG"] == "anm/mag"
        assert archive["road.bmp"].kind == 18


def test_names_are_looked_up_with_case_ignored(samples_archive):
    with zra.open(samples_archive) as archive:
        assert archive["Road.Bmp"].name == "ROAD.BMP"
        assert archive.get("sKy.dDs").name == "SKY.DDS"
        # Names beyond ASCII are stored in Windows-1252 and given back as str; the
        # packer upper-cases ASCII letters alone.
        assert archive["brücke.dds"].name == "BRüCKE.DDS"
        assert "road.bmp" in archive and "nothing.bmp" not in archive
        assert archive.get("nothing.bmp") is None
        assert archive.get("nothing.bmp", 7) == 7
        for call in (lambda: archive["nothing.bmp"], lambda: archive.read("nothing.bmp"),
                     lambda: archive.open("nothing.bmp")):
            with pytest.raises(zra.EntryNotFoundError) as caught:
                call()
            assert isinstance(caught.value, KeyError) and isinstance(caught.value, zra.Error)


def test_look_ups_answer_as_the_library_rule(write):
    # Names that differ in the case of ASCII letters, of letters beyond ASCII, or in a
    # letter: whichever of them the library takes for one name, the index must agree.
    names = ["\xc9T\xc9.BMP", "\xe9t\xe9.bmp", "\xc9T\xe9.BMP", "ETE.BMP", "\x8a.BMP", "\x9a.bmp", "\xd7.BMP", "\xf7.BMP"]
    path = write("cases.zra", build_archive([packed(n.encode("latin-1"), n.encode("latin-1")) for n in names]))
    queries = [n.encode("latin-1").decode("cp1252") for n in names]
    queries += [q.upper() for q in queries] + [q.lower() for q in queries] + ["ete.bmp", "ÉTÉ.BMP", "nothing"]
    with zra.open(path, strict=False) as archive:
        for query in queries:
            assert archive._reader.find(query) == archive._reader.find_scan(query), query


def test_first_of_two_equal_names_wins(write):
    path = write("twice.zra", build_archive([packed("A.BMP", b"first"), packed("a.bmp", b"second")]))
    with zra.open(path) as archive:
        assert archive.read("A.BMP") == b"first"
        assert archive["a.bmp"].index == 0


def test_open_gives_a_seekable_binary_file(samples_archive):
    with zra.open(samples_archive) as archive:
        content = archive.read("SIGN.TGA")
        with archive.open("sign.tga") as f:
            assert isinstance(f, io.BufferedIOBase)
            assert f.read(4) == content[:4]
            f.seek(-3, io.SEEK_END)
            assert f.read() == content[-3:]
            f.seek(0)
            assert f.read() == content


def test_a_closed_archive_refuses_to_read(samples_archive):
    archive = zra.open(samples_archive)
    entry = archive["ROAD.BMP"]
    archive.close()
    assert archive.closed
    with pytest.raises(ValueError):
        archive.read("ROAD.BMP")
    with pytest.raises(ValueError):
        entry.read()
    archive.close()  # twice is fine, as for files


@pytest.mark.parametrize("make, number", [
    (lambda tmp: tmp / "missing.zra", errno.ENOENT),
    (lambda tmp: tmp, errno.EISDIR),
])
def test_a_file_error_is_an_oserror_with_errno_and_filename(tmp_path, make, number):
    path = make(tmp_path)
    with pytest.raises(zra.FileError) as caught:
        zra.open(path)
    error = caught.value
    assert isinstance(error, OSError) and isinstance(error, zra.Error)
    assert error.errno == number
    assert error.filename == str(path)


def test_test_tells_each_damaged_entry(write):
    good = packed("GOOD.BMP", b"content" * 10)
    stream = bytearray(zlib.compress(b"x" * 100, 9))
    stream[-1] ^= 0xFF  # the checksum
    path = write("damaged.zra", build_archive([
        good, ("BADSUM.BMP", bytes(stream), 100, 18), packed("SHORT.BMP", b"y" * 50)[:2] + (60, 18)]))
    with pytest.raises(zra.DamagedArchiveError):
        zra.open(path).read("BADSUM.BMP")
    with zra.open(path) as archive:
        verdicts = {v.name: v for v in archive.test()}
    assert verdicts["GOOD.BMP"].ok and verdicts["GOOD.BMP"].reason == ""
    assert not verdicts["BADSUM.BMP"].ok and verdicts["BADSUM.BMP"].reason
    assert not verdicts["SHORT.BMP"].ok and "shorter" in verdicts["SHORT.BMP"].reason


def test_diff_tells_added_removed_and_changed(write):
    a = write("a.zra", build_archive([packed("SAME.BMP", b"s" * 40), packed("GONE.BMP", b"g"),
                                      packed("EDIT.BMP", b"old")]))
    # The same content packed another way is no change.
    b = write("b.zra", build_archive([("SAME.BMP", zlib.compress(b"s" * 40, 1), 40, 18),
                                      packed("EDIT.BMP", b"new"), packed("NEW.BMP", b"n")]))
    with zra.open(a) as archive:
        diff = archive.diff(b)
        assert (diff.added, diff.removed, diff.changed) == (["NEW.BMP"], ["GONE.BMP"], ["EDIT.BMP"])
        assert diff
        assert not archive.diff(a)


def test_a_stored_payload_that_is_a_stream_of_its_size_is_inflated(write):
    # Content whose level-9 stream is exactly as long as itself: a packer that stored
    # the stream anyway wrote equal sizes, and readers inflate it.
    rng = random.Random(5)
    content = bytes(rng.getrandbits(8) for _ in range(200)) + b"\0" * 21
    stream = zlib.compress(content, 9)
    assert len(stream) == len(content)
    looks_like = b"\x78\xda" + b"not a stream" * 3  # a zlib header, then no stream
    path = write("stored.zra", build_archive([("S.BMP", stream, None, 18),
                                              ("T.BMP", looks_like, None, 18)]))
    with zra.open(path) as archive:
        assert archive.read("S.BMP") == content
        assert archive.read("T.BMP") == looks_like


def test_paths_of_any_bytes_and_names_no_entry_can_have(tmp_path):
    # A file name that is not UTF-8 reaches Python as surrogates, and goes back as its bytes.
    folder = tmp_path / os.fsdecode(b"\xff\xfe")
    folder.mkdir()
    path = folder / os.fsdecode(b"\xe9.zra")
    path.write_bytes(build_archive([packed("A.BMP", b"a")]))
    with zra.open(path) as archive:
        assert archive.extract(folder) == [os.path.join(str(folder), "A.BMP")]
        for name in ("\ud800", "A.BMP\0", "A\u4e00.BMP"):
            assert name not in archive and archive.get(name) is None
            with pytest.raises(zra.EntryNotFoundError):
                archive.read(name)
        with pytest.raises(ValueError):
            archive.extract(folder, ["\ud800"])
    missing = folder / os.fsdecode(b"\xe9missing.zra")
    with pytest.raises(zra.FileError) as caught:
        zra.open(missing)
    assert caught.value.filename == str(missing)
