"""Read, test, compare, extract and write .zra game-asset archives.

The shape is the standard library's zipfile and tarfile::

    import zra
    with zra.open("game.zra") as archive:
        for entry in archive.entries:
            print(entry.name, entry.size)
        data = archive.read("ROAD.BMP")

Names are looked up with case ignored, by the library's one rule, as every zra tool
looks them up.
Failures raise zra.Error or one of its subclasses: DamagedArchiveError for a damaged
or hostile archive, EntryNotFoundError (also a KeyError) for a name no entry has,
FileError (also an OSError, with errno and filename) for a file that can't be opened,
read or written, ImageError (also a ValueError) for a picture that can't be decoded or
encoded, ExtractError when some entries could not be extracted, ArgumentError (also a
ValueError) and NoMatchError for an edit that can't be done as asked, CancelledError
for a write the progress callback stopped.

Every write (pack, add, remove, replace, update, merge) goes to a temporary file beside
the target, which replaces the target only once complete and synced: on any failure
the old archive is left as it was.

Reading, inflating, compressing, writing and decoding let go of the GIL, so other
Python threads run meanwhile.
"""

from __future__ import annotations

import errno
import io
import os
import tempfile
from dataclasses import dataclass, field
from typing import Callable, Iterable, Iterator, Optional, Sequence, Union

from . import _zra
from ._zra import (
    ArgumentError,
    CancelledError,
    DamagedArchiveError,
    EntryNotFoundError,
    Error,
    FileError,
    ImageError,
    NoMatchError,
    Pixels,
)

__all__ = [
    "Archive",
    "ArgumentError",
    "CancelledError",
    "EditReport",
    "EditedEntry",
    "Encoded",
    "NoMatchError",
    "DamagedArchiveError",
    "Diff",
    "Entry",
    "EntryNotFoundError",
    "Error",
    "ExtractError",
    "FileError",
    "ImageError",
    "ImageInfo",
    "Pixels",
    "Verdict",
    "decode_png",
    "merge",
    "open",
    "pack",
]

PathLike = Union[str, "os.PathLike[str]"]
# Called as progress(done, total, name) after each entry. Returning False stops the work
# (CancelledError), and so does raising, whose exception is the one raised; a write
# leaves its target as it was either way.
Progress = Callable[[int, int, str], Optional[bool]]


class ExtractError(Error):
    """Some entries were not extracted; the others were.

    ``failures`` lists ``(name, reason)`` for each entry left out, ``written`` the
    paths of the files that were written.
    """

    def __init__(self, message: str, failures: list[tuple[str, str]], written: list[str]):
        super().__init__(message)
        self.failures = failures
        self.written = written
        self.entry = None


@dataclass(frozen=True)
class ImageInfo:
    """What an image entry's header says."""

    format: str  # "BMP", "TGA", "JPEG", "DDS/DXT1", "DDS/RGBA32", ...
    width: int
    height: int
    mips: int  # levels stored, the top one included
    alpha: bool  # the format stores an alpha channel


@dataclass(frozen=True)
class Verdict:
    """What a check of one entry found."""

    name: str
    ok: bool
    reason: str  # empty when ok


@dataclass
class Diff:
    """How two archives differ, entry by entry, names paired as look-ups pair them."""

    added: list[str] = field(default_factory=list)  # only in the other archive
    removed: list[str] = field(default_factory=list)  # only in this one
    changed: list[str] = field(default_factory=list)  # in both, with other content

    def __bool__(self) -> bool:
        return bool(self.added or self.removed or self.changed)


