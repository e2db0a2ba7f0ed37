#!/usr/bin/env bash
# Starts the application on the sample Hub kept in the repository, unless the
# environment names another. Without a display it runs under Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
app=${1:-build/zephrin-desktop}
export ZEPHRIN_HUB_DIR=${ZEPHRIN_HUB_DIR:-$PWD/examples/hub}
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "no display: running under Xvfb" >&2
  exec xvfb-run -a -s "-screen 0 1280x800x24" "$app" "$@"
fi
exec "$app"
