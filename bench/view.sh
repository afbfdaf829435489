#!/usr/bin/env bash
# zra view on a large archive: how soon the gallery's first screen is there.
#
# Usage: bench/view.sh [BUILD_DIR] [--record]
#   BUILD_DIR  a release build with zra and zra_view_fixture (default build/linux)
#   --record   also write the figures into the "zra view" section of bench/results.md
# Environment: VIEW_ENTRIES (default 100000) entries in the archive; VIEW_RUNS (default 5)
# runs, each against a fresh server, of which the median is printed.
#
# The archive (from zra_view_fixture) holds textures of 128 to 512 pixels in BMP, TGA,
# JPEG, DXT1 and DXT5, and one entry in ten a model; entries share payloads, so it is
# small on disk, but every entry's thumbnail is made on its own. Each run starts
# `zra view --port 0` and measures, as a browser asks for them:
#   start        from starting the program to its address on standard output
#   first page   GET /api/entries?offset=0&limit=120, the page's first request
#   thumbnails   the first screen's 36 thumbnails over 6 connections (a browser's limit
#                per host), made cold
#   first screen the two together: what the user waits for after the page's own files
#   cached       the same 42 thumbnails again, from the server's cache
#   filter       a filtered page over all entries, and a page near the end
# When playwright-core and chromium are there (the browser test installs the first under
# BUILD_DIR), it also times headless Chromium from opening the page to every thumbnail
# on its first screen loaded, and after a jump to the middle of the list.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
build="$root/build/linux"
record=0
for arg in "$@"; do
  case $arg in
    --record) record=1 ;;
    *) build="$(cd "$arg" && pwd)" ;;
  esac
done
entries=${VIEW_ENTRIES:-100000}
runs=${VIEW_RUNS:-5}
zra="$build/bin/zra"
fixture="$build/tests/bin/zra_view_fixture"
for program in "$zra" "$fixture"; do
  [[ -x $program ]] || {
    echo "view.sh: $program is not built" >&2
    exit 1
  }
done

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
archive="$scratch/large.zra"
"$fixture" "$archive" "$entries"

python3 - "$zra" "$archive" "$runs" "$scratch" <<'PY' | tee "$scratch/figures.txt"
import concurrent.futures, http.client, statistics, subprocess, sys, time

zra, archive, runs, scratch = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
SCREEN = 36       # tiles the page draws first in a 1280x800 window: 6 columns, 4 rows + 2 overscan
CONNECTIONS = 6

def get(conn, target):
    conn.request("GET", target)
    response = conn.getresponse()
    body = response.read()
    if response.status != 200:
        raise SystemExit(f"{target}: {response.status} {body[:200]!r}")
    return body

def one_run():
    started = time.perf_counter()
    server = subprocess.Popen([zra, "view", archive, "--port", "0"], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True)
    try:
        url = server.stdout.readline().strip()
        start = time.perf_counter() - started
        port = int(url.rsplit(":", 1)[1].strip("/"))
        connections = [http.client.HTTPConnection("127.0.0.1", port) for _ in range(CONNECTIONS)]
        t0 = time.perf_counter()
        import json
        page = json.loads(get(connections[0], "/api/entries?offset=0&limit=120"))
        first_page = time.perf_counter() - t0
        images = [e["index"] for e in page["entries"][:SCREEN] if e["image"]]

        def fetch_all():
            chunks = [images[i::CONNECTIONS] for i in range(CONNECTIONS)]
            def worker(k):
                for index in chunks[k]:
                    get(connections[k], f"/entry/{index}/thumb.png")
            with concurrent.futures.ThreadPoolExecutor(CONNECTIONS) as pool:
                list(pool.map(worker, range(CONNECTIONS)))

        t1 = time.perf_counter()
        fetch_all()
        thumbs = time.perf_counter() - t1
        t2 = time.perf_counter()
        fetch_all()
        cached = time.perf_counter() - t2
        t3 = time.perf_counter()
        filtered = json.loads(get(connections[0], "/api/entries?offset=0&limit=120&filter=000123"))
        filter_time = time.perf_counter() - t3
        t4 = time.perf_counter()
        get(connections[0], f"/api/entries?offset={page['total'] - 120}&limit=120")
        deep = time.perf_counter() - t4
        for c in connections:
            c.close()
        return dict(start=start, first_page=first_page, thumbs=thumbs, screen=first_page + thumbs,
                    cached=cached, filter=filter_time, deep=deep, images=len(images),
                    total=page["total"], matched=filtered["total"])
    finally:
        server.terminate()
        server.wait()

