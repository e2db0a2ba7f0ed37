#!/usr/bin/env bash
# Starts the application on the sample Hub kept in the repository, unless the
# environment names another. Without a display it runs under Xvfb.
#
# Unless ZEPHRIN_REMOTE and ZEPHRIN_DOWNLOADS_URL are both set, the sample
# service (examples/sample-service) runs beside the application on the
# loopback and stands in for the site and its download host; it stops when
# the application ends.
set -euo pipefail
cd "$(dirname "$0")/.."
app=${1:-build/zephrin-desktop}
export ZEPHRIN_HUB_DIR=${ZEPHRIN_HUB_DIR:-$PWD/examples/hub}

sample_pid=""
if [ -z "${ZEPHRIN_REMOTE:-}" ] || [ -z "${ZEPHRIN_DOWNLOADS_URL:-}" ]; then
  base_file=$(mktemp -u)
  /usr/bin/python3 examples/sample-service/serve.py "$base_file" &
  sample_pid=$!
  trap 'kill "$sample_pid" 2>/dev/null || true; rm -f "$base_file"' EXIT
  for _ in $(seq 100); do [ -s "$base_file" ] && break; sleep 0.05; done
  base=$(cat "$base_file")
  export ZEPHRIN_REMOTE=${ZEPHRIN_REMOTE:-$base}
  export ZEPHRIN_DOWNLOADS_URL=${ZEPHRIN_DOWNLOADS_URL:-$base}
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "no display: running under Xvfb" >&2
  xvfb-run -a -s "-screen 0 1280x800x24" "$app" "${@:2}"
else
  "$app" "${@:2}"
fi
