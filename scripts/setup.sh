#!/usr/bin/env bash
# Installs what building and testing Torvid needs on Debian 12. Run as root it installs
# the missing packages with apt-get; otherwise it names them and stops.
# TORVID_BENCH=1 adds wrk (bench/run.sh, bench/soak) and valgrind (bench/request_instructions);
# TORVID_BENCH=compare also nginx, lighttpd,
# lighttpd-mod-openssl (its TLS scenarios), fcgiwrap (CGI for nginx) and python3-matplotlib
# (the plot) for bench/compare.
# TORVID_FUZZ=1 adds clang and its libFuzzer runtime (fuzz/),
# TORVID_WINDOWS=1 the mingw-w64 cross compiler and wine for the Windows build
# (scripts/test-windows.sh; about 230 MB), TORVID_CLUSTER=1 haproxy for the rolling-restart
# test behind a load balancer (tests/cluster/), TORVID_BROWSER=1 Chromium and NSS's certutil
# for the headless browser's look at the sample site over HTTPS (tests/e2e/browser_test.cpp).
set -euo pipefail

packages=(g++ cmake ninja-build libgtest-dev libssl-dev openssl curl python3 perl php-cgi)
case ${TORVID_BENCH:-0} in
  1) packages+=(wrk valgrind) ;;
  compare) packages+=(wrk valgrind nginx lighttpd lighttpd-mod-openssl fcgiwrap python3-matplotlib) ;;
esac
[ "${TORVID_FUZZ:-0}" = 1 ] && packages+=(clang libclang-rt-14-dev)
[ "${TORVID_WINDOWS:-0}" = 1 ] && packages+=(g++-mingw-w64-x86-64 wine64 wine)
[ "${TORVID_CLUSTER:-0}" = 1 ] && packages+=(haproxy)
[ "${TORVID_BROWSER:-0}" = 1 ] && packages+=(chromium libnss3-tools)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "torvid setup: missing packages: ${missing[*]}" >&2
  echo "torvid setup: install them with: sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
# bench/compare and the cluster test start the peer servers and the balancer themselves,
# in the foreground on free ports: their packages must not start system services when
# installed (policy-rc.d's 101 forbids it for this one install).
if { [ "${TORVID_BENCH:-0}" = compare ] || [ "${TORVID_CLUSTER:-0}" = 1 ]; } && [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
  chmod 755 /usr/sbin/policy-rc.d
  trap 'rm -f /usr/sbin/policy-rc.d' EXIT
fi
apt-get update -qq
apt-get install -y -qq "${missing[@]}"
