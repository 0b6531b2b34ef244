#!/usr/bin/env bash
# Packs the Windows build into build-win/torvid-windows.zip: torvid.exe, the sample site
# (its CGI example built for Windows) and the sample plug-in module qelcgi.dll, beside the
# executable where the server looks for it first.
#   scripts/release-windows.sh      (after a build of build-win/, see README "Windows")
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$here/build-win
for f in torvid.exe models/cgi/hello.exe examples/qelcgi.dll; do
  [ -f "$build/$f" ] || { echo "release-windows: $build/$f is missing; build build-win first" >&2; exit 1; }
done
stage=$(mktemp -d /tmp/torvid-release-XXXXXX)
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage/torvid"
cp "$build/torvid.exe" "$build/examples/qelcgi.dll" "$stage/torvid/"
cp -r "$build/models" "$stage/torvid/models"
rm -f "$stage/torvid/models/cgi/hello.c"  # the source stays in the repository
# A shell script named like a program runs on POSIX only; form.py stays, for a Windows
# with Python, whose association of ".py" runs it.
rm -f "$stage/torvid/models/cgi/env.exe"
cp "$here/README.md" "$stage/torvid/README.md"
rm -f "$build/torvid-windows.zip"
(cd "$stage" && python3 -m zipfile -c "$build/torvid-windows.zip" torvid)
echo "release-windows: $build/torvid-windows.zip"
python3 -m zipfile -l "$build/torvid-windows.zip"
