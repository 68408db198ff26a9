#!/usr/bin/env bash
# scripts/install-deps.sh run by a normal user asks for sudo only when a
# package is missing or a distribution service is on, and hands
# DEBIAN_FRONTEND to apt-get through sudo. The package database, the service
# tools, sudo and the user id are stand-ins on PATH: nothing is installed.
set -u
FAILS=0
PASSES=0
ok() { PASSES=$((PASSES + 1)); }
fail() { FAILS=$((FAILS + 1)); echo "FAIL: $*" >&2; }
SCRIPT=$(cd "$(dirname "$0")/../.." && pwd)/scripts/install-deps.sh
T=$(mktemp -d /tmp/wl.XXXXXX)
trap 'rm -rf "$T"' EXIT
mkdir -p "$T/bin"

fake() {  # fake NAME BODY
  printf '#!/bin/bash\n%s\n' "$2" > "$T/bin/$1"
  chmod 755 "$T/bin/$1"
}
fake id 'if [ "${1:-}" = -u ]; then echo 1000; else exec /usr/bin/id "$@"; fi'
fake sudo 'echo "sudo $*" >> "$CALLS"'
# A package is installed unless its name is in MISSING.
fake dpkg-query 'p=${!#}; [[ " $MISSING " == *" $p "* ]] && exit 1; printf "install ok installed"'
# A service is on when its name is in RUNNING.
on='for a in "$@"; do [[ " $RUNNING " == *" $a "* ]] && exit 0; done; exit 3'
fake service "$on"
fake systemctl "$on"
for tool in apt-get tee chmod rm; do fake "$tool" 'echo "unexpected $0 $*" >> "$CALLS"'; done

# name | missing packages | running services | wanted sudo calls (regex, one per line; empty: none)
CASES=(
  "nothing to do|||"
  "a missing package|jq||^sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends jq\$"
  "a running service||redis-server|^sudo (systemctl disable --now|service) redis-server( stop)?\$"
)
for c in "${CASES[@]}"; do
  IFS='|' read -r name missing running want <<< "$c"
  export CALLS=$T/calls.$PASSES.$FAILS MISSING=$missing RUNNING=$running
  : > "$CALLS"
  PATH=$T/bin:$PATH bash "$SCRIPT" >"$T/out" 2>&1 || fail "$name: exit $? $(cat "$T/out")"
  if grep -q unexpected "$CALLS"; then fail "$name: ran without sudo: $(cat "$CALLS")"; fi
  if [ -z "$want" ]; then
    [ -s "$CALLS" ] && fail "$name: asked for sudo: $(cat "$CALLS")" || ok
  else
    grep -Eq -- "$want" "$CALLS" && ok || fail "$name: no [$want] in: $(cat "$CALLS")"
    # Nothing else needs rights in these cases but apt-get's own set-up.
    others=$(grep -Ev -- "$want" "$CALLS" | grep -Ev '^sudo (apt-get update|tee /usr/sbin/policy-rc.d|chmod 755 /usr/sbin/policy-rc.d|rm -f /usr/sbin/policy-rc.d)')
    [ -z "$others" ] && ok || fail "$name: other sudo calls: $others"
  fi
done
echo "$PASSES passed, $FAILS failed"
[ "$FAILS" -eq 0 ]
