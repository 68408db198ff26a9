# Shared set-up of the benchmarks: a panel of the built executable in a
# temporary root folder with high ports, as the black-box tests start it.
# Benchmarks are run by hand; CI never runs them.
source "$(dirname "${BASH_SOURCE[0]}")/../tests/lib.sh"
wl_summary() { :; }

# CPU seconds (user + system) a process has used so far.
cpu_seconds() {
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/.*\) /, ""); print ($12 + $13) / hz }' "/proc/$1/stat"
}

# Resident memory of a process in MB.
rss_mb() {
  awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"
}

# The database benchmarks' start: that panel with MariaDB started through it.
# Sets what wl_start sets and P, the MariaDB port.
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