class Entry:
    """One directory entry, as zipfile.ZipInfo is one member."""

    __slots__ = ("_archive", "index", "name", "kind", "label", "size", "packed_size",
                 "stored", "offset", "_image")

    def __init__(self, archive: "Archive", index: int, facts: dict):
        self._archive = archive
        self.index: int = index
        self.name: str = facts["name"]
        self.kind: int = facts["kind"]
        self.label: str = facts["label"]  # "bmp", "zmd", "tga", "anm/mag", "jpg", "dds" or ""
        self.size: int = facts["size"]  # the content's length
        self.packed_size: int = facts["packed_size"]  # the payload's length
        self.stored: bool = facts["stored"]  # the payload is the content itself
        self.offset: int = facts["offset"]  # from the start of the data area
        self._image: Optional[ImageInfo] = None

    def __repr__(self) -> str:
        return f"<zra.Entry {self.name!r} {self.label or self.kind} {self.size} bytes>"

    def read(self) -> bytes:
        """The entry's content."""
        return self._archive._reader.read(self.index)

    @property
    def image(self) -> Optional[ImageInfo]:
        """The image's facts, or None for an entry that is no image (a model, say).

        Raises ImageError for an image entry whose picture is damaged."""
        if self._image is None:
            if self.label not in ("bmp", "tga", "jpg", "dds"):
                return None
            facts = _zra.probe(self.read(), self.kind, self.name)
            self._image = ImageInfo(facts["format"], facts["width"], facts["height"],
                                    facts["mips"], facts["alpha"])
        return self._image

    def pixels(self) -> Pixels:
        """The picture decoded to 8-bit RGBA (the top mip level of a DDS texture).

        The result shares its memory through the buffer protocol:
        ``numpy.asarray(pixels)`` is a height x width x 4 array, and
        ``PIL.Image.frombuffer("RGBA", pixels.size, pixels, "raw", "RGBA", 0, 1)``
        a picture, neither of them a copy."""
        return _zra.decode(self.read(), self.kind, self.name)

    def encode(self, picture, width: Optional[int] = None, height: Optional[int] = None,
               threads: int = 0) -> "Encoded":
        """The picture encoded in this entry's own format: the same DDS pixel format
        and mip policy, TGA, BMP or JPEG variant.

        ``picture`` is a Pixels, a PIL image, a height x width x 4 uint8 array, or RGBA
        bytes with ``width`` and ``height``."""
        data, w, h = _picture(picture, width, height)
        done = _zra.encode_like(data, w, h, self.read(), self.kind, self.name, threads)
        return Encoded(done["bytes"], done["format"], done["width"], done["height"],
                       done["mips"], done["summary"])


@dataclass(frozen=True)
class Encoded:
    """A picture encoded like an entry's original."""

    data: bytes
    format: str  # "DXT5", "RGBA32", "TGA 32-bit RLE", "BMP 8-bit", "JPEG q85 4:2:0"
    width: int
    height: int
    mips: int
    summary: str  # "DXT5, 512x512, 10 mip levels", then any notes


def _picture(picture, width, height):
    if isinstance(picture, Pixels):
        return picture, picture.width, picture.height
    if hasattr(picture, "mode") and hasattr(picture, "tobytes"):  # a PIL image
        rgba = picture if picture.mode == "RGBA" else picture.convert("RGBA")
        return rgba.tobytes(), rgba.width, rgba.height
    shape = getattr(picture, "shape", None)
    if shape is not None and width is None and height is None:
        if len(shape) != 3 or shape[2] != 4:
            raise ValueError("a picture array is height x width x 4")
        return picture, int(shape[1]), int(shape[0])
    if width is None or height is None:
        raise ValueError("RGBA bytes need a width and a height")
    return picture, int(width), int(height)


def decode_png(data: bytes) -> Pixels:
    """A PNG file's picture as 8-bit RGBA."""
    return _zra.decode_png(data)


class _EntryFile(io.BufferedIOBase):
    """The content of one entry as a read-only binary file."""

    def __init__(self, content: bytes, name: str):
        super().__init__()
        self._data = io.BytesIO(content)
        self.name = name

    def readable(self) -> bool:
        return True

    def seekable(self) -> bool:
        return True

    def read(self, size: Optional[int] = -1) -> bytes:
        return self._data.read(size)

    def read1(self, size: int = -1) -> bytes:
        return self._data.read(size)

    def readinto(self, buffer) -> int:
        return self._data.readinto(buffer)

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        return self._data.seek(offset, whence)

    def tell(self) -> int:
        return self._data.tell()


