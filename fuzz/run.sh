#!/usr/bin/env bash
# Runs every fuzz target for a bounded time: run.sh BUILD_DIR SECONDS [TARGET...]
# Each target starts from its seed corpus in fuzz/corpus/<target> (read only) and keeps what it
# finds in BUILD_DIR/corpus/<target>; a crashing input is written to BUILD_DIR/crashes/ and the
# run fails. Such an input belongs, once mended, in tests/faults/regressions/<target>/.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$1"
seconds="$2"
shift 2
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(receiver_step original_transfers numbered_receiver sender_step numbered_sender map_ops list_ops)

mkdir -p "$build/crashes"
for t in "${targets[@]}"; do
  mkdir -p "$build/corpus/$t"
  echo "== $t: ${seconds} s"
  if ! "$build/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$build/crashes/$t-" "$build/corpus/$t" "$here/corpus/$t" \
        >"$build/$t.log" 2>&1; then
    tail -n 60 "$build/$t.log"
    echo "fuzz: $t failed; the input is in $build/crashes/"
    exit 1
  fi
  grep -E '^(#[0-9]+.*DONE|stat::number_of_executed_units|stat::peak_rss_mb)' "$build/$t.log" || true
done
echo "fuzz: ${#targets[@]} targets ran ${seconds} s each without a failure"
