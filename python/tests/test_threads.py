"""The GIL is let go while the library works: another Python thread keeps running."""

import random
import threading
import zlib

import zra
from conftest import build_archive


def count_while(work):
    """How far a counting Python thread gets while `work` runs on this one."""
    state = {"count": 0, "stop": False}

    def counter():
        while not state["stop"]:
            state["count"] += 1

    thread = threading.Thread(target=counter)
    thread.start()
    try:
        while state["count"] == 0:
            pass
        before = state["count"]
        work()
        return state["count"] - before
    finally:
        state["stop"] = True
        thread.join()


def test_reading_lets_other_threads_run(tmp_path):
    # Text of few letters inflates slowly enough to take a good part of a second.
    rng = random.Random(1)
    content = bytes(rng.choices(b"abcdefgh", k=48 << 20))
    path = tmp_path / "big.zra"
    path.write_bytes(build_archive([("BIG.BMP", zlib.compress(content, 1), len(content), 18)]))
    with zra.open(path) as archive:
        reads = []
        counted = count_while(lambda: reads.append(archive.read("BIG.BMP")))
        assert reads[0] == content
        # Holding the GIL, the read would let the counter run a few switch intervals at
        # most; let go, it counts all along.
        counted_test = count_while(archive.test)
    assert counted > 100_000
    assert counted_test > 100_000


def test_two_threads_read_one_archive(samples_archive):
    with zra.open(samples_archive) as archive:
        expected = {e.name: archive.read(e.name) for e in archive.entries}
        failures = []

        def reader():
            for _ in range(50):
                for name, content in expected.items():
                    if archive.read(name) != content:
                        failures.append(name)

        threads = [threading.Thread(target=reader) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert failures == []
