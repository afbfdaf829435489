#!/usr/bin/env bash
# Benchmark of zra's reading commands:
#   - on the benchmark corpus, packed by ZraPack, on one processor and on all of the
#     affinity mask: `zra test` and `zra extract` against ZraUnpack's extraction
#     (the extractions are checked to write the same files);
#   - on an archive of ENTRIES small entries: `zra cat` of one entry, `zra list`,
#     `zra list --json` and `zra info`, their time and peak memory, against the size of
#     the directory and of the payloads.
#
# Usage: bench/zra_read.sh [CORPUS]      (default: bench/corpus, see make-corpus.sh)
#
# Environment:
#   REPS=3             timed runs per figure; the best wall time is kept (one warm-up)
#   ENTRIES=100000     entries of the large archive
#   ZRA_BIN=build/linux/bin   where ZraPack, ZraUnpack and zra are (built if absent)
#   BENCH_OUT=bench/out/zra_read   scratch folder
#   RESULTS=bench/results.md       the section "zra reading" is written there (replaced
#                                  if present); RESULTS= (empty) writes nothing
#
# Prints the figures as a Markdown section.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
name=zra_read
source "$here/zra_common.sh"
ENTRIES=${ENTRIES:-100000}
[[ $ENTRIES =~ ^[1-9][0-9]*$ ]] || die "ENTRIES must be a positive number"
# The last processor: the first is where tests pinned to one processor run.
cpu_one=${cpus_all##*,}

# --- The corpus ------------------------------------------------------------------
archive=$out/corpus.zra
echo "zra_read.sh: packing $corpus" >&2
"$bin/ZraPack" "$corpus" "$archive" >/dev/null
archive_mb=$(awk -v s="$(stat -c %s "$archive")" 'BEGIN { printf "%.1f", s / 1e6 }')

# The two extractions write the same files.
rm -rf "$out/unpacked" "$out/extracted"
mkdir -p "$out/extracted"
"$bin/ZraUnpack" "$archive" "$out/unpacked" /F >/dev/null
"$bin/zra" extract -q "$archive" -C "$out/extracted"
diff -r "$out/unpacked" "$out/extracted" >/dev/null || die "zra extract wrote other files than ZraUnpack"
"$bin/zra" test -q "$archive" >/dev/null || die "zra test found damage in $archive"

rows=()
for p in 1 "$nall"; do
  cpus=$cpus_all
  [[ $p == 1 ]] && cpus=$cpu_one
  echo "zra_read.sh: corpus on $p processor(s)" >&2
  # shellcheck disable=SC2016 # the preparing commands are expanded by best's eval
  {
    r=$(best "$cpus" 'rm -rf "$out/unpacked"' "$bin/ZraUnpack" "$archive" "$out/unpacked" /F)
    read -r uw up <<<"$r"
    r=$(best "$cpus" 'rm -rf "$out/extracted"; mkdir -p "$out/extracted"' \
      "$bin/zra" extract -q "$archive" -C "$out/extracted")
    read -r xw xp <<<"$r"
    r=$(best "$cpus" ':' "$bin/zra" test -q "$archive")
    read -r tw tp <<<"$r"
  }
  rows+=("| ZraUnpack extraction | $p | $uw | $(mib "$up") | 1.00 |")
  rows+=("| zra extract | $p | $xw | $(mib "$xp") | $(ratio "$xw" "$uw") |")
  rows+=("| zra test | $p | $tw | $(mib "$tp") | $(ratio "$tw" "$uw") |")
  [[ $p == "$nall" ]] && break
done
rm -rf "$out/unpacked" "$out/extracted"

# --- The large archive -----------------------------------------------------------
big=$out/big-$ENTRIES.zra
if [[ ! -f $big ]]; then
  echo "zra_read.sh: making an archive of $ENTRIES entries" >&2
  rm -rf "$out/big"
  mkdir -p "$out/big"
  # Deterministic files of 1 to 4 KiB that compress about as assets do.
  python3 - "$out/big" "$ENTRIES" <<'EOF'
import os, random, sys
folder, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(13)
words = [bytes(rng.randrange(256) for _ in range(rng.randrange(4, 24))) for _ in range(512)]
kinds = ["bmp", "zmd", "tga", "anm", "mag", "jpg", "dds"]
for i in range(count):
    size = rng.randrange(1024, 4096)
    data = bytearray()
    while len(data) < size:
        data += words[rng.randrange(len(words))]
    with open(os.path.join(folder, "f%06d.%s" % (i, kinds[i % len(kinds)])), "wb") as f:
        f.write(data[:size])
EOF
  "$bin/ZraPack" "$out/big" "$big.partial" >/dev/null
  mv "$big.partial" "$big"
  rm -rf "$out/big"
fi
big_mb=$(awk -v s="$(stat -c %s "$big")" 'BEGIN { printf "%.1f", s / 1e6 }')
dir_mb=$(awk -v n="$ENTRIES" 'BEGIN { printf "%.1f", n * 256 / 1e6 }')
middle=$("$bin/zra" list "$big" | sed -n "$((ENTRIES / 2 + 1))p")
"$bin/zra" cat "$big" "$middle" >/dev/null || die "zra cat $middle failed"
big_rows=()
# big_row LABEL ARGS...: times zra ARGS (the archive in them) on all processors.
big_row() {
  local label=$1 w pk
  shift
  echo "zra_read.sh: zra $label on $ENTRIES entries" >&2
  local r
  r=$(best "$cpus_all" ':' "$bin/zra" "$@")
  read -r w pk <<<"$r"
  big_rows+=("| zra $label | $w | $(mib "$pk") |")
}
big_row "cat (one entry)" cat "$big" "$middle"
big_row "list" list "$big"
big_row "list --json" list --json "$big"
big_row "list --long" list --long "$big"
big_row "info" info "$big"
big_row "test" test -q "$big"

# --- The section -----------------------------------------------------------------
section=$(
  cat <<EOF
## zra reading

Produced by \`bench/zra_read.sh\`; do not edit by hand.

- Date: $(date -u '+%Y-%m-%d %H:%M UTC'); $nall processors in the affinity mask; source tree at commit $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
- Method: each command pinned with \`taskset\` to one processor (the mask's last) or to the whole mask; one warm-up, then the best wall time of $REPS runs; peak memory is the max RSS from \`/usr/bin/time\`. Output goes to /dev/null, extraction into the page cache.

Corpus: $corpus_files files, $corpus_mb MB, packed by ZraPack into $archive_mb MB. Both extractions write the same files. Ratio: wall time against ZraUnpack's extraction at the same processor count.

| command | processors | wall s | peak MiB | ratio |
|---|---:|---:|---:|---:|
$(printf '%s\n' "${rows[@]}")

Large archive: $ENTRIES entries of 1 to 4 KiB, $big_mb MB, of which the directory is $dir_mb MB; all processors.

| command | wall s | peak MiB |
|---|---:|---:|
$(printf '%s\n' "${big_rows[@]}")
EOF
)
echo "$section"
if [[ -n $results ]]; then
  touch "$results"
  python3 "$here/write_section.py" "$results" "$section"
  echo "zra_read.sh: wrote the section into $results" >&2
fi
