# Shared helpers for the black-box tests: each test sources this file, starts
# the built panel in a temporary root of its own and talks to it with curl.
# Everything the test started is ended at exit, by PID or by its root folder.
set -u

WENDLOR_BIN=${WENDLOR_BIN:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build/wendlor-panel}
FAILS=0
PASSES=0
# How long a test waits for MySQL to start: never less than the panel itself
# allows a first start (180 s to make the data folder, 45 s for the port), so a
# loaded machine's slow start fails in the panel, with its reason, not in the test.
WL_MYSQL_START_SECS=240

# A free TCP port on 127.0.0.1 for a server the test starts (never below 1024).
wl_free_port() {
  /usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/free_port.py"
}

# Makes T (temporary folder), ROOT, HOME and a settings file with high ports,
# update checks off and the mail catcher off. Extra JSON members may be given
# as the first argument, e.g. '"apachePort": 18080'.
wl_setup() {
  T=$(mktemp -d /tmp/wl.XXXXXX)
  chmod 755 "$T"
  ROOT=$T/r
  export HOME=$T/home
  mkdir -p "$ROOT" "$HOME"
  export WENDLOR_ROOT=$ROOT WENDLOR_FOREGROUND=1 WENDLOR_NO_WINDOW=1 WENDLOR_NO_TRUST=1
  unset WENDLOR_DEBUG
  local extra=${1:-}
  [ -n "$extra" ] && extra=", $extra"
  cat > "$ROOT/wendlor.json" <<JSON
{"checkUpdates": false, "autoUpdate": false, "mailCatcher": false,
 "apachePort": $(wl_free_port), "httpsPort": $(wl_free_port), "mysqlPort": $(wl_free_port),
 "nginxPort": $(wl_free_port), "nginxHttpsPort": $(wl_free_port), "redisPort": $(wl_free_port),
 "pgPort": $(wl_free_port), "smtpPort": $(wl_free_port)$extra}
JSON
  trap wl_cleanup EXIT
}

