#!/usr/bin/env bash
# bench/snapshot_process.sh — snapshot write and load speed of the whole server, seen from outside.
#
#   bench/snapshot_process.sh [--keys N] [--rounds R] [--cpus LIST] [--binary PATH]
#
# Builds the release binary (make build) and the load generator of the load-test instruments,
# starts pelorin on a free loopback port in a scratch folder, preloads N string keys "key:<n>"
# (default 2,000,000) with 16-byte values, then R times (default 3): sends SAVE and times the
# request to its reply, stops the server with SIGKILL (so that the SAVE's file stays the newest
# and no final snapshot is taken), and times a fresh start on that file from exec until the line
# "Server is listening on ..." (the port accepts from then on). It prints each round and the
# medians as seconds and keys per second. With --cpus the server runs under taskset on LIST;
# --binary measures another build (of an older commit, say) instead of the release binary.
#
# The instruments are looked for in $BENCH_TOOLS, else ../shared/bench or ../../shared/bench
# beside the repository.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
keys=2000000 rounds=3 cpus="" binary=""
while [ $# -gt 0 ]; do
  case "$1" in
    --keys) keys="$2"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    --cpus) cpus="$2"; shift 2 ;;
    --binary) binary="$(realpath "$2")"; shift 2 ;;
    -h|--help) sed -n '2,/^set /{/^#/p}' "$0"; exit 0 ;;
    *) echo "snapshot_process.sh: unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
done

. "$repo/bench/find_tools.sh" snapshot_process.sh

[ -n "$binary" ] || (cd "$repo" && make build >/dev/null)
"$tools/build.sh" >/dev/null
. "$tools/lib.sh"  # LOADGEN, BENCH_LOADGEN_CPUS
pelorin="${binary:-$repo/build/release/pelorin}"

work="$(mktemp -d)"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill -KILL "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The timing needs sub-millisecond clocks and a line-by-line read of the server's output, so the
# measuring part is a small Python program. It starts the server, returns once it listens, and
# answers the commands "save" (prints the seconds SAVE took) and "kill".
cat >"$work/driver.py" <<'EOF'
import signal, socket, subprocess, sys, threading, time

pelorin, port, cpus = sys.argv[1], int(sys.argv[2]), sys.argv[3]

def start():
    command = [pelorin, "-p", str(port), "-bi", "1000"]
    if cpus:
        command = ["taskset", "-c", cpus] + command
    began = time.perf_counter()
    server = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
    for line in server.stdout:
        if line.startswith(b"Server is listening on "):
            elapsed = time.perf_counter() - began
            # Draining the rest keeps the server from blocking on a full pipe.
            threading.Thread(target=server.stdout.read, daemon=True).start()
            return server, elapsed
    sys.exit("the server ended before it listened")

def save():
    with socket.create_connection(("127.0.0.1", port)) as connection:
        began = time.perf_counter()
        connection.sendall(b"SAVE\r\n")
        reply = b""
        while not reply.endswith(b"\r\n"):
            chunk = connection.recv(256)
            if not chunk:
                sys.exit("the server closed the connection")
            reply += chunk
        elapsed = time.perf_counter() - began
    if not reply.startswith(b"+OK"):
        sys.exit("SAVE answered " + reply.decode(errors="replace").strip())
    return elapsed

server, seconds = start()
print("started", f"{seconds:.3f}", server.pid, flush=True)
for command in sys.stdin:
    command = command.strip()
    if command == "save":
        print("saved", f"{save():.3f}", flush=True)
    elif command == "restart":
        server.send_signal(signal.SIGKILL)
        server.wait()
        server, seconds = start()
        print("started", f"{seconds:.3f}", server.pid, flush=True)
server.send_signal(signal.SIGKILL)
server.wait()
EOF

port="$(free_port)"
cd "$work"
coproc DRIVER { python3 "$work/driver.py" "$pelorin" "$port" "$cpus"; }
read -r _ _ server_pid <&"${DRIVER[0]}"

taskset -c "$BENCH_LOADGEN_CPUS" "$LOADGEN" --port "$port" --workload get --preload \
  --keyspace "$keys" --value-size 16 --connections 8 --pipeline 64 --duration 1 --warmup 0 \
  --quiet >/dev/null

saves=() loads=()
for round in $(seq 1 "$rounds"); do
  echo save >&"${DRIVER[1]}"
  read -r _ save_seconds <&"${DRIVER[0]}"
  echo restart >&"${DRIVER[1]}"
  read -r _ load_seconds server_pid <&"${DRIVER[0]}"
  saves+=("$save_seconds") loads+=("$load_seconds")
  awk -v r="$round" -v s="$save_seconds" -v l="$load_seconds" -v k="$keys" 'BEGIN {
    printf "round %d: SAVE %.3f s (%.2fM keys/s), start on the file %.3f s (%.2fM keys/s)\n",
      r, s, k / s / 1e6, l, k / l / 1e6 }'
done
exec {DRIVER[1]}>&-
wait "$DRIVER_PID" || true
server_pid=""

save_median="$(bench_median "${saves[@]}")"
load_median="$(bench_median "${loads[@]}")"
awk -v s="$save_median" -v l="$load_median" -v k="$keys" -v r="$rounds" 'BEGIN {
  printf "median of %d rounds, %d string keys: SAVE %.3f s (%.2fM keys/s), load %.3f s (%.2fM keys/s)\n",
    r, k, s, k / s / 1e6, l, k / l / 1e6 }'
