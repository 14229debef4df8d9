#!/usr/bin/env bash
# The library's dynamic symbol table defines exactly the functions listed in exports.txt, and the
# library's own calls to them bind inside it: no call or jump goes through the PLT to one of them.
set -euo pipefail
lib=$1 expected=$2
exported=$(grep -v '^#' "$expected" | sed '/^$/d' | sort)
diff -u --label expected --label "nm -D --defined-only $lib" \
  <(echo "$exported") \
  <(nm -D --defined-only "$lib" | awk '{print $3}' | sort) \
  || { echo "exports differ from $expected" >&2; exit 1; }
echo "exports: $(echo "$exported" | wc -l) functions, nothing else"

through_plt=$(objdump -d "$lib" | sed -n 's/.*\(call\|jmp\) .*<\([^@>]*\)@plt>.*/\2/p' | sort -u)
self=$(comm -12 <(echo "$exported") <(echo "$through_plt"))
[ -z "$self" ] || { echo "calls through the PLT to the library's own functions:" $self >&2; exit 1; }
echo "no call through the PLT to an exported function (PLT calls only to: $(echo $through_plt))"
