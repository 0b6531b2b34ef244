#!/usr/bin/env bash
# Builds Torvid twice, normally and with AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs every test on both builds.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh"
jobs=$(nproc)

echo "== layers"
python3 "$here/scripts/check_layers.py" "$here"

echo "== normal build"
"$here/scripts/build.sh" build
(cd "$here/build" && ctest --output-on-failure -j "$jobs" --timeout 600)

echo "== sanitized build"
"$here/scripts/build.sh" build-sanitized -DTORVID_SANITIZE=ON
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
(cd "$here/build-sanitized" && ctest --output-on-failure -j "$jobs" --timeout 900)
