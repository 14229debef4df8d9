#!/usr/bin/env bash
# Installs the Debian packages the benchmarks compare against (root only; otherwise says what is missing).
set -euo pipefail
packages=(libbenchmark-dev libxxhash-dev libglib2.0-dev libabsl-dev)
# The transfer benches: TFTP peers, and a lossy network namespace (iproute2, nftables).
packages+=(tftpd-hpa tftp-hpa atftp iproute2 nftables)
# The path bench and its emulator's check: TCP through socat, ping and iperf3 as measuring sticks.
packages+=(socat iputils-ping iperf3)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "bench: not root, cannot install: ${missing[*]} (those comparisons are skipped)" >&2
  exit 0
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# tftpd-hpa's package would start a TFTP service on port 69; the bench runs its own daemon on a
# loopback port, so no service may start while the packages install.
guard=""
if [ ! -e /usr/sbin/policy-rc.d ]; then
  guard=/usr/sbin/policy-rc.d
  printf '#!/bin/sh\nexit 101\n' >"$guard"
  chmod +x "$guard"
  trap 'rm -f "$guard"' EXIT
fi
apt-get install -y -qq --no-install-recommends "${missing[@]}"
