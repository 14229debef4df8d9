#!/usr/bin/env bash
# Installs the Debian packages the benchmarks compare against (root only; otherwise says what is missing).
set -euo pipefail
packages=(libbenchmark-dev libxxhash-dev libglib2.0-dev libabsl-dev)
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
apt-get install -y -qq --no-install-recommends "${missing[@]}"
