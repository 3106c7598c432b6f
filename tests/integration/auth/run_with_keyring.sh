#!/bin/sh
# Runs a command on a private session bus in a throw-away home directory.
#
#   run_with_keyring.sh COMMAND...                       gnome-keyring's Secret Service, unlocked
#   run_with_keyring.sh --no-secret-service COMMAND...   no Secret Service on the bus at all
set -eu

mode=keyring
if [ "${1:-}" = "--no-secret-service" ]; then
  mode=none
  shift
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/lumra-bus-XXXXXX")
trap 'rm -rf "$tmp"' EXIT INT TERM
mkdir -p "$tmp/home" "$tmp/run" "$tmp/services"
chmod 700 "$tmp/run"
# Activated services inherit the bus's environment: set it before the bus starts.
export HOME="$tmp/home"
export XDG_RUNTIME_DIR="$tmp/run"
unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME GNOME_KEYRING_CONTROL || true

status=0
if [ "$mode" = keyring ]; then
  dbus-run-session -- sh -c '
    printf %s pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    exec "$@"' sh "$@" || status=$?
else
  # A session bus that can activate nothing: its only service folder is empty.
  cat > "$tmp/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:dir=$tmp/run</listen>
  <servicedir>$tmp/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  dbus-run-session --config-file="$tmp/bus.conf" -- "$@" || status=$?
fi
exit "$status"
