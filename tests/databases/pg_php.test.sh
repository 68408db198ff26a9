#!/usr/bin/env bash
# PHP served by the panel reaches the panel's PostgreSQL through PDO: a page
# through Apache's PHP module and through Nginx's php-cgi pool reads a row
# written with psql. Both PHPs load the driver from their own php.ini plus
# the distribution's extension folder.
source "$(dirname "$0")/../lib.sh"
wl_setup
source "$(dirname "$0")/pg_lib.sh"
export WAIT_SECS=60
wl_start_as "$PG_USER"
pg_start
psql_db postgres "CREATE TABLE reach (note text); INSERT INTO reach VALUES ('from the panel''s PostgreSQL')"

cat > "$ROOT/htdocs/pg.php" <<PHP
<?php
\$db = new PDO('pgsql:host=127.0.0.1;port=$P;dbname=postgres', 'postgres');
echo \$db->query('SELECT note FROM reach')->fetchColumn(), ' via ', PHP_SAPI;
PHP
chown "$PG_USER" "$ROOT/htdocs/pg.php"

# module | port setting | the PHP that serves it
for row in "apache|apachePort|apache2handler" "nginx|nginxPort|cgi-fcgi"; do
  IFS='|' read -r id setting sapi <<< "$row"
  port=$(jq ".$setting" "$ROOT/wendlor.json")
  wl_mark_log
  wl_api POST "/api/module/$id/start" '{}' >/dev/null
  wl_wait_new_log "is running: http://localhost:$port" || fail "$id did not start: $(wl_new_log)"
  expect_eq "PDO through $id" "$(curl -s --max-time 20 "http://127.0.0.1:$port/pg.php")" \
    "from the panel's PostgreSQL via $sapi"
done
wl_quit
