#!/usr/bin/env bash
# Benchmark of zra's writing commands on the benchmark corpus archive, side by side in
# one run on all processors of the affinity mask:
#   - zra add, remove and merge of one texture of about 1 MB against cp copying the
#     archive (writing the new archive once is the floor), and against cp followed by
#     sync of the copy (zra makes its archive durable before it renames it into place);
#   - zra update after one texture changed against ZraUnpack's extraction and zra pack;
#   - zra pack against ZraPack;
#   - the peak memory of each.
# Every result is checked once against what ZraPack writes of the resulting folder.
#
# Usage: bench/zra_write.sh [CORPUS]      (default: bench/corpus, see make-corpus.sh)
#
# Environment:
#   REPS=3             timed runs per figure after one warm-up; the best wall time is kept
#   ZRA_BIN=build/linux/bin   where ZraPack, ZraUnpack and zra are (built if absent)
#   BENCH_OUT=bench/out/zra_write   scratch folder (needs about 3 times the archive)
#   RESULTS=bench/results.md       the section "zra writing" is written there (replaced
#                                  if present); RESULTS= (empty) writes nothing
#
# Prints the figures as a Markdown section.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
name=zra_write
source "$here/zra_common.sh"

# Each run is timed after a sync (best_sync), on every processor.
best_sync=1
mb() { awk -v s="$(stat -c %s "$1")" 'BEGIN { printf "%.1f", s / 1e6 }'; }

