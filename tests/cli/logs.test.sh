#!/bin/bash
# The logs command reads the root folder's log files itself (no panel): names
# and aliases, the line count, and following a file as it grows and shrinks.
source "$(dirname "$0")/../lib.sh"
wl_setup
L=$ROOT/logs
mkdir -p "$L"
seq 1 100 | sed 's/^/apache /' > "$L/apache_error.log"
seq 1 100 | sed 's/^/pg /' > "$L/postgres_console.log"
seq 1 150 | sed 's/^/panel /' > "$L/panel.log"
seq 1 60 | sed 's/^/mysql /' > "$L/mysql_error.log"
: > "$L/redis.log"

# words | lines printed (first ... last, count) | exit code
while IFS='|' read -r words want; do
  # shellcheck disable=SC2086
  out=$(wl_cli logs $words 2>&1; echo "rc=$?")
  got="$(echo "$out" | grep -v '^rc=' | sed -n '1p;$p' | tr '\n' ' ')$(echo "$out" | grep -vc '^rc=') ${out##*$'\n'}"
  expect_eq "logs $words" "$got" "$want"
done <<'CASES'
|apache 61 apache 100 40 rc=0
apache|apache 61 apache 100 40 rc=0
pg -n 5|pg 96 pg 100 5 rc=0
panel --lines=100|panel 51 panel 150 100 rc=0
panel --lines 7 extra words|panel 144 panel 150 7 rc=0
mysql --lines x|mysql 21 mysql 60 40 rc=0
mysql -n 12abc|mysql 49 mysql 60 12 rc=0
mysql --lines|mysql 60 mysql 60 1 rc=0
CASES

expect_eq "-n 0 prints nothing" "$(wl_cli logs -n 0; echo "rc=$?")" "rc=0"
expect_eq "empty file gives one empty line" "$(wl_cli logs redis | od -An -c | tr -d ' ')" '\n'
expect_eq "missing file prints nothing" "$(wl_cli logs nginx; echo "rc=$?")" "rc=0"
expect_eq "names are exact" "$(wl_cli logs Apache 2>&1; echo "rc=$?")" \
  "wendlor: logs: apache-error, apache-access, nginx-error, nginx-access, php-error, mysql-error, redis, postgres, panel
rc=1"
expect_eq "negative count refused" "$(wl_cli logs -n -3 2>&1; echo "rc=$?")" \
  "wendlor: the number of lines can't be negative
rc=1"
expect_eq "following a missing file" "$(wl_cli logs nginx-access -f 2>&1; echo "rc=$?")" \
  "wendlor: open $L/nginx_access.log: no such file or directory
rc=1"

# Log lines come from servers, tools and the activity log: their control
# characters show as escapes; tabs and the characters of any script stay.
printf 'GET /\033]0;owned\007 \tdone\r\n\302\2332J caf\303\251\n' > "$L/nginx_error.log"
expect_eq "controls in a tail" "$(wl_cli logs nginx)" "$(printf 'GET /\\x1b]0;owned\\x07 \tdone\n\\u009b2J caf\303\251')"

# Following: the tail first, then what arrives, also after the file is emptied.
printf 'old 1\nold 2\n' > "$L/php_error.log"
# Run directly, so that $! is the follower itself.
"$(dirname "$WENDLOR_BIN")/wendlor" logs php -n 1 --follow > "$T/follow.out" 2>&1 &
FOLLOW=$!
expect_true "tail printed first" "wl_wait_for 'grep -qx \"old 2\" \"$T/follow.out\"'"
printf 'half ' >> "$L/php_error.log"
expect_true "a piece of a line is printed as it arrives" "wl_wait_for 'grep -q \"^half \$\" \"$T/follow.out\"'"
printf 'done\n' >> "$L/php_error.log"
expect_true "the rest follows" "wl_wait_for 'grep -qx \"half done\" \"$T/follow.out\"'"
# A character cut between two writes is printed whole; a control as an escape.
printf 'caf\303' >> "$L/php_error.log"
expect_true "the whole characters are printed" "wl_wait_for 'grep -q \"^caf\" \"$T/follow.out\"'"
printf '\251 \033[2J\n' >> "$L/php_error.log"
expect_true "escaped while following" "wl_wait_for 'grep -qF \"[2J\" \"$T/follow.out\"'"
: > "$L/php_error.log"
sleep 1
printf 'fresh\n' >> "$L/php_error.log"
expect_true "read again after truncation" "wl_wait_for 'grep -qx fresh \"$T/follow.out\"'"
kill "$FOLLOW"
wait "$FOLLOW" 2>/dev/null
expect_true "follower ended" "! kill -0 $FOLLOW"
expect_eq "follow output" "$(cat "$T/follow.out")" "old 2
half done
café \\x1b[2J
fresh"

expect_true "no panel for logs" "[ ! -e '$ROOT/.panel-url' ] && [ -z \"\$(wl_lock_holders)\" ]"
