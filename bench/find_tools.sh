# Sourced by the benchmark scripts: sets `tools` to the folder of the load-test instruments,
# $BENCH_TOOLS or else ../shared/bench or ../../shared/bench beside the repository `repo`, and
# ends the script with a message naming it ($1) when they are not there. Also defines
# free_port, which prints a loopback port that was free a moment ago.
tools="${BENCH_TOOLS:-}"
if [ -z "$tools" ]; then
  for candidate in "$repo/../shared/bench" "$repo/../../shared/bench"; do
    if [ -x "$candidate/compare.sh" ]; then tools="$(cd "$candidate" && pwd)"; break; fi
  done
fi
[ -n "$tools" ] && [ -x "$tools/compare.sh" ] && [ -x "$tools/build.sh" ] || {
  echo "$1: load-test instruments not found; set BENCH_TOOLS" >&2
  exit 1
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
