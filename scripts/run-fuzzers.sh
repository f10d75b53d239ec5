#!/usr/bin/env bash
# Runs every built fuzz target: first over its committed regression inputs (each must pass),
# then for the given number of seconds from a scratch copy of its seed corpus.
# Usage: run-fuzzers.sh BUILD_DIR SECONDS
set -euo pipefail
build_dir=$1
seconds=$2
root=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

shopt -s nullglob
for source in "$root"/fuzz/*_fuzzer.cpp; do
  name=$(basename "$source" .cpp)
  binary="$build_dir/$name"
  # Per-target libFuzzer flags (such as a memory limit), one line in fuzz/<target>.options.
  options=()
  [ -f "$root/fuzz/$name.options" ] && read -r -a options <"$root/fuzz/$name.options"
  regressions=("$root/fuzz/regressions/$name"/*)
  if [ ${#regressions[@]} -gt 0 ]; then
    echo "== $name: replaying ${#regressions[@]} regression inputs"
    "$binary" -rss_limit_mb=2048 "${options[@]}" "${regressions[@]}" >"$scratch/$name.replay.log" 2>&1 ||
      { cat "$scratch/$name.replay.log"; exit 1; }
  fi
  mkdir -p "$scratch/$name"
  [ -d "$root/fuzz/corpus/$name" ] && cp -r "$root/fuzz/corpus/$name/." "$scratch/$name/"
  extra=("-dict=$root/fuzz/$name.dict")
  [ -f "$root/fuzz/$name.dict" ] || extra=()
  echo "== $name: fuzzing for ${seconds}s"
  "$binary" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=1 "${options[@]}" "${extra[@]}" \
    -artifact_prefix="$scratch/$name-" "$scratch/$name" >"$scratch/$name.log" 2>&1 ||
    { tail -n 60 "$scratch/$name.log"; echo "crash input kept in $scratch (copied to build dir)";
      cp "$scratch/$name"-* "$build_dir/" 2>/dev/null || true; exit 1; }
  grep -E 'stat::number_of_executed_units|stat::peak_rss_mb' "$scratch/$name.log" || true
done