class Archive:
    """An archive open for reading; a context manager, closed on leaving it.

    ``strict=False`` opens a damaged archive as far as its directory can be read,
    so that ``test()`` can tell what is wrong with each entry."""

    def __init__(self, path: PathLike, strict: bool = True):
        self.path = os.fspath(path)
        self._strict = strict
        self._entries: Optional[list[Entry]] = None
        self._reader = _zra.Reader(os.fsencode(self.path), strict)

    # --- context manager and container --------------------------------------------
    def __enter__(self) -> "Archive":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def close(self) -> None:
        self._reader.close()

    @property
    def closed(self) -> bool:
        return self._reader.closed

    def __repr__(self) -> str:
        state = "closed" if self.closed else f"{len(self)} entries"
        return f"<zra.Archive {self.path!r} {state}>"

    @property
    def entries(self) -> list[Entry]:
        """Every entry, in the archive's order."""
        if self._entries is None:
            self._entries = [Entry(self, i, facts) for i, facts in enumerate(self._reader.entries())]
        return list(self._entries)

    def namelist(self) -> list[str]:
        return [e.name for e in self.entries]

    def __len__(self) -> int:
        return self._reader.count()

    def __iter__(self) -> Iterator[Entry]:
        return iter(self.entries)

    def _find(self, name: str) -> Optional[int]:
        if not isinstance(name, str):
            raise TypeError(f"an entry's name is a str, not {type(name).__name__}")
        if not _encodable(name):
            return None  # no stored name decodes to a lone surrogate
        return self._reader.find(name)

    def __contains__(self, name: object) -> bool:
        return isinstance(name, str) and self._find(name) is not None

    def __getitem__(self, name: str) -> Entry:
        """The first entry of that name, case ignored; EntryNotFoundError if none."""
        found = self._find(name)
        if found is None:
            raise EntryNotFoundError(f"no entry named {name!r}")
        return self._entry(found)

    def get(self, name: str, default=None):
        """The first entry of that name, case ignored, or ``default``."""
        found = self._find(name)
        return default if found is None else self._entry(found)

    def _entry(self, index: int) -> Entry:
        if self._entries is not None:
            return self._entries[index]
        return Entry(self, index, self._reader.entry(index))

    def _index(self, name: Union[str, Entry]) -> int:
        if isinstance(name, Entry):
            if name._archive is not self:
                raise ValueError("an Entry of another archive")
            return name.index
        found = self._find(name)
        if found is None:
            raise EntryNotFoundError(f"no entry named {name!r}")
        return found

    # --- reading --------------------------------------------------------------------
    def read(self, name: Union[str, Entry]) -> bytes:
        """The content of the entry of that name (or that Entry), inflated and checked."""
        return self._reader.read(self._index(name))

    def open(self, name: Union[str, Entry]) -> io.BufferedIOBase:
        """The entry's content as a read-only binary file object."""
        index = self._index(name)
        return _EntryFile(self._reader.read(index), self._entry(index).name)

    def test(self) -> list[Verdict]:
        """Every entry checked as a reader would read it, on every processor."""
        names = [e.name for e in self.entries]
        return [Verdict(names[i], ok, reason) for i, (ok, reason) in enumerate(self._reader.test())]

    def select(self, patterns: Optional[Iterable[str]] = None,
               exclude: Optional[Iterable[str]] = None) -> list[Entry]:
        """The entries whose names match one of ``patterns`` (all when none) and none of
        ``exclude``: shell patterns (* ? [...]), case ignored, as zra takes them."""
        include, excluded = _patterns(patterns), _patterns(exclude)
        return [self._entry(i) for i in _zra.select(self._reader, include, excluded)]

    def extract(self, path: PathLike = ".", patterns: Optional[Iterable[str]] = None,
                exclude: Optional[Iterable[str]] = None, *, overwrite: bool = False,
                lowercase: bool = False, skip_existing: bool = False,
                progress: Optional[Progress] = None) -> list[str]:
        """Writes the chosen entries (see select) into the folder ``path``, made if need
        be, and gives the paths written.

        Each file takes its name only once complete. A name no file may have (a path,
        "..", a drive), a link or file that is the archive itself, and a file already
        there without ``overwrite`` are left alone; when anything was left out, or
        failed, ExtractError says what, after the rest is written (``skip_existing``
        leaves files already there out of it). EntryNotFoundError when patterns were
        given and no entry matches them. ``progress`` returning False (CancelledError)
        or raising stops the run: no entry is started after it, and the files already
        written stay."""
        folder = os.fspath(path)
        include, excluded = _patterns(patterns), _patterns(exclude)
        chosen = _zra.select(self._reader, include, excluded)
        if not chosen:
            if (include or excluded) and len(self):
                raise EntryNotFoundError(f"{self.path}: no entry matches the patterns")
            return []
        os.makedirs(folder, exist_ok=True)
        done = _zra.extract(self._reader, chosen, os.fsencode(folder), overwrite, lowercase, False,
                            progress)
        written, failures = [], []
        for _index, name, status, reason in done:
            if status == "written":
                written.append(os.path.join(folder, name))
            elif status == "exists":
                if not skip_existing:
                    failures.append((name, "exists, not replaced (overwrite=True replaces it)"))
            else:
                failures.append((name, reason))
        if failures:
            first = "; ".join(f"{n}: {r}" for n, r in failures[:3])
            more = f" and {len(failures) - 3} more" if len(failures) > 3 else ""
            raise ExtractError(f"{len(failures)} entries not extracted: {first}{more}",
                               failures, written)
        return written

    # --- editing ------------------------------------------------------------------
    def _edit(self, plan, dry_run: bool, threads: int, progress: Optional[Progress]) -> EditReport:
        report = _carry_out(plan, self.path, dry_run, threads, progress)
        if not dry_run:
            # The archive was replaced: read the new one from here on.
            self._reader.close()
            self._entries = None
            self._reader = _zra.Reader(os.fsencode(self.path), self._strict)
        return report

    def add(self, files: Union[PathLike, Iterable[PathLike]], *, as_name: Optional[str] = None,
            keep_format: bool = False, dry_run: bool = False, threads: int = 0,
            progress: Optional[Progress] = None) -> EditReport:
        """Adds files, each replacing the entries of its name (case ignored) or
        standing where ZraPack would put it, under their own names or, for one file,
        ``as_name``. A file NAME.png is a picture of image entry NAME, encoded in that
        entry's own format; with ``keep_format`` a plain image file is too. Untouched
        entries are copied as they are. ArgumentError for a name of no pattern."""
        names = [os.fspath(files)] if isinstance(files, (str, os.PathLike)) else [os.fspath(f) for f in files]
        for name in names:
            if not os.path.isfile(name):
                raise FileError(errno.ENOENT, os.strerror(errno.ENOENT), name)
        plan = _zra.plan_add(os.fsencode(self.path), [os.fsencode(n) for n in names], as_name or "",
                             keep_format, threads)
        return self._edit(plan, dry_run, threads, progress)

    def replace(self, name: str, content, *, threads: int = 0,
                progress: Optional[Progress] = None) -> EditReport:
        """Replaces entry ``name`` with ``content``: bytes as they are, or a picture (a
        Pixels, a PIL image, a height x width x 4 uint8 array) encoded in the entry's
        own format first (see Entry.encode)."""
        entry = self[name]
        if not isinstance(content, (bytes, bytearray, memoryview)):
            content = entry.encode(content, threads=threads).data
        with tempfile.TemporaryDirectory(prefix="zra-") as folder:
            path = os.path.join(folder, "content" + os.path.splitext(entry.name)[1].lower())
            with io.open(path, "wb") as f:
                f.write(content)
            plan = _zra.plan_add(os.fsencode(self.path), [os.fsencode(path)], entry.name, False,
                                 threads)
            return self._edit(plan, False, threads, progress)

    def remove(self, names: Union[str, Iterable[str]], *, exclude: Optional[Iterable[str]] = None,
               dry_run: bool = False, threads: int = 0,
               progress: Optional[Progress] = None) -> EditReport:
        """Removes the entries named, or matching shell patterns (an entry's own name
        stands for that name alone), less those matching ``exclude``.
        EntryNotFoundError when one matches no entry."""
        plan = _zra.plan_remove(os.fsencode(self.path), _patterns(names), _patterns(exclude))
        return self._edit(plan, dry_run, threads, progress)

    def update(self, folder: PathLike, *, delete_others: bool = False, dry_run: bool = False,
               threads: int = 0, progress: Optional[Progress] = None) -> EditReport:
        """Replaces each entry with the file of its name in ``folder`` where their
        contents differ, adds the folder's new files, and with ``delete_others``
        drops the entries that no file stands for. Unchanged entries are copied."""
        plan = _zra.plan_update(os.fsencode(self.path), os.fsencode(folder), delete_others, threads)
        return self._edit(plan, dry_run, threads, progress)

    def diff(self, other: Union["Archive", PathLike]) -> Diff:
        """How ``other`` differs from this archive, entry by entry."""
        if not isinstance(other, Archive):
            with Archive(other) as opened:
                return self.diff(opened)
        result = Diff()
        # Names are paired as the library looks them up; of several entries of one
        # name, the first stands for it, as a look-up finds it.
        for e in self.entries:
            if self._find(e.name) != e.index:
                continue
            match = other._find(e.name)
            if match is None:
                result.removed.append(e.name)
            elif not self._reader.same_content(e.index, other._reader, match):
                result.changed.append(e.name)
        for e in other.entries:
            if other._find(e.name) == e.index and self._find(e.name) is None:
                result.added.append(e.name)
        return result


