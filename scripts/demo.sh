#!/usr/bin/env bash
# make demo: carries a text in the original format and random bytes with -n from corvel to a
# server of its own on loopback, and shows that both arrived unchanged.
# Usage: scripts/demo.sh BIN_DIR (where the build put corvel and server).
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
stop_server() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=
  fi
}
trap 'stop_server; rm -rf "$work"' EXIT

# The samples: numbered lines of text, a few chunks' worth, and bytes of every value.
for i in $(seq 1 300); do
  printf 'Line %03d: the quick brown fox jumps over the lazy dog, and the dog lets it.\n' "$i"
done > "$work/sample.txt"
head -c 100000 /dev/urandom > "$work/sample.bin"

# Starts the server on loopback port $1 and waits until it says it listens (-v): the port is then
# its own. Returns 1 if it ended instead, the port being another program's.
start_server() {
  "$bin/server" -v -b 127.0.0.1 "$1" > "$work/received" 2> "$work/server.err" &
  server_pid=$!
  local deadline=$((SECONDS + 30))
  while [ "$SECONDS" -lt "$deadline" ]; do
    if grep -q "listening on" "$work/server.err"; then return 0; fi
    if ! kill -0 "$server_pid" 2>/dev/null; then
      wait "$server_pid" 2>/dev/null || true
      server_pid=
      grep -q "Address already in use" "$work/server.err" && return 1
      cat "$work/server.err" >&2
      exit 1
    fi
    sleep 0.05
  done
  echo "demo: the server did not start listening within 30 s" >&2
  exit 1
}

# The default port if it is free, else one below the range the system hands out to senders.
port=
for candidate in 16064 $(shuf -i 20000-32000 -n 20); do
  if start_server "$candidate"; then
    port=$candidate
    break
  fi
done
if [ -z "$port" ]; then
  echo "demo: no free UDP port for the server (16064 and 20 others are taken)" >&2
  exit 1
fi
[ "$port" = 16064 ] || echo "(port 16064 is another program's: this demo uses $port)"

send() {
  echo "\$ $bin/corvel $* < $sample"
  if ! timeout 60 "$bin/corvel" "$@" < "$work/$sample"; then
    echo "demo: corvel failed or did not finish within 60 s" >&2
    exit 1
  fi
}

echo "\$ $bin/server -v -b 127.0.0.1 $port > received &"
sample=sample.txt
send -v 127.0.0.1 "$port"
sample=sample.bin
send -n -v 127.0.0.1 "$port"
stop_server

echo
echo "What the server said on standard error:"
sed 's/^/    /' "$work/server.err"
text=$(wc -c < "$work/sample.txt") bytes=$(wc -c < "$work/sample.bin")
echo
echo "What it wrote (received): the text,"
head -n 2 "$work/received" | sed 's/^/    /'
echo "    ..."
sed -n 300p "$work/received" | sed 's/^/    /'
echo "then the $bytes bytes of sample.bin."
echo
# The server writes each chunk before it acknowledges it, so all of it is there once corvel ends.
if cat "$work/sample.txt" "$work/sample.bin" | cmp - "$work/received"; then
  echo "received is sample.txt ($text bytes) followed by sample.bin ($bytes bytes), unchanged."
else
  echo "demo: received differs from sample.txt followed by sample.bin" >&2
  exit 1
fi
