#!/usr/bin/env bash
# Builds the Windows server optimised (build type Release, in build-win-release/) and packs
# build-win-release/torvid-windows.zip: torvid.exe, torvid.cmd (starts the sample site with
# its pages sent as UTF-8), a README for Windows users, the sample site (its CGI example
# built for Windows) and the sample plug-in module qelcgi.dll, beside the executable where
# the server looks for it first.
#   scripts/release-windows.sh      (needs the mingw-w64 tools, see README "Windows")
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$here/build-win-release
cmake -G Ninja -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64-x86_64.cmake" > /dev/null
ninja -C "$build" torvid cgi_hello qelcgi
for f in torvid.exe models/cgi/hello.exe examples/qelcgi.dll; do
  [ -f "$build/$f" ] || { echo "release-windows: $build/$f is missing after the build" >&2; exit 1; }
done
stage=$(mktemp -d /tmp/torvid-release-XXXXXX)
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage/torvid"
cp "$build/torvid.exe" "$build/examples/qelcgi.dll" "$stage/torvid/"
cp -r "$build/models" "$stage/torvid/models"
rm -f "$stage/torvid/models/cgi/hello.c"  # the source stays in the repository
# The shell script named like a program and the form answered by a Python script run on
# POSIX only; the sample pages' links to them go as well.
rm -f "$stage/torvid/models/cgi/env.exe" "$stage/torvid/models/cgi/form.py" \
      "$stage/torvid/models/form.html"
sed -i '/<!-- begin: POSIX only/,/<!-- end: POSIX only -->/d' "$stage/torvid/models/features.html"
# Texts for Windows end their lines with CR LF.
for f in README-windows.txt torvid.cmd; do
  sed 's/$/\r/' "$here/scripts/windows/$f" > "$stage/torvid/$f"
done
rm -f "$build/torvid-windows.zip"
(cd "$stage" && python3 -m zipfile -c "$build/torvid-windows.zip" torvid)
echo "release-windows: $build/torvid-windows.zip"
python3 -m zipfile -l "$build/torvid-windows.zip"
