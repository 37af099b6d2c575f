#!/usr/bin/env bash
# End-to-end timing: for each size (MiB; default 16 64 256) make a file of
# random bytes, damage one aligned pair, and time pairmend on it against one
# md5sum pass over the same file, with peak memory from /usr/bin/time -v.
# The ratio pairmend/md5sum is the figure to quote: both run on the same
# machine in the same minute.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(16 64 256)

cmake --workflow --preset release >/dev/null
bin=$root/build/release/pairmend
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Prints "seconds peak_kib" for a command, discarding its output.
measure() {
  /usr/bin/time -v -o "$work/time" "$@" >"$work/out" 2>/dev/null
  local wall rss
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$work/time")
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time")
  # m:ss.cc or h:mm:ss to seconds
  echo "$(echo "$wall" | awk -F: '{s=0; for (i=1;i<=NF;i++) s=s*60+$i; print s}') $rss"
}

printf '%8s %10s %11s %9s %10s %12s %s\n' "MiB" "md5sum s" "pairmend s" "ratio" "peak MiB" "candidates" "repair found"
for mib in "${sizes[@]}"; do
  file=$work/damaged-$mib
  head -c $((mib << 20)) /dev/urandom >"$file"
  read -r crc md5 offset pattern < <(python3 - "$file" <<'PY'
import hashlib, os, random, sys, zlib
path = sys.argv[1]
crc, md5 = 0, hashlib.md5()
with open(path, "rb") as f:
    while chunk := f.read(1 << 24):
        crc = zlib.crc32(chunk, crc)
        md5.update(chunk)
size = os.path.getsize(path)
offset = 2 * random.randrange(size // 2)
pattern = random.randrange(1, 1 << 16)
with open(path, "r+b") as f:
    f.seek(offset)
    pair = bytearray(f.read(2))
    pair[0] ^= pattern & 0xFF
    pair[1] ^= pattern >> 8
    f.seek(offset)
    f.write(pair)
print(f"{crc:08x}", md5.hexdigest(), offset, pattern)
PY
)
  read -r md5_s _ < <(measure md5sum "$file")
  read -r pm_s pm_kib < <(measure "$bin" "$file" "$crc" "$md5")
  count=$(sed -n 's/^checking md5 for \([0-9]*\) crc matches$/\1/p' "$work/out")
  found=no
  grep -q "^0x$(printf '%x' "$offset"): " "$work/out" && found=yes
  ratio=$(awk -v a="$pm_s" -v b="$md5_s" 'BEGIN { if (b > 0) printf "%.1f", a / b; else print "-" }')
  printf '%8s %10s %11s %9s %10d %12s %s\n' "$mib" "$md5_s" "$pm_s" "$ratio" $((pm_kib / 1024)) "${count:-0}" "$found"
  rm -f "$file"
done
