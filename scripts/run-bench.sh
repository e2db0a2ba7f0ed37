#!/usr/bin/env bash
# Runs every benchmark; each prints ratios against its own reference run.
# The lines that name a goal are printed once more together at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
log=$(mktemp)
trap 'rm -f "$log"' EXIT
for b in "$build"/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")" | tee -a "$log"
  if [ -f "bench/$(basename "$b" | sed 's/^bench_//').needs-display" ]; then
    dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" "$b" | tee -a "$log"
  else
    "$b" | tee -a "$log"
  fi
done
echo "== the goals"
grep -E '^== |goal' "$log"
