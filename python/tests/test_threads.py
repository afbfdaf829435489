"""The GIL is let go while the library works: another Python thread keeps running."""

import random
import sys
import threading
import time
import zlib

import zra
from conftest import build_archive


def count_while(work):
    """How often a Python thread ran while `work` ran on this one.

    The interpreter's forced switches are put off for longer than any test takes, and
    the counting thread gives the GIL up after each count, so it counts only while this
    thread has let the GIL go: never, if `work` holds it throughout."""
    state = {"count": 0, "stop": False}

    def counter():
        while not state["stop"]:
            state["count"] += 1
            time.sleep(0)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(30)
    thread = threading.Thread(target=counter)
    try:
        thread.start()
        while state["count"] == 0:
            time.sleep(0.001)
        before = state["count"]
        work()
        return state["count"] - before
    finally:
        state["stop"] = True
        thread.join()
        sys.setswitchinterval(interval)


def test_reading_and_testing_let_other_threads_run(tmp_path):
    # Text of few letters inflates slowly enough for the counter to count.
    rng = random.Random(1)
    content = bytes(rng.choices(b"abcdefgh", k=32 << 20))
    path = tmp_path / "big.zra"
    path.write_bytes(build_archive([("BIG.BMP", zlib.compress(content, 1), len(content), 18)]))
    with zra.open(path) as archive:
        reads = []
        assert count_while(lambda: reads.append(archive.read("BIG.BMP"))) > 10
        assert reads[0] == content
        assert count_while(archive.test) > 10
        # What holds the GIL lets nothing count: the measure tells the two apart.
        assert count_while(lambda: sum(range(3_000_000))) == 0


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
