#!/usr/bin/env bash
# bench/run.sh — the server's throughput and memory beside the protocol's physical limit.
#
#   bench/run.sh [--pairs N] [--duration S] [--scenarios "a b c d e"] [--no-pt] [--no-memory]
#
# Builds the release binary (make build) and the load-test instruments, starts pelorin pinned
# to the server CPUs ($BENCH_SERVER_CPUS, the lower half by default) beside the null server with
# as many threads as pelorin's pool (one per CPU it may run on), and runs each scenario with the
# instruments' compare.sh, alternating the two servers. It prints, per scenario, pelorin's
# median ops/s and p99, the null server's, and the median ratio pelorin/null. Then it runs the
# project's own load-test client (pelorin -pt --clients 8 --commands 100000, pinned to the load
# generator's CPUs; its own in-process server listens on a port nobody uses) against the same
# pelorin and against the null server, alternating, and prints for each of its three tests
# (sequential, pipelined, batched) the median "Total operations per second" of both, the
# median ratio and the range of the ratios. Then it starts a fresh pelorin, preloads 1,000,000
# keys "key:<n>" with 16-byte values and prints the growth of its resident memory per key.
#
# The instruments are looked for in $BENCH_TOOLS, else ../shared/bench or ../../shared/bench
# beside the repository. Extra environment: BENCH_SERVER_CPUS, BENCH_LOADGEN_CPUS (see the
# instruments' README), MEMORY_KEYS (default 1000000), BENCH_PELORIN (a pelorin binary to
# measure instead of the one just built, for example a copy of an earlier build).
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
pairs=3 duration=5 scenarios="a b c d e" memory=1 pt=1
while [ $# -gt 0 ]; do
  case "$1" in
    --pairs) pairs="$2"; shift 2 ;;
    --duration) duration="$2"; shift 2 ;;
    --scenarios) scenarios="$2"; shift 2 ;;
    --no-memory) memory=0; shift ;;
    --no-pt) pt=0; shift ;;
    -h|--help) sed -n '2,/^set /{/^#/p}' "$0"; exit 0 ;;
    *) echo "run.sh: unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
done

. "$repo/bench/find_tools.sh" run.sh

(cd "$repo" && make build JOBS="${JOBS:-6}")
"$tools/build.sh" >/dev/null
. "$tools/lib.sh"  # BENCH_SERVER_CPUS, LOADGEN, bench_cpu_count, bench_wait_port
threads="$(bench_cpu_count "$BENCH_SERVER_CPUS")"
pelorin="${BENCH_PELORIN:-$repo/build/release/pelorin}"

work="$(mktemp -d)"
pidfiles=()
cleanup() {
  [ "${#pidfiles[@]}" -gt 0 ] && "$tools/stop.sh" "${pidfiles[@]}" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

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

if [ "$pt" -eq 1 ]; then
  # One run of the load-test client against port $1; prints its three totals (sequential,
  # pipelined, batched), one per line.
  pt_run() {
    local dummy log
    dummy="$(free_port)"
    log="$work/pt-$1-$(date +%s%N).log"
    (cd "$work" && taskset -c "$BENCH_LOADGEN_CPUS" "$pelorin" -nb -p "$dummy" -pt -p "$1" \
      --clients 8 --commands 100000 </dev/null >"$log" 2>&1) || {
      echo "run.sh: the load-test client failed against port $1 (see $log)" >&2
      exit 1
    }
    sed -n 's/^Total operations per second: \([0-9.]*\)$/\1/p' "$log"
  }
  names=(pt-seq pt-pipe pt-batch)
  declare -A pt_p=() pt_n=() pt_r=()
  for i in $(seq 1 "$pairs"); do
    mapfile -t p_totals < <(pt_run "$pelorin_port")
    mapfile -t n_totals < <(pt_run "$null_port")
    line="pt pair $i:"
    for k in 0 1 2; do
      r="$(awk -v a="${p_totals[$k]}" -v b="${n_totals[$k]}" 'BEGIN{ if (b > 0) printf "%.4f", a/b; else print "inf" }')"
      pt_p[$k]+="${p_totals[$k]} " pt_n[$k]+="${n_totals[$k]} " pt_r[$k]+="$r "
      line+="$(printf '  %s %.0f/%.0f = %s' "${names[$k]}" "${p_totals[$k]}" "${n_totals[$k]}" "$r")"
    done
    echo "$line"
  done
  echo
  echo "load-test client rows (-pt --clients 8 --commands 100000; medians of $pairs alternating pairs)"
  printf '%-9s %12s %12s %7s %17s\n' "" "pelorin/s" "null/s" "ratio" "ratio range"
  for k in 0 1 2; do
    # shellcheck disable=SC2086  # the lists are space-separated numbers
    printf '%-9s %12.0f %12.0f %7s %8s-%-8s\n' "${names[$k]}" "$(bench_median ${pt_p[$k]})" \
      "$(bench_median ${pt_n[$k]})" "$(bench_median ${pt_r[$k]})" \
      "$(printf '%s\n' ${pt_r[$k]} | sort -g | head -1)" "$(printf '%s\n' ${pt_r[$k]} | sort -g | tail -1)"
  done
fi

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
