#!/usr/bin/env bash
# `make test` after the main build: the main suite, then the suites of the
# ThreadSanitizer and the AddressSanitizer builds, stopping at the first
# failure. Each sanitizer build compiles in the background, at the lowest
# priority, while the suite before it runs: the suites spend much of their
# time waiting (for the web engine, on timed waits and stalled servers) and
# the compiler takes what they leave, while the tests keep the processors
# whenever they want them. A background build's output goes to its log
# (BUILD-tsan/build.log, BUILD-asan/build.log), printed if it fails.
# Usage: scripts/test-all.sh [BUILD]   (JOBS: parallel compiles and tests)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
export JOBS=${JOBS:-$(nproc)}

background=""
stop_background() {
  # The build runs in a session of its own (so the terminal's Ctrl-C does not
  # reach it directly): it is ended here, with every compiler it started.
  if [ -n "$background" ]; then
    kill -TERM -- "-$background" 2>/dev/null || true
    wait "$background" 2>/dev/null || true
    background=""
  fi
}
trap stop_background EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Starts the build of BUILD-NAME with the sanitizer SANITIZER in the background.
start_build() {
  local name=$1 sanitizer=$2
  mkdir -p "$build-$name"
  echo "building the $name build in the background (log: $build-$name/build.log)"
  setsid nice -n 19 bash -c '
    ./scripts/configure.sh "$1" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEPHRIN_SANITIZE="$2" &&
    cmake --build "$1" -j "$JOBS"' build "$build-$name" "$sanitizer" >"$build-$name/build.log" 2>&1 &
  background=$!
}

# Waits for the background build of BUILD-NAME; prints its log if it failed.
finish_build() {
  local name=$1 status=0
  wait "$background" || status=$?
  background=""
  if [ "$status" -ne 0 ]; then
    cat "$build-$name/build.log" >&2
    echo "the $name build failed" >&2
    exit "$status"
  fi
}

start_build tsan thread
./scripts/run-tests.sh "$build"
finish_build tsan
start_build asan address
./scripts/run-tests.sh "$build-tsan"
finish_build asan
./scripts/run-tests.sh "$build-asan"
