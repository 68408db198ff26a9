# The one automatic trust per root folder, into a temporary home's NSS database.
source "$(dirname "$0")/../lib.sh"

wl_setup
unset WENDLOR_NO_TRUST
wl_start
expect_true "asked marker written" "wl_wait_for '[ -s \"$ROOT/config/ssl/asked\" ]'"
expect_true "trusted after the first start" "wl_wait_for '[ -s \"$ROOT/config/ssl/trusted\" ]'"
expect_true "attempt logged" "wl_wait_log \"Trusting Wendlor's HTTPS certificate\""
expect_contains "in the NSS database" "$(certutil -L -d "sql:$HOME/.pki/nssdb")" "Wendlor Panel Local CA ("
expect_eq "state of the endpoint" "$(wl_api GET /api/ssl | jq -r .trusted)" true
wl_quit

# Once asked, a later start never tries again, even when the trust is gone.
rm -f "$ROOT/config/ssl/trusted"
asked=$(cat "$ROOT/config/ssl/asked")
wl_start
sleep 4
expect_true "no second attempt" "[ ! -e '$ROOT/config/ssl/trusted' ]"
expect_eq "asked marker unchanged" "$(cat "$ROOT/config/ssl/asked")" "$asked"
wl_quit

# Without certutil the trust fails with the package to install, and the page can try again.
rm -f "$ROOT/config/ssl/asked"
mkdir -p "$T/bin"
ln -s /usr/bin/* /usr/sbin/* "$T/bin/" 2>/dev/null
rm -f "$T/bin/certutil"
OLD_PATH=$PATH
export PATH=$T/bin
wl_start
expect_true "failure logged" "wl_wait_log 'HTTPS isn'\''t trusted yet (the certificate wasn'\''t trusted: certutil wasn'\''t found; install the libnss3-tools package).'"
expect_true "not marked trusted" "[ ! -e '$ROOT/config/ssl/trusted' ]"
wl_quit
export PATH=$OLD_PATH
