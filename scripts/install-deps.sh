#!/usr/bin/env bash
# Installs the Debian packages (and the Bun runtime from npm) that building,
# running and testing need. Quick when everything is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config ccache mold
  libwebkit2gtk-4.1-dev libgtk-3-dev libgl1-mesa-dri
  libgstreamer1.0-dev gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  xvfb xauth dbus dbus-x11 at-spi2-core
  libcurl4-openssl-dev libssl-dev libzip-dev zlib1g-dev libdeflate-dev nlohmann-json3-dev
  libsecret-1-dev libnotify-dev libsodium-dev libcpp-httplib-dev
  libgtest-dev libgmock-dev libbenchmark-dev libxtst-dev
  gnome-keyring libsecret-tools minisign imagemagick unzip zip curl openssl libarchive-tools
  clang libclang-rt-14-dev
)

# clang (with its libFuzzer and sanitizer runtimes, not in Debian's clang
# package itself) builds the AddressSanitizer suite; `--fuzz` also installs
# llvm-symbolizer for `make fuzz`.
if [ "${1:-}" = "--fuzz" ]; then
  packages+=(llvm)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# The sample service runs on Debian's Python; Bun comes from npm.
[ -x /usr/bin/python3 ] || missing+=(python3)
command -v npm >/dev/null 2>&1 || missing+=(npm)
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=""; [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The editor runtime (Bun) for the editor tests, from npm.
if [ ! -x node_modules/@oven/bun-linux-x64/bin/bun ] && command -v npm >/dev/null 2>&1; then
  npm install --no-save --no-audit --no-fund --silent @oven/bun-linux-x64 >/dev/null 2>&1 || echo "warning: Bun could not be installed; editor tests will be skipped" >&2
fi
