#!/usr/bin/env bash
# Configures a build folder: with Ninja when it is installed (it schedules the
# whole build at once and starts compiling sooner than generated Makefiles),
# unless the folder was already configured with another generator, which
# CMake cannot switch.
# Usage: scripts/configure.sh FOLDER [CMake options...]
set -euo pipefail
cd "$(dirname "$0")/.."
folder=$1
shift
generator=()
if [ ! -f "$folder/CMakeCache.txt" ] && command -v ninja >/dev/null 2>&1; then
  generator=(-G Ninja)
fi
exec cmake -S . -B "$folder" "${generator[@]}" "$@" >/dev/null
