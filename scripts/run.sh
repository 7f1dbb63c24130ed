#!/usr/bin/env bash
# Builds the library and runs quorvane-dnsd on the bundled example zone
# (home.arpa on 127.0.0.1:5300). Extra arguments go to quorvane-dnsd.
# build/release has the build type of scripts/test.sh and of README.md's
# install steps, so none of them reconfigures the others' build.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
. scripts/programs.sh
programs cmake
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(( $(nproc) < 4 ? $(nproc) : 4 ))" --target quorvane-dnsd quorvane_dns
# Names outside the zone are forwarded only to a resolver on this machine
# unless DNS_UPSTREAM says otherwise.
export DNS_UPSTREAM=${DNS_UPSTREAM:-127.0.0.1}
exec build/release/bin/quorvane-dnsd "$@"