results = [one_run() for _ in range(runs)]
med = {k: statistics.median(r[k] for r in results) for k in results[0]}
ms = lambda s: f"{s * 1000:.1f} ms"
print(f"entries: {results[0]['total']}; first screen: {results[0]['images']} thumbnails "
      f"of {SCREEN} tiles; median of {runs} runs, each on a fresh server")
print(f"start (address printed):        {ms(med['start'])}")
print(f"first page (/api/entries, 120): {ms(med['first_page'])}")
print(f"first screen's thumbnails:      {ms(med['thumbs'])} "
      f"({CONNECTIONS} connections)")
print(f"first screen (page + thumbs):   {ms(med['screen'])}")
print(f"same thumbnails, cached:        {ms(med['cached'])}")
print(f"filtered page ({results[0]['matched']} of {results[0]['total']}):  {ms(med['filter'])}")
print(f"page at the end of the list:    {ms(med['deep'])}")
PY

# The same in a real browser, when it is there.
modules="$build/tests/view/browser/node_modules"
chromium=${CHROMIUM:-/usr/bin/chromium}
if [[ -d $modules/playwright-core && -x $chromium ]] && command -v node >/dev/null; then
  # Each run on a fresh server, so that no thumbnail is cached; the median is printed.
  : >"$scratch/browser.txt"
  for _ in $(seq 1 "$runs"); do
    out="$scratch/view.out"
    : >"$out"
    "$zra" view "$archive" --port 0 >"$out" 2>/dev/null &
    server=$!
    for _ in $(seq 1 100); do
      [[ -s $out ]] && break
      sleep 0.05
    done
    NODE_PATH="$modules" node "$here/view_browser.cjs" "$(head -n 1 "$out")" "$chromium" \
      >>"$scratch/browser.txt"
    kill -TERM "$server"
    wait "$server" || true
  done
  python3 - "$scratch/browser.txt" <<'PY' | tee -a "$scratch/figures.txt"
import statistics, sys
runs = [line.split() for line in open(sys.argv[1]) if line.strip()]
first = statistics.median(float(r[0]) for r in runs)
middle = statistics.median(float(r[1]) for r in runs)
print(f"browser, open to first screen loaded: {first:.0f} ms (headless Chromium, {runs[0][2]} "
      f"tiles drawn, median of {len(runs)} runs)")
print(f"browser, jump to the middle, loaded:  {middle:.0f} ms")
PY
else
  echo "browser figures skipped: no playwright-core under $build or no $chromium" |
    tee -a "$scratch/figures.txt"
fi

if ((record)); then
  section=$(python3 - "$scratch/figures.txt" "$(git -C "$root" rev-parse --short HEAD)" \
    "$(nproc)" <<'PY'
import datetime, os, sys
figures, commit, cpus = sys.argv[1:4]
now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
load = os.getloadavg()[0]
print(f"## zra view: first screen on a large archive\n\nProduced by `bench/view.sh --record`; "
      f"{now}, {cpus} processors (load average {load:.1f} when done: other work beside it), "
      f"source tree at commit {commit}.\n\n```\n{open(figures).read().rstrip()}\n```")
PY
  )
  python3 "$root/bench/write_section.py" "$root/bench/results.md" "$section"
  echo "view.sh: wrote the zra view section of $root/bench/results.md"
fi
