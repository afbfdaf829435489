#!/usr/bin/env python3
"""Benchmark of the Python module's reading: every entry of the benchmark corpus read
through Archive.read, against `zra extract` of the same archive to a folder, and the
standard library's zipfile reading the same files from a zip of them (deflated at level
9, as ZraPack packs), in one run.

Each is timed on one processor (the affinity mask's last) reading entry after entry,
and on the whole mask with as many Python threads taking the next entry in turn (zra
extract uses every processor of its mask by itself); one warm-up, then the best wall time of REPS runs.
The zra extract figure includes its process start and its writing into the page cache.

Usage: bench/python_read.py [CORPUS]     (default: bench/corpus, see make-corpus.sh)

Environment:
  REPS=3                     timed runs per figure
  ZRA_BIN=build/linux/bin    ZraPack and zra
  ZRA_PYTHON=build/linux/python   where the built zra package is
  BENCH_OUT=bench/out/python_read scratch folder
  RESULTS=bench/results.md   the section "Python reading" is written there; empty: nowhere
"""

import os
import pathlib
import shutil
import subprocess
import sys
import threading
import time
import zipfile

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, os.environ.get("ZRA_PYTHON", str(ROOT / "build" / "linux" / "python")))
import zra  # noqa: E402


def best(reps, run, prepare=lambda: None):
    times = []
    for i in range(reps + 1):
        prepare()
        start = time.perf_counter()
        run()
        elapsed = time.perf_counter() - start
        if i:
            times.append(elapsed)
    return min(times)


def main():
    corpus = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else HERE / "corpus").resolve()
    if not corpus.is_dir():
        sys.exit(f"python_read.py: no corpus at {corpus} (run bench/make-corpus.sh first)")
    reps = int(os.environ.get("REPS", "3"))
    bin_dir = pathlib.Path(os.environ.get("ZRA_BIN", ROOT / "build" / "linux" / "bin"))
    out = pathlib.Path(os.environ.get("BENCH_OUT", HERE / "out" / "python_read"))
    results = os.environ.get("RESULTS", str(HERE / "results.md"))
    out.mkdir(parents=True, exist_ok=True)
    mask = sorted(os.sched_getaffinity(0))
    one = {mask[-1]}

    archive_path = out / "corpus.zra"
    subprocess.run([str(bin_dir / "ZraPack"), str(corpus), str(archive_path)], check=True,
                   stdout=subprocess.DEVNULL)
    with zra.open(archive_path) as archive:
        names = archive.namelist()
        total = sum(e.size for e in archive.entries)
    files = {p.name.upper(): p for p in corpus.iterdir() if p.is_file()}
    zip_path = out / "corpus.zip"
    if not zip_path.exists():
        with zipfile.ZipFile(zip_path, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
            for name in names:
                z.write(files[name], name)
    # Both read what the folder holds.
    with zra.open(archive_path) as archive, zipfile.ZipFile(zip_path) as z:
        for name in names:
            assert archive.read(name) == z.read(name) == files[name].read_bytes(), name

    def read_all(read, threads):
        if threads == 1:
            for name in names:
                read(name)
            return
        # Threads taking the next name in turn: less Python per entry than a pool's
        # futures, which would be the figure's largest part.
        pending, lock = iter(names), threading.Lock()

        def work():
            while True:
                with lock:
                    name = next(pending, None)
                if name is None:
                    return
                read(name)

        workers = [threading.Thread(target=work) for _ in range(threads)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()

    def zra_read(threads):
        with zra.open(archive_path) as archive:
            read_all(archive.read, threads)

    def zip_read(threads):
        with zipfile.ZipFile(zip_path) as z:
            read_all(z.read, threads)

    extracted = out / "extracted"

    def clear():
        shutil.rmtree(extracted, ignore_errors=True)
        extracted.mkdir()

    rows = []
    for cpus in (one, set(mask)):
        threads = len(cpus)
        cpu_list = ",".join(map(str, sorted(cpus)))

        def extract():
            subprocess.run(["taskset", "-c", cpu_list, str(bin_dir / "zra"), "extract", "-q",
                            str(archive_path), "-C", str(extracted)], check=True)

        x = best(reps, extract, clear)
        saved = os.sched_getaffinity(0)
        os.sched_setaffinity(0, cpus)
        try:
            r = best(reps, lambda: zra_read(threads))
            z = best(reps, lambda: zip_read(threads))
        finally:
            os.sched_setaffinity(0, saved)
        rows.append((threads, x, r, z))

    commit = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--short", "HEAD"],
                            capture_output=True, text=True).stdout.strip()
    lines = [
        "## Python reading",
        "",
        "Produced by `bench/python_read.py`; do not edit by hand.",
        "",
        f"- Date: {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}; {len(mask)} processors "
        f"in the affinity mask; source tree at commit {commit}; Python {sys.version.split()[0]}",
        "- Method: one warm-up, then the best wall time of "
        f"{reps} runs. One processor: the mask's last, entries read one after another; all: "
        "the whole mask, as many Python threads taking the next entry in turn (zra extract uses "
        "every processor of its mask itself). zra extract writes into the page cache and "
        "its time includes starting the process.",
        "",
        f"Corpus: {len(names)} files, {total / 1e6:.1f} MB, packed by ZraPack into "
        f"{archive_path.stat().st_size / 1e6:.1f} MB; the zip of the same files (level 9) is "
        f"{zip_path.stat().st_size / 1e6:.1f} MB. All three read the same bytes. Ratios: "
        "against zra extract on as many processors.",
        "",
        "| processors | zra extract s | zra Archive.read s | ratio | zipfile read s | ratio |",
        "|---:|---:|---:|---:|---:|---:|",
    ]
    for threads, x, r, z in rows:
        lines.append(f"| {threads} | {x:.2f} | {r:.2f} | {r / x:.2f} | {z:.2f} | {z / x:.2f} |")
    section = "\n".join(lines) + "\n"
    print(section)
    if results:
        subprocess.run([sys.executable, str(HERE / "write_section.py"), results, section], check=True)


if __name__ == "__main__":
    main()
