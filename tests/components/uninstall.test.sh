# Uninstall from the page's endpoint: the panel runs in a mount namespace of
# its own where a temporary file is bound over /etc/hosts, with a temporary
# HOME; it cleans up, keeps the sites on request and quits.
source "$(dirname "$0")/../lib.sh"

wl_setup
unset XDG_CONFIG_HOME
real_hosts_sum=$(sha256sum /etc/hosts)

printf '127.0.0.1 localhost\r\n\r\n# Wendlor Panel start\r\n127.0.0.1 blog.test www.blog.test\r\n# Wendlor Panel end\r\n\r\n10.0.0.1 nas\r\n' > "$T/hosts"
mkdir -p "$ROOT/htdocs/blog" "$ROOT/data/mysql" "$ROOT/backups/sites" "$ROOT/apache/bin" \
  "$ROOT/php.old-1700000000" "$ROOT/node.new" "$HOME/.config/autostart"
echo hi > "$ROOT/htdocs/blog/index.html"
echo mine > "$ROOT/my-notes.txt"
echo '[Desktop Entry]' > "$HOME/.config/autostart/com.wendlor.panel.desktop"

# The panel's own PID stays the one the test waits for: unshare and sh exec.
mkdir -p "$T/bin"
cat > "$T/bin/in-namespace" <<SH
#!/bin/sh
exec unshare -m --propagation private sh -c 'mount --bind "\$0" /etc/hosts && exec "\$1"' "$T/hosts" "$WENDLOR_BIN"
SH
chmod 755 "$T/bin/in-namespace"
real_bin=$WENDLOR_BIN
WENDLOR_BIN=$T/bin/in-namespace
wl_start
WENDLOR_BIN=$real_bin

wl_call GET /api/uninstall
expect_contains "GET is refused" "$BODY" "use POST"
for body in '' 'yes' '{"KeepSites":"yes"}'; do
  wl_call POST /api/uninstall "$body"
  expect_eq "[$body] refused" "$STATUS" 400
done
expect_true "refused requests started nothing" "[ -d '$ROOT/apache' ] && kill -0 $PANEL_PID"

wl_call POST /api/uninstall '{"keepsites":true}'
expect_eq "uninstall accepted" "$BODY" '{"ok":true}'
wl_call POST /api/uninstall '{"KeepSites":false}'
expect_eq "second request status" "$STATUS" 400
expect_contains "second request turned away" "$BODY" "already being uninstalled"

expect_true "the panel quits" "wl_wait_for '! kill -0 $PANEL_PID'"
wait "$PANEL_PID" 2>/dev/null
PANEL_PID=

expect_eq "root folder keeps the sites and the user's file" "$(ls -A "$ROOT" | tr '\n' ' ')" "backups data htdocs my-notes.txt "
expect_eq "site content kept" "$(cat "$ROOT/htdocs/blog/index.html")" hi
expect_eq "hosts block gone, carriage returns kept" "$(od -c "$T/hosts")" \
  "$(printf '127.0.0.1 localhost\r\n10.0.0.1 nas\r\n' | od -c)"
expect_true "login item removed" "[ ! -e '$HOME/.config/autostart/com.wendlor.panel.desktop' ]"
expect_eq "the real hosts file untouched" "$(sha256sum /etc/hosts)" "$real_hosts_sum"
