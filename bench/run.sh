#!/usr/bin/env bash
# bench/run.sh — the server's throughput and memory beside the protocol's physical limit.
#
#   bench/run.sh [--pairs N] [--duration S] [--scenarios "a b c d e"] [--no-memory]
#
# Builds the release binary (make build) and the load-test instruments, starts pelorin pinned
# to the server CPUs ($BENCH_SERVER_CPUS, the lower half by default) beside the null server with
# as many threads as pelorin's pool (one per CPU it may run on), and runs each scenario with the
# instruments' compare.sh, alternating the two servers. It prints, per scenario, pelorin's
# median ops/s and p99, the null server's, and the median ratio pelorin/null. Then it starts a
# fresh pelorin, preloads 1,000,000 keys "key:<n>" with 16-byte values and prints the growth of
# its resident memory per key.
#
# The instruments are looked for in $BENCH_TOOLS, else ../shared/bench or ../../shared/bench
# beside the repository. Extra environment: BENCH_SERVER_CPUS, BENCH_LOADGEN_CPUS (see the
# instruments' README), MEMORY_KEYS (default 1000000).
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
pairs=3 duration=5 scenarios="a b c d e" memory=1
while [ $# -gt 0 ]; do
  case "$1" in
    --pairs) pairs="$2"; shift 2 ;;
    --duration) duration="$2"; shift 2 ;;
    --scenarios) scenarios="$2"; shift 2 ;;
    --no-memory) memory=0; shift ;;
    -h|--help) sed -n '2,/^set /{/^#/p}' "$0"; exit 0 ;;
    *) echo "run.sh: unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
done

tools="${BENCH_TOOLS:-}"
if [ -z "$tools" ]; then
  for candidate in "$repo/../shared/bench" "$repo/../../shared/bench"; do
    if [ -x "$candidate/compare.sh" ]; then tools="$(cd "$candidate" && pwd)"; break; fi
  done
fi
[ -n "$tools" ] && [ -x "$tools/compare.sh" ] || {
  echo "run.sh: load-test instruments not found; set BENCH_TOOLS" >&2
  exit 1
}

(cd "$repo" && make build)
"$tools/build.sh" >/dev/null
. "$tools/lib.sh"  # BENCH_SERVER_CPUS, LOADGEN, bench_cpu_count, bench_wait_port
threads="$(bench_cpu_count "$BENCH_SERVER_CPUS")"
pelorin="$repo/build/release/pelorin"

work="$(mktemp -d)"
pidfiles=()
cleanup() {
  [ "${#pidfiles[@]}" -gt 0 ] && "$tools/stop.sh" "${pidfiles[@]}" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Starts pelorin pinned to the server CPUs, in the scratch folder (no backups are written, but
# the working folder is where it would look for them). Prints nothing; sets started_pid.
start_pelorin() {  # port pidfile
  (cd "$work" && exec taskset -c "$BENCH_SERVER_CPUS" "$pelorin" -nb -p "$1" \
    </dev/null >"$work/pelorin-$1.log" 2>&1) &
  echo $! >"$2"
  pidfiles+=("$2")
  bench_wait_port "$1"
  started_pid="$(cat "$2")"
}

null_port="$(free_port)"
pelorin_port="$(free_port)"
"$tools/null.sh" --port "$null_port" --threads "$threads" --pidfile "$work/null.pid" >/dev/null
pidfiles+=("$work/null.pid")
start_pelorin "$pelorin_port" "$work/pelorin.pid"
echo "server cpus $BENCH_SERVER_CPUS ($threads threads each), loadgen cpus $BENCH_LOADGEN_CPUS"
echo "pelorin pool threads: $(ls "/proc/$started_pid/task" | wc -l) OS threads in the process"

summary=()
for scenario in $scenarios; do
  out="$("$tools/compare.sh" --pairs "$pairs" --duration "$duration" --label-a pelorin \
    --label-b null "$scenario" "$pelorin_port" "$null_port")"
  printf '%s\n\n' "$out"
  p_ops="$(sed -n 's/^pelorin (port [0-9]*): median \([0-9.]*\) ops\/s.*/\1/p' <<<"$out")"
  p_p99="$(sed -n 's/^pelorin (port [0-9]*):.*median p99 \([0-9.]*\) us/\1/p' <<<"$out")"
  n_ops="$(sed -n 's/^null (port [0-9]*): median \([0-9.]*\) ops\/s.*/\1/p' <<<"$out")"
  n_p99="$(sed -n 's/^null (port [0-9]*):.*median p99 \([0-9.]*\) us/\1/p' <<<"$out")"
  ratio="$(sed -n 's/^median ratio pelorin\/null: //p' <<<"$out")"
  summary+=("$(printf '%-3s %12s %9s %12s %9s %7s' "$scenario" "$p_ops" "$p_p99" "$n_ops" \
    "$n_p99" "$ratio")")
done

echo "summary (medians of $pairs alternating pairs of ${duration}s)"
printf '%-3s %12s %9s %12s %9s %7s\n' "" "pelorin/s" "p99 us" "null/s" "p99 us" "ratio"
printf '%s\n' "${summary[@]}"

if [ "$memory" -eq 1 ]; then
  keys="${MEMORY_KEYS:-1000000}"
  "$tools/stop.sh" "$work/pelorin.pid" >/dev/null
  memory_port="$(free_port)"
  start_pelorin "$memory_port" "$work/memory.pid"
  rss_kb() { sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$started_pid/status"; }
  before="$(rss_kb)"
  taskset -c "$BENCH_LOADGEN_CPUS" "$LOADGEN" --port "$memory_port" --workload get --preload \
    --keyspace "$keys" --value-size 16 --connections 8 --duration 1 --warmup 0 --quiet >/dev/null
  after="$(rss_kb)"
  awk -v b="$before" -v a="$after" -v k="$keys" 'BEGIN {
    printf "memory: RSS %d kB before, %d kB after %d keys key:<n> with 16-byte values: %.1f bytes per key\n",
      b, a, k, (a - b) * 1024 / k }'
fi
