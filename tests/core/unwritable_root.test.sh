#!/usr/bin/env bash
# A background panel whose root folder its user can't write: nobody could find
# it without its address file, so it must end at once with the reason instead
# of serving unseen (and every client starting yet another one).
source "$(dirname "$0")/../lib.sh"
wl_setup
user=$(bash "$(dirname "$0")/../../scripts/test-user.sh")

mkdir -p "$T/bin"
cp "$WENDLOR_BIN" "$T/bin/wendlor-panel"
chmod 755 "$T/bin" "$T/bin/wendlor-panel"
chown -R "$user" "$HOME"
# The root folder and its settings stay root's: readable, not writable.

cd "$T" || exit 1
timeout 20 runuser -u "$user" -- env -u WENDLOR_FOREGROUND HOME="$HOME" PATH="$PATH" WENDLOR_ROOT="$ROOT" WENDLOR_NO_WINDOW=1 \
  WENDLOR_NO_TRUST=1 "$T/bin/wendlor-panel" --serve > "$T/serve.out" 2> "$T/serve.err"
status=$?
expect_eq "background panel ends with a failure" "$status" 1
expect_contains "it says why" "$(cat "$T/serve.err")" \
  "Wendlor Panel: Wendlor Panel couldn't start: open $ROOT/.panel-url: permission denied"
expect_true "no panel left on this root" "! pgrep -f -- '$T/bin/wendlor-panel'"
expect_true "no address file" "[ ! -e '$ROOT/.panel-url' ]"
