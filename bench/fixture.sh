#!/usr/bin/env bash
# Makes the benchmarks' document root in DIR: small.html (1024 bytes of HTML), f200k.bin
# (200000 random bytes), f100m.bin (100 MiB, sparse: reading it costs no disk) and
# cgi/hello.exe compiled from bench/hello_cgi.c.   bench/fixture.sh DIR
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: bench/fixture.sh DIR" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
dir=$1
mkdir -p "$dir/cgi"
# The peers' workers may run as another user: everything must be readable by all.
chmod 755 "$dir" "$dir/cgi"

page_head='<!DOCTYPE html>
<html><head><title>small</title></head>
<body><p>'
page_foot='</p></body></html>
'
text=$(printf 'The quick brown fox jumps over the lazy dog. %.0s' $(seq 30))
printf '%s%s%s' "$page_head" "${text:0:$((1024 - ${#page_head} - ${#page_foot}))}" "$page_foot" \
  > "$dir/small.html"
head -c 200000 /dev/urandom > "$dir/f200k.bin"
rm -f "$dir/f100m.bin"
truncate -s $((100 * 1024 * 1024)) "$dir/f100m.bin"
"${CC:-cc}" -O2 -o "$dir/cgi/hello.exe" "$here/hello_cgi.c"
chmod 644 "$dir/small.html" "$dir/f200k.bin" "$dir/f100m.bin"
chmod 755 "$dir/cgi/hello.exe"
[ "$(stat -c %s "$dir/small.html")" = 1024 ] || { echo "fixture: small.html is not 1024 bytes" >&2; exit 1; }
