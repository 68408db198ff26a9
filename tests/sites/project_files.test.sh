#!/usr/bin/env bash
# Project files that aren't files: a site's package.json that is a link to
# /dev/zero, a FIFO or a 50 MB file. The panel takes each for a malformed one,
# at once: the site list, the dev-server actions and a new site all answer,
# and the panel stays up with its memory small. A package.json that is a link
# to a regular file elsewhere is read as usual. These are a user's panel's
# rules (under root no link inside a site is followed: root_site_links), so
# as root the panel runs as the test user.
source "$(dirname "$0")/../lib.sh"

wl_setup
H=$ROOT/htdocs
mkdir -p "$H/zero" "$H/fifo" "$H/big" "$H/linked" "$T/shared"
ln -s /dev/zero "$H/zero/package.json"
mkfifo "$H/fifo/package.json"
# Valid JSON naming react, over the size the panel reads: never cut and parsed.
{ printf '{"scripts": {"dev": "vite"}, "dependencies": {"react": "18"}, "pad": "'
  head -c 50000000 /dev/zero | tr '\0' a
  printf '"}'; } > "$H/big/package.json"
echo '{"scripts": {"dev": "vite"}, "dependencies": {"vue": "3"}}' > "$T/shared/package.json"
ln -s "$T/shared/package.json" "$H/linked/package.json"

# The site watcher reads these files from the start, before any request.
if [ "$(id -u)" = 0 ]; then
  wl_start_as "$(bash "$(dirname "$0")/../../scripts/test-user.sh")"
else
  wl_start
fi

# ask METHOD PATH [BODY]: sets BODY and STATUS. --max-time only keeps a hung
# panel from hanging the test (000 then); it measures nothing.
ask() {
  local out data=()
  [ $# -ge 3 ] && data=(-H 'Content-Type: application/json' --data-binary "$3")
  out=$(curl -s --max-time 20 -w '\n%{http_code}' -X "$1" -H "X-WL-Token: $TOKEN" "${data[@]}" "http://$ADDR$2")
  STATUS=${out##*$'\n'}
  BODY=${out%$'\n'*}
  BODY=${BODY%$'\n'}  # the line feed that ends each answer
}
rss_mb() { awk '/^VmRSS/ {print int($2 / 1024)}' "/proc/$PANEL_PID/status" 2>/dev/null; }
# Alive, and well under the hundreds of MB an unbounded read would take.
expect_small() {
  local mb
  mb=$(rss_mb)
  expect_true "panel alive $1" "kill -0 $PANEL_PID"
  expect_true "panel memory small $1 (${mb:-gone} MB)" "[ -n '$mb' ] && [ '$mb' -lt 200 ]"
}

ask GET /api/sites
expect_eq "site list answers" "$STATUS" 200
expect_eq "kinds and dev scripts" "$(jq -r '.[] | "\(.name) \(.kind) \(.dev.script // "-")"' <<<"$BODY")" \
  "big node -
fifo node -
linked vue dev
zero node -"
expect_small "after the list"

while IFS='|' read -r action name want; do
  ask POST /api/sites "{\"Action\": \"$action\", \"Name\": \"$name\"}"
  expect_eq "$action $name" "$STATUS $BODY" "400 {\"error\":\"$want\"}"
done <<'CASES'
dev-start|fifo|fifo has no \"dev\" or \"start\" script in package.json
dev-start|zero|zero has no \"dev\" or \"start\" script in package.json
dev-start|big|big has no \"dev\" or \"start\" script in package.json
build|fifo|fifo has no \"build\" script in package.json
build|zero|zero has no \"build\" script in package.json
CASES

# A new site checks its name against the list of the existing sites.
ask POST /api/newsite '{"kind": "blank", "name": "fresh"}'
expect_eq "newsite answers" "$STATUS $BODY" '200 {"ok":true}'
wl_wait_for '[ "$(wl_api GET /api/newsite | jq -r .busy)" = false ]' || fail "the new-site job didn't end"
expect_eq "new site done" "$(wl_api GET /api/newsite | jq -r .stage)" "Done"
ask GET /api/sites
expect_eq "list with the new site" "$STATUS $(jq -r 'map(.name) | join(" ")' <<<"$BODY")" "200 big fifo fresh linked zero"
expect_small "at the end"
wl_quit
