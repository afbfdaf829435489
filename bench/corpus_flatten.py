#!/usr/bin/env python3
"""Flatten unpacked Debian game-data packages into one folder of asset files.

Usage: corpus_flatten.py ROOT OUT CAP_MB DDS_MB CONVERT

ROOT holds one sub-folder per package, as unpacked by `dpkg-deb -x`.
OUT receives the files, renamed NNNNN_<pkg>_<stem>.<ext> (unique, short,
ASCII, lower-case extension), only of the seven packed kinds:

  bmp  megaglest BMPs, freedink BMPs and the BMPs held in freedink's .ff
       tile containers
  tga  megaglest TGAs
  jpg  megaglest JPEGs and the JPEG textures inside trigger-rally's data.zip
  zmd  megaglest .g3d models (still poses)
  anm  megaglest .g3d models whose names say they are animations
  mag  megaglest map files (.gbm, .mgm)
  dds  PNG textures of trigger-rally and megaglest converted with
       ImageMagick, alternately uncompressed and DXT1

The selection is deterministic (sorted paths). Copying stops once the total
would pass CAP_MB; DDS output is limited to about DDS_MB of that.
"""

import concurrent.futures
import os
import re
import struct
import subprocess
import sys
import zipfile
import zlib

ANIM = re.compile(
    r"(dying|die|walk|attack|charg|running|mining|harvest|idle|fly|cast|morph|carry|work)",
    re.I,
)


