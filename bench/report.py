#!/usr/bin/env python3
"""Turns the measurements of bench/run.sh into results.md and throughput.svg.

Usage: report.py OUTDIR RESULTS_MD THROUGHPUT_SVG

OUTDIR holds results.tsv, meta.txt and verify.txt as written by run.sh.
Standard library only. Prints the Markdown table to standard output.
"""

import csv
import math
import os
import sys
from xml.sax.saxutils import escape

HEADER_BYTES = 24
ENTRY_BYTES = 256


def load(outdir):
    with open(os.path.join(outdir, "results.tsv"), newline="") as f:
        rows = []
        for r in csv.DictReader(f, delimiter="\t"):
            rows.append(
                {
                    "phase": r["phase"],
                    "tool": r["tool"],
                    "procs": int(r["procs"]),
                    "wall": float(r["wall"]),
                    "cpu": float(r["user"]) + float(r["sys"]),
                    "peak": int(r["maxrss_kb"]) / 1024.0,
                    "size": int(r["out_bytes"]),
                    "reps": int(r["reps"]),
                }
            )
    meta = {}
    with open(os.path.join(outdir, "meta.txt")) as f:
        for line in f:
            k, _, v = line.rstrip("\n").partition("=")
            meta[k] = v
    verify = []
    path = os.path.join(outdir, "verify.txt")
    if os.path.exists(path):
        with open(path) as f:
            verify = [l.rstrip("\n") for l in f if l.strip()]
    return rows, meta, verify


def parse_ideal(text):
    words = text.split()
    return {words[i]: float(words[i + 1]) for i in range(0, len(words) - 1, 2)}


def add_ideal(rows, meta):
    for p in sorted({r["procs"] for r in rows}):
        ideal = parse_ideal(meta.get("ideal_%d" % p, ""))
        if not ideal:
            continue
        files = int(ideal["files"])
        packed = int(ideal["out_bytes"]) + HEADER_BYTES + ENTRY_BYTES * files
        rows.append(
            {"phase": "pack", "tool": "zlib -9 ideal", "procs": p, "wall": ideal["deflate_cpu_s"] / p,
             "cpu": ideal["deflate_cpu_s"], "peak": None, "size": packed, "reps": 0}
        )
        rows.append(
            {"phase": "extract", "tool": "zlib inflate ideal", "procs": p, "wall": ideal["inflate_cpu_s"] / p,
             "cpu": ideal["inflate_cpu_s"], "peak": None, "size": int(ideal["in_bytes"]), "reps": 0}
        )


def fmt(v, digits=2):
    return "–" if v is None else ("%.*f" % (digits, v))


def ratio(a, b):
    if a is None or b is None or b == 0:
        return None
    return a / b


