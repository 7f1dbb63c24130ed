#!/usr/bin/env bash
# Builds the Debian package build/package/quorvane-dns_VERSION_ARCH.deb with
# CPack. Install it with:  apt-get install ./build/package/quorvane-dns_*.deb
#
#   scripts/package.sh          build the package
#   scripts/package.sh --try    build it, then try it: its contents always; as
#                               root with CI=true (a throw-away machine) also
#                               install it with apt-get, serve, query it with
#                               dig, link a program against it, and remove it
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
dir=build/package
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
      -DQV_PKGCONFIG_RELOCATABLE=OFF -DQV_TESTS=OFF -DQV_BENCH=OFF -DQV_WERROR=ON >/dev/null
cmake --build "$dir" -j "$(nproc)" --target quorvane_dns quorvane-dnsd
rm -f "$dir"/quorvane-dns_*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
deb=$(ls "$dir"/quorvane-dns_*.deb)
echo "built $deb"
[ "${1:-}" = "--try" ] || exit 0

# The package's contents, from any user.
contents=$(dpkg-deb --contents "$deb")
for path in ./usr/lib/*/libquorvane_dns.so.1.2.0 ./usr/include/quorvane_dns.h \
            ./usr/lib/*/pkgconfig/quorvane-dns.pc ./usr/lib/*/cmake/quorvane-dns/quorvane-dns-config.cmake \
            ./usr/sbin/quorvane-dnsd ./usr/share/man/man8/quorvane-dnsd.8 \
            ./usr/share/man/man3/quorvane_dns.3 ./usr/share/doc/quorvane-dns/examples/quorvane-dnsd.service; do
  pattern=${path//\*/[^/]*}
  grep -Eq " ${pattern//./\\.}( |$)" <<<"$contents" || { echo "package lacks $path"; exit 1; }
done
dpkg-deb --field "$deb" Depends | grep -q libc6 || { echo "no libc6 dependency"; exit 1; }
echo "package contents ok"

if [ "$(id -u)" -ne 0 ] || [ "${CI:-}" != true ]; then
  echo "install try skipped (needs root and CI=true: it installs into the system)"
  exit 0
fi
export DEBIAN_FRONTEND=noninteractive
apt-get install -y -qq "./$deb" </dev/null >/dev/null
trap 'apt-get purge -y -qq quorvane-dns </dev/null >/dev/null' EXIT
quorvane-dnsd --version
flags=$(pkg-config --cflags --libs quorvane-dns)
[ "${flags% }" = "-lquorvane_dns" ] || { echo "pkg-config gives: $flags"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"; apt-get purge -y -qq quorvane-dns </dev/null >/dev/null' EXIT
cc examples/host.c $(pkg-config --cflags --libs quorvane-dns) -o "$work/host"
echo "www A 192.0.2.10" >"$work/zones.conf"
DNS_UPSTREAM=none quorvane-dnsd --zone-file "$work/zones.conf" --domain pkg.test \
  --listen 127.0.0.1:5399 --threads 1 >"$work/out" 2>&1 &
pid=$!
for _ in $(seq 100); do grep -q '^try:' "$work/out" && break; sleep 0.1; done
answer=$(dig @127.0.0.1 -p 5399 +short +tries=1 +time=5 www.pkg.test)
kill -TERM $pid; wait $pid
[ "$answer" = 192.0.2.10 ] || { cat "$work/out"; echo "installed quorvane-dnsd answered '$answer'"; exit 1; }
/usr/bin/python3 - <<PY
import sys; sys.path.insert(0, "bindings/python")
import quorvane_dns
lib = quorvane_dns.Library()  # the installed libquorvane_dns.so.1
assert lib.version() == "1.2.0", lib.version()
print("binding found", lib.path)
PY
echo "installed package ok"
