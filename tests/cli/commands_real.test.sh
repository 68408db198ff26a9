#!/bin/bash
# sites, open, mail and ssl against the real panel (and, for ssl, no panel at
# all): the site list, opening through the panel (a stand-in xdg-open records
# what it was asked to open), the caught mail filed by the sendmail mode, and
# trusting the local authority in a temporary home's NSS database.
source "$(dirname "$0")/../lib.sh"
wl_setup
trap 'wl_end_background; wl_cleanup' EXIT
run() { "$@" 2>&1; echo "rc=$?"; }
CLI=$(dirname "$WENDLOR_BIN")/wendlor

# --- ssl, before any panel runs: it works in its own process ---
out=$(PATH=/nonexistent run "$CLI" ssl)
expect_eq "trust failing without certutil" "$out" \
  "wendlor: the certificate wasn't trusted: certutil wasn't found; install the libnss3-tools package
rc=1"
expect_true "the question was marked as put" "[ -s '$ROOT/config/ssl/asked' ]"
expect_true "the authority was made" "[ -s '$ROOT/config/ssl/ca.crt' ]"
expect_true "not marked trusted" "[ ! -e '$ROOT/config/ssl/trusted' ]"
if command -v certutil >/dev/null; then
  out=$(run wl_cli ssl now)
  expect_eq "trust" "$out" "HTTPS is trusted on this computer. Restart your browser if it still shows a warning.
rc=0"
  expect_true "trusted in the home's NSS database" "certutil -L -d sql:$HOME/.pki/nssdb | grep -q 'C,,'"
  expect_contains "trust recorded in the activity log" "$(cat "$ROOT/logs/panel.log")" "HTTPS is trusted on this computer."
fi
mkdir -p "$ROOT/config/ssl" && date > "$ROOT/config/ssl/trusted"
rm -f "$ROOT/config/ssl/asked"
expect_eq "already trusted" "$(PATH=/nonexistent run "$CLI" ssl)" "HTTPS is already trusted on this computer.
rc=0"
expect_true "already trusted writes no marker" "[ ! -e '$ROOT/config/ssl/asked' ]"
expect_eq "ssl started no panel" "$(wl_lock_holders)" ""

# --- sites and open ---
mkdir -p "$T/bin"
printf '#!/bin/sh\necho "$@" >> %s/opened\n' "$T" > "$T/bin/xdg-open"
chmod 755 "$T/bin/xdg-open"
export PATH=$T/bin:$PATH
wl_start
expect_eq "no sites" "$(run wl_cli sites)" "No sites yet. Make one: wendlor new wordpress myblog
rc=0"
mkdir -p "$ROOT/htdocs/MyBlog" "$ROOT/htdocs/shop"
out=$(wl_cli sites)
expect_eq "site list header" "$(echo "$out" | head -1 | tr -s ' ')" "SITE KIND ADDRESS DATABASE SHARED"
expect_eq "site list rows" "$(echo "$out" | sed 1d | awk '{print $1, $3}')" \
  "$(wl_api GET /api/sites | jq -r '.[] | "\(.name) \(if (.httpsUrl // "") != "" then .httpsUrl else .url end)"')"
ADDRESS=$(wl_api GET /api/sites | jq -r '.[] | select(.name=="MyBlog") | if (.httpsUrl // "") != "" then .httpsUrl else .url end')
SLUG=$(wl_api GET /api/sites | jq -r '.[] | select(.name=="MyBlog") | .slug')
for word in myblog "$SLUG"; do
  expect_eq "open $word" "$(run wl_cli open "$word")" "$ADDRESS
rc=0"
done
expect_eq "open a folder" "$(run wl_cli open logs)" "rc=0"
wl_wait_for "[ \$(wc -l < '$T/opened') -ge 3 ]"
expect_eq "what was opened" "$(cat "$T/opened")" "$ADDRESS
$ADDRESS
$ROOT/logs"
expect_eq "open PMA is a site word" "$(run wl_cli open PMA)" "wendlor: no site called PMA
rc=1"
expect_eq "open with no word needs Apache" "$(run wl_cli open)" "wendlor: Start Apache first.
rc=1"

# --- new, share and unshare ---
out=$(run wl_cli new blank demo)
expect_eq "new: the Making line" "$(echo "$out" | head -1)" "Making demo…"
expect_eq "new: stages after two spaces" "$(echo "$out" | sed '1d;$d' | sed '$d' | grep -vc '^  [^ ]')" 0
expect_eq "new: ready with the job's address" "$(echo "$out" | tail -2)" \
  "Ready: $(wl_api GET /api/newsite | jq -r .done)
rc=0"
expect_true "new: the folder exists" "[ -d '$ROOT/htdocs/demo' ]"
expect_eq "new: a second time" "$(run wl_cli new blank demo)" "wendlor: a site called demo already exists
rc=1"
expect_eq "share of a missing site ends with the logged reason" "$(run wl_cli share ghost)" \
  "Connecting to Wendlor Tunnel (this takes a few seconds)…
wendlor: site \"ghost\" not found
rc=1"
expect_eq "unshare" "$(run wl_cli unshare demo)" "rc=0"
expect_contains "unshare reached the panel" "$(wl_log_lines)" "sites info Stopped sharing demo."

# --- mail ---
expect_eq "no mail" "$(run wl_cli mail)" "No emails caught yet.
rc=0"
for n in 1 2; do
  printf 'From: a@example.com\nTo: u%s@example.com\nSubject: Hello %s\n\nBody %s\n' $n $n $n |
    "$WENDLOR_BIN" --sendmail --root "$ROOT"
  sleep 1.1  # one message per second keeps the order by date unambiguous
done
FIRST=$(wl_api GET /api/mail | jq -r '.[] | select(.subject=="Hello 1") | .id')
wl_api GET "/api/mail/$FIRST" >/dev/null  # reading it marks it read
out=$(run wl_cli mail Clear)
expect_eq "mail header" "$(echo "$out" | head -1 | tr -s ' ')" " DATE TO SUBJECT"
expect_eq "mail rows" "$(echo "$out" | sed 1d | sed -E 's/^(•| ) +/\1|/; s/  +/|/g')" \
  "$(wl_api GET /api/mail | jq -r '.[] | "\(if .read then " " else "•" end)|\(.date)|\(.to)|\(.subject)"')
rc=0"
expect_eq "only the unread one has the bullet" "$(echo "$out" | grep -c '^•.*Hello 2$')" 1
expect_eq "mail clear" "$(run wl_cli mail clear now)" "rc=0"
expect_eq "store empty" "$(ls "$ROOT/mail" | grep -c '\.eml$')" 0
# A caught subject is outside text: its escape sequences (window title, screen
# clear) show as escapes instead of acting on the terminal.
printf 'From: a@example.com\nTo: u@example.com\nSubject: \033]0;owned\007Hi\033[2J\n\nBody\n' |
  "$WENDLOR_BIN" --sendmail --root "$ROOT"
expect_eq "the subject reached the panel as sent" "$(wl_api GET /api/mail | jq -r '.[0].subject')" \
  "$(printf '\033]0;owned\007Hi\033[2J')"
out=$(run wl_cli mail)
expect_eq "mail subject with ESC and BEL" "$(echo "$out" | sed -n 2p | sed -E 's/.*  //')" '\x1b]0;owned\x07Hi\x1b[2J'
expect_eq "no ESC or BEL reached the terminal" "$(printf '%s' "$out" | LC_ALL=C grep -c $'[\033\007]')" 0
wl_cli mail clear
expect_eq "no mail after clear" "$(run wl_cli mail)" "No emails caught yet.
rc=0"
wl_quit