def table(rows, corpus_mb):
    ref = {}
    for r in rows:
        if (r["phase"], r["tool"]) in (("pack", "ZraPack"), ("extract", "ZraUnpack")):
            ref[(r["phase"], r["procs"])] = r
    lines = [
        "| phase | tool | processors | wall s | CPU s | peak MiB | output MB | MB/s | ratio to Zra: wall | CPU | peak | size |",
        "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    order = {"pack": 0, "extract": 1}
    for r in sorted(rows, key=lambda r: (r["procs"], order[r["phase"]])):
        z = ref.get((r["phase"], r["procs"]))
        lines.append(
            "| %s | %s | %d | %s | %s | %s | %s | %s | %s | %s | %s | %s |"
            % (
                r["phase"], r["tool"].replace("|", "\\|"), r["procs"], fmt(r["wall"]), fmt(r["cpu"]), fmt(r["peak"], 1),
                fmt(r["size"] / 1e6, 1), fmt(corpus_mb / r["wall"], 1) if r["wall"] > 0 else "–",
                fmt(ratio(r["wall"], z and z["wall"])), fmt(ratio(r["cpu"], z and z["cpu"])),
                fmt(ratio(r["peak"], z and z["peak"])), fmt(ratio(r["size"], z and z["size"]), 3),
            )
        )
    return "\n".join(lines)


def summary(rows):
    get = {(r["phase"], r["tool"], r["procs"]): r for r in rows}
    procs = sorted({r["procs"] for r in rows})
    out = []
    for phase, tool, ideal in (("pack", "ZraPack", "zlib -9 ideal"), ("extract", "ZraUnpack", "zlib inflate ideal")):
        for p in procs:
            a, b = get.get((phase, tool, p)), get.get((phase, ideal, p))
            if a and b and b["wall"] > 0:
                out.append("- %s on %d processor%s: %.2f s wall, %.2f× the ideal (%s: %.2f s)"
                           % (tool, p, "" if p == 1 else "s", a["wall"], a["wall"] / b["wall"], ideal, b["wall"]))
        floor = "tar (floor)" if phase == "pack" else "tar x (floor)"
        for p in procs:
            a, b = get.get((phase, tool, p)), get.get((phase, floor, p))
            if a and b and b["wall"] > 0:
                out.append("- %s on %d processor%s: %.2f× the wall time of %s (%.2f s)"
                           % (tool, p, "" if p == 1 else "s", a["wall"] / b["wall"], floor, b["wall"]))
        if len(procs) > 1:
            a, b = get.get((phase, tool, procs[0])), get.get((phase, tool, procs[-1]))
            if a and b and b["wall"] > 0:
                out.append("- %s speed-up from 1 to %d processors: %.2f×" % (tool, procs[-1], a["wall"] / b["wall"]))
    return "\n".join(out)


def svg(rows, corpus_mb, nmax, path):
    tools = {
        "pack": ["ZraPack", "zip -9", "tar|pigz -9", "7z zip -mx=9", "tar (floor)", "zlib -9 ideal"],
        "extract": ["ZraUnpack", "unzip", "pigz -d|tar", "7z x", "tar x (floor)", "zlib inflate ideal"],
    }
    get = {(r["phase"], r["tool"], r["procs"]): r for r in rows}
    procs = sorted({r["procs"] for r in rows})
    colors = {procs[0]: "#4e79a7", procs[-1]: "#f28e2b"}
    values = [corpus_mb / r["wall"] for r in rows if r["wall"] > 0]
    lo = 10 ** math.floor(math.log10(max(min(values), 1e-3)))
    hi = 10 ** math.ceil(math.log10(max(values) * 1.5))
    W, H = 1100, 470
    pw, ph, top, left, gap = 460, 300, 60, 70, 90
    s = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 %d %d" '
         'font-family="sans-serif" font-size="12">' % (W, H, W, H),
         '<rect width="100%" height="100%" fill="white"/>',
         '<text x="%d" y="24" font-size="16" text-anchor="middle">Throughput on %.0f MB of game assets '
         '(MB/s of corpus, log scale; higher is better)</text>' % (W // 2, corpus_mb)]

    def y_of(v):
        return top + ph - (math.log10(v) - math.log10(lo)) / (math.log10(hi) - math.log10(lo)) * ph

    for k, phase in enumerate(("pack", "extract")):
        x0 = left + k * (pw + gap)
        s.append('<text x="%d" y="%d" font-size="14" text-anchor="middle">%s</text>'
                 % (x0 + pw // 2, top - 12, "Pack" if phase == "pack" else "Extract"))
        d = lo
        while d <= hi * 1.0001:
            y = y_of(d)
            s.append('<line x1="%d" y1="%.1f" x2="%d" y2="%.1f" stroke="#ddd"/>' % (x0, y, x0 + pw, y))
            s.append('<text x="%d" y="%.1f" text-anchor="end">%g</text>' % (x0 - 6, y + 4, d))
            d *= 10
        s.append('<line x1="%d" y1="%d" x2="%d" y2="%d" stroke="black"/>' % (x0, top + ph, x0 + pw, top + ph))
        s.append('<line x1="%d" y1="%d" x2="%d" y2="%d" stroke="black"/>' % (x0, top, x0, top + ph))
        names = tools[phase]
        gw = pw / len(names)
        bw = gw * 0.8 / len(procs)
        for i, name in enumerate(names):
            gx = x0 + i * gw + gw * 0.1
            for j, p in enumerate(procs):
                r = get.get((phase, name, p))
                if not r or r["wall"] <= 0:
                    continue
                v = corpus_mb / r["wall"]
                y = y_of(v)
                bx = gx + j * bw
                s.append('<rect x="%.1f" y="%.1f" width="%.1f" height="%.1f" fill="%s"%s/>'
                         % (bx, y, bw - 1, top + ph - y, colors[p],
                            ' fill-opacity="0.45" stroke="%s" stroke-dasharray="3,2"' % colors[p]
                            if "ideal" in name else ""))
                s.append('<text x="%.1f" y="%.1f" font-size="9" text-anchor="middle">%s</text>'
                         % (bx + bw / 2, y - 3, ("%.0f" % v) if v >= 10 else ("%.1f" % v)))
            lines, cur = [], ""
            for word in name.split():
                if cur and len(cur) + 1 + len(word) > 11:
                    lines.append(cur)
                    cur = word
                else:
                    cur = (cur + " " + word).strip()
            lines.append(cur)
            cx = x0 + i * gw + gw / 2
            for n, text in enumerate(lines):
                s.append('<text x="%.1f" y="%.1f" font-size="11" text-anchor="middle">%s</text>'
                         % (cx, top + ph + 16 + 13 * n, escape(text)))
    ly = H - 20
    for j, p in enumerate(procs):
        lx = W // 2 - 120 + j * 160
        s.append('<rect x="%d" y="%d" width="14" height="14" fill="%s"/>' % (lx, ly - 11, colors[p]))
        s.append('<text x="%d" y="%d">%d processor%s</text>' % (lx + 20, ly, p, "" if p == 1 else "s"))
    s.append("</svg>")
    with open(path, "w") as f:
        f.write("\n".join(s) + "\n")


def main():
    outdir, md_path, svg_path = sys.argv[1:4]
    rows, meta, verify = load(outdir)
    add_ideal(rows, meta)
    corpus_mb = int(meta["corpus_bytes"]) / 1e6
    procs = sorted({r["procs"] for r in rows})
    tab = table(rows, corpus_mb)
    summ = summary(rows)
    md = [
        "# Benchmark results",
        "",
        "Produced by `bench/run.sh` (corpus from `bench/make-corpus.sh`); do not edit by hand.",
        "",
        "- Date: %s; machine: %s, %s processors in the affinity mask" % (meta.get("date"), meta.get("cpu"), meta.get("nproc")),
        "- Binaries: built %s; source tree at commit %s" % (meta.get("built"), meta.get("commit")),
        "- Corpus: %s files, %.1f MB (%s)" % (meta.get("corpus_files"), corpus_mb, meta.get("corpus_kinds")),
        "- Tools: %s" % meta.get("versions"),
        "- Method: each command pinned with `taskset` to one processor or to the whole mask; %s untimed "
        "warm-up run(s), then the best wall time of %s timed runs (%s when the warm-up took over %s s). "
        "Times, CPU (user+sys) and peak memory (max RSS of the largest process; for a pipeline, of its "
        "largest member) from `/usr/bin/time`. Output MB: archive size for pack, bytes extracted for "
        "extract; MB/s: corpus MB / wall. Extraction writes into the page cache (no sync is timed)."
        % (meta.get("warmup"), meta.get("reps"), meta.get("reps_slow"), meta.get("slow_seconds")),
        "- Ratios: pack rows against ZraPack, extract rows against ZraUnpack, at the same processor count. "
        "The ideal rows: single-thread zlib CPU time (level 9, window 15, memory level 8; inflate for extract) "
        "summed over all files, measured on one processor right after ZraPack and ZraUnpack at that count "
        "(best of the same number of runs) and divided by the processor count; their size is the zlib streams plus the "
        "archive's header and directory.",
        "",
        tab,
        "",
        summ,
        "",
        "Round trips:",
        "",
    ] + ["- " + v for v in verify] + ["", "![throughput](throughput.svg)", ""]
    # Sections of the other bench scripts ("## ..." headings) follow and are kept.
    kept = ""
    if os.path.exists(md_path):
        with open(md_path) as f:
            old = f.read()
        at = old.find("\n## ")
        if at >= 0:
            kept = old[at:]
    with open(md_path, "w") as f:
        f.write("\n".join(md) + kept)
    svg(rows, corpus_mb, procs[-1], svg_path)
    print(tab)
    print()
    print(summ)


if __name__ == "__main__":
    main()
