"""Editing: each edit writes what the zra command writes, atomically."""

import os
import shutil
import subprocess

import numpy
import pytest
from PIL import Image

import zra
from conftest import BIN, SAMPLES, build_archive, packed


def zra_tool(*args):
    if BIN is None:
        pytest.skip("ZRA_BIN_DIR not set")
    subprocess.run([str(BIN / "zra"), *map(str, args)], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


@pytest.fixture
def work(tmp_path, samples_archive):
    """Two copies of the samples' archive, a folder of new and changed files, an overlay."""
    for name in ("mine.zra", "theirs.zra"):
        shutil.copy(samples_archive, tmp_path / name)
    changed = tmp_path / "changed"
    changed.mkdir()
    (changed / "ROAD.BMP").write_bytes((SAMPLES / "Road.bmp").read_bytes()[:-1] + b"\x01")
    (changed / "WHEEL.ZMD").write_bytes((SAMPLES / "Wheel.ZMD").read_bytes())  # unchanged
    (changed / "AAA_NEW.TGA").write_bytes(b"new tga")
    (changed / "README.TXT").write_bytes(b"of no pattern, left out")
    picture = numpy.zeros((8, 8, 4), numpy.uint8)
    picture[..., 1] = picture[..., 3] = 255
    Image.fromarray(picture).save(tmp_path / "sky.dds.png")
    (tmp_path / "mod.zra").write_bytes(build_archive([
        packed("ROAD.BMP", b"modded road"), packed("EXTRA.DDS", b"extra", kind=55)]))
    return tmp_path


# (what Python does, the zra command line that does the same)
EDITS = {
    "add": (lambda a, w: a.add([w / "changed" / "ROAD.BMP", w / "changed" / "AAA_NEW.TGA"]),
            lambda w, t: ["add", t, w / "changed" / "ROAD.BMP", w / "changed" / "AAA_NEW.TGA"]),
    "add as": (lambda a, w: a.add(w / "changed" / "AAA_NEW.TGA", as_name="smoke.tga"),
               lambda w, t: ["add", "--as", "smoke.tga", t, w / "changed" / "AAA_NEW.TGA"]),
    "add a picture": (lambda a, w: a.add(w / "sky.dds.png"),
                      lambda w, t: ["add", t, w / "sky.dds.png"]),
    "remove": (lambda a, w: a.remove(["*.bmp", "sky.dds"], exclude="road*"),
               lambda w, t: ["remove", t, "*.bmp", "sky.dds", "--exclude", "road*"]),
    "update": (lambda a, w: a.update(w / "changed"),
               lambda w, t: ["update", t, w / "changed"]),
    "update, delete others": (lambda a, w: a.update(w / "changed", delete_others=True),
                              lambda w, t: ["update", "--delete", t, w / "changed"]),
}


@pytest.mark.parametrize("edit", EDITS)
def test_an_edit_writes_what_zra_writes(work, edit):
    python_edit, command = EDITS[edit]
    with zra.open(work / "mine.zra") as archive:
        before = len(archive)
        report = python_edit(archive, work)
        # The archive object reads the new archive from then on.
        assert len(archive) == before + report.added - report.removed
        for entry in archive.entries:
            archive.read(entry.name)
    zra_tool(*command(work, work / "theirs.zra"))
    assert (work / "mine.zra").read_bytes() == (work / "theirs.zra").read_bytes()


def test_merge_writes_what_zra_merge_writes(work):
    report = zra.merge(work / "mine.zra", [work / "mod.zra"], work / "merged.zra")
    assert (report.replaced, report.added) == (1, 1)
    zra_tool("merge", "-o", work / "reference.zra", work / "mine.zra", work / "mod.zra")
    assert (work / "merged.zra").read_bytes() == (work / "reference.zra").read_bytes()
    with zra.open(work / "merged.zra") as merged:
        assert merged.read("ROAD.BMP") == b"modded road"
    # Two overlays giving one name: the last wins, and the conflict is told.
    shutil.copy(work / "mod.zra", work / "mod2.zra")
    report = zra.merge(work / "mine.zra", [work / "mod.zra", work / "mod2.zra"], work / "mine.zra")
    assert dict(report.conflicts)["ROAD.BMP"] == [str(work / "mod.zra"), str(work / "mod2.zra")]


def test_a_dry_run_tells_and_writes_nothing(work):
    before = (work / "mine.zra").read_bytes()
    with zra.open(work / "mine.zra") as archive:
        report = archive.update(work / "changed", dry_run=True)
    assert (report.replaced, report.added, report.removed) == (1, 1, 0)
    assert report.length is None
    changes = {e.name: e.change for e in report.entries}
    assert changes["ROAD.BMP"] == "replaced" and changes["WHEEL.ZMD"] == "kept"
    assert (work / "mine.zra").read_bytes() == before


@pytest.mark.parametrize("stop, raised", [
    (lambda done, total, name: False, zra.CancelledError),
    (lambda done, total, name: 1 / 0 if done == 3 else None, ZeroDivisionError),
])
def test_a_stopped_write_leaves_the_archive_as_it_was(work, stop, raised):
    before = (work / "mine.zra").read_bytes()
    listing = sorted(os.listdir(work))
    with zra.open(work / "mine.zra") as archive:
        with pytest.raises(raised):
            archive.update(work / "changed", progress=stop)
        assert archive.read("ROAD.BMP") == (SAMPLES / "Road.bmp").read_bytes()
    assert (work / "mine.zra").read_bytes() == before
    assert sorted(os.listdir(work)) == listing  # no temporary file left


def test_edit_refusals(work, tmp_path):
    empty = tmp_path / "empty"
    empty.mkdir()
    with pytest.raises(zra.NoMatchError):
        zra.pack(empty, tmp_path / "none.zra")
    assert not (tmp_path / "none.zra").exists()
    with zra.open(work / "mine.zra") as archive:
        with pytest.raises(zra.ArgumentError):
            archive.add(work / "changed" / "README.TXT")
        with pytest.raises(zra.FileError):
            archive.add(work / "changed" / "MISSING.BMP")
        with pytest.raises(zra.EntryNotFoundError):
            archive.remove("*.nothing")


def test_replace_a_texture_with_a_picture(work):
    picture = numpy.zeros((8, 8, 4), numpy.uint8)
    picture[..., 2] = 255
    picture[..., 3] = 255
    with zra.open(work / "mine.zra") as archive:
        format_before = archive["SKY.DDS"].image.format
        report = archive.replace("sky.dds", picture)
        assert (report.replaced, report.added) == (1, 0)
        assert archive["SKY.DDS"].image.format == format_before
        assert (numpy.asarray(archive["SKY.DDS"].pixels()) == picture).all()
        archive.replace("wheel.zmd", b"raw bytes")
        assert archive.read("WHEEL.ZMD") == b"raw bytes"
        # NAME.png is a picture of entry NAME, encoded in its format.
        report = archive.add(work / "sky.dds.png")
        assert report.replaced == 1 and report.notes
        assert archive["SKY.DDS"].image.format == format_before
        green = numpy.asarray(archive["SKY.DDS"].pixels())
        assert (green[..., 1] == 255).all() and (green[..., 0] == 0).all()


def test_an_entry_no_file_may_be_named_can_be_removed(tmp_path):
    path = tmp_path / "bad.zra"
    path.write_bytes(build_archive([packed("../EVIL.BMP", b"evil"), packed("GOOD.BMP", b"good")]))
    with zra.open(path, strict=False) as archive:
        archive.remove("../EVIL.BMP")
        assert archive.namelist() == ["GOOD.BMP"]


@pytest.mark.skipif(os.name != "posix", reason="the turn is a flock on POSIX")
def test_an_edit_waits_for_another_programs_turn_and_keeps_its_edit(work):
    """An edit made while another program holds its turn at the archive starts after it,
    from what that one wrote, so neither edit is lost."""
    import fcntl
    import threading

    target = work / "mine.zra"
    holder = open(target, "rb")
    fcntl.flock(holder, fcntl.LOCK_EX)
    done = threading.Event()

    def add():
        with zra.open(target) as archive:
            archive.add(work / "changed" / "AAA_NEW.TGA")
        done.set()

    thread = threading.Thread(target=add)
    thread.start()
    assert not done.wait(0.5), "the edit did not wait for the turn"
    # The other program's edit, made while it holds the turn.
    shutil.copy(work / "theirs.zra", target.with_suffix(".tmp"))
    with zra.open(target.with_suffix(".tmp")) as other:
        other.remove(["ROAD.BMP"])
    os.replace(target.with_suffix(".tmp"), target)
    holder.close()
    thread.join(30)
    assert done.is_set()
    with zra.open(target) as archive:
        names = [e.name for e in archive.entries]
    assert "AAA_NEW.TGA" in names and "ROAD.BMP" not in names
