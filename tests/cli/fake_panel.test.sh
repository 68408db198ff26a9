#!/bin/bash
# The client against a stand-in panel with canned answers: the status screen,
# the server commands' watch and report, the requests' exact headers, the
# mapping of error answers and a connection closed without an answer.
source "$(dirname "$0")/../lib.sh"
wl_setup
source "$(dirname "$0")/fake_lib.sh"
header_names() { jq -r '[.headers[][0]] | sort | join(",")' "$T/requests.log" | sort -u; }

# --- the status screen ---
fake_start '{"token": "tok",
  "state": {"version": "1.0.0", "root": "/x/Wendlor", "app": "Wendlor Panel", "php": "8.2.7",
    "warnings": [{"level": "warn", "text": "Port 8080 is busy"}, {"level": "error", "text": "Second warning"}],
    "mailUnread": 3, "panelUpdate": {"version": "1.1.0", "notes": "", "url": ""}},
  "modules": [
    {"id": "apache", "name": "Apache", "status": "running", "pids": [1], "ports": [80, 443], "installed": true, "version": "2.4.62", "memMB": 12.5},
    {"id": "nginx", "name": "Nginx", "status": "stopped", "pids": [], "ports": [], "installed": true, "version": "", "memMB": 0},
    {"id": "mysql", "name": "MySQL", "status": "missing", "ports": [3306], "version": "", "memMB": 0},
    {"id": "redis", "name": "Rédis", "status": "running", "ports": [6379], "version": "7.0.15", "memMB": 0.4},
    {"id": "postgres", "name": "PostgreSQL", "status": "running", "ports": [5432], "version": "15.8", "memMB": 13.5}]}'
out=$(wl_cli status; echo "rc=$?")
expected=$(cat <<'OUT'
Wendlor Panel 1.0.0  (/x/Wendlor)

SERVER      STATUS   PORTS   VERSION  MEMORY
Apache      running  80,443  2.4.62   12 MB
Nginx       stopped                   @
MySQL       missing  3306             @
Rédis       running  6379    7.0.15   0 MB
PostgreSQL  running  5432    15.8     14 MB

3 new email(s) caught: wendlor mail

! Port 8080 is busy

! Second warning

Wendlor Panel 1.1.0 is available.
rc=0
OUT
)
expect_eq "status screen" "$out" "${expected//@/}"
expect_eq "state asked without log entries" "$(requests | sort -u)" "GET state?since=999999999"
expect_eq "only the token header is added" "$(header_names)" "Host,X-WL-Token"
expect_eq "Host is the saved address" "$(jq -r '.headers[] | select(.[0]=="Host") | .[1]' "$T/requests.log" | sort -u)" \
  "127.0.0.1:$PORT"
out=$(wl_cli php; echo "rc=$?")
expect_eq "php version" "$out" "PHP 8.2.7
rc=0"

# An answer without the optional parts prints none of them.
fake_start '{"token": "tok", "state": {"version": "1.0.0", "root": "/r", "mailUnread": 0, "warnings": [],
  "panelUpdate": {"version": ""}, "php": ""}}'
out=$(wl_cli status; echo "rc=$?")
expect_eq "bare status" "$out" "Wendlor Panel 1.0.0  (/r)

SERVER  STATUS  PORTS  VERSION  MEMORY
rc=0"
expect_eq "php missing" "$(wl_cli php)" "PHP "

# --- quit, an empty token and the error answers ---
fake_start '{"token": ""}' ""
out=$(wl_cli quit; echo "rc=$?")
expect_eq "quit" "$out" "Wendlor Panel is closing.
rc=0"
expect_eq "quit request" "$(requests | tail -1)" "POST quit"
expect_eq "quit body" "$(jq -r 'select(.path=="quit") | .body' "$T/requests.log")" "{}"
expect_eq "empty token still sent" "$(jq -r 'select(.path=="quit") | .headers[] | select(.[0]=="X-WL-Token") | "[\(.[1])]"' "$T/requests.log")" "[]"
expect_eq "POST headers" "$(jq -r 'select(.method=="POST") | [.headers[][0]] | sort | join(",")' "$T/requests.log")" \
  "Content-Length,Host,X-WL-Token"

while IFS='|' read -r status body want rc; do
  fake_start "{\"token\": \"tok\", \"answers\": {\"POST quit\": {\"status\": $status, \"body\": $(jq -Rn --arg b "$body" '$b'), \"type\": \"text/plain\"}}}"
  out=$(wl_cli quit 2>&1; echo "rc=$?")
  expect_eq "quit answered $status $body" "$out" "$want
