#!/bin/bash
# The server commands against the real panel and a real Redis: start, status
# and stop from the terminal. Needs the servers in the panel's state answer.
source "$(dirname "$0")/../lib.sh"
wl_setup
wl_start
if [ -z "$(wl_api GET /api/state | jq -r '.modules // empty | .[] | select(.id=="redis") | .status')" ]; then
  echo "the panel's state doesn't list its servers; nothing to test here"
  wl_quit
  exit 0
fi
if [ "$(wl_api GET /api/state | jq -r '.modules[] | select(.id=="redis") | .status')" = missing ]; then
  echo "Redis isn't installed; nothing to test here"
  wl_quit
  exit 0
fi
REDIS_PORT=$(jq -r .redisPort "$ROOT/wendlor.json")

out=$(wl_cli start redis 2>&1; echo "rc=$?")
if grep -q "Redis can't be started by this panel yet" "$ROOT/logs/panel.log"; then
  echo "this build can't start Redis yet; nothing more to test here"
  expect_eq "a start that fails is reported after the grace time" "$out" "Redis    stopped
wendlor: Redis is stopped. See: wendlor logs panel
rc=1"
  wl_quit
  exit 0
fi
expect_eq "start redis" "$out" "Redis    running
rc=0"
expect_true "redis answers" "redis-cli -p $REDIS_PORT ping | grep -q PONG"
expect_contains "status lists it running" "$(wl_cli status | grep '^Redis ')" "running  $REDIS_PORT"

out=$(wl_cli restart redis 2>&1; echo "rc=$?")
expect_eq "restart redis" "$out" "Redis    running
rc=0"

out=$(wl_cli stop redis 2>&1; echo "rc=$?")
expect_eq "stop redis" "$out" "Redis    stopped
rc=0"
expect_true "redis gone" "! redis-cli -p $REDIS_PORT ping"
wl_quit
