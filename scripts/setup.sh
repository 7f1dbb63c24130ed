#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the example need.
# Run as root on a fresh machine; as another user it only reports what is missing.
set -euo pipefail
packages=(cmake make g++ binutils libgtest-dev libgmock-dev libbenchmark-dev
          bind9-dnsutils python3 python3-dnspython python3-pytest python3-pip
          pkg-config dpkg-dev
          clang-14 libclang-rt-14-dev llvm-14
          nsd knot bind9 unbound knot-resolver iproute2)
# nsd: the independent authoritative server that tests/system/test_differential.py
# compares answers with; the test runs its own copy on a loopback port.
# nsd, knot and bind9: the secondaries of tests/system/test_transfers.py and
# bench/xfr_bench.py, each run as a copy of its own on a loopback port.
# unbound and knot-resolver: the recursive resolvers of tests/system/test_resolvers.py,
# each run as a copy of its own on a loopback address with stub zones only; iproute2
# gives the ss that checks where they listen.
# bench/run_bench.sh: the load generator and another DNS server as yardsticks.
[ "${1:-}" = "--bench" ] && packages+=(dnsperf util-linux)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]} (run as root, or install them)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
# Packages such as nsd would start their system service on installation; the
# tests only ever run their own copies, so no service is started here.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' > "$policy"
  chmod 755 "$policy"
  trap 'rm -f "$policy"' EXIT
fi
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
