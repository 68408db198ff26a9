#!/bin/bash
# The state answer over HTTP and the settings saved through the page's
# endpoint: masks that round-trip, refusals that store nothing, the login item.
source "$(dirname "$0")/../lib.sh"

wl_setup '"mysqlRootPassword": "secret12"'
export XDG_CONFIG_HOME=$HOME/.config
wl_start

# Both methods answer the whole state, with its twenty keys.
KEYS='["app","components","version","root","modules","settings","logs","warnings","php","os","manager","phpIni","mailUnread","mail","node","ssl","job","lan","updates","panelUpdate"]'
want_keys=$(jq -c 'sort' <<< "$KEYS")
wl_call GET /api/state
expect_eq "GET state keys" "$STATUS $(jq -c 'keys' <<< "$BODY")" "200 $want_keys"
wl_call POST /api/state/extra
expect_eq "POST state keys" "$STATUS $(jq -c 'keys' <<< "$BODY")" "200 $want_keys"
expect_eq "os" "$(jq -r .os <<< "$BODY")" "linux"
expect_eq "root" "$(jq -r .root <<< "$BODY")" "$ROOT"
expect_eq "module ids" "$(jq -c '[.modules[].id]' <<< "$BODY")" '["apache","nginx","mysql","redis","postgres"]'
expect_eq "panelUpdate" "$(jq -c .panelUpdate <<< "$BODY")" "null"

# since: the client's huge value and a trailing word after the digits.
newest=$(jq '.logs | last | .id' <<< "$BODY")
expect_eq "since 999999999" "$(wl_api GET '/api/state?since=999999999' | jq -c .logs)" "[]"
expect_eq "since with a tail" "$(wl_api GET "/api/state?since=${newest}abc" | jq -c .logs)" "[]"
expect_eq "since abc" "$(wl_api GET '/api/state?since=abc' | jq '.logs | length > 0')" "true"

# The stored password shows as one bullet per byte and never in clear.
settings=$(wl_api GET /api/state | jq -c .settings)
expect_eq "masked password" "$(jq -r .mysqlRootPassword <<< "$settings")" "••••••••"
expect_not_contains "no clear password" "$(wl_api GET /api/state)" "secret12"

# Saving needs POST; a refusal stores nothing.
wl_call GET /api/settings
expect_eq "GET settings" "$STATUS $BODY" '400 {"error":"use POST"}'
before=$(cat "$ROOT/wendlor.json")
wl_call POST /api/settings "$(jq -c '.httpsPort = -1' <<< "$settings")"
expect_eq "refused port" "$STATUS $(jq -r .error <<< "$BODY")" "400 the HTTPS port must be between 1 and 65535"
wl_call POST /api/settings '{"apachePort": 80'
expect_eq "unreadable body" "$STATUS" "400"
expect_eq "file unchanged" "$(cat "$ROOT/wendlor.json")" "$before"

# Sending the masks back keeps the passwords; other changes are stored whole.
wl_call POST /api/settings "$(jq -c '.backupKeep = 3 | .tld = "Test" | .timezone = " Europe/Paris "' <<< "$settings")"
expect_eq "saved" "$STATUS $BODY" '200 {"ok":true}'
expect_eq "stored file" "$(jq -c '[.mysqlRootPassword, .backupKeep, .tld, .timezone, (keys | length)]' "$ROOT/wendlor.json")" \
  '["secret12",3,"localhost","Europe/Paris",35]'
expect_eq "file mode" "$(stat -c %a "$ROOT/wendlor.json")" "600"
expect_true "save is logged" "wl_log_lines | grep -qx 'panel ok Settings saved.'"

# The login item: an autostart entry that runs this program, removed again.
entry=$XDG_CONFIG_HOME/autostart/com.wendlor.panel.desktop
settings=$(wl_api GET /api/state | jq -c .settings)
wl_call POST /api/settings "$(jq -c '.openAtLogin = true' <<< "$settings")"
expect_eq "login item on" "$STATUS" "200"
expect_contains "autostart entry" "$(cat "$entry" 2>/dev/null)" "Exec=\"$(readlink -f "$WENDLOR_BIN")\""
wl_call POST /api/settings "$(jq -c '.openAtLogin = false' <<< "$settings")"
expect_true "autostart entry removed" "[ ! -e '$entry' ]"

wl_quit
