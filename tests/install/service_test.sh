#!/usr/bin/env bash
# The installed service as systemd reads it: the unit passes `systemd-analyze verify` (its programs
# and manual page taken from a staged install), takes its whole command line from the variable
# the example of /etc/default/corvel-server sets, the sysusers.d file is valid and creates the
# user and group the unit runs as, the logrotate example turns over the files the service writes
# and reloads the unit, and the programs and pages go by their installed names. Exits 77
# (skipped) where systemd's tools or logrotate are missing.
set -euo pipefail
cmake_cmd=$1 build=$2 prefix=$3 unitdir=$4 sysusersdir=$5 mandir=$6 docdir=$7

for tool in systemd-analyze systemd-sysusers logrotate; do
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

# Options only from the environment file: the example sets the variable ExecStart expands, and
# the unit's own default is the example's.
default="$stage$docdir/corvel-server.default"
[ -f "$default" ] || fail "no example of /etc/default/corvel-server in $docdir"
grep -q '^EnvironmentFile=-/etc/default/corvel-server$' "$unit" || fail "the unit reads no /etc/default/corvel-server"
variable=$(sed -n "s|^ExecStart=$prefix/bin/corvel-server \$\([A-Z_]*\)$|\1|p" "$unit")
[ -n "$variable" ] || fail "ExecStart has options of its own: $(grep ^ExecStart= "$unit")"
example=$(sed -n "s/^$variable=//p" "$default")
[ -n "$example" ] || fail "the example does not set $variable"
grep -q "^Environment=\"$variable=${example//\"/}\"$" "$unit" || fail "the unit's default is not the example's $example"

# The logrotate example, pointed at a folder of its own and with systemctl recorded: it moves the
# receiver's files away and reloads the unit once.
rotate="$stage$docdir/corvel-server.logrotate"
[ -f "$rotate" ] || fail "no logrotate example in $docdir"
mkdir -m 0750 "$work/lib" "$work/shim"
printf '#!/bin/sh\necho "$*" >> "%s"\n' "$work/systemctl.calls" > "$work/shim/systemctl"
chmod +x "$work/shim/systemctl"
sed "s|/var/lib/corvel/|$work/lib/|" "$rotate" > "$work/logrotate.conf"
echo "one" > "$work/lib/192.0.2.7_40123.txt"
echo "two" > "$work/lib/0--1_40124.txt"
PATH="$work/shim:$PATH" logrotate -f -s "$work/logrotate.state" "$work/logrotate.conf" 2>"$work/logrotate.err" ||
  fail "logrotate: $(cat "$work/logrotate.err")"
[ -f "$work/lib/192.0.2.7_40123.txt.1" ] && [ ! -e "$work/lib/192.0.2.7_40123.txt" ] || fail "logrotate did not move the files"
[ "$(cat "$work/systemctl.calls")" = "reload $(basename "$unit")" ] || fail "logrotate ran: $(cat "$work/systemctl.calls")"

out=$(systemd-sysusers --dry-run "$users" 2>&1) || fail "systemd-sysusers: $out"
user=$(sed -n 's/^User=//p' "$unit") group=$(sed -n 's/^Group=//p' "$unit")
grep -Eq "^u $user " "$users" || fail "the unit runs as '$user', which $users does not create"
grep -Eq "^(u|g) $group " "$users" || fail "the unit's group '$group' is not created by $users"
! grep -q '^DynamicUser=yes' "$unit" || fail "a transient user's files cannot be shared with a group"

# Names as installed.
version=$("$stage$prefix/bin/corvel-server" --version)
case "$version" in "corvel-server "*) ;; *) fail "corvel-server --version prints '$version'" ;; esac
for page in "$stage$mandir/man1/corvel.1" "$stage$mandir/man1/corvel-server.1" "$stage$mandir/man3/libnessel.3"; do
  ! grep -Eq '(^|[^-])server \(1\)|\.BR server ' "$page" || fail "$page refers to server(1), which is not installed"
done
echo "service test: the unit verifies, its user and group are created, the names match the install"
