#!/usr/bin/env bash
# Builds Torvid and serves the bundled sample site models/ on port 8080 (Ctrl-C stops it).
# Arguments replace the defaults (models 8080 0.0.0.0 build/log): document root, port,
# bind address, log folder, work folder.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh"
"$here/scripts/build.sh" build
cd "$here"
# The sample site's pages are written in UTF-8 and say so in their meta element; the
# server labels them the same way (an operator's own TORVID_HTML_CHARSET still wins).
export TORVID_HTML_CHARSET=${TORVID_HTML_CHARSET:-utf-8}
# Programs run in the folder /cgi alone, and nothing in it is ever sent as a file (an
# operator's own TORVID_CGI_FOLDERS still wins).
export TORVID_CGI_FOLDERS=${TORVID_CGI_FOLDERS:-/cgi}
# The logs go into the build folder, out of the sources.
if [ $# -eq 0 ]; then set -- models 8080 0.0.0.0 build/log; fi
exec "$here/build/torvid" "$@"
