#!/usr/bin/env bash
# Starts build-win/torvid.exe under wine on the sample site, fetches pages and a CGI
# program's answer with curl, and stops it with Ctrl+C (SIGINT), which must end it with 0.
#   scripts/smoke-windows.sh BUILD-WIN-FOLDER SCRATCH-FOLDER   (WINEPREFIX set by the caller)
set -euo pipefail
build=$1
scratch=$2
out=$scratch/smoke.out
err=$scratch/smoke.err
timeout 120 wine "$build/torvid.exe" "$build/models" 0 127.0.0.1 "$scratch/smoke-logs" \
  > "$out" 2> "$err" &
server=$!
fail() {
  echo "smoke-windows: $*" >&2
  echo "--- standard output"; cat "$out"; echo "--- standard error"; cat "$err"
  kill -INT "$server" 2> /dev/null || true
  exit 1
}
port=
for _ in $(seq 300); do
  port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\),.*/\1/p' "$out")
  [ -n "$port" ] && break
  kill -0 "$server" 2> /dev/null || fail "the server ended before listening"
  sleep 0.1
done
[ -n "$port" ] || fail "no banner within 30 s"
url=http://127.0.0.1:$port
fetch() { curl --silent --show-error --max-time 20 "$@"; }

[ "$(fetch -o /dev/null -w '%{http_code}' "$url/")" = 200 ] || fail "/ is not 200"
fetch "$url/" | grep -q '<h1>It works!</h1>' || fail "/ is not the sample index"
[ "$(fetch -o /dev/null -w '%{content_type}' "$url/style.css")" = text/css ] || fail "style.css is not text/css"
[ "$(fetch -o /dev/null -w '%{http_code}' "$url/docs")" = 302 ] || fail "/docs is not redirected"
[ "$(fetch -o /dev/null -w '%{http_code}' "$url/missing.html")" = 404 ] || fail "a missing file is not 404"
fetch "$url/cgi/hello.exe?Ada" | grep -q 'Ada' || fail "the CGI program did not greet Ada"

kill -INT "$server"
status=0
wait "$server" || status=$?
[ "$status" = 0 ] || fail "Ctrl+C ended the server with $status, not 0"
echo "smoke-windows: ok (port $port)"
