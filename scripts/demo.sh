#!/usr/bin/env bash
# Sets the machine up, builds, and runs the system's main job as far as it
# exists today: the server peer with its store; a recording's streams encoded
# from synthetic pictures and sound into every output file; and the upload
# daemon taking that recording over D-Bus and uploading it, with its logs, to
# the server's store.
#
# Everything after the build runs inside a private D-Bus session with a home
# and XDG folders of its own under a temporary folder: nothing of the user's
# settings, keyring or session is read or touched, and every process the demo
# starts is stopped when it ends.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${BRV_BUILD_DIR:-$root/build}"

if [[ ${1:-} != --in-session ]]; then
  "$root/scripts/setup.sh"
  ninja -C "$build" encode_ladder brvr-dump >/dev/null
  # The private home is set before the bus starts, so that whatever the bus
  # starts on demand (a keyring, for one) lives there too.
  BRV_DEMO_WORK=$(mktemp -d)
  chmod 700 "$BRV_DEMO_WORK"
  export BRV_DEMO_WORK HOME="$BRV_DEMO_WORK/home"
  export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share" \
         XDG_STATE_HOME="$HOME/.local/state" XDG_CACHE_HOME="$HOME/.cache" XDG_RUNTIME_DIR="$BRV_DEMO_WORK/run"
  mkdir -p -m 700 "$XDG_CONFIG_HOME/brivaro" "$XDG_DATA_HOME" "$XDG_STATE_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
  # The bus complains on every start where it may not raise its file limit
  # (containers); that line says nothing about the demo.
  exec 2> >(grep -v --line-buffered 'Failed to set fd limit' >&2)
  exec dbus-run-session -- bash "${BASH_SOURCE[0]}" --in-session
fi

# The fixture's user "ada" and her session "Week 1: Motion"; the delivery is
# the demo's own, declared in the fixture below.
user_id=b4c31556-af5d-489b-abd4-965a9ab71862
session_id=ab77ad9b-aedb-4a38-ae39-afc7711dd360
delivery_id=d3e0b1a7-5c24-4f6e-8a19-6b2f0c7d4e58
recording_guid=7c9e6679-7425-40de-944b-e07fc1f90ae7