def main():
    root, out, cap_mb, dds_mb, convert = sys.argv[1:6]
    cap = int(float(cap_mb) * 1e6)
    dds_budget = int(float(dds_mb) * 1e6)
    os.makedirs(out, exist_ok=True)
    state = {"n": 0, "bytes": 0}

    def dest(pkg, stem, ext):
        state["n"] += 1
        stem = re.sub(r"[^A-Za-z0-9_-]+", "_", stem)[:60].strip("_") or "file"
        return os.path.join(out, "%05d_%s_%s.%s" % (state["n"], pkg, stem, ext))

    def room(size):
        return state["bytes"] + size <= cap

    def put_bytes(pkg, stem, ext, data):
        if not room(len(data)):
            return False
        with open(dest(pkg, stem, ext), "wb") as f:
            f.write(data)
        state["bytes"] += len(data)
        return True

    def put_file(pkg, path, ext):
        with open(path, "rb") as f:
            data = f.read()
        stem = os.path.splitext(os.path.basename(path))[0]
        return put_bytes(pkg, stem, ext, data)

    def walk(pkg, exts):
        base = os.path.join(root, pkg)
        found = []
        if not os.path.isdir(base):
            return found
        for d, _, files in os.walk(base):
            for name in files:
                e = os.path.splitext(name)[1].lower().lstrip(".")
                if e in exts:
                    found.append(os.path.join(d, name))
        found.sort()
        return found

    mg, fd, tr = "megaglest-data", "freedink-data", "trigger-rally-data"
    tag = {mg: "mg", fd: "fd", tr: "tr"}

    # Small kinds first, so that the cap only ever trims the large ones.
    for p in walk(mg, {"gbm", "mgm"}):
        put_file(tag[mg], p, "mag")
    for p in walk(mg, {"tga"}):
        put_file(tag[mg], p, "tga")
    for p in walk(mg, {"jpg", "jpeg"}):
        put_file(tag[mg], p, "jpg")

    trzip = [p for p in walk(tr, {"zip"}) if p.endswith("data.zip")]
    tr_png = []  # (zip path, member) texture candidates for DDS
    for zp in trzip:
        with zipfile.ZipFile(zp) as z:
            for info in sorted(z.infolist(), key=lambda i: i.filename):
                low = info.filename.lower()
                if low.endswith(".jpg"):
                    stem = os.path.splitext(info.filename)[0].replace("/", "_")
                    put_bytes(tag[tr], stem, "jpg", z.read(info))
                elif low.endswith(".png") and low.split("/")[0] in ("textures", "vehicles"):
                    tr_png.append((zp, info.filename))

    for p in walk(mg, {"bmp"}):
        put_file(tag[mg], p, "bmp")
    for p in walk(fd, {"bmp"}):
        put_file(tag[fd], p, "bmp")
    for p in walk(fd, {"ff"}):
        with open(p, "rb") as f:
            b = f.read()
        if len(b) < 4:
            continue
        (count,) = struct.unpack_from("<I", b, 0)
        if 4 + 17 * count > len(b):
            continue
        ents = [struct.unpack_from("<I13s", b, 4 + 17 * i) for i in range(count)]
        folder = os.path.basename(os.path.dirname(p))
        for i in range(count - 1):
            off, raw = ents[i]
            end = ents[i + 1][0]
            data = b[off:end]
            if data[:2] != b"BM":
                continue
            name = raw.split(b"\0")[0].decode("ascii", "replace")
            put_bytes(tag[fd], folder + "_" + os.path.splitext(name)[0], "bmp", data)

    for p in walk(mg, {"g3d"}):
        stem = os.path.basename(p)
        put_file(tag[mg], p, "anm" if ANIM.search(stem) else "zmd")

    # DDS: PNG textures, interleaved from both packages.
    mg_png = [p for p in walk(mg, {"png"}) if "/models/" in p or "/textures/" in p]
    cands = []
    for i in range(max(len(tr_png), len(mg_png))):
        if i < len(tr_png):
            cands.append(("tr",) + tr_png[i])
        if i < len(mg_png):
            cands.append(("mg", None, mg_png[i]))
    tmp = os.path.join(root, "_dds_src")
    os.makedirs(tmp, exist_ok=True)
    jobs = []
    planned = 0
    opened = {}
    for k, (pkg, zp, member) in enumerate(cands):
        if zp:
            z = opened.setdefault(zp, zipfile.ZipFile(zp))
            data = z.read(member)
        else:
            with open(member, "rb") as f:
                data = f.read()
        if data[:8] != b"\x89PNG\r\n\x1a\n":
            continue
        w, h = struct.unpack(">II", data[16:24])
        if w < 16 or h < 16 or w > 2048 or h > 2048 or w % 4 or h % 4:
            continue
        dxt1 = len(jobs) % 2 == 1
        est = w * h * (0.5 if dxt1 else 4) * 4 // 3  # with mipmaps
        if planned + est > dds_budget or not room(planned + est):
            continue
        src = os.path.join(tmp, "%05d.png" % k)
        with open(src, "wb") as f:
            f.write(data)
        parts = os.path.splitext(member)[0].split("/")
        stem = "_".join(parts if zp else parts[-3:])
        jobs.append((src, dest(pkg, stem, "dds"), dxt1))
        planned += est

    def conv(job):
        src, dst, dxt1 = job
        comp = "dxt1" if dxt1 else "none"
        subprocess.run(
            [convert, src, "-define", "dds:compression=" + comp, dst],
            check=True,
            stdout=subprocess.DEVNULL,
        )
        os.unlink(src)
        return os.path.getsize(dst)

    workers = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else 4
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as ex:
        for size in ex.map(conv, jobs):
            state["bytes"] += size
    # The archive format marks an entry "stored" when its packed size equals
    # its size, so a file whose level-9 zlib stream is exactly as long as the
    # file is stored as it is by the packer. Such files stay in the corpus, and
    # are named, so that the round trips check that case too.
    def equal_size(path):
        with open(path, "rb") as f:
            data = f.read()
        return len(zlib.compress(data, 9)) == len(data)

    names = sorted(os.listdir(out))
    paths = [os.path.join(out, n) for n in names]
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as ex:
        for path, same in zip(paths, ex.map(equal_size, paths)):
            if same:
                print("corpus_flatten: %s: its zlib stream is as long as the file (stored)"
                      % os.path.basename(path))
    count = len(os.listdir(out))
    print("corpus_flatten: %d files, %.1f MB" % (count, state["bytes"] / 1e6))


if __name__ == "__main__":
    main()
