#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the unit tests, the
# black-box tests against the real servers, the browser tests, and the unit
# tests once more under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=$(nproc)

bash scripts/install-deps.sh --with-tests
bash scripts/test-user.sh >/dev/null
if [ -f tests/web/package.json ]; then
  (cd tests/web && npm install --no-audit --no-fund --loglevel=error)
fi

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$JOBS"
# Most tests wait on servers more than they compute: four at a time even on two cores.
ctest --test-dir build --output-on-failure -j4

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DWENDLOR_SANITIZE=ON
cmake --build build-asan -j"$JOBS" --target wendlor_tests
ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j"$JOBS" -R '^[A-Z]'
