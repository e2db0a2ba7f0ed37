#!/usr/bin/env bash
# Checks that every source file includes only its own folder and the folders
# below it. The layers, from the bottom up, are the folders of src/ in this
# order; a file in src/X may include "Y/..." only when Y is X or comes before
# X. Subfolders belong to their top folder's layer, and a feature's subfolder
# (editor/kiv) may include its parent feature. Tests and benchmarks may
# include anything.
set -euo pipefail
cd "$(dirname "$0")/.."

layers="core platform context commands remote library protocol account editor app"

status=0
# One pass over every include line ("file:line:#include ..."), in one process.
grep -rn --include='*.cpp' --include='*.hpp' '^#include "' src | awk -v layers="$layers" '
  BEGIN { n = split(layers, order, " "); for (i = 1; i <= n; i++) rank[order[i]] = i }
  {
    colon = index($0, ":"); file = substr($0, 1, colon - 1)
    if (!match($0, /#include "[^"]+"/)) next
    included = substr($0, RSTART + 10, RLENGTH - 11)
    if (index(included, "/") == 0) next   # a file beside it
    from = substr(file, 5); from = substr(from, 1, index(from, "/") - 1)
    to = substr(included, 1, index(included, "/") - 1)
    if (!(from in rank)) { print file ": src/" from " is not a known layer"; bad = 1; next }
    if (!(to in rank)) { print file ": includes \"" included "\", which is in no layer"; bad = 1; next }
    if (rank[to] > rank[from]) {
      print file ": includes \"" included "\" from a higher layer (" to " above " from ")"; bad = 1
    }
  }
  END { exit bad }' || status=1

# Within platform: the in-memory and GTK backends never include each other,
# and the shell interface includes neither.
if grep -rln --include='*.[ch]pp' '#include "platform/\(gtk\|memory\)/' src/platform/*.?pp 2>/dev/null; then
  echo "the shell interface includes a backend"; status=1
fi
exit $status
