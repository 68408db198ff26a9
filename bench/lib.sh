# Shared start of the database benchmarks: the built panel in a root folder of
# its own (tests/lib.sh) with MariaDB started through it. Sets what wl_start
# sets and P, the MariaDB port.
cd "$(dirname "${BASH_SOURCE[0]}")/.." || exit 1
source tests/lib.sh
WENDLOR_BIN=${WENDLOR_BIN:-$PWD/build/wendlor-panel}

bench_start_mariadb() {
  wl_setup
  wl_start
  P=$(jq -r .mysqlPort "$ROOT/wendlor.json")
  wl_api POST /api/module/mysql/start '{}' >/dev/null
  WAIT_SECS=90 wl_wait_log "MySQL is running" || { echo "MySQL did not start"; exit 1; }
}

bench_stop_mariadb() {
  wl_api POST /api/module/mysql/stop '{}' >/dev/null
  wl_wait_log "MySQL stopped." >/dev/null
  wl_quit
}
