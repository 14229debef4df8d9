#!/usr/bin/env bash
# Regenerates reference_vectors.txt, the MurmurHash3 vectors the hash tests compare against, from
# an independent implementation: the npm package pinned in tests/reference. Run it by hand, from
# anywhere, when the generator (tests/reference/murmur3_vectors.js) changes; it needs node and npm
# with access to the npm registry, which the tests themselves never need:
#
#     tests/lib/hashfn/reference_vectors.sh [OUTPUT]    (default: reference_vectors.txt beside it)
#
# The package is installed into a temporary directory from the lock file and removed afterwards.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src="$here/../../reference"
out=${1:-"$here/reference_vectors.txt"}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$src/package.json" "$src/package-lock.json" "$work/"
(cd "$work" && npm ci --no-audit --no-fund --loglevel=error)
NODE_PATH="$work/node_modules" node "$src/murmur3_vectors.js" >"$work/vectors.txt"
mv "$work/vectors.txt" "$out"
echo "reference vectors: $(wc -l <"$out") lines in $out"
