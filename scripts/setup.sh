#!/usr/bin/env bash
# Makes this machine ready to build, test and run the system, then builds it.
# Idempotent: on a ready machine it only checks and rebuilds what changed.
# BRV_BUILD_DIR: the build folder (default build/); BRV_CMAKE_ARGS: extra
# arguments for its first configuration; BRV_BUILD_TARGETS: what to build
# (default everything).
# Needs Debian 12 and root for apt (or everything already installed).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${BRV_BUILD_DIR:-$root/build}"

packages=(
  build-essential cmake ninja-build ccache lld pkg-config git
  qt6-base-dev libqt6sql6-sqlite qtkeychain-qt6-dev libsecret-1-dev
  libcurl4-openssl-dev libxml2-dev libssl-dev libsqlite3-dev libsystemd-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  libavcodec-dev libavformat-dev libavdevice-dev libavutil-dev libswscale-dev libswresample-dev
  libx264-dev ffmpeg libx11-dev libxrandr-dev libxext-dev libxfixes-dev libudev-dev
  libpulse-dev pulseaudio pulseaudio-utils xvfb
  dbus dbus-x11 gnome-keyring zip unzip openssl ca-certificates curl
  libglib2.0-bin jq clang-format clang-tidy python3 zsh
  xdg-utils desktop-file-utils
  qt6-multimedia-dev gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libav
  openbox xdotool x11-utils libxtst-dev imagemagick python3-pyatspi libqt6svg6
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js may come from Debian (nodejs + npm) or be installed already with its own npm.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "setup: these packages are missing and installing them needs root: ${missing[*]}" >&2
    exit 1
  fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The S3-compatible store that devserver runs (node_modules stays out of git).
cd "$root"
if [[ ! -d node_modules/s3rver || package-lock.json -nt node_modules/.package-lock.json ]]; then
  npm ci --no-audit --no-fund --loglevel=error
fi

# Compiler cache hits should not depend on where the tree was cloned.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true

read -r -a cmake_args <<<"${BRV_CMAKE_ARGS:-}"
read -r -a targets <<<"${BRV_BUILD_TARGETS:-}"
if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S "$root" -B "$build" -G Ninja "${cmake_args[@]}"
fi
if ((${#targets[@]})); then
  cmake --build "$build" --target "${targets[@]}"
else
  cmake --build "$build"
fi
