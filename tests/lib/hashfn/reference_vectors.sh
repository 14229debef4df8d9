#!/usr/bin/env bash
# Writes the reference vectors file for the hash tests: installs the pinned npm package (from
# tests/reference's lock file) into a build-tree directory once, then runs the generator.
# Fails loudly when node, npm or the package cannot be had: the tests must never pass without
# their reference.
set -euo pipefail
src=$1    # tests/reference in the source tree
work=$2   # where node_modules goes, inside the build tree
out=$3    # the vectors file

mkdir -p "$work"
if ! cmp -s "$src/package-lock.json" "$work/package-lock.json" ||
   [ ! -f "$work/node_modules/murmurhash3js-revisited/package.json" ]; then
  cp "$src/package.json" "$src/package-lock.json" "$work/"
  (cd "$work" && npm ci --no-audit --no-fund --prefer-offline --loglevel=error)
fi
NODE_PATH="$work/node_modules" node "$src/murmur3_vectors.js" >"$out.tmp"
mv "$out.tmp" "$out"
echo "reference vectors: $(wc -l <"$out") lines in $out"
