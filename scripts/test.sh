#!/usr/bin/env bash
# Sets the machine up, builds, and runs every test in parallel inside a private
# D-Bus session. Exits non-zero when any test fails. Arguments go to ctest.
#
#   scripts/test.sh --tsan [ctest args]   (or BRV_TSAN=1)
# builds product and test code with ThreadSanitizer into build-tsan/ (or
# $BRV_TSAN_BUILD_DIR) and runs the tests labelled "threads" there: the ones
# whose code crosses threads. A report fails the test that raised it (exit 66).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
tsan="${BRV_TSAN:-0}"
if [[ ${1:-} == --tsan ]]; then
  tsan=1
  shift
fi

if [[ $tsan == 1 ]]; then
  build="${BRV_TSAN_BUILD_DIR:-$root/build-tsan}"
  BRV_BUILD_DIR="$build" BRV_CMAKE_ARGS="-DBRV_SANITIZE=thread" BRV_BUILD_TARGETS="threads_tests" \
    "$root/scripts/setup.sh"
  # Reports in third-party code that is not built with the sanitizer are
  # suppressed in the file, each with its reason; never one in ours.
  export TSAN_OPTIONS="second_deadlock_stack=1 suppressions=$root/scripts/tsan.supp ${TSAN_OPTIONS:-}"
  set -- -L threads "$@"
else
  build="${BRV_BUILD_DIR:-$root/build}"
  "$root/scripts/setup.sh"
fi

export QT_QPA_PLATFORM=offscreen
# Tests write their logs, settings and state under a throw-away home.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config" XDG_CACHE_HOME="$scratch/cache"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"

# Twice the cores: most test processes spend their time starting up or
# waiting for a peer (devserver, s3rver, a daemon), not computing.
jobs=$(($(nproc) * 2))
dbus-run-session -- ctest --test-dir "$build" --output-on-failure -j "$jobs" "$@"
