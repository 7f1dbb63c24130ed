#!/usr/bin/env bash
# Runs the threaded host under Helgrind and DRD with the library's
# suppression file: no report for the library's own threads and locks, and
# the host's own unguarded counter still reported.
#   check_host.sh HOST SUPPRESSIONS
set -uo pipefail
. "$(dirname "$0")/../../scripts/programs.sh"
programs valgrind || exit 1
host=$1 supp=$2
status=0
for tool in helgrind drd; do
  if ! valgrind -q --tool=$tool --error-exitcode=3 --suppressions="$supp" "$host" 2>"$host.$tool.log"; then
    echo "$tool reports errors in a host that has none:"; cat "$host.$tool.log"; status=1
  fi
  valgrind -q --tool=$tool --error-exitcode=3 --suppressions="$supp" "$host" race 2>"$host.$tool.race.log"
  if [ $? -ne 3 ] || ! grep -q "racer (threaded_host.c" "$host.$tool.race.log"; then
    echo "$tool no longer sees the host's own race:"; cat "$host.$tool.race.log"; status=1
  fi
done
exit $status
