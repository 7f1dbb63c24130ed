#!/usr/bin/env bash
# Builds the Debian packages with CPack, into build/package/:
#   libquorvane-dns1_VERSION_ARCH.deb     the library
#   libquorvane-dns-dev_VERSION_ARCH.deb  header, pkg-config and CMake files, man 3
#   quorvane-dnsd_VERSION_ARCH.deb        the daemon, quorvane-dnsctl, the unit, /etc/quorvane-dns
# Install them with:  apt-get install ./build/package/*.deb
# (either these packages or `cmake --install`, not both: see README.md)
#
#   scripts/package.sh          build the packages
#   scripts/package.sh --try    build them, then try them: their contents and
#                               lintian (errors fail) always; as root with
#                               CI=true (a throw-away machine) also install
#                               them with apt-get, serve, query with dig, link
#                               a program against them, and remove them
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
. scripts/programs.sh
programs cmake cpack dpkg dpkg-deb dpkg-gensymbols lintian apt-get pkg-config cc dig python3
dir=build/package
# Immediate binding with a read-only relocation table, as Debian links.
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
      -DCMAKE_C_FLAGS="" -DCMAKE_CXX_FLAGS="" \
      -DCMAKE_SHARED_LINKER_FLAGS="-Wl,-z,relro,-z,now" -DCMAKE_EXE_LINKER_FLAGS="-Wl,-z,relro,-z,now" \
      -DQV_PKGCONFIG_RELOCATABLE=OFF -DQV_DEBIAN_DOCS=ON -DQV_SYSTEMD_UNIT_DIR=/lib/systemd/system \
      -DQV_CONFIG_DIR=/etc/quorvane-dns -DQV_TESTS=OFF -DQV_BENCH=OFF -DQV_WERROR=ON >/dev/null
cmake --build "$dir" -j "$(( $(nproc) < 4 ? $(nproc) : 4 ))" --target quorvane_dns quorvane-dnsd quorvane-dnsctl \
  qv_gzipped
rm -f "$dir"/*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
lib_deb=$(ls "$dir"/libquorvane-dns1_*.deb)
dev_deb=$(ls "$dir"/libquorvane-dns-dev_*.deb)
daemon_deb=$(ls "$dir"/quorvane-dnsd_*.deb)
# The packages' version (cmake/install.cmake: the project's with "+1"), and
# the project's own, which dns_version() and the library's file name give.
version=$(dpkg-deb --field "$lib_deb" Version)
upstream=${version%%+*}

# CPack writes maintainer scripts that only call ldconfig; the trigger does
# that (once per run of dpkg), so the library package goes without them.
# CPack cannot write Multi-Arch: the library is the same on every
# architecture's system, side by side.
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -R "$lib_deb" "$unpacked/lib"
rm -f "$unpacked/lib/DEBIAN/postinst" "$unpacked/lib/DEBIAN/postrm"
sed -i '/^Architecture:/a Multi-Arch: same' "$unpacked/lib/DEBIAN/control"
dpkg-deb --root-owner-group -Zxz -b "$unpacked/lib" "$lib_deb" >/dev/null
# The symbols file names every export of the library and no other
# (dpkg-gensymbols -c4 fails on a new, missing or changed symbol).
dpkg-gensymbols -c4 -q -plibquorvane-dns1 -v"$version" -P"$unpacked/lib" \
  -e"$(ls "$unpacked"/lib/usr/lib/*/libquorvane_dns.so.1.*)" \
  -Ipackaging/debian/libquorvane-dns1/symbols -O"$unpacked/symbols" >/dev/null \
  || { echo "packaging/debian/libquorvane-dns1/symbols does not match the exports:"; \
       diff packaging/debian/libquorvane-dns1/symbols "$unpacked/symbols"; exit 1; }
echo "built $lib_deb $dev_deb $daemon_deb"
[ "${1:-}" = "--try" ] || exit 0

