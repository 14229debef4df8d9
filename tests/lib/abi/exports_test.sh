#!/usr/bin/env bash
# The library's dynamic symbol table defines exactly the functions listed in exports.txt.
set -euo pipefail
lib=$1 expected=$2
diff -u --label expected --label "nm -D --defined-only $lib" \
  <(grep -v '^#' "$expected" | sed '/^$/d' | sort) \
  <(nm -D --defined-only "$lib" | awk '{print $3}' | sort) \
  || { echo "exports differ from $expected" >&2; exit 1; }
echo "exports: $(grep -vc '^#' "$expected") functions, nothing else"