# Starts the panel in the foreground (in the background of this shell) and
# waits for its address file. Sets PANEL_PID, URL, TOKEN and ADDR.
wl_start() {
  rm -f "$ROOT/.panel-url"
  "$WENDLOR_BIN" >"$T/panel.out" 2>"$T/panel.err" &
  PANEL_PID=$!
  for _ in $(seq 1 100); do
    [ -s "$ROOT/.panel-url" ] && break
    sleep 0.1
  done
  URL=$(tr -d '\n' < "$ROOT/.panel-url" 2>/dev/null)
  [ -n "$URL" ] || { echo "panel did not start"; cat "$T/panel.err"; exit 1; }
  TOKEN=${URL##*t=}
  ADDR=${URL#http://}
  ADDR=${ADDR%%/*}
}

# Starts the panel as USER instead of root, for servers that refuse to run as
# root. The executable is copied into $T, where that user can run it (the
# build folder may be closed to it), and the root folder and HOME are handed
# to the user. Sets what wl_start sets; PANEL_PID is the panel itself.
wl_start_as() {
  local user=$1 bin=$WENDLOR_BIN child
  mkdir -p "$T/bin"
  cp "$bin" "$T/bin/wendlor-panel"
  chmod 755 "$T/bin" "$T/bin/wendlor-panel"
  chown -R "$user" "$ROOT" "$HOME"
  cat > "$T/bin/as-user" <<SH
#!/bin/sh
cd "$T" || exit 1
exec runuser -u "$user" -- env HOME="$HOME" PATH="$PATH" WENDLOR_ROOT="$ROOT" WENDLOR_FOREGROUND=1 \
  WENDLOR_NO_WINDOW=1 WENDLOR_NO_TRUST=1 "$T/bin/wendlor-panel"
SH
  chmod 755 "$T/bin/as-user"
  WENDLOR_BIN=$T/bin/as-user
  wl_start
  WENDLOR_BIN=$bin
  PANEL_USER=$user
  # runuser waits for the panel as its child; signals must reach the panel.
  child=$(pgrep -P "$PANEL_PID" | head -1)
  [ -n "$child" ] && PANEL_PID=$child
}

# wl_api METHOD PATH [BODY]: prints the body; STATUS holds the HTTP status.
wl_api() {
  local method=$1 path=$2 body=${3:-}
  local out
  if [ -n "$body" ]; then
    out=$(curl -s -w '\n%{http_code}' -X "$method" -H "X-WL-Token: $TOKEN" -H 'Content-Type: application/json' \
      --data-binary "$body" "http://$ADDR$path")
  else
    out=$(curl -s -w '\n%{http_code}' -X "$method" -H "X-WL-Token: $TOKEN" "http://$ADDR$path")
  fi
  STATUS=${out##*$'\n'}
  printf '%s' "${out%$'\n'*}"
}

# wl_call METHOD PATH [BODY]: like wl_api, but in the current shell, so that
# both BODY (the answer) and STATUS are set for the caller.
wl_call() {
  wl_api "$@" > "$T/.wl_call"
  BODY=$(cat "$T/.wl_call")
}

# Waits until the command succeeds, up to N seconds (default 30).
wl_wait_for() {
  local secs=${WAIT_SECS:-30}
  local end=$((SECONDS + secs))
  while [ $SECONDS -lt $end ]; do
    if eval "$1" >/dev/null 2>&1; then return 0; fi
    sleep 0.2
  done
  return 1
}

# wl_as_account USER COMMAND...: runs the command in the background as USER
# (this shell's own account when USER is empty), in a process of its own that
# setpriv becomes, so no root process names its arguments; its PID is BG. A
# stand-in for a server must run as the account the panel runs that server as.
wl_as_account() {
  local user=$1
  shift
  if [ -z "$user" ] || [ "$user" = "$(id -un)" ]; then
    "$@" &
  else
    setpriv --reuid="$user" --regid="$(id -g "$user")" --init-groups -- "$@" &
  fi
  BG=$!
}

# Returns once at least one whole pass of the panel's monitor has run since
# the call: a stand-in for Nginx (a process whose command line names its
# configuration) is seen running, then reported gone. A count of what the
# monitor reported, taken after it, covers that pass whatever the machine's
# speed. For tests that don't run Nginx.
wl_monitor_pass() {
  local stand_in gone seen=0
  gone=$(grep -c 'Nginx stopped by itself.' "$ROOT/logs/panel.log")
  mkdir -p "$ROOT/config"
  # Nginx runs as the panel's own account.
  wl_as_account "${PANEL_USER:-}" /usr/bin/python3 -c 'import time; time.sleep(300)' "$ROOT/config/nginx.conf"
  stand_in=$BG
  wl_wait_for "[ \"\$(wl_api GET /api/state | jq -r '.modules[] | select(.id==\"nginx\") | .status')\" = running ]" && seen=1
  wl_kill -9 "$stand_in"
  wait "$stand_in" 2>/dev/null
  [ $seen = 1 ] && wl_wait_for "[ \$(grep -c 'Nginx stopped by itself.' '$ROOT/logs/panel.log') -gt $gone ]"
}

# A field of the new-site job (a jq filter), e.g. wl_job .error.
wl_job() {
  wl_api GET /api/newsite | jq -r "$1"
}

# Starts a new-site job with the request body given and waits for its end
# (up to WAIT_SECS, else 60 seconds).
wl_run_job() {
  wl_call POST /api/newsite "$1"
  expect_eq "start of $1" "$BODY" '{"ok":true}'
  WAIT_SECS=${WAIT_SECS:-60} wl_wait_for '[ "$(wl_job .busy)" = false ]' || fail "the new-site job $1 ends"
}

# The activity log entries so far, one "src level msg" line each.
wl_log_lines() {
  wl_api GET "/api/state" | jq -r '.logs[] | "\(.src) \(.level) \(.msg)"'
}

# Waits for a log line containing the text (up to WAIT_SECS).
wl_wait_log() {
  wl_wait_for "grep -qF -- \"$1\" \"$ROOT/logs/panel.log\""
}

# Marks the end of panel.log so far; the two functions below look only at
# the lines written after the last mark.
wl_mark_log() {
  LOG_MARK=$(wc -l < "$ROOT/logs/panel.log" 2>/dev/null || echo 0)
}

# The lines of panel.log after the mark, without their date and time.
wl_new_log() {
  tail -n +"$((${LOG_MARK:-0} + 1))" "$ROOT/logs/panel.log" | cut -d' ' -f3-
}

# Waits for a line containing the text after the mark (up to WAIT_SECS).
wl_wait_new_log() {
  wl_wait_for "wl_new_log | grep -qF -- \"$1\""
}

# The PID still belongs to this test: the process carries this test's root
# folder in its environment (everything started after wl_setup does), or,
# where that can't be read, it is this shell's child. PIDs are reused within
# seconds while the suite runs in parallel, so a PID kept from earlier may
# name another test's process by now.
wl_ours() {
  local pid=$1 env
  [ -n "$pid" ] && [ -d "/proc/$pid" ] || return 1
  if env=$(tr '\0' '\n' < "/proc/$pid/environ" 2>/dev/null) && [ -n "$env" ]; then
    grep -qxF "WENDLOR_ROOT=$ROOT" <<< "$env"
  else
    [ "$(ps -o ppid= -p "$pid" 2>/dev/null | tr -d ' ')" = "$$" ]
  fi
}

# wl_kill [-SIGNAL] PID...: signals those of the PIDs that are still this test's.
wl_kill() {
  local sig=-TERM
  [[ "${1:-}" == -* ]] && { sig=$1; shift; }
  for pid in "$@"; do
    wl_ours "$pid" && kill "$sig" "$pid" 2>/dev/null
  done
  return 0
}

wl_quit() {
  [ -n "${PANEL_PID:-}" ] || return 0
  wl_api POST /api/quit >/dev/null
  for _ in $(seq 1 300); do
    kill -0 "$PANEL_PID" 2>/dev/null || break
    sleep 0.1
  done
  wl_kill -9 "$PANEL_PID"
  wait "$PANEL_PID" 2>/dev/null
  PANEL_PID=
}

# Ends whatever runs from the test's root folder, then removes it.
wl_cleanup() {
  [ -n "${PANEL_PID:-}" ] && wl_kill -9 "$PANEL_PID"
  if [ -n "${ROOT:-}" ]; then
    for pid in $(pgrep -f -- "$ROOT" 2>/dev/null); do
      [ "$pid" != "$$" ] && kill -9 "$pid" 2>/dev/null
    done
  fi
  [ -n "${T:-}" ] && [ "${KEEP_TMP:-}" != 1 ] && rm -rf "$T"
  wl_summary
}

ok() { PASSES=$((PASSES + 1)); }
fail() { FAILS=$((FAILS + 1)); echo "FAIL: $*" >&2; }

expect_eq() {  # expect_eq WHAT GOT WANT
  if [ "$2" == "$3" ]; then ok; else fail "$1: got [$2], want [$3]"; fi
}
expect_contains() {  # expect_contains WHAT HAYSTACK NEEDLE
  if [[ "$2" == *"$3"* ]]; then ok; else fail "$1: [$2] lacks [$3]"; fi
}
expect_not_contains() {
  if [[ "$2" != *"$3"* ]]; then ok; else fail "$1: [$2] has [$3]"; fi
}
expect_true() {  # expect_true WHAT COMMAND
  if eval "$2" >/dev/null 2>&1; then ok; else fail "$1"; fi
}

wl_summary() {
  echo "$PASSES passed, $FAILS failed"
  [ "$FAILS" -eq 0 ] || exit 1
}

# Runs the command-line client: the link named wendlor beside the executable.
wl_cli() {
  "$(dirname "$WENDLOR_BIN")/wendlor" "$@"
}

# PIDs of the processes that hold the root folder's instance lock open: the
# panel a client started in the background (its command line doesn't name the root).
wl_lock_holders() {
  find /proc/[0-9]*/fd -lname "$ROOT/.panel.lock" 2>/dev/null | cut -d/ -f3 | sort -u
}

# Ends the panel holding the root folder's lock: asked to quit through its
# API first, so it stops its servers; killed when it hasn't ended in 15 s.
wl_end_background() {
  [ -n "${ROOT:-}" ] || return 0
  local pids url
  pids=$(wl_lock_holders)
  [ -n "$pids" ] || return 0
  url=$(tr -d '\n' < "$ROOT/.panel-url" 2>/dev/null)
  if [ -n "$url" ]; then
    local addr=${url#http://}
    curl -s -m 5 -X POST -H "X-WL-Token: ${url##*t=}" "http://${addr%%/*}/api/quit" >/dev/null 2>&1
    for _ in $(seq 1 150); do
      [ -z "$(wl_lock_holders)" ] && return 0
      sleep 0.1
    done
  fi
  for pid in $(wl_lock_holders); do kill -9 "$pid" 2>/dev/null; done
}
