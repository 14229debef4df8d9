#!/usr/bin/env bash
# make demo: carries a sample text from corvel to server over loopback and shows that it arrived
# unchanged. Usage: scripts/demo.sh BIN_DIR (where the build put corvel and server).
set -euo pipefail

bin=${1:-bin}
for program in server corvel; do
  if [ ! -x "$bin/$program" ]; then
    echo "demo: $bin/$program not found; run make first" >&2
    exit 1
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/corvel-demo.XXXXXX")
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The sample: numbered lines of text, a few chunks' worth.
for i in $(seq 1 300); do
  printf 'Line %03d: the quick brown fox jumps over the lazy dog, and the dog lets it.\n' "$i"
done > "$work/sample.txt"

# The default port if it is free, else another one. A server that cannot bind its port exits at
# once with "bind: Address already in use"; one still running after a moment is listening.
start_server() {
  "$bin/server" "$1" > "$work/received.txt" 2> "$work/server.err" &
  server_pid=$!
  sleep 0.2
  if kill -0 "$server_pid" 2>/dev/null; then return 0; fi
  wait "$server_pid" 2>/dev/null || true
  server_pid=
  return 1
}
port=
for candidate in 16064 $(shuf -i 20000-60999 -n 20); do
  if start_server "$candidate"; then port=$candidate; break; fi
done
if [ -z "$port" ]; then
  echo "demo: no free UDP port for the server:" >&2
  cat "$work/server.err" >&2
  exit 1
fi

bytes=$(wc -c < "$work/sample.txt")
echo "\$ $bin/server $port > received.txt &"
echo "\$ $bin/corvel -v 127.0.0.1 $port < sample.txt      # $bytes bytes"
if ! timeout 30 "$bin/corvel" -v 127.0.0.1 "$port" < "$work/sample.txt"; then
  echo "demo: corvel failed or did not finish within 30 s" >&2
  exit 1
fi

echo
echo "What the server wrote (first and last lines of received.txt):"
head -n 3 "$work/received.txt" | sed 's/^/    /'
echo "    ..."
tail -n 2 "$work/received.txt" | sed 's/^/    /'
echo
# The server writes each chunk before it acknowledges it, so all of it is there once corvel ends.
if cmp "$work/sample.txt" "$work/received.txt"; then
  echo "received.txt is identical to sample.txt ($bytes bytes)."
else
  echo "demo: received.txt differs from sample.txt" >&2
  exit 1
fi
