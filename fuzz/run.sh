#!/usr/bin/env bash
# Runs every fuzz target for a bounded time and reports its speed. Builds
# nothing: give it the build folder that holds the targets.
#
#   fuzz/run.sh BUILD_DIR [SECONDS_PER_TARGET]    (default 60)
#
# The targets run side by side, as many at once as there are processors.
#
# Each target starts from a copy of its seeds in fuzz/corpus/<target>/, so
# the repository is never written to; a target with a dictionary,
# fuzz/<target>.dict, is given it. Any crash, sanitizer report or
# disagreement fails the run (non-zero exit); the log's tail and the
# reproducer's path are printed, and the temporary folder holding them is
# kept.
set -uo pipefail

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 BUILD_DIR [SECONDS_PER_TARGET]" >&2
  exit 2
fi
build_dir=$1
seconds=${2:-60}
case $seconds in
  ''|*[!0-9]*) echo "seconds must be a whole number: $seconds" >&2; exit 2 ;;
esac
fuzz_dir=$(cd "$(dirname "$0")" && pwd)

# Target and its longest useful input: beyond it the harness only cuts.
targets=(
  "fuzz_operands 80"
  "fuzz_crc32 4096"
  "fuzz_md5_lanes 2048"
  "fuzz_repair 400"
  "fuzz_sweep_record 1200"
  "fuzz_par2 4096"
  "fuzz_lists 1024"
  "fuzz_dat 4096"
)

for entry in "${targets[@]}"; do
  set -- $entry
  if [ ! -x "$build_dir/$1" ]; then
    echo "missing $build_dir/$1: build the fuzz preset first" >&2
    exit 2
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/pairmend-fuzz.XXXXXX")
failed=0
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

# One target from a copy of its seeds; its result goes to $work/TARGET/result.
run_target() {
  local target=$1 max_len=$2
  local corpus=$work/$target/corpus artifacts=$work/$target/artifacts log=$work/$target/log
  mkdir -p "$corpus" "$artifacts"
  cp "$fuzz_dir/corpus/$target/"* "$corpus/"

  local dict=()
  if [ -f "$fuzz_dir/$target.dict" ]; then dict=(-dict="$fuzz_dir/$target.dict"); fi

  "$build_dir/$target" "$corpus" "${dict[@]}" \
    -max_total_time="$seconds" -max_len="$max_len" -timeout=60 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" >"$log" 2>&1
  local status=$?

  local executions per_second
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  per_second=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  if [ -z "$executions" ]; then
    executions=$(sed -n 's/^Done \([0-9]*\) runs in .*/\1/p' "$log" | tail -n 1)
  fi

  local result=ok
  if [ "$status" -ne 0 ] || [ -n "$(ls -A "$artifacts")" ] ||
     grep -qE 'DISAGREEMENT|ERROR: (AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|libFuzzer)|runtime error:' "$log"; then
    result="FAILED (exit status $status)"
  fi
  printf '%-16s %12s %16s  %s\n' "$target" "${per_second:-?}" "${executions:-?}" "$result" \
    >"$work/$target/result"
}

# The targets side by side, one per usable processor: each is one thread,
# and its time is wall time, so running them one after another would only
# leave processors idle.
at_once=$(nproc 2>/dev/null || echo 1)
for entry in "${targets[@]}"; do
  set -- $entry
  while [ "$(jobs -rp | wc -l)" -ge "$at_once" ]; do
    wait -n
  done
  run_target "$1" "$2" &
done
wait

printf '%-16s %12s %16s  %s\n' target exec/s executions result
for entry in "${targets[@]}"; do
  set -- $entry
  target=$1
  cat "$work/$target/result"
  if ! grep -q ' ok$' "$work/$target/result"; then
    failed=1
    echo "---- $target: end of $work/$target/log"
    tail -n 60 "$work/$target/log"
    echo "---- $target: reproducers (run: $build_dir/$target FILE)"
    for f in "$work/$target/artifacts"/*; do [ -e "$f" ] && echo "$f"; done
    echo "----"
  fi
done

if [ "$failed" -ne 0 ]; then
  echo "fuzzing found a fault; logs and reproducers kept in $work"
  exit 1
fi
rm -rf "$work"
echo "all fuzz targets ran clean"
