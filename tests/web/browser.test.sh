#!/usr/bin/env bash
# The panel page's browser tests: Debian's Chromium, driven by playwright-core,
# against the built panel (WENDLOR_BIN): those of the test files named as
# arguments, else all of them.
cd "$(dirname "$0")" || exit 1
missing=
[ -d node_modules/playwright-core ] || missing="tests/web/node_modules/playwright-core (run npm install in tests/web)"
[ -x /usr/bin/chromium ] || missing="${missing:+$missing and }/usr/bin/chromium (apt-get install chromium)"
if [ -n "$missing" ]; then
  if [ -n "${CI:-}" ]; then
    echo "browser tests can't run: missing $missing"
    exit 1
  fi
  echo "skipped: the browser tests need $missing"
  exit 0
fi
exec node index.js "$@"
