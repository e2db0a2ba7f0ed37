#!/usr/bin/env bash
# Checks that every source file includes only its own folder and the folders
# below it. The layers, from the bottom up, are the folders of src/ in this
# order; a file in src/X may include "Y/..." only when Y is X or comes before
# X. Subfolders belong to their top folder's layer, and a feature's subfolder
# (editor/kiv) may include its parent feature. Tests and benchmarks may
# include anything.
set -euo pipefail
cd "$(dirname "$0")/.."

layers=(core platform context commands remote library protocol account editor app)

rank() {
  local i
  for i in "${!layers[@]}"; do
    [[ ${layers[$i]} == "$1" ]] && { echo "$i"; return; }
  done
  echo -1
}

status=0
while IFS= read -r line; do
  file=${line%%:*}
  included=$(sed -E 's/.*#include "([^"]+)".*/\1/' <<<"${line#*:}")
  from=${file#src/}; from=${from%%/*}
  to=${included%%/*}
  [[ $included == */* ]] || continue   # a file beside it
  from_rank=$(rank "$from"); to_rank=$(rank "$to")
  if (( from_rank < 0 )); then
    echo "$file: src/$from is not a known layer"; status=1; continue
  fi
  if (( to_rank < 0 )); then
    echo "$file: includes \"$included\", which is in no layer"; status=1; continue
  fi
  if (( to_rank > from_rank )); then
    echo "$file: includes \"$included\" from a higher layer ($to above $from)"; status=1
  fi
done < <(grep -rn --include='*.cpp' --include='*.hpp' '^#include "' src | sed -E 's/^([^:]+):[0-9]+:/\1:/')

# Within platform: the in-memory and GTK backends never include each other,
# and the shell interface includes neither.
if grep -rln --include='*.[ch]pp' '#include "platform/\(gtk\|memory\)/' src/platform/*.?pp 2>/dev/null; then
  echo "the shell interface includes a backend"; status=1
fi
exit $status