# Each package holds its own files, from any user.
check_contents() {  # deb path...
  local deb=$1 contents path pattern
  shift
  contents=$(dpkg-deb --contents "$deb")
  for path in "$@" ./usr/share/doc/"$(dpkg-deb --field "$deb" Package)"/{copyright,changelog.gz}; do
    pattern=${path//\*/[^/]*}
    grep -Eq " ${pattern//./\\.}( |$)" <<<"$contents" || { echo "$deb lacks $path"; exit 1; }
  done
}
check_contents "$lib_deb" "./usr/lib/*/libquorvane_dns.so.$upstream" ./usr/lib/*/libquorvane_dns.so.1
check_contents "$dev_deb" ./usr/include/quorvane_dns.h ./usr/lib/*/libquorvane_dns.so \
  ./usr/lib/*/pkgconfig/quorvane-dns.pc ./usr/lib/*/cmake/quorvane-dns/quorvane-dns-config.cmake \
  ./usr/share/man/man3/quorvane_dns.3.gz
check_contents "$daemon_deb" ./usr/sbin/quorvane-dnsd ./usr/share/man/man8/quorvane-dnsd.8.gz \
  ./usr/sbin/quorvane-dnsctl ./usr/share/man/man8/quorvane-dnsctl.8.gz \
  ./lib/systemd/system/quorvane-dnsd.service ./etc/quorvane-dns/zones.conf
dpkg-deb --field "$lib_deb" Depends | grep -q libc6 || { echo "no libc6 dependency"; exit 1; }
dpkg-deb --field "$dev_deb" Depends | grep -q "libquorvane-dns1 (= " || { echo "dev: no library"; exit 1; }
dpkg-deb --info "$lib_deb" triggers | grep -q "activate-noawait ldconfig" || { echo "no trigger"; exit 1; }
dpkg-deb --info "$daemon_deb" conffiles | grep -qx /etc/quorvane-dns/zones.conf \
  || { echo "zones.conf is not a conffile"; exit 1; }
dpkg-deb --field "$lib_deb" Multi-Arch | grep -qx same \
  || { echo "library: no Multi-Arch: same"; exit 1; }
dpkg-deb --info "$lib_deb" symbols | grep -q "^ dns_set_option@Base $version\$" \
  || { echo "library: no symbols file"; exit 1; }
for script in postinst prerm postrm; do
  dpkg-deb --info "$daemon_deb" $script | grep -q "deb-systemd-" \
    || { echo "quorvane-dnsd: no $script for the unit"; exit 1; }
done
# Each package's synopsis (the first line of Description) is its own.
synopses=$(for deb in "$lib_deb" "$dev_deb" "$daemon_deb"; do
             dpkg-deb --field "$deb" Description | head -1
           done)
[ "$(sort -u <<<"$synopses" | wc -l)" -eq 3 ] || { echo "synopses repeat: $synopses"; exit 1; }
# Documentation over 4 KB is compressed (the copyright file never is).
for deb in "$lib_deb" "$dev_deb" "$daemon_deb"; do
  big=$(dpkg-deb --contents "$deb" |
        awk '$3 > 4096 && $6 ~ "^./usr/share/doc/" && $6 !~ /(\.gz|\/copyright)$/ {print $6}')
  [ -z "$big" ] || { echo "$deb: uncompressed documentation over 4 KB: $big"; exit 1; }
done
echo "package contents ok"
# Errors fail the stage; warnings and notes are shown.
lintian --fail-on error --tag-display-limit 0 "$lib_deb" "$dev_deb" "$daemon_deb" 2>&1 \
  | grep -v "running with root privileges" || true
lintian --fail-on error "$lib_deb" "$dev_deb" "$daemon_deb" >/dev/null 2>&1 \
  || { echo "lintian reports errors"; exit 1; }
echo "lintian ok (no errors)"

if [ "$(id -u)" -ne 0 ] || [ "${CI:-}" != true ]; then
  echo "install try skipped (needs root and CI=true: it installs into the system)"
  exit 0
fi
export DEBIAN_FRONTEND=noninteractive
work=$(mktemp -d)
# A zone file that is already there (an operator's, or one a host wrote at the
# built-in path) would stop dpkg at its conffile question: it is kept aside
# while the packages are tried and put back afterwards.
conf=/etc/quorvane-dns/zones.conf
kept=
if [ -e "$conf" ] && ! dpkg -S "$conf" >/dev/null 2>&1; then
  kept="$work/zones.conf.kept"
  mv "$conf" "$kept"
fi
restore() {
  if [ -n "$kept" ]; then mkdir -p "${conf%/*}"; mv "$kept" "$conf"; fi
}
purge() { apt-get purge -y -qq quorvane-dnsd libquorvane-dns-dev libquorvane-dns1 </dev/null >/dev/null; }
purged=
trap '[ -n "$purged" ] || purge; restore; rm -rf "$work" "$unpacked"' EXIT
apt-get install -y -qq "./$lib_deb" "./$dev_deb" "./$daemon_deb" </dev/null >/dev/null
quorvane-dnsd --version
quorvane-dnsd --check /etc/quorvane-dns/zones.conf --domain home.arpa
flags=$(pkg-config --cflags --libs quorvane-dns)
[ "${flags% }" = "-lquorvane_dns" ] || { echo "pkg-config gives: $flags"; exit 1; }
cc examples/host.c $(pkg-config --cflags --libs quorvane-dns) -o "$work/host"
echo "www A 192.0.2.10" >"$work/zones.conf"
DNS_UPSTREAM=none quorvane-dnsd --zone-file "$work/zones.conf" --domain pkg.test \
  --listen 127.0.0.1:5399 --threads 1 >"$work/out" 2>&1 &
pid=$!
for _ in $(seq 100); do grep -q '^try:' "$work/out" && break; sleep 0.1; done
answer=$(dig @127.0.0.1 -p 5399 +short +tries=1 +time=5 www.pkg.test)
kill -TERM $pid; wait $pid
[ "$answer" = 192.0.2.10 ] || { cat "$work/out"; echo "installed quorvane-dnsd answered '$answer'"; exit 1; }
python3 - <<PY
import sys; sys.path.insert(0, "bindings/python")
import quorvane_dns
lib = quorvane_dns.Library()  # the installed libquorvane_dns.so.1
assert lib.version() == "$upstream", lib.version()
print("binding found", lib.path)
PY
echo "installed packages ok"

# The unit through the maintainer scripts: not enabled on installation; once
# the operator has enabled it (the link systemctl enable makes), an upgrade
# keeps it enabled; a purge leaves neither the link nor deb-systemd-helper's
# state nor the serial kept in the unit's state directory behind.
link=/etc/systemd/system/multi-user.target.wants/quorvane-dnsd.service
state=/var/lib/systemd/deb-systemd-helper-enabled/quorvane-dnsd.service.dsh-also
[ ! -e "$link" ] || { echo "the unit is enabled on installation"; exit 1; }
[ -e "$state" ] || { echo "postinst recorded no state of the unit"; exit 1; }
mkdir -p "${link%/*}"
ln -s /lib/systemd/system/quorvane-dnsd.service "$link"
apt-get install -y -qq --reinstall "./$daemon_deb" </dev/null >/dev/null
[ -L "$link" ] || { echo "an upgrade disabled the unit"; exit 1; }
state_dir=/var/lib/private/quorvane-dns  # as systemd makes it for a dynamic user
mkdir -p "$state_dir" && echo 2026092405 > "$state_dir/serial"
purge
purged=1
[ ! -L "$link" ] && [ ! -e "$state" ] || { echo "the purge left $link or $state"; exit 1; }
[ ! -e "$state_dir" ] || { echo "the purge left $state_dir"; exit 1; }
echo "unit links ok (none left after purge)"
