#!/usr/bin/env bash
# Runs every test (CTest) inside a private D-Bus session with an unlocked
# Secret Service (gnome-keyring), so no test touches the user's own keyring
# and no keyring prompt can ever appear.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
jobs=${JOBS:-$(nproc)}
exec dbus-run-session -- bash -c '
  set -e
  export XDG_RUNTIME_DIR=$(mktemp -d)
  export HOME_FOR_KEYRING=$(mktemp -d)
  # The keyring lives in its own folder; the daemon creates and unlocks the
  # default collection with this throwaway password.
  export XDG_DATA_HOME=$HOME_FOR_KEYRING
  echo -n test | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  unset XDG_DATA_HOME
  ctest --test-dir "$0" --output-on-failure -j "$1"
' "$build" "$jobs"
