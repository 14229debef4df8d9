#!/usr/bin/env bash
# The installed service as systemd reads it: the unit passes `systemd-analyze verify` (its programs
# and manual page taken from a staged install), the sysusers.d file is valid and creates the user
# and group the unit runs as, and the programs and pages go by their installed names. Exits 77
# (skipped) where systemd's tools are missing.
set -euo pipefail
cmake_cmd=$1 build=$2 prefix=$3 unitdir=$4 sysusersdir=$5 mandir=$6

for tool in systemd-analyze systemd-sysusers; do
  command -v "$tool" >/dev/null || { echo "service test: skipped, $tool is not installed"; exit 77; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "service test: $*" >&2; exit 1; }
stage="$work/stage"
CORVEL_INSTALL_RECORD="$work/record.cmake" DESTDIR="$stage" "$cmake_cmd" --install "$build" >/dev/null

unit="$stage$unitdir/corvel-server.service"
users="$stage$sysusersdir/corvel-server.conf"
[ -f "$unit" ] || fail "no unit at $unitdir"
[ -f "$users" ] || fail "no sysusers.d file at $sysusersdir"

# The unit names the installed program; verified against the staged copy of it.
mkdir "$work/units"
sed "s|=$prefix/bin/corvel-server |=$stage$prefix/bin/corvel-server |" "$unit" > "$work/units/corvel-server.service"
grep -q "^ExecStart=$stage$prefix/bin/corvel-server " "$work/units/corvel-server.service" || fail "ExecStart runs another program"
out=$(cd "$work/units" && MANPATH="$stage$mandir" systemd-analyze verify ./corvel-server.service 2>&1) ||
  fail "systemd-analyze verify: $out"
[ -z "$out" ] || fail "systemd-analyze verify warns: $out"

out=$(systemd-sysusers --dry-run "$users" 2>&1) || fail "systemd-sysusers: $out"
user=$(sed -n 's/^User=//p' "$unit") group=$(sed -n 's/^Group=//p' "$unit")
grep -Eq "^u $user " "$users" || fail "the unit runs as '$user', which $users does not create"
grep -Eq "^(u|g) $group " "$users" || fail "the unit's group '$group' is not created by $users"
! grep -q '^DynamicUser=yes' "$unit" || fail "a transient user's files cannot be shared with a group"

# Names as installed.
version=$("$stage$prefix/bin/corvel-server" --version)
case "$version" in "corvel-server "*) ;; *) fail "corvel-server --version prints '$version'" ;; esac
for page in "$stage$mandir/man1/corvel.1" "$stage$mandir/man1/corvel-server.1"; do
  ! grep -Eq '(^|[^-])server \(1\)|\.BR server ' "$page" || fail "$page refers to server(1), which is not installed"
done
echo "service test: the unit verifies, its user and group are created, the names match the install"