work=${BRV_DEMO_WORK:?run scripts/demo.sh without arguments}
pids=()
cleanup() {
  local pid
  # Newest first: the daemon before the keyring, both before the server.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid=${pids[i]}
    kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
started() { pids+=("$1"); }

# Waits up to $1 tenths of a second for the command after it to succeed.
wait_for() {
  local tenths=$1
  shift
  for ((n = 0; n < tenths; n++)); do
    "$@" && return 0
    sleep 0.1
  done
  "$@"
}

echo
echo "== The programs"
for program in recorder/Brivaro brivarod/brivarod recorder/Liftwell/Server/Liftwell \
               keynote-capture/KeynoteCaptureService/Deckhand brivarod_status/brivarod_status devserver/devserver; do
  printf '%-50s ' "$program:"
  "$build/$program" --version
done

echo
echo "== devserver: the server peer, with s3rver behind pre-signed URLs"
# The default fixture, plus the demo's delivery and a threshold low enough
# that the two largest stream files go up as multipart uploads.
jq --arg id "$delivery_id" --arg session "$session_id" --arg owner "$user_id" \
   '.upload = {multipartThreshold: 1048576, deliveries: [{id: $id, sessionId: $session, ownerUserId: $owner}]}' \
   "$root/devserver/fixtures/default.json" >"$work/fixture.json"
"$build/devserver/devserver" --state-dir "$work/devserver" --fixture "$work/fixture.json" \
  >"$work/devserver.out" 2>"$work/devserver.err" &
started $!
server_up() {
  grep -q '^state-dir:' "$work/devserver.out" 2>/dev/null && return 0
  kill -0 "${pids[0]}" 2>/dev/null || { cat "$work/devserver.err" >&2; exit 1; }
  return 1
}
wait_for 300 server_up || { echo "demo: devserver did not start" >&2; exit 1; }
grep -v '^control-token:' "$work/devserver.out"
address=$(sed -n 's/^address: //p' "$work/devserver.out")
ca=$(sed -n 's/^ca: //p' "$work/devserver.out")
request_log=$(sed -n 's/^request-log: //p' "$work/devserver.out")
# The control token goes to curl through a file, never on a command line.
sed -n 's/^control-token: /X-Control-Token: /p' "$work/devserver.out" >"$work/control.header"
echo "-- a folder listing without signing in is refused:"
curl -sS --cacert "$ca" -o /dev/null -w 'HTTP %{http_code}\n' \
  "$address/Brivaro/Api/folders?FolderSet=AllSessionCreationFolders"
echo "-- and shows up in the request log:"
tail -n 1 "$request_log"
echo

echo "== A recording's stream from synthetic sources (10 s of 1280x720 30 fps and stereo tone)"
"$build/benchmarks/encode_ladder" --seconds 10 --keep --folder "$work/recording" 2>/dev/null | grep -v '^\[' || true
echo
echo "-- the raw audio file, first records:"
"$build/tests/tools/brvr-dump/brvr-dump" "$work"/recording/hub/*.brvra | sed -n 1,20p
echo "-- the local playback copy:"
ffprobe -v error -show_entries stream=codec_name,width,height:format=duration -of compact "$work"/recording/hub/*.localview.mp4
# The benchmark's ffmpeg copies are no part of the recording.
rm -rf "$work/recording/ffmpeg"
printf '%s\n' "$(date -u +%FT%TZ) Recording started" "$(date -u +%FT%TZ) Recording stopped" >"$work/recording/Brivaro.log"
echo

echo "== The upload daemon: brivarod takes the recording over D-Bus and uploads it to the store"
archive="$work/archive"
cat >"$XDG_CONFIG_HOME/brivaro/brivarod.ini" <<EOF
[General]
CABundlePath=$ca
ArchiveDirectory=$archive
ConcurrentUploadLimit=4
EOF
echo "-- a private home and session bus; ~/.config/brivaro/brivarod.ini:"
sed 's/^/   /' "$XDG_CONFIG_HOME/brivaro/brivarod.ini"

secret_service_up() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true
}
# An empty password line makes the login keyring and unlocks it.
if command -v gnome-keyring-daemon >/dev/null; then
  printf '\n' | gnome-keyring-daemon --foreground --unlock --components=secrets >"$work/keyring.out" 2>&1 &
  started $!
fi
if wait_for 50 secret_service_up; then
  echo "-- keyring: gnome-keyring serves the Secret Service; the upload token is kept there"
else
  echo "-- keyring: gnome-keyring did not start; brivarod keeps the upload token in memory"
fi

daemon_up() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner com.brivaro.brivarod 2>/dev/null | grep -q true && return 0
  kill -0 "$daemon_pid" 2>/dev/null || { cat "$work/brivarod.out" >&2; exit 1; }
  return 1
}
"$build/brivarod/brivarod" >"$work/brivarod.out" 2>&1 &
daemon_pid=$!
started "$daemon_pid"
wait_for 200 daemon_up || { echo "demo: brivarod did not take its bus name" >&2; exit 1; }
daemon_call() {
  gdbus call --session --dest com.brivaro.brivarod --object-path /com/brivaro/brivarod \
    --method "com.brivaro.brivarod.LiftwellXPCProtocol.$1" "${@:2}"
}
echo "-- brivarod owns com.brivaro.brivarod on the session bus; version(): $(daemon_call version)"

# A sign-in token for "ada", as the recorder would have from its sign-in. It
# is handed to the daemon and never printed (gdbus takes it as an argument:
# fine for a throw-away token of a local test server, not for a real one).
token=$(curl -sS --fail --cacert "$ca" -H @"$work/control.header" -H 'Content-Type: application/json' \
          -d '{"user":"ada"}' "$address/_control/tokens" | jq -r .token)
streams=()
for file in "$work"/recording/hub/*; do streams+=("'$file'"); done
stream_list="[$(IFS=,; echo "${streams[*]}")]"
end_ms=$(date +%s%3N)
begin=$(date +%s%N)
echo "-- uploadRecordingWithGuid: recording $recording_guid, ${#streams[@]} stream files, to ${address#https://}"
daemon_call uploadRecordingWithGuid "'$recording_guid'" "'$session_id'" "'$delivery_id'" \
  "int64 $((end_ms - 10000))" "int64 $end_ms" "'$work/recording'" "'${address#https://}'" "'$token'" \
  "@as $stream_list" "@as []" >/dev/null
unset token

# The recording's own "State:" line, the first after its "Recording:" line.
recording_state() {
  "$build/brivarod_status/brivarod_status" 2>/dev/null |
    awk -v head="Recording: $recording_guid," 'index($0, head) == 1 { mine = 1; next }
                                               mine && /^State: / { print $2; exit }' || true
}
state=
for _ in $(seq 600); do
  state=$(recording_state)
  [[ $state == uploaded || $state == failed ]] && break
  sleep 0.1
done
echo "-- state after $((($(date +%s%N) - begin) / 1000000)) ms: $state; brivarod_status:"
"$build/brivarod_status/brivarod_status" | sed 's/^/   /'
if [[ $state != uploaded ]]; then
  echo "demo: the recording did not upload (its error is in the tree above)" >&2
  tail -n 20 "$work/brivarod.out" >&2
  exit 1
fi

# What the store holds, read from s3rver's own files (not through the daemon),
# next to what devserver read back when it checked each completion.
objects="$work/devserver/s3rver/brivaro-uploads/$delivery_id"
completed_md5s=$(jq -r 'select(.route == "upload.update" and .notes.operation == "complete" and .status == 200)
                        | .notes.md5' "$request_log")
echo
echo "-- the store holds every file byte for byte (local file / stored object / checked at completion):"
mismatches=0
for file in "$work"/recording/hub/*; do
  name=${file#"$work/recording/"}
  local_md5=$(md5sum <"$file" | cut -d' ' -f1)
  stored="$objects/${name}._S3rver_object"
  stored_md5=$( [[ -f $stored ]] && md5sum <"$stored" | cut -d' ' -f1 || echo missing)
  checked=$(grep -qx "$local_md5" <<<"$completed_md5s" && echo yes || echo no)
  [[ $stored_md5 == "$local_md5" && $checked == yes ]] || mismatches=$((mismatches + 1))
  printf '   %-52s %8d  %s  %s  %s\n' "$name" "$(stat -c %s "$file")" "$local_md5" \
    "$([[ $stored_md5 == "$local_md5" ]] && echo same || echo "DIFFERS($stored_md5)")" "$checked"
done

# After the recording, the daemon collects its logs and uploads the archive.
log_zip="$objects/log-$recording_guid.zip._S3rver_object"
# It is there once devserver has checked its completion against the stored
# object and the daemon has removed its local copy and the collected logs.
log_uploaded() {
  [[ -f $log_zip ]] || return 1
  local checked
  checked=$(jq -r 'select(.route == "upload.update" and .notes.operation == "complete" and .status == 200)
                   | .notes.md5' "$request_log")
  grep -qx "$(md5sum <"$log_zip" | cut -d' ' -f1)" <<<"$checked" &&
    [[ -z $(find "$archive" -maxdepth 1 -name 'log-*.zip') && ! -e $archive/$recording_guid ]]
}
echo
if wait_for 300 log_uploaded; then
  echo "-- the log archive went up too: log-$recording_guid.zip, $(stat -c %s "$log_zip") bytes, holding"
  unzip -Z1 "$log_zip" | sort | sed 's/^/   /'
  echo "-- and brivarod removed its local copy and collected logs afterwards"
else
  echo "demo: the log archive did not arrive in the store" >&2
  exit 1
fi
echo "-- the requests of both uploads, as devserver logged them:"
jq -r 'select(.route | startswith("upload.") or startswith("store."))
       | (if .notes.operation then "upload " + .notes.operation else .route end)
         + (if .notes.uploadMethod then " (" + .notes.uploadMethod + ")" else "" end) + ": " + (.status | tostring)' \
   "$request_log" | sort | uniq -c | sed 's/^ */   /'
if ((mismatches)); then
  echo "demo: $mismatches file(s) did not arrive intact" >&2
  exit 1
fi
echo
echo "Every stream file and the log archive arrived intact in $((($(date +%s%N) - begin) / 1000000)) ms."
