#!/usr/bin/env bash
# The serving benchmark in one command: quorvane-dnsd with one thread pinned and
# with every CPU, beside the batch echo (the ceiling of the kernel's UDP path),
# NSD and Knot DNS, all on loopback, serving one zone under one query mix, plain
# and with EDNS, from our batch load generator and from dnsperf. Prints one
# Markdown table (q/s, and q/s per second of the server's own CPU time) and
# writes it to bench/results/latest.md.
#
# Usage: bench/run_bench.sh [bench_runner.py options, e.g. --rounds 3 --seconds 4]
# As root it installs dnsperf, nsd and knot (scripts/setup.sh --bench), makes
# sure their packaged services are not running, and runs a silent upstream on
# 127.0.0.x port 53 for the latency row. It builds build/release when needed.
# Takes about sixteen minutes with the defaults (--rounds 1 --no-tcp: about four).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QV_BENCH_BUILD:-build/release}

# The packaged daemons are never needed: the benchmark runs its own instances on
# high ports. Where installing started them, stop them and keep them from
# starting again, so nothing of theirs holds port 53.
stop_packaged_servers() {
  # invoke-rc.d and update-rc.d act through systemd where it runs, through
  # the init scripts elsewhere.
  local service
  for service in nsd knot; do
    invoke-rc.d "$service" stop >/dev/null 2>&1 || true
    update-rc.d "$service" disable >/dev/null 2>&1 || true
  done
}

if [ "$(id -u)" -eq 0 ]; then
  scripts/setup.sh --bench
fi
. scripts/programs.sh
# bench_runner.py runs dnsperf, nsd, knotd and taskset.
programs dnsperf nsd knotd taskset cmake python3 invoke-rc.d update-rc.d
if [ "$(id -u)" -eq 0 ]; then
  stop_packaged_servers
fi

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j 8 --target quorvane-dnsd batch_echo batch_load >/dev/null

mkdir -p bench/results
exec python3 bench/bench_runner.py --dnsd "$build/bin/quorvane-dnsd" \
  --echo "$build/bin/batch_echo" --load "$build/bin/batch_load" --output bench/results/latest.md "$@"
