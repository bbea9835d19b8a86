#!/usr/bin/env bash
# Sets the machine up, builds, and runs the system's main job as far as it
# exists today: every program starts and answers.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${BRV_BUILD_DIR:-$root/build}"

"$root/scripts/setup.sh"

echo
echo "== The programs"
for program in recorder/Brivaro brivarod/brivarod recorder/Liftwell/Server/Liftwell \
               keynote-capture/KeynoteCaptureService/Deckhand brivarod_status/brivarod_status devserver/devserver; do
  printf '%-50s ' "$program:"
  "$build/$program" --version
done
