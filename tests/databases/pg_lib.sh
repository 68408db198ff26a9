# Shared by the PostgreSQL manager's tests and benchmarks (source after
# tests/lib.sh and wl_setup): the panel runs as the unprivileged test user,
# since PostgreSQL refuses root.
PG_USER=$(bash "$(dirname "${BASH_SOURCE[0]}")/../../scripts/test-user.sh")
P=$(jq -r .pgPort "$ROOT/wendlor.json")
BIN=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)
# psql_db DB SQL: unaligned rows of the statement's result
psql_db() { "$BIN/psql" -X -q -h 127.0.0.1 -p "$P" -U postgres -d "$1" -v ON_ERROR_STOP=1 -Atc "$2"; }
get() { wl_api GET "/api/pg/$1"; }
err() { jq -r .error; }

# Starts PostgreSQL through the panel and waits until it runs.
pg_start() {
  wl_mark_log
  wl_api POST /api/module/postgres/start '{}' >/dev/null
  WAIT_SECS=60 wl_wait_new_log "PostgreSQL is running" || { fail "postgres did not start"; exit 1; }
}
