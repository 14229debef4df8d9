#!/usr/bin/env bash
# make demo's script beside another receiver holding the default port 16064 (ours when it was
# free, else whatever program holds it): the demo must transfer to its own receiver, and the
# other must hear nothing.
set -euo pipefail
demo=$1 bin=$2

work=$(mktemp -d)
holder_pid=
cleanup() {
  if [ -n "$holder_pid" ]; then
    kill "$holder_pid" 2>/dev/null || true
    wait "$holder_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "demo test: $*" >&2; exit 1; }

"$bin/server" -v 16064 > "$work/holder.out" 2> "$work/holder.err" &
holder_pid=$!
until grep -q "listening on" "$work/holder.err"; do
  if ! kill -0 "$holder_pid" 2>/dev/null; then
    holder_pid=
    grep -q "Address already in use" "$work/holder.err" || fail "the other receiver: $(cat "$work/holder.err")"
    break  # another program holds the port: just as good
  fi
  sleep 0.05
done

"$demo" "$bin" > "$work/demo.out" 2>&1 || fail "the demo failed: $(cat "$work/demo.out")"
grep -q "unchanged" "$work/demo.out" || fail "the demo did not compare: $(cat "$work/demo.out")"
if [ -n "$holder_pid" ]; then
  ! grep -q "new sender\|new stream" "$work/holder.err" || fail "the other receiver heard from the demo: $(cat "$work/holder.err")"
  [ ! -s "$work/holder.out" ] || fail "the other receiver wrote what the demo sent"
fi
echo "demo test: the demo used its own receiver"
