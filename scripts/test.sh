#!/usr/bin/env bash
# Sets the machine up, builds, and runs every test in parallel inside a private
# D-Bus session. Exits non-zero when any test fails.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${BRV_BUILD_DIR:-$root/build}"

"$root/scripts/setup.sh"

export QT_QPA_PLATFORM=offscreen
# Tests write their logs, settings and state under a throw-away home.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config" XDG_CACHE_HOME="$scratch/cache"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"

jobs=$(nproc)
dbus-run-session -- ctest --test-dir "$build" --output-on-failure -j "$jobs" "$@"
