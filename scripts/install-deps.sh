#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the managed servers need.
# The distribution's own services of those servers are kept from starting, so they
# never hold the ports the panel uses.
set -euo pipefail

# Administrator rights are asked for only when there is something to do with them.
as_admin() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

PACKAGES=(
  build-essential cmake pkg-config git
  libgtest-dev libgmock-dev
  libcpp-httplib-dev nlohmann-json3-dev libssl-dev libcurl4-openssl-dev
  libre2-dev libarchive-dev libpq-dev
  lsof iproute2 curl jq procps psmisc xdg-utils
  node-qrcode-generator libnss3-tools
  apache2 libapache2-mod-php php-cli php-cgi nginx
  php-mysql php-pgsql php-mbstring php-curl php-gd php-intl php-zip php-xml
  mariadb-server mariadb-client redis-server redis-tools
  postgresql postgresql-client
)
TEST_PACKAGES=(chromium nodejs npm composer)

want=("${PACKAGES[@]}")
[ "${1:-}" = "--with-tests" ] && want+=("${TEST_PACKAGES[@]}")

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# node and npm may come from elsewhere on a developer machine; only install when absent
if [ "${1:-}" = "--with-tests" ] && command -v node >/dev/null && command -v npm >/dev/null; then
  tmp=(); for p in "${missing[@]}"; do case "$p" in nodejs|npm) ;; *) tmp+=("$p");; esac; done
  missing=("${tmp[@]+"${tmp[@]}"}")
fi

if [ "${#missing[@]}" -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  policy_made=0
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | as_admin tee /usr/sbin/policy-rc.d >/dev/null
    as_admin chmod 755 /usr/sbin/policy-rc.d
    policy_made=1
  fi
  as_admin apt-get update -qq
  # sudo drops the caller's environment, so the variable goes in through env.
  as_admin env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  [ "$policy_made" = 1 ] && as_admin rm -f /usr/sbin/policy-rc.d
fi

# The distribution's own server services must not run: they would hold the panel's ports.
# Only a service that is installed and enabled or running is switched off.
with_systemd=0
command -v systemctl >/dev/null && [ -d /run/systemd/system ] && with_systemd=1
for svc in apache2 nginx mariadb redis-server postgresql; do
  if [ "$with_systemd" = 1 ]; then
    if systemctl is-enabled --quiet "$svc" 2>/dev/null || systemctl is-active --quiet "$svc" 2>/dev/null; then
      as_admin systemctl disable --now "$svc" >/dev/null 2>&1 || true
    fi
  elif service "$svc" status >/dev/null 2>&1; then
    as_admin service "$svc" stop >/dev/null 2>&1 || true
  fi
done
