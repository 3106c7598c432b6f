#!/usr/bin/env bash
# lumra_apt (scripts/lib/env.sh) against a stand-in apt-get: it waits while another apt or
# dpkg holds the package lock, saying so once, and fails at once on any other failure.
#   bash apt_lock_test.sh <source dir>
set -uo pipefail
source "$1/scripts/lib/env.sh"
lumra_as_root() { "$@"; }  # the stand-in needs no root

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/bin"
# The stand-in: fails with $LOCKED_TIMES lock refusals, then as $THEN says (ok or broken);
# its first try takes $FIRST_TRY seconds.
cat >"$tmp/bin/apt-get" <<'STUB'
#!/bin/sh
n=$(cat "$COUNT" 2>/dev/null || echo 0)
echo $((n + 1)) >"$COUNT"
[ "$n" = 0 ] && sleep "$FIRST_TRY"
if [ "$n" -lt "$LOCKED_TIMES" ]; then
  echo "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (apt-get)" >&2
  echo "E: Unable to acquire the dpkg frontend lock (/var/lib/dpkg/lock-frontend), is another process using it?" >&2
  exit 100
fi
[ "$THEN" = ok ] && { echo "installed $*"; exit 0; }
echo "E: Unable to locate package $*" >&2
exit 100
STUB
chmod +x "$tmp/bin/apt-get"
export PATH="$tmp/bin:$PATH" COUNT="$tmp/count" LUMRA_APT_LOCK_POLL=0.05

failures=0
# name | refusals | then | lock wait (s) | first try (s) | expected status | expected calls |
# "waiting" lines
while IFS='|' read -r name locked then wait first want_status want_calls want_lines; do
  rm -f "$COUNT" "$tmp/log"
  export LOCKED_TIMES=$locked THEN=$then FIRST_TRY=$first
  LUMRA_APT_LOCK_WAIT=$wait lumra_apt "$tmp/log" install -y demo 2>"$tmp/said"
  status=$?
  calls=$(cat "$COUNT")
  lines=$(grep -c '^lumra: waiting for another apt or dpkg to finish' "$tmp/said")
  if [ "$want_calls" = - ]; then want_calls=$calls; fi
  if [ "$status" != "$want_status" ] || [ "$calls" != "$want_calls" ] || [ "$lines" != "$want_lines" ]; then
    echo "FAIL $name: status $status calls $calls waiting lines $lines" \
         "(want $want_status, $want_calls, $want_lines)"
    sed 's/^/  said: /' "$tmp/said"
    sed 's/^/  log: /' "$tmp/log"
    failures=$((failures + 1))
  fi
  if [ "$name" = "lock then success" ]; then
    grep -q 'held by process 4242 (apt-get)' "$tmp/said" || { echo "FAIL $name: holder not named"; failures=$((failures + 1)); }
    grep -q '^installed install -y demo$' "$tmp/log" || { echo "FAIL $name: output not in the log"; failures=$((failures + 1)); }
  fi
  if [ "$want_status" = 1 ] && ! grep -q '^E: ' "$tmp/log"; then
    echo "FAIL $name: the failure's output is not in the log"
    failures=$((failures + 1))
  fi
done <<'CASES'
free lock|0|ok|30|0|0|1|0
lock then success|3|ok|30|0|0|4|1
lock then another failure|2|broken|30|0|1|3|1
other failure never waits|0|broken|30|0|1|1|0
lock held past the wait|1000|ok|1|0|1|-|1
a slow first try still waits|1000|ok|1|1.1|1|-|1
CASES

echo "apt lock: $failures failed check(s)"
[ "$failures" -eq 0 ]
