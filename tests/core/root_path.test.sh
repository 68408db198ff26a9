#!/usr/bin/env bash
# Under root, the way to the root folder must be root's alone, every step of
# the path as given and every link on it included; otherwise another account
# could move the folder elsewhere once it is checked. Another account's
# folder, its link in a folder of its own and its link in the sticky /tmp,
# each leading to a folder of root's alone: the panel refuses to start there,
# the client starts none and sendmail saves nothing, and nothing is made where
# the links lead.
source "$(dirname "$0")/../lib.sh"
if [ "$(id -u)" != 0 ]; then echo "skipped: needs root"; exit 0; fi
OTHER=wendlortest
id "$OTHER" >/dev/null 2>&1 || { echo "skipped: needs the $OTHER account"; exit 0; }
wl_setup
as_other() { runuser -u "$OTHER" -- "$@"; }

VAULT=$T/vault  # root's alone: where a root folder through a link would land
mkdir -m 700 "$VAULT"
mkdir -p "$T/theirs/r"
chown -R "$OTHER" "$T/theirs"
as_other ln -s "$VAULT" "$T/theirs/link"
SHARED_LINK=$T-link  # beside $T, straight in /tmp
as_other ln -s "$VAULT" "$SHARED_LINK"
# A panel a faulty client started would hold files under $T open.
end_started() {
  local pid
  for pid in $(find /proc/[0-9]*/fd -lname "$T/*" 2>/dev/null | cut -d/ -f3 | sort -u); do
    [ "$pid" != $$ ] && kill -9 "$pid" 2>/dev/null
  done
}
trap 'end_started; rm -f "$SHARED_LINK"; wl_cleanup' EXIT
expect_true "the other account's links are in place" \
  "[ \"\$(stat -c %U '$T/theirs/link' '$SHARED_LINK' | sort -u)\" = $OTHER ]"

refusal() {  # refusal ROOT STEP: the text a root panel on ROOT refuses to start with
  echo "Wendlor Panel runs as root here, so no other account may change its root folder $1, but $2 belongs to $OTHER. Use a root folder of root's: start the panel with WENDLOR_ROOT set, for example to /srv/wendlor."
}

while IFS='|' read -r name root step; do
  OUT=$(WENDLOR_ROOT=$root DISPLAY= WAYLAND_DISPLAY= timeout 20 "$WENDLOR_BIN" 2>&1; echo "rc=$?")
  expect_eq "$name: the panel refuses to start" "$OUT" "Wendlor Panel: $(refusal "$root" "$step")
rc=1"
  OUT=$(WENDLOR_ROOT=$root DISPLAY= WAYLAND_DISPLAY= timeout 20 "$(dirname "$WENDLOR_BIN")/wendlor" status 2>&1; \
    echo "rc=$?")
  expect_eq "$name: the client starts no panel" "$OUT" "wendlor: couldn't start Wendlor Panel: $(refusal "$root" "$step")
rc=1"
  OUT=$(printf 'Subject: hi\r\n\r\nchosen by the sender\r\n' | timeout 20 "$WENDLOR_BIN" --sendmail --root "$root" 2>&1; \
    echo "rc=$?")
  expect_eq "$name: sendmail saves nothing" "$OUT" "wendlor sendmail: root keeps no mail in $root: $step belongs to $OTHER
rc=1"
done <<CASES
another account's folder|$T/theirs/r|$T/theirs
its link in its own folder|$T/theirs/link/r|$T/theirs
its link in the sticky /tmp|$SHARED_LINK/r|$SHARED_LINK
CASES
expect_eq "nothing is made in its folder" "$(ls -A "$T/theirs/r")" ""
expect_eq "nothing is made where its links lead" "$(ls -A "$VAULT")" ""
