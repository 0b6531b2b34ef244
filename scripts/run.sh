#!/usr/bin/env bash
# Builds Torvid and serves the bundled sample site models/ on port 8080 (Ctrl-C stops it).
# Arguments replace the defaults (models 8080 0.0.0.0 build/log): document root, port,
# bind address, log folder, work folder.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh"
"$here/scripts/build.sh" build
cd "$here"
# The logs go into the build folder, out of the sources.
if [ $# -eq 0 ]; then set -- models 8080 0.0.0.0 build/log; fi
exec "$here/build/torvid" "$@"