rc=$rc"
done <<'CASES'
500|oops, not JSON|wendlor: panel answered 500 Internal Server Error|1
400|{"error":""}|wendlor: panel answered 400 Bad Request|1
400|{"Error":"quitting is switched off"}|wendlor: quitting is switched off|1
200|not JSON at all|Wendlor Panel is closing.|0
CASES

# A panel that drops the connection: one error line, no death by signal.
fake_start '{"token": "tok", "close": ["POST quit"]}'
out=$(wl_cli quit 2>&1; echo "rc=$?")
expect_eq "dropped connection" "$out" "wendlor: POST http://127.0.0.1:$PORT/api/quit: Empty reply from server
rc=1"

# --- the server commands ---
# module NAME ID STATUS [STEPS-JSON]: one server of a scenario.
module() { printf '{"id": "%s", "name": "%s", "status": "%s", "ports": [], "steps": %s}' "$2" "$1" "$3" "${4:-{\}}"; }
servers() { local IFS=,; echo "{\"token\": \"tok\", \"state\": {\"version\": \"1.0.0\"}, \"modules\": [$*]}"; }
posts() { requests | grep '^POST' | tr '\n' ' '; }
polls_after_post() { requests | sed -n '/^POST/,$p' | grep -c '^GET state'; }
# The log's entries from the first POST on, one JSON object a line.
after_post() { sed -n '/^{"method": "POST"/,$p' "$T/requests.log"; }
# The statuses the looks after the first POST gave one server.
served() { after_post | jq -r --arg id "$1" 'select(.served) | .served[$id]' | tr '\n' ' '; }

fake_start "$(servers "$(module Apache apache stopped '{"start": ["starting", "starting", "running"]}')" \
  "$(module MySQL mysql stopped '{"start": ["running"]}')")"
out=$(wl_cli start; echo "rc=$?")
expect_eq "start without names" "$out" "Apache   running
MySQL    running
rc=0"
expect_eq "start without names sends apache, then mysql" "$(posts)" "POST module/apache/start POST module/mysql/start "
expect_eq "start body" "$(jq -r 'select(.method=="POST") | .body' "$T/requests.log" | sort -u)" "{}"

fake_start "$(servers "$(module Apache apache stopped '{"start": ["starting"]}')" "$(module MySQL mysql missing)")"
out=$(wl_cli start all 2>&1; echo "rc=$?")
expect_eq "missing server ends the watch at once" "$out" "Apache   starting
MySQL    missing
wendlor: MySQL isn't installed (open the panel, then Components). See: wendlor logs panel
rc=1"
expect_eq "one look was enough" "$(polls_after_post)" 1

# A server found stopped is a failed start only once the grace time has
# passed since the panel took the start requests, however few looks fit into
# it: it may show stopped for a moment on its way up. The grace counts from
# the requests, not from the first look that finds a server stopped (Apache
# shows stopped from its third look on). The moments are the stand-in's
# (when each request came) and the end of the command, on the clock the
# client counts with, so a slow machine only moves them later. A second
# round holds every answer 300 ms, as a panel on a busy machine answers.
GRACE=3
for delay in 0 300; do
  fake_start "$(servers "$(module Apache apache stopped '{"start": ["starting", "starting", "stopped"]}')" \
    "$(module MySQL mysql stopped '{"start": ["starting", "stopped"]}')" | jq -c --argjson d $delay '.delayMs = $d')"
  out=$(wl_cli start apache mysql 2>&1; echo "rc=$?")
  reported=$(fake_now)
  expect_eq "failed starts after the grace time ($delay ms answers)" "$out" "Apache   stopped
MySQL    stopped
wendlor: Apache is stopped; MySQL is stopped. See: wendlor logs panel
rc=1"
  expect_eq "Apache stopped at its third look ($delay ms answers)" "$(served apache | cut -d' ' -f1-3)" \
    "starting starting stopped"
  asked=$(after_post | jq -s '[.[] | select(.method == "POST") | .t] | last')
  waited=$(jq -n "$reported - $asked")
  expect_true "not reported before the grace time ($delay ms answers): the report came $waited s after the last start request" \
    "jq -en '$waited >= $GRACE'"
  # The client starts counting before its first look and judges each look
  # when its answer is in, after the stand-in logged the request. So, from
  # the first look on, every look but the last came within the grace time
  # (the client counts whole milliseconds) on a machine of any speed; a
  # client that counted from the first "stopped", or waited on, looks again.
  early=$(after_post | jq -s '[.[] | select(.served) | .t] | if length < 2 then 0 else .[-2] - .[0] end')
  expect_true "reported at the first look after the grace time ($delay ms answers): the look before it came $early s after the first" \
    "jq -en '$early < $GRACE + 0.001'"
