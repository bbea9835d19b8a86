#!/usr/bin/env bash
# Checks that the tree is formatted as .clang-format says and runs the checks
# of .clang-tidy over the product code of a build (scripts/setup.sh makes it).
# Exits non-zero on the first kind of finding.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${BRV_BUILD_DIR:-$root/build}"
cd "$root"

git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror --style=file
echo "clang-format: the tree is formatted"
python3 scripts/tidy.py "$build"
