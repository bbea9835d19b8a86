#!/usr/bin/env bash
# Sets the machine up, builds the programs it runs, and runs the system's main
# job whole: the server peer with its store; one recording (30 s, or
# BRV_DEMO_SECONDS) from synthetic devices along the application's road
# (sign-in, session, capture and encoding with a pause, manifest, finalize)
# handed to the upload daemon, which uploads every file and then its log
# archive to the server's store.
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
  # Only the programs the demo runs, so that a first run stays short.
  [[ -f $build/build.ninja ]] || cmake -S "$root" -B "$build" -G Ninja >/dev/null
  ninja -C "$build" devserver brivarod brivarod_status brivaro-road set_file_perms_script >/dev/null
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

work=${BRV_DEMO_WORK:?run scripts/demo.sh without arguments}
seconds=${BRV_DEMO_SECONDS:-30}
pids=()
cleanup() {
  local pid
  # Newest first: the road and the daemon before the keyring, all before the server.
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
for program in brivarod/brivarod brivarod_status/brivarod_status devserver/devserver; do
  printf '%-40s ' "$program:"
  "$build/$program" --version
done
printf '%-40s %s\n' "tests/tools/road/brivaro-road:" "the application's road, without windows"

echo
echo "== devserver: the server peer, with s3rver behind pre-signed URLs"
# The default fixture ("ada" and her folders), with a threshold low enough
# that the larger stream files go up as multipart uploads.
jq '.upload = {multipartThreshold: 524288, deliveries: []}' "$root/devserver/fixtures/default.json" >"$work/fixture.json"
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

echo
echo "== The upload daemon: brivarod on a private session bus"
archive="$work/archive"
printf '[General]\nCABundlePath=%s\nArchiveDirectory=%s\nConcurrentUploadLimit=4\n' "$ca" "$archive" \
  >"$XDG_CONFIG_HOME/brivaro/brivarod.ini"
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
echo "-- brivarod owns com.brivaro.brivarod on the session bus"

echo
echo "== The road of one recording: ${seconds} s from synthetic devices, paused once"
# The fixture's password for "ada" reaches the road through a private file.
install -m 600 /dev/null "$work/password"
printf 'correct horse battery\n' >"$work/password"
pause_at=$((seconds / 3))
pause_for=$((seconds / 6 > 0 ? seconds / 6 : 1))
: >"$work/road.out"
"$build/tests/tools/road/brivaro-road" --server "${address#https://}" --ca "$ca" --user ada \
  --password-file "$work/password" --data "$work/road" --seconds "$seconds" \
  --pause-at "$pause_at" --pause-seconds "$pause_for" --brivarod "$build/brivarod/brivarod" \
  --permissions-script "$build/recorder/set_file_perms.sh" >"$work/road.out" 2>"$work/road.err" &
road_pid=$!
started "$road_pid"
begin=$(date +%s)

# The progress display: the recording's time, then each file's upload, with
# the daemon's own view every few seconds.
declare -A file_bytes file_total
last_status=
show_files() {
  local path
  for path in "${!file_bytes[@]}"; do
    printf '   %-60s %9s / %9s bytes\n' "$(basename "$path")" "${file_bytes[$path]}" "${file_total[$path]}"
  done | sort
}
phase=recording
result=
engine=
while IFS= read -r line; do
  case $line in
    folder\ *) folder=${line#folder }; echo "-- recording folder: $folder" ;;
    devices\ *) echo "-- $line" ;;
    recording\ *)
      t=${line#recording }
      printf '\r-- recording: %02d:%02d of %02d:%02d' $((t / 60)) $((t % 60)) $((seconds / 60)) $((seconds % 60)) ;;
    paused) [[ $phase == recording ]] && printf '  (paused)' ;;
    resumed) printf '  (resumed)' ;;
    state\ 5) phase=upload; echo; echo "-- stopped; manifest written; ready for upload (state 5)" ;;
    state\ 6) echo "-- finalized with the server and handed to brivarod: uploading (state 6)" ;;
    state\ 8) echo "-- uploaded (state 8)" ;;
    state\ 9) echo "-- failed (state 9)" ;;
    file\ *)
      read -r _ path bytes total <<<"$line"
      file_bytes[$path]=$bytes
      file_total[$path]=$total
      # The daemon's own view, whenever it has changed (the road reports
      # once a second).
      status_text=$("$build/brivarod_status/brivarod_status" 2>&1 | head -n 40 || true)
      if [[ $status_text != "$last_status" ]]; then
        last_status=$status_text
        echo "-- after $(($(date +%s) - begin)) s:"
        show_files
        echo "-- brivarod_status:"
        sed 's/^/   /' <<<"$status_text"
      fi
      ;;
    engine\ *) engine=${line#engine } ;;
    error\ *) echo "-- $line" ;;
    result\ *) result=$line ;;
  esac
