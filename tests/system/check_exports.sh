#!/usr/bin/env bash
# Fails when the shared library exports any defined symbol outside the dns_ API.
set -euo pipefail
. "$(dirname "$0")/../../scripts/programs.sh"
programs nm
lib=$1
syms=$(nm -D --defined-only "$lib" | awk '{print $NF}')
[ -n "$syms" ] || { echo "no exported symbols in $lib"; exit 1; }
bad=$(printf '%s\n' "$syms" | grep -v '^dns_' || true)
if [ -n "$bad" ]; then
  echo "symbols exported outside the dns_ API:"; printf '%s\n' "$bad"; exit 1
fi
expected="dns_init dns_shutdown dns_version dns_zone_count dns_zone_list dns_zone_add dns_zone_remove dns_zone_find dns_zone_set dns_zone_append dns_zone_unset dns_zone_reload dns_resolve dns_server_start dns_server_stop dns_server_status dns_server_notify dns_server_stats dns_server_metrics dns_server_query_log dns_set_option"
for s in $expected; do
  printf '%s\n' "$syms" | grep -qx "$s" || { echo "missing export: $s"; exit 1; }
done
echo "exports ok: $(printf '%s\n' "$syms" | wc -l) dns_ symbols"
