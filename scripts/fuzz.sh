#!/usr/bin/env bash
# Fuzzes the parsers of outside input: builds the targets of tests/fuzz with
# clang, libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer in a build
# folder of their own, then runs each target for FUZZ_SECONDS seconds.
#
#   scripts/fuzz.sh [target...]     (default: every target in tests/fuzz/targets)
#
# FUZZ_SECONDS  seconds per target (default 60)
# FUZZ_JOBS     targets run at the same time (default 1)
# FUZZ_BUILD    the build folder (default build-fuzz)
# FUZZ_WORK     the work corpus, outside the repository (default $FUZZ_BUILD/work):
#               each target starts from its seeds in tests/fuzz/corpus/<target>/
#               plus what earlier runs found in $FUZZ_WORK/<target>/, adds new
#               inputs there, and writes crashes, time-outs and out-of-memory
#               inputs to $FUZZ_WORK/<target>/findings/.
# Only a minimal reproducer of a real bug belongs in the committed corpus
# (shrink one with: fuzz_<target> -minimize_crash=1 -runs=10000 <input>).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${FUZZ_BUILD:-build-fuzz}
seconds=${FUZZ_SECONDS:-60}
parallel=${FUZZ_JOBS:-1}
work=${FUZZ_WORK:-$build/work}

if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzzing needs clang and its libFuzzer runtime: ./scripts/install-deps.sh --fuzz" >&2
  exit 1
fi

flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DZEPHRIN_LIBFUZZER=ON "${launcher[@]}" >/dev/null
cmake --build "$build" -j"${JOBS:-$(nproc)}" --target fuzz_targets

targets=("$@")
if ((${#targets[@]} == 0)); then
  for source in tests/fuzz/targets/*.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi

# Whatever a target writes goes to its temporary folders; they all live here
# and go away with it, also after a crash.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export TMPDIR=$scratch
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
mkdir -p "$work"

run_one() {
  local target=$1 program="$build/tests/fuzz/fuzz_$1"
  [ -x "$program" ] || { echo "no fuzz target named $target" >&2; return 1; }
  mkdir -p "$work/$target/findings"
  if "$program" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/$target/findings/" "$work/$target" "tests/fuzz/corpus/$target" \
    >"$work/$target/log" 2>&1; then
    echo "$target: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$work/$target/log" | grep -o '[0-9]*$') runs, nothing found"
  else
    echo "$target: FOUND a fault; see $work/$target/log and $work/$target/findings/"
    return 1
  fi
}

failed=0
running=0
for target in "${targets[@]}"; do
  run_one "$target" &
  running=$((running + 1))
  if ((running >= parallel)); then
    wait -n || failed=1
    running=$((running - 1))
  fi
done
while ((running > 0)); do
  wait -n || failed=1
  running=$((running - 1))
done
exit $failed