def _encodable(text: str) -> bool:
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


def _patterns(patterns: Optional[Iterable[str]]) -> list[str]:
    if patterns is None:
        return []
    listed = [patterns] if isinstance(patterns, str) else list(patterns)
    for pattern in listed:
        if not isinstance(pattern, str) or not _encodable(pattern):
            raise ValueError(f"{pattern!r} is no pattern a name can match")
    return listed


def open(path: PathLike, strict: bool = True) -> Archive:  # noqa: A001 - as zipfile's
    """Opens the archive at ``path`` for reading (see Archive)."""
    return Archive(path, strict)


@dataclass(frozen=True)
class EditedEntry:
    """One entry of the archive an edit wrote."""

    name: str
    change: str  # "added", "kept", "replaced"; "compared" in a dry run not yet settled
    copied: bool  # its payload was copied as it was, not compressed anew
    damage: str  # why the copied payload is damaged, or empty


@dataclass(frozen=True)
class EditReport:
    """What an edit did, or with dry_run would do."""

    replaced: int
    added: int
    removed: int
    kept: int
    entries: list[EditedEntry]  # the new archive's, in order
    removed_names: list[str]  # entries of the old archive that are gone
    notes: list[str]  # what was done to pictures, one line each
    conflicts: list[tuple[str, list[str]]]  # merge: a name and the overlays giving it
    length: Optional[int]  # bytes written; None in a dry run

    @property
    def damaged(self) -> list[EditedEntry]:
        """The copied entries whose payloads are damaged (copied as they stood)."""
        return [e for e in self.entries if e.damage]


