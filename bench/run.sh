#!/usr/bin/env bash
# Load benchmark: starts build/torvid on a generated document root on 127.0.0.1 and
# measures it with wrk. Prints requests and megabytes per second for each scenario.
#   bench/run.sh                 # 10 s per scenario
#   DURATION=5 THREADS=2 bench/run.sh
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
TORVID_BENCH=1 "$here/scripts/setup.sh"
[ -x "$here/build/torvid" ] || "$here/scripts/build.sh" build

duration=${DURATION:-10}
threads=${THREADS:-2}
# With 4 cores or more the server runs on cores 0-1 and wrk on 2-3, as in the reference
# harness, so figures compare across machines (PIN=0 turns it off).
server_pin=() load_pin=()
if [ "${PIN:-1}" = 1 ] && [ "$(nproc)" -ge 4 ] && command -v taskset >/dev/null; then
  server_pin=(taskset -c 0-1) load_pin=(taskset -c 2-3)
fi
work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/logs"
"$here/bench/fixture.sh" "$work/root"

"${server_pin[@]}" "$here/build/torvid" "$work/root" 0 127.0.0.1 "$work/logs" > "$work/banner" 2> "$work/stderr" &
server_pid=$!
for _ in $(seq 100); do grep -q listening "$work/banner" 2>/dev/null && break; sleep 0.05; done
port=$(sed -n 's/.*listening on [0-9.]*:\([0-9]*\).*/\1/p' "$work/banner")
[ -n "$port" ] || { echo "bench: the server did not start" >&2; cat "$work/stderr" >&2; exit 1; }

# scenario name, connections, Connection header, path
run() {
  local name=$1 conns=$2 conn_header=$3 path=$4 out
  out=$(timeout $((duration + 30)) "${load_pin[@]}" wrk -t "$threads" -c "$conns" -d "${duration}s" --latency \
        -H "Connection: $conn_header" "http://127.0.0.1:$port$path")
  local rps mbs errors p99
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  mbs=$(awk '/Transfer\/sec/ {v=$2; u=substr(v, length(v)-1); n=v+0;
        if (u=="GB") n*=1024; else if (u=="KB") n/=1024; else if (u!="MB") n/=1048576; printf "%.1f", n}' <<<"$out")
  errors=$(awk '/Socket errors|Non-2xx/ {printf "%s ", $0}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  printf '%-34s %12s req/s %10s MB/s  p99 %-8s %s\n' "$name" "$rps" "$mbs" "$p99" "${errors:-no errors}"
}

echo "torvid on 127.0.0.1:$port, wrk -t $threads, ${duration}s per scenario${server_pin:+, server on cores 0-1, wrk on 2-3}"
run "1 KiB, keep-alive, 100 conns" 100 keep-alive /small.html
run "1 KiB, new connection, 50 conns" 50 close /small.html
run "200000 B, keep-alive, 16 conns" 16 keep-alive /f200k.bin
run "100 MiB, keep-alive, 4 conns" 4 keep-alive /f100m.bin
kill "$server_pid"; wait "$server_pid" 2>/dev/null || true
server_pid=
echo "server stderr: $(wc -l < "$work/stderr") lines"
