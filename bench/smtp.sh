#!/usr/bin/env bash
# The mail catcher's throughput beside Postfix's smtp-sink, in one run:
# smtp-source sends 10,000 messages over 20 parallel sessions to the panel's
# catcher, then the same to smtp-sink writing one file per message. Prints
# both rates and their ratio; the catcher should at least keep level.
# smtp-source and smtp-sink come with Debian's postfix package: this script
# installs it when they are missing (never in CI) and keeps Postfix's own
# mail service off, so nothing holds port 25 afterwards.
source "$(dirname "$0")/lib.sh"
MESSAGES=${MESSAGES:-10000}
SESSIONS=${SESSIONS:-20}

as_admin() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

install_postfix() {
  if [ -n "${CI:-}" ]; then
    echo "smtp-source and smtp-sink are missing; the benchmark doesn't install Postfix in CI." >&2
    exit 1
  fi
  echo "smtp-source and smtp-sink come with Debian's postfix package: installing it now, with its mail service kept off."
  local policy_made=0
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | as_admin tee /usr/sbin/policy-rc.d >/dev/null
    as_admin chmod 755 /usr/sbin/policy-rc.d
    policy_made=1
  fi
  echo "postfix postfix/main_mailer_type select No configuration" | as_admin debconf-set-selections
  as_admin env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends postfix
  [ "$policy_made" = 1 ] && as_admin rm -f /usr/sbin/policy-rc.d
  if command -v systemctl >/dev/null && [ -d /run/systemd/system ]; then
    as_admin systemctl disable --now postfix >/dev/null 2>&1 || true
  else
    as_admin service postfix stop >/dev/null 2>&1 || true
  fi
}

[ -x /usr/sbin/smtp-source ] && [ -x /usr/sbin/smtp-sink ] || install_postfix
if [ -n "$(ss -ltnH 'sport = :25')" ]; then
  echo "note: something listens on port 25 ($(ss -ltnpH 'sport = :25' | awk '{print $6}')); it takes no part here."
fi

wl_setup "\"mailCatcher\": true"
wl_start
SMTP=$(jq .smtpPort "$ROOT/wendlor.json")
wl_wait_for "[ \"\$(wl_api GET /api/state | jq .mail.on)\" = true ]" || { echo "the catcher didn't start"; exit 1; }

# send PORT: seconds smtp-source took for all messages.
send() {
  local t0 t1
  t0=$(date +%s.%N)
  /usr/sbin/smtp-source -s "$SESSIONS" -m "$MESSAGES" -l 2000 -f sender@example.test -t rcpt@example.test \
    "127.0.0.1:$1" || { echo "smtp-source failed against port $1" >&2; exit 1; }
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }'
}

count_files() { find "$1" -type f | wc -l; }

CATCHER_SECS=$(send "$SMTP")
wl_wait_for "[ \$(count_files '$ROOT/mail') -ge $MESSAGES ]"
CAUGHT=$(count_files "$ROOT/mail")

SINK_PORT=$(wl_free_port)
mkdir -p "$T/sink"
chmod 777 "$T/sink"
# -d writes each message to a file of its own (the template's %M makes the names unique).
/usr/sbin/smtp-sink -u nobody -d "$T/sink/%Y%m%d%H/%M." -c "127.0.0.1:$SINK_PORT" 256 >/dev/null 2>&1 &
SINK_PID=$!
wl_wait_for "[ -n \"\$(ss -ltnH 'sport = :$SINK_PORT')\" ]"
SINK_SECS=$(send "$SINK_PORT")
kill "$SINK_PID" 2>/dev/null
wait "$SINK_PID" 2>/dev/null
SUNK=$(count_files "$T/sink")

rate() { awk -v n="$1" -v s="$2" 'BEGIN { printf "%.0f", n / s }'; }
CR=$(rate "$MESSAGES" "$CATCHER_SECS")
SR=$(rate "$MESSAGES" "$SINK_SECS")
echo "messages: $MESSAGES over $SESSIONS sessions"
echo "catcher:   $CR msg/s ($CATCHER_SECS s, $CAUGHT files)"
echo "smtp-sink: $SR msg/s ($SINK_SECS s, $SUNK files)"
echo "ratio:     $(awk -v a="$CR" -v b="$SR" 'BEGIN { printf "%.2f", a / b }')x"
wl_quit
