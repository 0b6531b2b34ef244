#!/usr/bin/env bash
# Builds Torvid three times, normally, with AddressSanitizer and UndefinedBehaviorSanitizer,
# and with ThreadSanitizer, and runs every test on each build.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
# The Windows build is part of the test: its tools are installed too unless TORVID_WINDOWS=0.
export TORVID_WINDOWS=${TORVID_WINDOWS:-1}
# So is haproxy, for the rolling restart behind a load balancer (tests/cluster/).
export TORVID_CLUSTER=${TORVID_CLUSTER:-1}
# And Chromium, which must render the sample site over HTTPS with only the test's CA trusted.
export TORVID_BROWSER=${TORVID_BROWSER:-1}
"$here/scripts/setup.sh"
jobs=$(nproc)

echo "== layers"
python3 "$here/scripts/check_layers.py" "$here"

echo "== normal build"
"$here/scripts/build.sh" build
(cd "$here/build" && ctest --output-on-failure -j "$jobs" --timeout 600)

# The Windows build (TORVID_WINDOWS=0 leaves it out): cross-built, its unit tests and the
# end-to-end suite of the normal build run under wine.
if [ "$TORVID_WINDOWS" = 0 ]; then
  echo "== windows build skipped (TORVID_WINDOWS=0)"
elif command -v x86_64-w64-mingw32-g++-posix > /dev/null && command -v wine > /dev/null &&
     command -v wineserver > /dev/null; then
  "$here/scripts/test-windows.sh" "$here/build"
else
  echo "== windows build skipped: no mingw-w64 or wine (TORVID_WINDOWS=1 scripts/setup.sh installs them)"
fi

echo "== sanitized build"
"$here/scripts/build.sh" build-sanitized -DTORVID_SANITIZE=ON
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
(cd "$here/build-sanitized" && ctest --output-on-failure -j "$jobs" --timeout 900)

# ThreadSanitizer cannot share a process with AddressSanitizer, hence a third tree. Its
# server binary is instrumented too, so the end-to-end tests look for races in the real
# server (connection threads, watchdog, socket registry, logs, CGI and plug-in calls);
# the harness fails a test whose server reported one. The whole suite runs, not only the
# threaded tests: under the sanitizer the tests take about a minute on two cores.
# halt_on_error ends a process at its first report with status 66, so a race fails the
# unit test binary or the server at once.
echo "== thread-sanitized build"
"$here/scripts/build.sh" build-tsan -DTORVID_TSAN=ON
export TSAN_OPTIONS=halt_on_error=1:exitcode=66:second_deadlock_stack=1
(cd "$here/build-tsan" && ctest --output-on-failure -j "$jobs" --timeout 900)
