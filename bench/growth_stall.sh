#!/usr/bin/env bash
# bench/growth_stall.sh — what the growth of the string tables costs the latency of writers.
#
#   bench/growth_stall.sh [--keys N] [--binary PATH]
#
# Builds the release binary (make build) and the load generator of the load-test instruments,
# starts pelorin pinned to the server CPUs ($BENCH_SERVER_CPUS) on a free loopback port, and runs
# the insert load: 50 connections with 16 requests in flight each, SET over N new keys (default
# 20,000,000) in sequence, so that every table grows many times while the writers run. Then it
# runs the same load again over the keys now present, which replaces values and grows nothing.
# It prints, for both runs, ops/s and the latency percentiles and maximum that loadgen reports;
# the difference between the two is what growth costs. --binary measures another build instead.
#
# The instruments are looked for in $BENCH_TOOLS, else ../shared/bench or ../../shared/bench
# beside the repository.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
keys=20000000 binary=""
while [ $# -gt 0 ]; do
  case "$1" in
    --keys) keys="$2"; shift 2 ;;
    --binary) binary="$(realpath "$2")"; shift 2 ;;
    -h|--help) sed -n '2,/^set /{/^#/p}' "$0"; exit 0 ;;
    *) echo "growth_stall.sh: unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
done

. "$repo/bench/find_tools.sh" growth_stall.sh

[ -n "$binary" ] || (cd "$repo" && make build >/dev/null)
"$tools/build.sh" >/dev/null
. "$tools/lib.sh"  # LOADGEN, BENCH_SERVER_CPUS, BENCH_LOADGEN_CPUS, bench_wait_port, bench_field
pelorin="${binary:-$repo/build/release/pelorin}"

work="$(mktemp -d)"
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

port="$(free_port)"
(cd "$work" && exec taskset -c "$BENCH_SERVER_CPUS" "$pelorin" -nb -p "$port" \
  </dev/null >"$work/pelorin.log" 2>&1) &
server_pid=$!
bench_wait_port "$port"

# Every request of the run is measured (no warm-up), and the run ends once each key was sent.
run() {  # label
  local out
  out="$(taskset -c "$BENCH_LOADGEN_CPUS" "$LOADGEN" --port "$port" --workload set \
    --connections 50 --pipeline 16 --keyspace "$keys" --key-pattern sequential \
    --max-requests "$keys" --warmup 0 --duration 600 2>/dev/null)"
  printf '%-16s %9.0f ops/s  p50 %8.1f us  p99 %8.1f us  p99.9 %8.1f us  max %9.1f us\n' "$1" \
    "$(bench_field "$out" ops_per_sec)" "$(bench_field "$out" p50_us)" \
    "$(bench_field "$out" p99_us)" "$(bench_field "$out" p999_us)" "$(bench_field "$out" max_us)"
}

echo "SET over $keys keys, 50 connections x 16 in flight, server cpus $BENCH_SERVER_CPUS"
run "new keys"
run "existing keys"
