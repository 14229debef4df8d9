#!/usr/bin/env bash
# Counts what each map's timed phases execute, under callgrind: instructions, first-level data
# cache misses and last-level misses (a modelled 8 MiB, 16-way cache) per operation. Unlike the
# timings, these counts do not move with the machine's load.
# Usage: bench/map/count_phases.sh MAP_BENCH [N] [MAP...]   (default N 100000, both maps)
set -euo pipefail

bench=${1:?usage: count_phases.sh MAP_BENCH [N] [MAP...]}
n=${2:-100000}
shift $(($# > 1 ? 2 : 1))
maps=("$@")
[ ${#maps[@]} -gt 0 ] || maps=(std::unordered_map libnessel)
command -v valgrind >/dev/null || { echo "count_phases.sh: valgrind not found" >&2; exit 1; }

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
printf '%-20s %-7s %9s %9s %9s\n' map phase Ir/op D1miss/op LLmiss/op
for map in "${maps[@]}"; do
  out="$dir/out"
  valgrind --tool=callgrind --collect-atstart=no --cache-sim=yes --LL=8388608,16,64 \
           --callgrind-out-file="$out" "$bench" --child "$map" "$n" 1 >/dev/null 2>"$dir/log" \
    || { echo "count_phases.sh: $map at N=$n failed:" >&2; cat "$dir/log" >&2; exit 1; }
  # One dump per phase, in the order the phases run, each named after its phase.
  for f in $(ls "$out".* | sort -t. -k2 -n); do
    awk -v map="$map" -v n="$n" '
      /^desc: Trigger: Client Request:/ { phase = $NF }
      /^events:/ { for (i = 2; i <= NF; i++) ev[i - 1] = $i }
      /^(summary|totals):/ {
        for (i = 2; i <= NF; i++) v[ev[i - 1]] = $i
        printf "%-20s %-7s %9.1f %9.2f %9.2f\n", map, phase, v["Ir"] / n, (v["D1mr"] + v["D1mw"]) / n,
               (v["DLmr"] + v["DLmw"]) / n
        exit
      }' "$f"
  done
  rm -f "$out".*
done
