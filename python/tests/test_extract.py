"""Extracting by pattern into a folder, and what it leaves alone."""

import os

import pytest

import zra
from conftest import build_archive, packed


@pytest.fixture
def archive_path(write):
    return write("mod.zra", build_archive([
        packed("ROAD.BMP", b"road"), packed("SKY.DDS", b"sky"), packed("SIGN.TGA", b"sign"),
        packed("CAR.ZMD", b"car", kind=17)]))


@pytest.mark.parametrize("patterns, exclude, expected", [
    (None, None, ["CAR.ZMD", "ROAD.BMP", "SIGN.TGA", "SKY.DDS"]),
    (["*.bmp", "*.dds"], None, ["ROAD.BMP", "SKY.DDS"]),
    ("s*", None, ["SIGN.TGA", "SKY.DDS"]),
    (None, ["*.zmd"], ["ROAD.BMP", "SIGN.TGA", "SKY.DDS"]),
    (["[rs]*"], ["*.tga"], ["ROAD.BMP", "SKY.DDS"]),
])
def test_extract_writes_the_chosen_entries(archive_path, tmp_path, patterns, exclude, expected):
    out = tmp_path / "out" / "deeper"
    with zra.open(archive_path) as archive:
        written = archive.extract(out, patterns, exclude)
        assert sorted(os.path.basename(p) for p in written) == expected
        assert sorted(os.listdir(out)) == expected
        for name in expected:
            assert (out / name).read_bytes() == archive.read(name)


def test_no_match_is_an_error(archive_path, tmp_path):
    with zra.open(archive_path) as archive, pytest.raises(zra.EntryNotFoundError):
        archive.extract(tmp_path, ["*.jpg"])


def test_files_there_are_kept_unless_overwrite(archive_path, tmp_path):
    (tmp_path / "ROAD.BMP").write_bytes(b"mine")
    with zra.open(archive_path) as archive:
        with pytest.raises(zra.ExtractError) as caught:
            archive.extract(tmp_path, "*.bmp")
        assert caught.value.failures[0][0] == "ROAD.BMP"
        assert (tmp_path / "ROAD.BMP").read_bytes() == b"mine"
        assert archive.extract(tmp_path, "*.bmp", skip_existing=True) == []
        archive.extract(tmp_path, "*.bmp", overwrite=True)
        assert (tmp_path / "ROAD.BMP").read_bytes() == b"road"


def test_a_link_in_the_folder_is_replaced_not_followed(archive_path, tmp_path):
    outside = tmp_path / "outside.txt"
    outside.write_bytes(b"keep")
    out = tmp_path / "out"
    out.mkdir()
    (out / "ROAD.BMP").symlink_to(outside)
    with zra.open(archive_path) as archive:
        archive.extract(out, "road.bmp", overwrite=True)
    assert outside.read_bytes() == b"keep"
    assert not (out / "ROAD.BMP").is_symlink()
    assert (out / "ROAD.BMP").read_bytes() == b"road"


def test_the_archive_itself_is_never_overwritten(tmp_path):
    path = tmp_path / "SELF.BMP"
    path.write_bytes(build_archive([packed("SELF.BMP", b"not the archive"), packed("OK.BMP", b"ok")]))
    before = path.read_bytes()
    with zra.open(path) as archive, pytest.raises(zra.ExtractError) as caught:
        archive.extract(tmp_path, overwrite=True)
    assert caught.value.failures == [("SELF.BMP", "would replace the archive itself")]
    assert caught.value.written == [str(tmp_path / "OK.BMP")]
    assert path.read_bytes() == before


def test_hostile_names_are_refused_and_the_rest_written(tmp_path):
    path = tmp_path / "names.zra"
    path.write_bytes(build_archive([packed(n, b"x") for n in ("../UP.BMP", "A/B.BMP", "C:D.BMP", "..", "FINE.BMP")]))
    out = tmp_path / "out"
    with zra.open(path, strict=False) as archive, pytest.raises(zra.ExtractError) as caught:
        archive.extract(out)
    assert sorted(n for n, _ in caught.value.failures) == ["..", "../UP.BMP", "A/B.BMP", "C:D.BMP"]
    assert os.listdir(out) == ["FINE.BMP"]
    assert sorted(os.listdir(tmp_path)) == ["names.zra", "out"]


def test_entries_of_one_name_keep_the_first_or_with_overwrite_the_last(write, tmp_path):
    path = write("dup.zra", build_archive([packed("A.BMP", b"1"), packed("a.bmp", b"2"), packed("A.BMP", b"3")]))
    with zra.open(path) as archive:
        with pytest.raises(zra.ExtractError):
            archive.extract(tmp_path / "keep")
        assert (tmp_path / "keep" / "A.BMP").read_bytes() == b"1"
        archive.extract(tmp_path / "last", overwrite=True)
        assert (tmp_path / "last" / "A.BMP").read_bytes() == b"3"


def test_progress_is_called_for_each_entry_and_may_stop_the_run(archive_path, tmp_path):
    seen = []
    with zra.open(archive_path) as archive:
        archive.extract(tmp_path / "a", progress=lambda done, total, name: seen.append((done, total)))
        assert sorted(seen) == [(1, 4), (2, 4), (3, 4), (4, 4)]
    many = tmp_path / "many.zra"
    many.write_bytes(build_archive([packed(f"F{i:03}.BMP", b"x" * i) for i in range(300)]))
    with zra.open(many) as archive:
        for stop, raised in ((lambda *_: False, zra.CancelledError),
                             (lambda *_: (_ for _ in ()).throw(KeyboardInterrupt), KeyboardInterrupt)):
            out = tmp_path / raised.__name__
            with pytest.raises(raised):
                archive.extract(out, progress=stop)
            # Only the entries already under way when it stopped were written.
            assert 0 < len(os.listdir(out)) < 300
