#!/usr/bin/env bash
# Checks the emulated path against ping and iperf3: the round trip of a 10 ms + 10 ms path within
# 0.5 ms of 20 ms, and TCP (CUBIC) through a 50 Mbit/s bottleneck within 10% of 50 Mbit/s.
#     bench/pathemu/check.sh [BIN]        # BIN holds pathemu (default bin/); as root
# Exits 0 when both hold, 1 when one misses, 77 (skipped, with the reason) when it cannot run.
set -uo pipefail
bin=${1:-bin}
skip() { echo "pathemu check: skipped: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "not root (namespaces and tun devices need it)"
[ -c /dev/net/tun ] || skip "no /dev/net/tun"
[ -x "$bin/pathemu" ] || skip "no $bin/pathemu (cmake --build build --target pathemu)"
for p in ping iperf3 ip; do command -v $p >/dev/null || skip "no $p (scripts/bench-deps.sh installs it)"; done

name=pecheck-$$
subnet=$(( $$ % 256 ))
a=10.200.$subnet.1 b=10.200.$subnet.2
out=$(mktemp)
emu=""
stop() {
  [ -n "$emu" ] && kill "$emu" 2>/dev/null && wait "$emu" 2>/dev/null
  emu=""
  ip netns del $name-a 2>/dev/null; ip netns del $name-b 2>/dev/null
  true
}
trap 'stop; rm -f "$out"' EXIT
trap 'exit 1' INT TERM

# Starts the emulator with the given settings and waits (up to 5 s) until it is ready.
start() {
  "$bin/pathemu" -R -n $subnet "$@" $name >"$out" 2>&1 &
  emu=$!
  for _ in $(seq 50); do grep -q ^ready "$out" && return 0; sleep 0.1; done
  cat "$out"; echo "pathemu check: the emulator did not start"; exit 1
}

status=0
start -d 10
rtt=$(ip netns exec $name-a ping -c 100 -i 0.01 -q $b | sed -n 's|.*= \([0-9.]*\)/\([0-9.]*\)/\([0-9.]*\)/.*|\1 \2 \3|p')
read -r min avg max <<<"$rtt"
verdict=$(awk -v a="$avg" 'BEGIN { d = a - 20; if (d < 0) d = -d; print (d <= 0.5 ? "ok" : "MISSED") }')
echo "delay 10 ms each way: ping round trip min/avg/max $min/$avg/$max ms (20 ms set, within 0.5: $verdict)"
[ "$verdict" = ok ] || status=1
stop

start -d 10 -r 50M -q 100
ip netns exec $name-b iperf3 -s -1 -B $b >/dev/null 2>&1 &
server=$!
sleep 0.3
rate=$(ip netns exec $name-a iperf3 -c $b -C cubic -t 8 -O 2 -f m | awk '/receiver/ { print $(NF-2) }')
wait $server 2>/dev/null
verdict=$(awk -v r="$rate" 'BEGIN { print (r >= 45 && r <= 55 ? "ok" : "MISSED") }')
echo "50 Mbit/s, 100-packet queue, 20 ms round trip: iperf3 (cubic, 8 s, first 2 s left out) $rate Mbit/s (within 10%: $verdict)"
[ "$verdict" = ok ] || status=1
stop
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
exit $status
