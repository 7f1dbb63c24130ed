#!/usr/bin/env bash
# The serving benchmark in one command: quorvane-dnsd with one thread and with
# every CPU, a bare one-thread responder, NSD and Knot DNS, all on loopback,
# serving one zone under one dnsperf mix. Prints one Markdown table and writes
# it to bench/results/latest.md.
#
# Usage: bench/run_bench.sh [bench_runner.py options, e.g. --rounds 3 --seconds 4]
# As root it installs dnsperf, nsd and knot (scripts/setup.sh --bench), makes
# sure their packaged services are not running, and runs a silent upstream on
# 127.0.0.x port 53 for the latency row. It builds build/release when needed.
# Takes about six minutes with the defaults.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QV_BENCH_BUILD:-build/release}

# The packaged daemons are never needed: the benchmark runs its own instances on
# high ports. Where installing started them, stop them and keep them from
# starting again, so nothing of theirs holds port 53.
stop_packaged_servers() {
  local service
  for service in nsd knot; do
    if [ -d /run/systemd/system ]; then
      systemctl disable --now "$service" >/dev/null 2>&1 || true
    elif [ -x "/etc/init.d/$service" ]; then
      "/etc/init.d/$service" stop >/dev/null 2>&1 || true
      update-rc.d "$service" disable >/dev/null 2>&1 || true
    fi
  done
}

if [ "$(id -u)" -eq 0 ]; then
  scripts/setup.sh --bench
  stop_packaged_servers
fi
for tool in dnsperf nsd knotd taskset; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || {
    echo "$tool is missing: run scripts/setup.sh --bench as root" >&2; exit 1; }
done
export PATH=$PATH:/usr/sbin

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j 8 --target quorvane-dnsd bare_responder >/dev/null

python=/usr/bin/python3
[ -x "$python" ] || python=python3
mkdir -p bench/results
exec "$python" bench/bench_runner.py --dnsd "$build/bin/quorvane-dnsd" \
  --bare "$build/bin/bare_responder" --output bench/results/latest.md "$@"
