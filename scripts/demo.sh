#!/usr/bin/env bash
# Sets the machine up, builds, and runs the system's main job as far as it
# exists today: the server peer with its store, and a recording's streams
# encoded from synthetic pictures and sound into every output file.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${BRV_BUILD_DIR:-$root/build}"

"$root/scripts/setup.sh"
ninja -C "$build" encode_ladder brvr-dump >/dev/null

work=$(mktemp -d)
devserver_pid=
cleanup() {
  [[ -n $devserver_pid ]] && kill "$devserver_pid" 2>/dev/null && wait "$devserver_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

echo
echo "== The programs"
for program in recorder/Brivaro brivarod/brivarod recorder/Liftwell/Server/Liftwell \
               keynote-capture/KeynoteCaptureService/Deckhand brivarod_status/brivarod_status devserver/devserver; do
  printf '%-50s ' "$program:"
  "$build/$program" --version
done

echo
echo "== devserver: the server peer, with s3rver behind pre-signed URLs"
"$build/devserver/devserver" --state-dir "$work/devserver" >"$work/devserver.out" 2>"$work/devserver.err" &
devserver_pid=$!
for _ in $(seq 100); do
  grep -q '^state-dir:' "$work/devserver.out" 2>/dev/null && break
  kill -0 "$devserver_pid" 2>/dev/null || { cat "$work/devserver.err" >&2; exit 1; }
  sleep 0.1
done
grep -v '^control-token:' "$work/devserver.out"
address=$(sed -n 's/^address: //p' "$work/devserver.out")
ca=$(sed -n 's/^ca: //p' "$work/devserver.out")
echo "-- a folder listing without signing in is refused:"
curl -sS --cacert "$ca" -o /dev/null -w 'HTTP %{http_code}\n' \
  "$address/Brivaro/Api/folders?FolderSet=AllSessionCreationFolders"
echo "-- and shows up in the request log:"
tail -n 1 "$(sed -n 's/^request-log: //p' "$work/devserver.out")"
echo

echo "== A recording's stream from synthetic sources (10 s of 1280x720 30 fps and stereo tone)"
"$build/benchmarks/encode_ladder" --seconds 10 --keep --folder "$work/recording" 2>/dev/null | grep -v '^\[' || true
echo
echo "-- the raw audio file, first records:"
"$build/tests/tools/brvr-dump/brvr-dump" "$work"/recording/hub/*.brvra | sed -n 1,20p
echo "-- the local playback copy:"
ffprobe -v error -show_entries stream=codec_name,width,height:format=duration -of compact "$work"/recording/hub/*.localview.mp4
