#!/usr/bin/env bash
# Runs every benchmark; each prints ratios against its own reference run.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
for b in "$build"/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  if [ -f "bench/$(basename "$b" | sed 's/^bench_//').needs-display" ]; then
    dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" "$b"
  else
    "$b"
  fi
done
