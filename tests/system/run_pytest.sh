#!/usr/bin/env bash
# Runs one system-test file with the system Python (which has dnspython),
# preloading the sanitizer runtime for the Python host when the build needs it.
set -euo pipefail
. "$(dirname "$0")/../../scripts/programs.sh"
programs python3
if [ -n "${QV_PRELOAD:-}" ]; then export LD_PRELOAD=$QV_PRELOAD; fi
exec python3 -m pytest -q -p no:cacheprovider "$@"
