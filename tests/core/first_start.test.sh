#!/usr/bin/env bash
# A normal user's first start: with no Apache ports in the settings file, the
# panel picks 8080 and 8443 (a normal user can't open 80 and 443 here),
# `wendlor start apache` brings Apache up, and the welcome page answers on
# http://localhost:8080/ with its links on that port.
source "$(dirname "$0")/../lib.sh"
if [ "$(cat /proc/sys/net/ipv4/ip_unprivileged_port_start)" -le 80 ]; then
  echo "skipped: every user may open port 80 here"; exit 0
fi
for p in 8080 8443; do
  if [ -n "$(ss -ltnH "sport = :$p")" ]; then echo "skipped: port $p is in use"; exit 0; fi
done
wl_setup
export WAIT_SECS=60
USER_NAME=$(bash "$(dirname "$0")/../../scripts/test-user.sh")
jq 'del(.apachePort, .httpsPort)' "$ROOT/wendlor.json" > "$T/s.json" && mv "$T/s.json" "$ROOT/wendlor.json"
rm -rf "$ROOT/htdocs"
mkdir -p "$T/bin"
cp "$WENDLOR_BIN" "$T/bin/wendlor-panel"
ln -s wendlor-panel "$T/bin/wendlor"
chmod 755 "$T/bin" "$T/bin/wendlor-panel"
chown -R "$USER_NAME" "$ROOT" "$HOME"
trap 'wl_end_background; wl_cleanup' EXIT
as_user() {
  (cd "$T" && runuser -u "$USER_NAME" -- env -u WENDLOR_FOREGROUND HOME="$HOME" PATH="$PATH" WENDLOR_ROOT="$ROOT" \
    WENDLOR_NO_WINDOW=1 WENDLOR_NO_TRUST=1 "$T/bin/wendlor" "$@")
}

OUT=$(as_user start apache 2>&1)
expect_eq "wendlor start succeeds ($OUT)" "$?" 0
expect_contains "apache running" "$OUT" "Apache   running"
URL=$(tr -d '\n' < "$ROOT/.panel-url")
TOKEN=${URL##*t=}
ADDR=${URL#http://}
ADDR=${ADDR%%/*}
S=$(wl_api GET /api/state)
expect_eq "default ports of a normal user" "$(jq -c '[.settings.apachePort, .settings.httpsPort]' <<<"$S")" "[8080,8443]"
expect_true "running line names the port" "grep -qF 'Apache is running: http://localhost:8080/' '$ROOT/logs/panel.log'"
expect_eq "apache runs as the user" "$(ps -o user= -p "$(pgrep -f -o -- "$ROOT/config/httpd.conf")")" "$USER_NAME"
PAGE=$(curl -s --max-time 10 http://localhost:8080/)
expect_contains "welcome page" "$PAGE" "It works!"
expect_contains "welcome page's address" "$PAGE" "<code>http://localhost:8080/myapp</code>"
expect_eq "the settings file keeps no ports it wasn't given" "$(jq 'has("apachePort")' "$ROOT/wendlor.json")" false