done

# The hint names the log of the first server with a problem when that log got
# lines from this start, else the activity log.
mkdir -p "$ROOT/logs"
echo "an old line" > "$ROOT/logs/mysql_error.log"
step() { jq -cn --arg s "$1" --arg f "$ROOT/logs/$2" --arg t "$3" '{status: $s, append: [$f, $t]}'; }
fake_start "$(servers "$(module Apache apache stopped "{\"start\": [$(step running apache_error.log 'AH00489: resuming normal operations
')]}")" \
  "$(module MySQL mysql stopped "{\"start\": [\"starting\", $(step stopped mysql_error.log '[ERROR] Aborting
')]}")")"
out=$(wl_cli start 2>&1; echo "rc=$?")
expect_eq "a server log with lines from this start" "$out" "Apache   running
MySQL    stopped
wendlor: MySQL is stopped. See: wendlor logs mysql-error
rc=1"
fake_start "$(servers "$(module MySQL mysql stopped "{\"start\": [\"starting\", $(step stopped mysql_error.log "
$(printf -- '---- MySQL started by Wendlor Panel at 2025-01-02T03:04:05Z ----')
")]}")")"
expect_eq "the panel's start header alone says nothing" "$(wl_cli start mysql 2>&1 | tail -1)" \
  "wendlor: MySQL is stopped. See: wendlor logs panel"
# A restart's stop half writes to the same log: only lines from after the
# server was seen starting count.
for when in stopping stopped; do
  if [ $when = stopping ]; then steps="[$(step stopping mysql_error.log 'Shutdown complete
'), \"starting\", \"stopped\"]"; want=panel
  else steps="[\"stopping\", \"starting\", $(step stopped mysql_error.log '[ERROR] Aborting
')]"; want=mysql-error; fi
  fake_start "$(servers "$(module MySQL mysql running "{\"restart\": $steps}")")"
  expect_eq "restart with lines written while $when" "$(wl_cli restart mysql 2>&1 | tail -1)" \
    "wendlor: MySQL is stopped. See: wendlor logs $want"
done

fake_start "$(servers "$(module Redis redis stopped)")"
out=$(wl_cli stop redis; echo "rc=$?")
expect_eq "stop of a stopped server" "$out" "Redis    stopped
rc=0"
expect_eq "stop judged at the first look" "$(polls_after_post)" 1

fake_start "$(servers "$(module Redis redis missing)")"
out=$(wl_cli stop redis 2>&1; echo "rc=$?")
expect_eq "stop of a missing server names the activity log" "$out" "Redis    missing
wendlor: Redis isn't installed (open the panel, then Components). See: wendlor logs panel
rc=1"

fake_start "$(servers "$(module PostgreSQL postgres running '{"restart": ["running", "running", "stopping", "starting", "running"]}')")"
out=$(wl_cli restart pg; echo "rc=$?")
expect_eq "restart waits for the stop half, then for running" "$out" "PostgreSQL running
rc=0"
expect_eq "restart request" "$(posts)" "POST module/postgres/restart "
expect_eq "restart watched through the stop half to running" "$(served postgres)" "running running stopping starting running "

fake_start "$(servers "$(module Apache apache running)" "$(module Nginx nginx running)" "$(module MySQL mysql running)")"
out=$(wl_cli start DB NGINX web Web; echo "rc=$?")
expect_eq "aliases report with display names" "$out" "MySQL    running
Nginx    running
Apache   running
Apache   running
rc=0"
expect_eq "aliases become module IDs" "$(posts)" \
  "POST module/mysql/start POST module/nginx/start POST module/apache/start POST module/apache/start "

fake_start "$(servers "$(module Apache apache running)")"
out=$(wl_cli stop apache Redis 2>&1; echo "rc=$?")
expect_eq "a refused name ends the command" "$out" "wendlor: Redis: unknown module
rc=1"
expect_eq "nothing watched after a refusal" "$(requests | sed -n '/^POST/,$p' | tr '\n' ' ')" \
  "POST module/apache/stop POST module/Redis/stop "

fake_stop
expect_eq "no real panel was started" "$(wl_lock_holders)" ""
