#!/usr/bin/env bash
# The install folders follow the prefix on every configure: a build directory configured for one
# prefix, then for another, installs the unit and the sysusers.d file below the second.
set -euo pipefail
cmake_cmd=$1 source=$2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "prefix test: $*" >&2; exit 1; }
for prefix in "$work/first" "$work/second"; do
  "$cmake_cmd" -S "$source" -B "$work/build" -DBUILD_TESTING=OFF -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
done
script="$work/build/dist/cmake_install.cmake"
grep -q "$work/second/lib/systemd/system" "$script" || fail "the unit does not go below the second prefix"
grep -q "$work/second/lib/sysusers.d" "$script" || fail "the sysusers.d file does not go below the second prefix"
! grep -q "$work/first" "$script" || fail "the first prefix is still used"
echo "prefix test: the unit and sysusers.d folders follow the prefix"
