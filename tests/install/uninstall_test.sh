#!/usr/bin/env bash
# An install into one DESTDIR (standing for a live copy), then two into another, then `make
# uninstall` without DESTDIR: only the second DESTDIR's files go, and every directory its installs
# created, while the live copy and the directories that were there before (one of them empty)
# stay. Also checks the names the receiver is installed under. The record goes to a temporary
# file, so the build's own record is untouched.
set -euo pipefail
cmake_cmd=$1 build=$2 prefix=$3 unitdir=$4

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "uninstall test: $*" >&2; exit 1; }
export CORVEL_INSTALL_RECORD="$work/record.cmake"
live="$work/live" stage="$work/stage"

DESTDIR="$live" "$cmake_cmd" --install "$build" >/dev/null
mkdir -p "$stage$prefix/bin" "$stage$unitdir"  # the unit's folder there before, and empty
touch "$stage$prefix/bin/someone-elses"
for _ in 1 2; do  # the second install finds the folders the first created
  DESTDIR="$stage" "$cmake_cmd" --install "$build" >/dev/null
done

for f in "$prefix/bin/corvel-server" "$prefix/share/man/man1/corvel-server.1" "$unitdir/corvel-server.service"; do
  [ -e "$stage$f" ] || fail "$f was not installed"
done
[ ! -e "$stage$prefix/bin/server" ] || fail "a program named server was installed"
grep -q "^ExecStart=$prefix/bin/corvel-server " "$stage$unitdir/corvel-server.service" || fail "the unit runs another program"

before=$(cd "$live" && find . | sort)
env -u DESTDIR "$cmake_cmd" --build "$build" --target uninstall >/dev/null
[ "$(cd "$live" && find . | sort)" = "$before" ] || fail "the uninstall touched the live copy"
left=$(find "$stage" ! -type d)
[ "$left" = "$stage$prefix/bin/someone-elses" ] || fail "files left behind: $left"
while read -r dir; do
  case "$stage$prefix/bin" in "$dir" | "$dir"/*) continue ;; esac
  case "$stage$unitdir" in "$dir" | "$dir"/*) continue ;; esac
  fail "directory left behind: $dir"
done < <(find "$stage" -type d)
[ -d "$stage$unitdir" ] || fail "the unit's folder, there before the install, was removed"
[ ! -e "$CORVEL_INSTALL_RECORD" ] || fail "the record outlived the uninstall"
echo "uninstall test: the staged install is gone, the live copy untouched"
