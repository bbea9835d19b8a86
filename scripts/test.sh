#!/usr/bin/env bash
# Sets the machine up, builds, and runs every test in parallel inside a private
# D-Bus session. Exits non-zero when any test fails. Arguments go to ctest.
#
#   scripts/test.sh --tsan [ctest args]   (or BRV_TSAN=1)
# builds product and test code with ThreadSanitizer into build-tsan/ (or
# $BRV_TSAN_BUILD_DIR) and runs the tests labelled "threads" there: the ones
# whose code crosses threads. A report fails the test that raised it (exit 66).
#
#   scripts/test.sh --asan [ctest args]   (or BRV_ASAN=1)
# builds product and test code with AddressSanitizer and
# UndefinedBehaviorSanitizer into build-asan/ (or $BRV_ASAN_BUILD_DIR) and runs
# every test there. A report (a bad access, a leak at exit, undefined
# behaviour) fails the test that raised it.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
mode=plain
[[ ${BRV_TSAN:-0} == 1 ]] && mode=tsan
[[ ${BRV_ASAN:-0} == 1 ]] && mode=asan
case ${1:-} in
  --tsan) mode=tsan && shift ;;
  --asan) mode=asan && shift ;;
esac

# Every build is configured the same way (scripts/setup.sh, which also makes
# the store's npm modules ready once for all of them); a sanitizer build only
# adds its flag and has a folder of its own.
case $mode in
  tsan)
    build="${BRV_TSAN_BUILD_DIR:-$root/build-tsan}"
    BRV_BUILD_DIR="$build" BRV_CMAKE_ARGS="-DBRV_SANITIZE=thread" BRV_BUILD_TARGETS="threads_tests" \
      "$root/scripts/setup.sh"
    # Reports in third-party code that is not built with the sanitizer are
    # suppressed in the file, each with its reason; never one in ours.
    export TSAN_OPTIONS="second_deadlock_stack=1 suppressions=$root/scripts/tsan.supp ${TSAN_OPTIONS:-}"
    set -- -L threads "$@"
    ;;
  asan)
    build="${BRV_ASAN_BUILD_DIR:-$root/build-asan}"
    BRV_BUILD_DIR="$build" BRV_CMAKE_ARGS="-DBRV_SANITIZE=address,undefined" "$root/scripts/setup.sh"
    # The first report ends the program with a failure, in the test program
    # and in every program a test starts. Leaks are looked for at exit; the
    # ones in third-party code are suppressed in the file, each with its
    # reason, never one in ours.
    export ASAN_OPTIONS="halt_on_error=1 detect_leaks=1 check_initialization_order=1 strict_init_order=1 detect_stack_use_after_return=1 ${ASAN_OPTIONS:-}"
    export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp print_suppressions=0 ${LSAN_OPTIONS:-}"
    export UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1 ${UBSAN_OPTIONS:-}"
    ;;
  *)
    build="${BRV_BUILD_DIR:-$root/build}"
    "$root/scripts/setup.sh"
    ;;
esac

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
