#!/usr/bin/env bash
# Installs from the page through apt: a fake apt-get and systemctl first on
# PATH stand in for the real ones; the installed state comes from the real
# Debian packages. Also the catalogue in the state answer and a bad user
# sources file at start-up.
source "$(dirname "$0")/../lib.sh"
wl_setup
[ -x /usr/sbin/apache2 ] && [ -x /usr/bin/redis-server ] || { echo "skipped: needs Debian's apache2 and redis-server"; exit 0; }
[ "$(id -u)" = 0 ] || { echo "skipped: runs the install script directly as root"; exit 0; }

mkdir -p "$T/bin" "$ROOT/config"
cat > "$T/bin/apt-get" <<SH
#!/bin/sh
echo "apt-get \$*" >> "$T/calls"
[ "\$1" = update ] && exit 0
echo "Reading package lists..."
echo "Setting up redis-server (7.0) ..."
exit \$(cat "$T/code" 2>/dev/null || echo 0)
SH
printf '#!/bin/sh\necho "systemctl $*" >> "%s/calls"\n' "$T" > "$T/bin/systemctl"
chmod 755 "$T/bin/apt-get" "$T/bin/systemctl"
export PATH="$T/bin:$PATH"
echo '{"format": 0}' > "$ROOT/config/sources.json"

wl_start
wl_wait_log "config/sources.json can't be read" || fail "bad user sources file warned"
expect_contains "bad sources file" "$(wl_log_lines)" "panel warn config/sources.json can't be read: not a Wendlor sources file"

ids=$(wl_api GET /api/state | jq -r '[.components[].id] | join(",")')
expect_eq "catalogue order" "$ids" "apache,nginx,nodejs,php,mariadb,redis,postgresql,phpmyadmin,composer"
expect_eq "redis installed from the real layout" \
  "$(wl_api GET /api/state | jq -r '.components[] | select(.id=="redis") | "\(.installed) \(.folder)"')" "true /usr/bin/redis-server"

wl_mark_log
wl_call POST /api/install/redis '{}'
expect_eq "install answers at once" "$BODY" '{"ok":true}'
wl_wait_new_log "is installed." || fail "redis install finished"
expect_eq "install lines" "$(wl_new_log | grep -F '[redis]' | sed -E 's/Redis [0-9.]+ is/Redis N is/')" \
"[redis] info    Installing Redis with apt. This can take a few minutes…
[redis] info    Setting up redis-server (7.0) ...
[redis] ok      Redis N is installed."
expect_contains "apt upgrade of the installed package" "$(cat "$T/calls")" \
  "apt-get install -y --only-upgrade -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold redis-server"
expect_contains "distribution service switched off" "$(cat "$T/calls")" "systemctl disable --now redis-server"
expect_eq "card idle again" "$(wl_api GET /api/state | jq -c '.components[] | select(.id=="redis") | [.busy,.stage]')" '[false,""]'

echo 100 > "$T/code"
wl_mark_log
wl_call POST /api/install/redis '{}'
wl_wait_new_log "The installer stopped" || fail "failed install reported"
expect_contains "error code named" "$(wl_new_log)" "[redis] error   The installer stopped with an error (code 100). See the lines above."

wl_call POST /api/install/nothing '{}'
expect_eq "unknown component" "$STATUS $BODY" '400 {"error":"unknown component"}'
wl_quit