def _carry_out(plan, path: str, dry_run: bool, threads: int, progress: Optional[Progress],
               paths: Sequence[str] = ()) -> EditReport:
    done = plan.report() if dry_run else plan.write(os.fsencode(path), threads, progress)
    return EditReport(
        done["replaced"], done["added"], done["removed"], done["kept"],
        [EditedEntry(*e) for e in done["entries"]], list(done["removed_names"]),
        list(done["notes"]),
        [(name, [paths[i] for i in which]) for name, which in done["conflicts"]],
        done.get("length"))


def pack(folder: PathLike, path: PathLike, *, threads: int = 0,
         progress: Optional[Progress] = None) -> EditReport:
    """Packs every file of ``folder`` that the packer takes (*.bmp, *.zmd, *.tga,
    *.anm, *.mag, *.jpg, *.dds) into the archive ``path``, byte for byte as ZraPack
    does, on ``threads`` threads (0: every processor). NoMatchError for a folder with
    no such file."""
    return _carry_out(_zra.plan_pack(os.fsencode(folder)), os.fspath(path), False, threads, progress)


def merge(base: PathLike, overlays: Iterable[PathLike], out: PathLike, *, dry_run: bool = False,
          threads: int = 0, progress: Optional[Progress] = None) -> EditReport:
    """Writes ``out``: the entries of ``base``, each overlay's in turn replacing those
    of the same name (case ignored) or added where ZraPack would put them; the last
    overlay that has a name wins (``conflicts`` tells which). Payloads are copied, not
    compressed anew. ``out`` may be ``base`` itself."""
    paths = [os.fspath(base)] + [os.fspath(o) for o in overlays]
    return _carry_out(_zra.plan_merge([os.fsencode(p) for p in paths]), os.fspath(out), dry_run,
                      threads, progress, paths)
