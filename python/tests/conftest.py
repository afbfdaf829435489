"""Fixtures: the samples folder the C++ tests pack, its archive, and hand-built
archives, sound or damaged, written field by field here rather than by the library."""

import os
import pathlib
import shutil
import struct
import zlib

import pytest

import zra

ROOT = pathlib.Path(__file__).resolve().parents[2]
SAMPLES = ROOT / "samples"
# The built programs (ZraPack, zra), when the test command says where they are.
BIN = pathlib.Path(os.environ["ZRA_BIN_DIR"]) if os.environ.get("ZRA_BIN_DIR") else None


def build_archive(entries, count=None, tail=b""):
    """An archive's bytes from (name, payload, size, kind) tuples; `size` None means
    the payload's own length. `count` overrides the header's entry count."""
    directory, data = b"", b""
    for name, payload, size, kind in entries:
        raw = name if isinstance(name, bytes) else name.encode("cp1252")
        directory += struct.pack("<iiii", kind, len(data), len(payload) if size is None else size,
                                 len(payload))
        directory += raw.ljust(240, b"\0")[:240]
        data += payload
    data += tail
    header = b"TAVRINMAS10".ljust(16, b"\0")
    header += struct.pack("<Ii", len(entries) if count is None else count, len(data))
    return header + directory + data


def packed(name, content, kind=18, level=9):
    """An entry whose payload is the zlib stream of `content`."""
    return (name, zlib.compress(content, level), len(content), kind)


@pytest.fixture(scope="session")
def samples_archive(tmp_path_factory):
    path = tmp_path_factory.mktemp("samples") / "samples.zra"
    zra.pack(SAMPLES, path)
    return path


@pytest.fixture
def samples_copy(tmp_path):
    folder = tmp_path / "samples"
    shutil.copytree(SAMPLES, folder)
    return folder


@pytest.fixture
def write(tmp_path):
    """write(name, bytes) -> the path of a file holding them."""

    def put(name, content):
        path = tmp_path / name
        path.write_bytes(content)
        return path

    return put
