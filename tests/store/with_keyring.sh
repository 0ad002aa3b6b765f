#!/bin/sh
# Runs a command inside a private D-Bus session with a fresh, unlocked keyring of its own,
# so that tests of the Secret Service never touch the user's session or keyring.
set -eu
home=$(mktemp -d "${TMPDIR:-/tmp}/cvn-keyring-XXXXXX")
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/data" "$home/config" "$home/cache" "$home/run"
chmod 700 "$home/run"
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
  XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/run"
unset DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL SSH_AUTH_SOCK
exec_cmd='eval "$(printf test-keyring | gnome-keyring-daemon --unlock --components=secrets)"
"$@"
status=$?
kill "$GNOME_KEYRING_PID" 2>/dev/null || true
exit $status'
dbus-run-session -- sh -c "$exec_cmd" sh "$@"