done < <(tail -n +1 --pid "$road_pid" -f "$work/road.out")
road_status=0
wait "$road_pid" || road_status=$?
echo "-- final file progress:"
show_files
if ((road_status != 0)); then
  echo "demo: the road did not finish: ${result:-no result}" >&2
  tail -n 20 "$work/road.err" >&2
  exit 1
fi
read -r _ _ _ guid _ state _ session _ delivery <<<"$result"
echo "-- brivarod_status at the end:"
final_status=$("$build/brivarod_status/brivarod_status" 2>/dev/null | head -n 40 || true)
if [[ -n $final_status ]]; then
  sed 's/^/   /' <<<"$final_status"
else
  # Once the client has seen the recording uploaded it deletes it from the
  # daemon, and the daemon keeps nothing of a deleted recording.
  echo "   (nothing: once the recording was uploaded the application deleted it from brivarod,"
  echo "    and brivarod forgets a recording when it is deleted)"
fi

echo
echo "== Report"
echo "-- recording $guid (state $state), session $session, delivery $delivery"
echo "-- the engine while recording: ${engine:-no figures}"
echo "-- the recording folder $folder:"
(cd "$folder" && find . -type f -printf '   %-64P %10s bytes\n' | sort)
echo "-- what the server received (devserver's request log):"
jq -r 'select(.route == "soap.recorder") | "SOAP " + .notes.soapMethod + ": " + (.status | tostring)' "$request_log" |
  sort | uniq -c | sed 's/^ */   /'
jq -r 'select(.route | startswith("upload.") or startswith("store."))
       | (if .notes.operation then "upload " + .notes.operation else .route end)
         + (if .notes.uploadMethod then " (" + .notes.uploadMethod + ")" else "" end) + ": " + (.status | tostring)' \
   "$request_log" | sort | uniq -c | sed 's/^ */   /'

delivery_lower=${delivery,,}
objects="$work/devserver/s3rver/brivaro-uploads/$delivery_lower"
# The daemon's log archive follows the recording.
log_uploaded() { [[ -f $objects/log-$guid.zip._S3rver_object ]]; }
if wait_for 300 log_uploaded; then
  echo "-- brivarod's log archive log-$guid.zip arrived, holding:"
  unzip -Z1 "$objects/log-$guid.zip._S3rver_object" | sort | sed 's/^/   /'
else
  echo "demo: the log archive did not arrive in the store" >&2
  exit 1
fi

echo "-- where each file of the manifest landed (local MD5 / stored MD5):"
completed_md5s=$(jq -r 'select(.route == "upload.update" and .notes.operation == "complete" and .status == 200)
                        | .notes.md5' "$request_log")
mismatches=0
files=0
while IFS= read -r path; do
  [[ -n $path ]] || continue
  files=$((files + 1))
  name=${path#"$folder/"}
  local_md5=$(md5sum <"$path" | cut -d' ' -f1)
  stored="$objects/${name}._S3rver_object"
  stored_md5=$([[ -f $stored ]] && md5sum <"$stored" | cut -d' ' -f1 || echo missing)
  checked=$(grep -qx "$local_md5" <<<"$completed_md5s" && echo "checked at completion" || echo "not checked")
  [[ $stored_md5 == "$local_md5" ]] || mismatches=$((mismatches + 1))
  printf '   %s\n      -> brivaro-uploads/%s/%s\n      %s / %s, %s\n' "$name" "$delivery_lower" "$name" "$local_md5" \
    "$([[ $stored_md5 == "$local_md5" ]] && echo same || echo "DIFFERS ($stored_md5)")" "$checked"
done < <(grep -o '<FilePath>[^<]*</FilePath>' "$folder/$guid.xml" | sed 's/<[^>]*>//g')
if ((mismatches || files == 0)); then
  echo "demo: $mismatches of $files file(s) did not arrive intact" >&2
  exit 1
fi
echo
echo "The recording's $files files went from the devices to the store intact in $(($(date +%s) - begin)) s."
