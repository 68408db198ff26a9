#!/usr/bin/env bash
# The program file replaced under a running panel (an upgrade): what the panel
# hands on as its own path must be the file's path, not the kernel's name for
# the old, now deleted one. PHP's mail() goes through that path.
source "$(dirname "$0")/../lib.sh"
wl_setup
sed -i 's/"mailCatcher": false,/"mailCatcher": true,/' "$ROOT/wendlor.json"
mkdir -p "$T/bin"
cp "$WENDLOR_BIN" "$T/bin/wendlor-panel"
chmod 755 "$T/bin" "$T/bin/wendlor-panel"
BUILT=$WENDLOR_BIN
WENDLOR_BIN=$T/bin/wendlor-panel
wl_start
WENDLOR_BIN=$BUILT

# The upgrade: a new file renamed over the old one.
cp "$BUILT" "$T/bin/wendlor-panel.new"
mv -f "$T/bin/wendlor-panel.new" "$T/bin/wendlor-panel"

status_of() { wl_api GET /api/state | jq -r ".modules[] | select(.id==\"$1\") | .status"; }
if [ "$(status_of apache)" = missing ]; then
  echo "Apache isn't installed; nothing to check"
  wl_quit
  exit 0
fi
wl_api POST /api/module/apache/start '{}' >/dev/null
wl_wait_for '[ "$(status_of apache)" = running ]' || fail "Apache did not start"
sendmail=$(grep '^sendmail_path' "$ROOT/config/php.ini")
expect_eq "sendmail path names the program file" "$sendmail" \
  "sendmail_path = \"'$T/bin/wendlor-panel' --sendmail --root '$ROOT'\""

echo '<?php echo mail("dev@example.test", "after the upgrade", "hello") ? "sent" : "lost";' > "$ROOT/htdocs/m.php"
AP=$(jq .apachePort "$ROOT/wendlor.json")
expect_eq "mail() works" "$(curl -s --max-time 10 "http://127.0.0.1:$AP/m.php")" "sent"
wl_wait_for '[ "$(wl_api GET /api/mail | jq -r ".[0].subject")" = "after the upgrade" ]' || fail "the message wasn't caught"
wl_api POST /api/module/apache/stop '{}' >/dev/null
wl_wait_for '[ "$(status_of apache)" = stopped ]'
wl_quit
