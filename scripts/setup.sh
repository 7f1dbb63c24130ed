#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the example need:
# those of scripts/programs.txt, with --bench also those of the benchmarks.
# Run as root on a fresh machine; as another user it only reports what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/programs.sh
programs dpkg-query apt-get
stage=tests
[ "${1:-}" = "--bench" ] && stage=bench
mapfile -t packages < <(stage_packages "$stage")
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
