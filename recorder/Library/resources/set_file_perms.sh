#!/bin/sh
# Prepares a recording folder for the upload daemons: the folder and
# everything in it become readable and writable by its owner and writable by
# nobody else. Both daemons run as the user on this system, so nothing is
# handed to another account.
#
# Usage: set_file_perms.sh FOLDER [--ignore-end-criteria]
#
# Written for sh and zsh alike (the application runs it with /bin/zsh, pkexec
# through the interpreter line): every expansion is quoted, no arrays.

usage() {
    echo "usage: set_file_perms.sh FOLDER [--ignore-end-criteria]" >&2
    exit 2
}

if [ "$#" -lt 1 ] || [ "$#" -gt 2 ]; then
    usage
fi
folder=$1
# An empty second argument is how a run as root says "no flag". The flag
# itself changes nothing here: a folder is prepared the same way whether or
# not its recording has ended.
if [ "$#" -eq 2 ] && [ -n "$2" ] && [ "$2" != "--ignore-end-criteria" ]; then
    usage
fi

if [ -z "$folder" ]; then
    echo "set_file_perms.sh: no folder given" >&2
    exit 1
fi
# A link could lead anywhere; only the folder itself is prepared.
if [ -L "$folder" ]; then
    echo "set_file_perms.sh: $folder is a symbolic link, not a folder" >&2
    exit 1
fi
if [ ! -d "$folder" ]; then
    echo "set_file_perms.sh: $folder is not an existing folder" >&2
    exit 1
fi

# Run through pkexec, the user who asked is PKEXEC_UID, not root.
user=${PKEXEC_UID:-$(id -u)}
owner=$(stat -c %u -- "$folder") || exit 1
if [ "$owner" != "$user" ]; then
    echo "set_file_perms.sh: $folder belongs to user $owner, not to user $user" >&2
    exit 1
fi

# chmod -R does not follow symbolic links it meets inside the folder, so a
# link pointing out of it leaves its target alone.
if ! chmod -R -- u+rwX,go-w "$folder"; then
    echo "set_file_perms.sh: could not set the permissions of everything in $folder" >&2
    exit 1
fi
exit 0
