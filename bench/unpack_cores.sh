#!/usr/bin/env bash
# ZraUnpack pinned to one processor and on all of them, beside `zra extract` and `tar x`
# of the same files, in one run, on three mixes of entry sizes:
#  - small: 20,000 entries of 10 KB;
#  - large: 6 entries of 40 MB;
#  - mixed: 10,000 entries of 10 KB and 3 of 40 MB among them;
# and the small mix again with every Size understated eightfold.
# Every ZraUnpack run's files are compared with the pinned run's.
#
# Usage: bench/unpack_cores.sh [BEFORE_BIN]
#   BEFORE_BIN: a folder holding another ZraUnpack (say, an older build), timed the same
#               way in the same run
#
# Environment:
#   ZRA_BIN=build/linux/bin          where ZraPack, ZraUnpack and zra are
#   REPS=3                           timed runs per measurement; the best wall time is kept
#   BENCH_OUT=bench/out/unpack_cores scratch folder (archives are kept between runs)
#
# Prints one row per mix: the best wall seconds of each way of extracting it.
set -euo pipefail
export LC_ALL=C

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
bin=${ZRA_BIN:-$root/build/linux/bin}
REPS=${REPS:-3}
out=${BENCH_OUT:-$here/out/unpack_cores}
before=${1:-}
[[ -z $before || -x $before/ZraUnpack ]] || { echo "no ZraUnpack in $before" >&2; exit 1; }

[[ -x /usr/bin/time ]] || { echo "needs /usr/bin/time (Debian: time)" >&2; exit 1; }
for program in ZraPack ZraUnpack zra; do
  [[ -x $bin/$program ]] || { echo "no $program in $bin (set ZRA_BIN)" >&2; exit 1; }
done
mkdir -p "$out"
out=$(cd "$out" && pwd)
first_cpu=$(taskset -pc $$ | sed 's/.*: //; s/[-,].*//')
all_cpus=$(taskset -pc $$ | sed 's/.*: //')

# The source files of one mix: text-like content that compresses about threefold.
make_sources() {
  python3 - "$1" "$2" "$3" <<'EOF'
import os, random, sys
folder, small, large = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
os.makedirs(folder, exist_ok=True)
rng = random.Random(7)
words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9)))
         for _ in range(4000)]
def content(length):
    parts, n = [], 0
    while n < length:
        w = rng.choice(words) + b" "
        parts.append(w)
        n += len(w)
    return b"".join(parts)[:length]
block = content(1 << 20)
total = small + large
big = {int((k + 0.5) * total / large) for k in range(large)} if large else set()
for i in range(total):
    data = (block * 40)[: 40 * 1000 * 1000] if i in big else content(10 * 1000)
    with open(os.path.join(folder, "f%05d.dds" % i), "wb") as f:
        f.write(data)
EOF
}

# Every Size field divided by eight: the streams hold more than the entries say.
understate() {
  python3 - "$1" "$2" <<'EOF'
import struct, sys
data = bytearray(open(sys.argv[1], "rb").read())
count = struct.unpack_from("<I", data, 16)[0]
for i in range(count):
    at = 24 + 256 * i + 8
    size = struct.unpack_from("<i", data, at)[0]
    struct.pack_into("<i", data, at, size // 8)
open(sys.argv[2], "wb").write(data)
EOF
}

prepare_mix() {
  local mix=$1 small=$2 large=$3
  [[ -f $out/$mix.zra && -f $out/$mix.tar ]] && return
  rm -rf "$out/src-$mix"
  make_sources "$out/src-$mix" "$small" "$large"
  (cd "$out" && "$bin/ZraPack" "src-$mix" "$mix.zra" >/dev/null)
  tar -C "$out/src-$mix" -cf "$out/$mix.tar" .
  rm -rf "$out/src-$mix"
}

# best CPUS CMD...: one warm-up, then REPS timed runs into a fresh folder x/, each after
# a sync so that no run pays for the last one's writing; prints the best wall time.
best() {
  local cpus=$1 i wall best_wall=""
  shift
  for ((i = 0; i <= REPS; i++)); do
    rm -rf "$out/x"
    mkdir -p "$out/x"
    sync
    taskset -c "$cpus" /usr/bin/time -f '%e' -o "$out/.time" "$@" >/dev/null 2>>"$out/bench.log" </dev/null
    ((i == 0)) && continue
    wall=$(tail -n 1 "$out/.time")
    if [[ -z $best_wall ]] || awk -v a="$wall" -v b="$best_wall" 'BEGIN { exit !(a < b) }'; then
      best_wall=$wall
    fi
  done
  echo "$best_wall"
}

digest() { (cd "$out/x" && find . -type f -print0 | sort -z | xargs -0 md5sum) | md5sum | cut -d' ' -f1; }

prepare_mix small 20000 0
prepare_mix large 0 6
prepare_mix mixed 10000 3
[[ -f $out/understated.zra ]] || understate "$out/small.zra" "$out/understated.zra"
[[ -f $out/understated.tar ]] || cp "$out/small.tar" "$out/understated.tar"
: >"$out/bench.log"

echo "ZraUnpack on processor $first_cpu and on $all_cpus ($(nproc) processors), zra extract and tar x; best of $REPS, wall seconds"
printf '%-12s %8s %12s %12s %12s %8s' mix entries "unpack-1" "unpack-all" "zra-extract" "tar-x"
[[ -z $before ]] || printf ' %12s %12s' "before-1" "before-all"
echo
for mix in small large mixed understated; do
  archive=$out/$mix.zra
  entries=$(python3 -c 'import struct,sys; print(struct.unpack_from("<I", open(sys.argv[1],"rb").read(24), 16)[0])' "$archive")
  one=$(best "$first_cpu" "$bin/ZraUnpack" "$archive" "$out/x" /F)
  one_digest=$(digest)
  all=$(best "$all_cpus" "$bin/ZraUnpack" "$archive" "$out/x" /F)
  [[ $(digest) == "$one_digest" ]] || { echo "$mix: all processors wrote otherwise than one" >&2; exit 1; }
  zra=$(best "$all_cpus" "$bin/zra" extract -q --overwrite -C "$out/x" "$archive")
  tarx=$(best "$all_cpus" tar -C "$out/x" -xf "$out/$mix.tar")
  printf '%-12s %8s %12s %12s %12s %8s' "$mix" "$entries" "$one" "$all" "$zra" "$tarx"
  if [[ -n $before ]]; then
    printf ' %12s %12s' "$(best "$first_cpu" "$before/ZraUnpack" "$archive" "$out/x" /F)" \
      "$(best "$all_cpus" "$before/ZraUnpack" "$archive" "$out/x" /F)"
  fi
  echo
done
rm -rf "$out/x"
