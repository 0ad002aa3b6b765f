#!/bin/sh
# Runs a command as a fresh desktop user: a home and config folder of its own, a private D-Bus
# session and an unlocked keyring in it, so the program under test never sees the machine's
# real settings, data or keyring.
set -eu
home=$(mktemp -d "${TMPDIR:-/tmp}/cvn-e2e-XXXXXX")
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/data" "$home/config" "$home/cache" "$home/run"
chmod 700 "$home/run"
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
  XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/run" CVN_E2E_SESSION=1 NO_AT_BRIDGE=1
unset DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL SSH_AUTH_SOCK DBUS_SESSION_BUS_ADDRESS
inner='eval "$(printf e2e-keyring | gnome-keyring-daemon --unlock --components=secrets)"
"$@"
status=$?
kill "$GNOME_KEYRING_PID" 2>/dev/null || true
exit $status'
dbus-run-session -- sh -c "$inner" sh "$@"
