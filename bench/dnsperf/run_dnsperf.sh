#!/usr/bin/env bash
# Measures queries per second of quorvane-dnsd on loopback with dnsperf: a mix of local
# answers (A, AAAA, CNAME, NXDOMAIN, NODATA) and a cache-hit mix of forwarded names.
#
# Usage: bench/dnsperf/run_dnsperf.sh [seconds per run, default 10]
# As root it installs dnsperf (scripts/setup.sh --bench) and runs a fake upstream
# resolver on 127.0.0.x port 53 for the cache-hit mix; otherwise that mix is skipped.
# All traffic stays on loopback; every process it starts is stopped on exit.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-10}
build=${QV_DNSPERF_BUILD:-build/dnsperf}
here=bench/dnsperf

if [ "$(id -u)" -eq 0 ]; then scripts/setup.sh --bench; fi
. scripts/programs.sh
programs dnsperf cmake python3

if [ ! -x "$build/bin/quorvane-dnsd" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF -DQV_BENCH=OFF >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target quorvane-dnsd >/dev/null

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 - <<'EOF'
import socket
while True:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u, \
         socket.socket(socket.AF_INET, socket.SOCK_STREAM) as t:
        u.bind(("127.0.0.1", 0))
        port = u.getsockname()[1]
        try:
            t.bind(("127.0.0.1", port))
        except OSError:
            continue
        print(port)
        break
EOF
}

# Waits up to 30 s for a file to exist or a line to appear in it.
wait_for() {
  local file=$1 pattern=${2:-}
  for _ in $(seq 300); do
    if [ -z "$pattern" ] && [ -e "$file" ]; then return 0; fi
    if [ -n "$pattern" ] && grep -q "$pattern" "$file" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "timed out waiting for ${pattern:-$file}" >&2
  return 1
}

# The fake upstream: root only, since the engine forwards to port 53.
upstream=127.0.0.254  # nothing listens there: outside names would get SERVFAIL
have_upstream=0
if [ "$(id -u)" -eq 0 ]; then
  python3 "$here/fake_upstream.py" --ready "$work/upstream.ready" \
    >"$work/upstream.log" 2>&1 &
  pids+=($!)
  wait_for "$work/upstream.ready"
  upstream=$(cat "$work/upstream.ready")
  have_upstream=1
fi

domain=bench.test
cat >"$work/zone.conf" <<EOF
@        A      192.0.2.1
www      A      192.0.2.10  300  internal:10.0.0.10
www      AAAA   2001:db8::10
mail     A      192.0.2.25
v6only   AAAA   2001:db8::6
alias    CNAME  www.$domain.
deep     CNAME  alias.$domain.
EOF

port=$(free_port)
DNS_UPSTREAM=$upstream DNS_LISTEN=127.0.0.1:$port \
  "$build/bin/quorvane-dnsd" --zone-file "$work/zone.conf" --domain $domain \
  >"$work/dnsd.log" 2>&1 &
pids+=($!)
wait_for "$work/dnsd.log" "listening on"

# (a) Local answers: A, AAAA, CNAME chains, NXDOMAIN and NODATA.
cat >"$work/local.txt" <<EOF
www.$domain A
$domain A
www.$domain AAAA
alias.$domain A
deep.$domain A
mail.$domain A
nope.$domain A
missing.$domain AAAA
mail.$domain AAAA
v6only.$domain A
EOF

qps() { awk '/Queries per second/ {print $4}' "$1"; }
lost() { awk '/Queries lost/ {print $3}' "$1"; }

dnsperf -s 127.0.0.1 -p "$port" -d "$work/local.txt" -l "$seconds" -c 8 -q 200 \
  >"$work/local.out" 2>&1
echo "local mix (A, AAAA, CNAME, NXDOMAIN, NODATA): $(qps "$work/local.out") queries/s," \
     "lost $(lost "$work/local.out")"

# (b) Cache hits: 200 outside names, each forwarded once, then served from the cache.
if [ $have_upstream -eq 1 ]; then
  for i in $(seq 0 199); do echo "n$i.cached.test A"; done >"$work/cache.txt"
  dnsperf -s 127.0.0.1 -p "$port" -d "$work/cache.txt" -n 1 -c 1 -q 1 >"$work/warm.out" 2>&1
  dnsperf -s 127.0.0.1 -p "$port" -d "$work/cache.txt" -l "$seconds" -c 8 -q 200 \
    >"$work/cache.out" 2>&1
  kill "${pids[0]}"; wait "${pids[0]}" 2>/dev/null || true
  answered=$(awk '/queries answered/ {print $2}' "$work/upstream.log")
  echo "cache-hit mix (200 forwarded names): $(qps "$work/cache.out") queries/s," \
       "lost $(lost "$work/cache.out"); the upstream answered $answered queries in all"
else
  echo "cache-hit mix skipped: a fake upstream on port 53 needs root"
fi
