#!/usr/bin/env bash
# The build's install record belongs to the user's last `make install`: `make install`, then `make
# test`, then `make uninstall` must remove that install. Run before every test that installs
# ("before": notes the record's state) and after them all ("after": fails if it changed).
set -euo pipefail
mode=$1 build=$2

record="$build/install_record.cmake" note="$build/install_record.before"
state() { if [ -e "$record" ]; then sha256sum < "$record"; else echo absent; fi; }
case "$mode" in
  before) state > "$note" ;;
  after)
    [ "$(state)" = "$(cat "$note")" ] || { echo "record test: a test changed $record" >&2; exit 1; }
    echo "record test: the user's install record is as it was before the tests" ;;
esac
