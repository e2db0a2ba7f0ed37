#!/usr/bin/env bash
# Runs every benchmark; each prints ratios against its own reference run, and
# every line that states a goal ends with whether its own figure met it
# ("goal <= 1.1: met", "goal >= 0.95: NOT met"). Those lines and the extra
# ones ("  extra: ...") are printed once more together at the end, with the
# count of goals met and not met; a benchmark
# that fails is named there and the others still run. The exit status is not
# zero when a benchmark failed; a goal that was not met is only reported.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
started=$(date +%s)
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
goal='goal [<>]= [^:]*: (met|NOT met)'
echo "== the goals"
grep -E "^== |$goal|^ *extra|^bench_[a-z_]+ failed\$" "$log"
goals=$(grep -cE "$goal" "$log")
missed=$(grep -cE 'goal [<>]= [^:]*: NOT met' "$log")
failed=$(grep -cE '^bench_[a-z_]+ failed$' "$log")
echo "== $goals goals: $((goals - missed)) met, $missed NOT met; $failed benchmarks failed; $(( $(date +%s) - started )) s"
exit $status
