# Gathers what is needed to understand one recording's upload into
# <archive>/<guid>/ and zips that folder flat into <archive>/log-<uuid>.zip.
#
# The daemon feeds this text to "/bin/sh -s -- ARGS" on standard input, so it
# must stay POSIX sh (Debian runs dash). Every command below reads /dev/null:
# standard input is the script itself, and a command reading it would eat the
# rest of the script. Messages go to standard output, the trace to standard
# error; the daemon logs both. Single steps that fail are reported and skipped,
# so the upload still gets whatever could be collected.
#
# Arguments: guid uuid recording-directory archive-directory [start] [end]

set -x

# Everything made here (the copies, the summary, the archive) is readable by
# the user alone, like the daemon's own files.
umask 077

usage() {
    printf '%s\n' "Usage: ${0} <recording-guid> <uuid> <recording-directory> <brivarod-archive-directory> [start] [end]"
    exit 255
}

if [ "$#" -lt 4 ]; then
    usage
fi

RECORDING_GUID="$1"
UUID="$2"
RECORDING_DIR="$3"
ARCHIVE_PATH="$4"

# The guid and uuid become names inside the archive directory: they must not
# reach outside it.
for NAME in "$RECORDING_GUID" "$UUID"; do
    case "$NAME" in
        "" | . | .. | */*) usage ;;
    esac
done

if [ ! -e "$ARCHIVE_PATH" ]; then
    printf '%s\n' "${ARCHIVE_PATH} does not exist."
    exit 254
fi
if [ ! -d "$ARCHIVE_PATH" ]; then
    printf '%s\n' "${ARCHIVE_PATH} is not a directory."
    exit 253
fi

# The zip step changes folder, so the archive path must not be relative.
case "$ARCHIVE_PATH" in
    /*) ;;
    *) ARCHIVE_PATH="$(pwd)/${ARCHIVE_PATH}" ;;
esac

RECORDING_LOG_DIR_PATH="${ARCHIVE_PATH}/${RECORDING_GUID}"
mkdir -p -- "$RECORDING_LOG_DIR_PATH" </dev/null
# Everything below writes into this folder and zips what it holds: a link in
# its place would have both happen somewhere else on the machine.
if [ -L "$RECORDING_LOG_DIR_PATH" ] || [ ! -d "$RECORDING_LOG_DIR_PATH" ]; then
    printf '%s\n' "${RECORDING_LOG_DIR_PATH} is not a directory."
    exit 253
fi
printf '%s\n' "Collecting logs in ${RECORDING_LOG_DIR_PATH}"

# Accepted for the record; nothing below needs the time window.
START_TIME="${5:-}"
END_TIME="${6:-}"

# The application's log. Only a regular file is copied: a link could point
# anywhere on the machine.
BRIVARO_LOG="${RECORDING_DIR}/Brivaro.log"
if [ -f "$BRIVARO_LOG" ] && [ ! -L "$BRIVARO_LOG" ]; then
    cp -P -- "$BRIVARO_LOG" "${RECORDING_LOG_DIR_PATH}/Brivaro.log" </dev/null
    RETURN_CODE=$?
else
    RETURN_CODE=1
fi
if [ "$RETURN_CODE" -ne 0 ]; then
    printf '%s\n' "Collecting Brivaro Recorder logs failed with code: ${RETURN_CODE}"
fi

# The daemon writes its state here, without tokens or URL signatures, before
# it starts this script.
if [ -f "${RECORDING_LOG_DIR_PATH}/brivarod-state.json" ]; then
    RETURN_CODE=0
else
    RETURN_CODE=1
    printf '%s\n' "Collecting brivarod state failed with code: ${RETURN_CODE}"
fi

# Only the installed status tool is run, never one found on the search path.
STATUS_TOOL='@BRIVAROD_STATUS_PATH@'
if [ -x "$STATUS_TOOL" ]; then
    "$STATUS_TOOL" >"${RECORDING_LOG_DIR_PATH}/brivarod-status.txt" </dev/null
    RETURN_CODE=$?
    if [ "$RETURN_CODE" -ne 0 ]; then
        printf '%s\n' "Collecting brivarod status failed with code: ${RETURN_CODE}"
    fi
fi

SUMMARY="${RECORDING_LOG_DIR_PATH}/system_summary.txt"

lscpu >>"$SUMMARY" </dev/null
RETURN_CODE=$?
if [ "$RETURN_CODE" -ne 0 ]; then
    printf '%s\n' "Collecting hardware info failed with code: ${RETURN_CODE}"
fi
printf '\n\n' >>"$SUMMARY"

grep -m1 'model name' /proc/cpuinfo >>"$SUMMARY" </dev/null
RETURN_CODE=$?
if [ "$RETURN_CODE" -ne 0 ]; then
    printf '%s\n' "Collecting CPU info failed with code: ${RETURN_CODE}"
fi
printf '\n\n' >>"$SUMMARY"

cat /etc/os-release >>"$SUMMARY" </dev/null
RETURN_CODE=$?
uname -a >>"$SUMMARY" </dev/null
UNAME_CODE=$?
if [ "$RETURN_CODE" -eq 0 ]; then
    RETURN_CODE=$UNAME_CODE
fi
if [ "$RETURN_CODE" -ne 0 ]; then
    printf '%s\n' "Collecting system version failed with code: ${RETURN_CODE}"
fi
printf '\n\n' >>"$SUMMARY"

df -lh >>"$SUMMARY" </dev/null
RETURN_CODE=$?
if [ "$RETURN_CODE" -ne 0 ]; then
    printf '%s\n' "Collecting disk usage failed with code: ${RETURN_CODE}"
fi

# Entries are the folder's names only, so the archive is flat. "--" keeps a
# name that starts with "-" from being read as an option; -y stores links as
# links instead of the files they point to. When the folder cannot be entered
# nothing is zipped: "*" would then pick up the archive directory itself.
if cd -- "$RECORDING_LOG_DIR_PATH"; then
    /usr/bin/zip -q -y "${ARCHIVE_PATH}/log-${UUID}.zip" -- * </dev/null
    RETURN_CODE=$?
else
    RETURN_CODE=$?
fi
if [ "$RETURN_CODE" -ne 0 ]; then
    printf '%s\n' "Zipping logs failed with code: ${RETURN_CODE}"
fi

cd -- "$ARCHIVE_PATH"
printf '%s\n' "Successfully collected logs: ${ARCHIVE_PATH}/log-${UUID}.zip"
exit 0
