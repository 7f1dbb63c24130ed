# Sourced by the scripts of this tree (bash). `programs NAME...` declares the
# outside programs a script runs: each must be named in scripts/programs.txt
# (otherwise it fails on every machine) and installed (otherwise it fails with
# the Debian package to install). The programs are then run by name: the
# directories where Debian puts programs come first on $PATH, as in
# tests/system/programs.py.
programs_list=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/programs.txt
PATH=/usr/sbin:/usr/bin:/sbin:/bin${PATH:+:$PATH}
export PATH

# The package and stage of a listed program, or nothing.
program_row() {  # name
  awk -v name="$1" '{ sub(/#.*/, "") } $1 == name && $1 != "-" { print $2, $3; exit }' "$programs_list"
}

programs() {  # name...
  local name row package stage setup failed=0
  for name in "$@"; do
    row=$(program_row "$name")
    if [ -z "$row" ]; then
      echo "$name is not in $programs_list: add it there with its Debian package," \
           "so that scripts/setup.sh installs it" >&2
      failed=1
    elif ! type -P "$name" >/dev/null; then
      read -r package stage <<<"$row"
      setup=scripts/setup.sh
      [ "$stage" = bench ] && setup="scripts/setup.sh --bench"
      echo "$name is not installed: $setup installs it (Debian package $package)" >&2
      failed=1
    fi
  done
  return $failed
}

# The packages of one stage (tests, or bench: both), one a line.
stage_packages() {  # stage
  awk -v stage="$1" '{ sub(/#.*/, "") } NF >= 3 && ($3 == "tests" || $3 == stage) { print $2 }' \
    "$programs_list" | sort -u
}
