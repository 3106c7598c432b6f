#!/bin/sh
# Runs a command on a private session bus (tests/support/desktop.py) in a throw-away home
# directory.
#
#   run_with_keyring.sh COMMAND...                       gnome-keyring's Secret Service, unlocked
#   run_with_keyring.sh --no-secret-service COMMAND...   no Secret Service on the bus at all
set -eu

bus="--bus --keyring"
if [ "${1:-}" = "--no-secret-service" ]; then
  bus="--bus-without-services"
  shift
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/lumra-bus-XXXXXX")
trap 'rm -rf "$tmp"' EXIT INT TERM
mkdir -p "$tmp/home" "$tmp/run"
chmod 700 "$tmp/run"
# Activated services inherit the bus's environment: set it before the bus starts.
export HOME="$tmp/home"
export XDG_RUNTIME_DIR="$tmp/run"
unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME GNOME_KEYRING_CONTROL || true

status=0
# shellcheck disable=SC2086
/usr/bin/python3 "$(dirname "$0")/../../support/desktop.py" $bus -- "$@" || status=$?
exit "$status"