# links FOLDER: a folder holding the corpus as hard links (or copies across file systems).
links() {
  rm -rf "$1"
  mkdir -p "$1"
  cp -l "$corpus"/* "$1"/ 2>/dev/null || cp "$corpus"/* "$1"/
}

# --- The archive and the texture -------------------------------------------------
base=$out/base.zra
echo "zra_write.sh: packing $corpus" >&2
rm -f "$base"
"$bin/ZraPack" "$corpus" "$base" >/dev/null

# The texture closest to 1 MiB, and a changed copy of it (one byte in 4096 flipped).
texture=$(find "$corpus" -maxdepth 1 -type f \( -iname '*.bmp' -o -iname '*.tga' -o -iname '*.dds' -o -iname '*.jpg' \) \
  -printf '%s %f\n' | awk '{ d = $1 - 1048576; if (d < 0) d = -d; if (best == "" || d < best) { best = d; name = $2 } }
                          END { print name }')
[[ -n $texture ]] || die "no texture in the corpus"
ext=${texture##*.}
changed_bytes() {
  python3 - "$corpus/$texture" "$1" <<'EOF'
import sys
data = bytearray(open(sys.argv[1], "rb").read())
for i in range(0, len(data), 4096):
    data[i] ^= 0xFF
open(sys.argv[2], "wb").write(data)
EOF
}
rm -rf "$out/new" "$out/overlay"
mkdir -p "$out/new" "$out/overlay"
added=zz_bench_added.$ext
changed_bytes "$out/new/$added"
changed_bytes "$out/overlay/$texture"
"$bin/zra" pack -q "$out/overlay" "$out/overlay.zra"
texture_mb=$(mb "$corpus/$texture")
work=$out/work.zra

# --- Each result against ZraPack of the folder it stands for ----------------------
expect() { # expect LABEL FOLDER ARCHIVE: ZraPack of FOLDER must be ARCHIVE's bytes
  rm -f "$out/expected.zra"
  "$bin/ZraPack" "$2" "$out/expected.zra" >/dev/null
  cmp -s "$out/expected.zra" "$3" || die "$1: not the bytes ZraPack writes of the folder"
}
echo "zra_write.sh: checking every result against ZraPack" >&2
"$bin/zra" pack -q "$corpus" "$work"
cmp -s "$base" "$work" || die "zra pack: not the bytes ZraPack writes"
cp "$base" "$work"
"$bin/zra" add -q "$work" "$out/new/$added"
links "$out/folder"
cp "$out/new/$added" "$out/folder/"
expect "zra add" "$out/folder" "$work"
cp "$base" "$work"
"$bin/zra" remove -q "$work" "$texture"
links "$out/folder"
rm "$out/folder/$texture"
expect "zra remove" "$out/folder" "$work"
links "$out/folder"
rm "$out/folder/$texture"
cp "$out/overlay/$texture" "$out/folder/"
"$bin/zra" merge -q "$base" "$out/overlay.zra" -o "$work"
expect "zra merge" "$out/folder" "$work"
cp "$base" "$work"
"$bin/zra" update -q "$work" "$out/folder"
expect "zra update" "$out/folder" "$work"
# The folder of the update keeps the changed texture.

# --- The figures -----------------------------------------------------------------
rows=()
row() { # row LABEL WALL PEAK AGAINST_LABEL AGAINST_WALL
  rows+=("| $1 | $2 | $(mib "$3") | ${4:+$(ratio "$2" "$5") × $4} |")
}
echo "zra_write.sh: timing on $nall processors" >&2
# Other work on the machine slows the processor-bound rows (the packs) more than the
# rows bound by the disk; the load is given beside the figures.
load_before=$(cut -d' ' -f1 /proc/loadavg)
# shellcheck disable=SC2016 # the preparing commands are expanded by best's eval
{
  read -r cp_w cp_p < <(best "$cpus_all" 'cp "$base" "$out/copy.zra"' cp "$base" "$out/copy.zra")
  read -r cps_w cps_p < <(best "$cpus_all" 'cp "$base" "$out/copy.zra"' \
    sh -c 'cp "$1" "$2" && sync "$2"' _ "$base" "$out/copy.zra")
  read -r add_w add_p < <(best "$cpus_all" 'cp "$base" "$work"' "$bin/zra" add -q "$work" "$out/new/$added")
  read -r rm_w rm_p < <(best "$cpus_all" 'cp "$base" "$work"' "$bin/zra" remove -q "$work" "$texture")
  read -r mg_w mg_p < <(best "$cpus_all" 'cp "$base" "$work"' \
    "$bin/zra" merge -q "$base" "$out/overlay.zra" -o "$work")
  read -r up_w up_p < <(best "$cpus_all" 'cp "$base" "$work"' "$bin/zra" update -q "$work" "$out/folder")
  read -r un_w un_p < <(best "$cpus_all" 'rm -rf "$out/unpacked"' "$bin/ZraUnpack" "$base" "$out/unpacked" /F)
  read -r zp_w zp_p < <(best "$cpus_all" 'rm -f "$out/packed.zra"' "$bin/ZraPack" "$corpus" "$out/packed.zra")
  read -r pk_w pk_p < <(best "$cpus_all" 'rm -f "$work"' "$bin/zra" pack -q "$corpus" "$work")
}
load_after=$(cut -d' ' -f1 /proc/loadavg)
rm -rf "$out/unpacked" "$out/folder"
row "cp of the archive" "$cp_w" "$cp_p"
row "cp of the archive, then sync of the copy" "$cps_w" "$cps_p" "cp" "$cp_w"
row "zra add (one new texture)" "$add_w" "$add_p" "cp" "$cp_w"
row "zra remove (one texture)" "$rm_w" "$rm_p" "cp" "$cp_w"
row "zra merge (an overlay of one changed texture)" "$mg_w" "$mg_p" "cp" "$cp_w"
row "zra update (one texture changed)" "$up_w" "$up_p" "ZraUnpack" "$un_w"
row "ZraUnpack extraction" "$un_w" "$un_p"
row "ZraPack" "$zp_w" "$zp_p"
row "zra pack" "$pk_w" "$pk_p" "ZraPack" "$zp_w"

# --- The section -----------------------------------------------------------------
section=$(
  cat <<EOF
<!-- section: zra writing (bench/zra_write.sh) -->
## zra writing

Produced by \`bench/zra_write.sh\`; do not edit by hand.

- Date: $(date -u '+%Y-%m-%d %H:%M UTC'); $nall processors in the affinity mask, all used; load average $load_before before the timed runs, $load_after after them; source tree at commit $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
- Corpus: $corpus_files files, $corpus_mb MB, packed by ZraPack into $(mb "$base") MB; the texture: $texture, $texture_mb MB.
- Method: one warm-up, then the best wall time of $REPS runs, each after an untimed preparation (a fresh copy of the archive to change) and a sync; peak memory is the max RSS from \`/usr/bin/time\`. zra writes into a temporary file, syncs it, renames it over the archive and syncs the folder; cp and ZraUnpack leave their output in the page cache; every command that replaces a file also pays for freeing the old one. Each result was checked to be the bytes ZraPack writes of the folder it stands for.

| command | wall s | peak MiB | ratio |
|---|---:|---:|---:|
$(printf '%s\n' "${rows[@]}")

- zra update against zra pack: $(ratio "$up_w" "$pk_w") × (a quarter is $(awk -v p="$pk_w" 'BEGIN { printf "%.2f", p / 4 }') s)
- zra add, remove, merge against cp followed by sync: $(ratio "$add_w" "$cps_w") ×, $(ratio "$rm_w" "$cps_w") ×, $(ratio "$mg_w" "$cps_w") ×
EOF
)
echo "$section"
if [[ -n $results ]]; then
  touch "$results"
  python3 "$here/write_section.py" "$results" "$section"
  echo "zra_write.sh: wrote the section into $results" >&2
fi
