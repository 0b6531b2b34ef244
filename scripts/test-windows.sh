#!/usr/bin/env bash
# Cross-builds the Windows server (build-win/torvid.exe), its unit tests and the test
# fixtures with mingw-w64 and tests them under wine: a smoke test on the sample site, the
# unit tests that are not about POSIX, then the end-to-end suite of a Linux build
# (default: build) pointed at "wine build-win/torvid.exe".
#   scripts/test-windows.sh [linux-build-folder]
# Every wine step runs under a time limit with its output in files (wine's helper
# processes would hold pipes open), in a fresh WINEPREFIX that is removed at the end.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
linux_build=${1:-$here/build}
jobs=$(nproc)
start=$(date +%s)

for tool in x86_64-w64-mingw32-g++-posix wine wineserver; do
  command -v "$tool" > /dev/null || { echo "test-windows: $tool is missing (TORVID_WINDOWS=1 scripts/setup.sh installs it)" >&2; exit 1; }
done

echo "== windows cross-build"
cmake -G Ninja -S "$here" -B "$here/build-win" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64-x86_64.cmake" > /dev/null
ninja -C "$here/build-win"

work=$(mktemp -d /tmp/torvid-wine-XXXXXX)
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
# No box may wait for a user: without a display MessageBox fails at once.
unset WAYLAND_DISPLAY
cleanup() {
  timeout 30 wineserver -k > /dev/null 2>&1 || true
  [ -n "${TORVID_KEEP_WINE:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

echo "== wine prefix"
mkdir -p "$WINEPREFIX"
# A persistent server, whose helper processes wineboot starts once: a test's server process
# then starts no helper that could inherit the test's pipes.
timeout 30 wineserver -p > "$work/wineserver.log" 2>&1 || { cat "$work/wineserver.log" >&2; exit 1; }
timeout 180 wineboot -i > "$work/wineboot.log" 2>&1 || { cat "$work/wineboot.log" >&2; exit 1; }

# The registry's media types that the tests rely on (wine's database is small). The first
# pass reads a type's "Extension"; the second a key's "Content Type" (".jpeg" is seen only
# there, as a type registers one extension).
reg_add() { timeout 60 wine reg add "$@" /f > "$work/reg.log" 2>&1 || { cat "$work/reg.log" >&2; exit 1; }; }
key='HKCR\MIME\Database\Content Type'
for pair in text/plain=.txt image/gif=.gif image/png=.png text/css=.css \
            application/json=.json image/svg+xml=.svg image/jpeg=.jpg application/pdf=.pdf; do
  reg_add "$key\\${pair%%=*}" /v Extension /d "${pair#*=}"
done
reg_add "$key\\.jpeg" /v "Content Type" /d image/jpeg
# A script type whose associated program is the CGI probe of the Windows build (a fresh
# prefix maps the Linux root to drive Z:).
probe="Z:$(echo "$here/build-win/tests/fixtures/cgi/cgi_probe.exe" | tr / '\\')"
reg_add 'HKCR\.tvprobe' /ve /d torvidprobe
reg_add 'HKCR\torvidprobe\shell\open\command' /ve /d "\"$probe\" \"%1\""

echo "== windows smoke test"
"$here/scripts/smoke-windows.sh" "$here/build-win" "$work"

echo "== windows unit tests"
# In a folder of their own: a test's files never land in the tree.
mkdir -p "$work/unit"
status=0
(cd "$work/unit" && timeout 600 wine "$here/build-win/torvid_unit_tests.exe" > "$work/unit.log" 2>&1) || status=$?
grep -a -E '^\[  (PASSED|FAILED|SKIPPED) +\]|tests? from .* ran' "$work/unit.log" || true
if [ "$status" != 0 ]; then
  grep -a -B3 -A12 'Failure' "$work/unit.log" | head -200 >&2 || true
  echo "test-windows: the unit tests failed under wine (status $status)" >&2
  exit 1
fi

# Under heavy parallel load, wine's own process teardown has been seen to crash once in a
# few runs (the stopped server's wine process ended by SIGSEGV, status 139, instead of
# exiting with 0): a failed test runs once more, and only a second failure counts. A test that fails
# for a real fault fails both times.
if [ -x "$linux_build/torvid_e2e_tests" ]; then
  echo "== end-to-end tests against the windows server"
  e2e=$("$linux_build/torvid_e2e_tests" --gtest_list_tests | awk '/^[^ ]/ && !/^Running/ {sub(/\.$/, ""); printf "%s%s", sep, $0; sep="|"}')
  (cd "$linux_build" &&
   TORVID_SERVER="wine $here/build-win/torvid.exe" TORVID_SERVER_PLATFORM=windows \
   TORVID_WINDOWS_BUILD="$here/build-win" \
   timeout 1500 ctest --output-on-failure -j "$jobs" --timeout 300 --repeat until-pass:2 \
     -R "^($e2e)\\.")
else
  echo "== end-to-end tests skipped: no Linux build in $linux_build"
fi
echo "== windows part took $(( $(date +%s) - start )) s"
