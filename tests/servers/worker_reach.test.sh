#!/usr/bin/env bash
# Under root the web servers' worker account must reach htdocs: a root folder
# inside a folder closed to it brings a warning naming that folder and both
# ways out; once the folder lets the account through, the warning is gone.
source "$(dirname "$0")/../lib.sh"
if [ "$(id -u)" != 0 ]; then echo "skipped: needs root"; exit 0; fi
wl_setup
mkdir -m 700 "$T/closed"
mv "$ROOT" "$T/closed/r"
ROOT=$T/closed/r
export WENDLOR_ROOT=$ROOT
wl_start
warnings() { wl_api GET /api/state | jq -c '[.warnings[] | select(.text | contains("403"))]'; }

W=$(warnings)
expect_eq "one warning" "$(jq length <<<"$W")" 1
expect_eq "its level" "$(jq -r '.[0].level' <<<"$W")" warn
expect_eq "its text" "$(jq -r '.[0].text' <<<"$W")" \
  "The web servers run as www-data, which can't enter $T/closed, so your sites answer 403 Forbidden. Use a root folder elsewhere (start the panel with WENDLOR_ROOT set, for example to /srv/wendlor), or let the account through with: chmod o+x $T/closed"
expect_eq "no button" "$(jq -r '.[0] | has("action")' <<<"$W")" false
expect_eq "the panel changed no permission" "$(stat -c %a "$T/closed")" 700

chmod o+x "$T/closed"
expect_eq "gone once reachable" "$(warnings)" "[]"
wl_quit
