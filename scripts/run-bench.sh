#!/usr/bin/env bash
# Runs every benchmark; each prints ratios against its own reference run.
# The lines that name a goal are printed once more together at the end; a
# benchmark that fails is named there and the others still run.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
for b in "$build"/bench/bench_*; do
  [ -x "$b" ] || continue
  name=$(basename "$b")
  echo "== $name" | tee -a "$log"
  if [ -n "$(find bench -name "${name#bench_}.needs-display")" ]; then
    dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" "$b" | tee -a "$log"
  else
    "$b" | tee -a "$log"
  fi
  if [ "${PIPESTATUS[0]}" -ne 0 ]; then
    echo "$name failed" | tee -a "$log"
    status=1
  fi
done
echo "== the goals"
grep -E '^== |goal| failed$' "$log"
exit $status
