#!/usr/bin/env bash
# A 500 MB download from a fixture server on 127.0.0.1, once with curl -o and
# once through the panel's HTTP client into downloads/, in the same run.
# Target: the panel at least 0.9x curl's rate, its resident memory growing by
# under 16 MB while it streams.
# Usage: bench/download.sh [build folder] (builds the wendlor_bench_download target)
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
cmake --build "$build" --target wendlor_bench_download -j4 >/dev/null
T=$(mktemp -d /tmp/wlbench.XXXXXX)
trap 'kill "$srv" 2>/dev/null; rm -rf "$T"' EXIT
mkdir -p "$T/www" "$T/root"
head -c 500000000 /dev/urandom > "$T/www/big.bin"
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
/usr/bin/python3 -m http.server "$port" --bind 127.0.0.1 --directory "$T/www" >/dev/null 2>&1 &
srv=$!
for _ in $(seq 50); do curl -sf -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.1; done
url="http://127.0.0.1:$port/big.bin"

best_curl=0 best_panel=0 mem=0
for round in 1 2 3; do
  c=$(curl -s -o "$T/curl.bin" -w '%{speed_download}' "$url")
  read -r bytes secs grew < <("$build/wendlor_bench_download" "$url" "$T/root")
  p=$(awk -v b="$bytes" -v s="$secs" 'BEGIN { printf "%.0f", b / s }')
  cmp -s "$T/curl.bin" "$T/root/downloads/big.bin" || { echo "the two downloads differ"; exit 1; }
  printf 'round %d: curl %.1f MB/s, panel %.1f MB/s, panel memory +%d KiB\n' "$round" \
    "$(awk -v x="$c" 'BEGIN { print x / 1e6 }')" "$(awk -v x="$p" 'BEGIN { print x / 1e6 }')" "$grew"
  best_curl=$(awk -v a="$best_curl" -v b="$c" 'BEGIN { print (b > a) ? b : a }')
  best_panel=$(awk -v a="$best_panel" -v b="$p" 'BEGIN { print (b > a) ? b : a }')
  [ "$grew" -gt "$mem" ] && mem=$grew
  rm -f "$T/curl.bin" "$T/root/downloads/big.bin"
done
awk -v p="$best_panel" -v c="$best_curl" -v m="$mem" 'BEGIN {
  r = p / c
  printf "best: curl %.1f MB/s, panel %.1f MB/s, ratio %.2f (target >= 0.90); memory growth %.1f MB (target < 16)\n", c / 1e6, p / 1e6, r, m / 1024
  exit !(r >= 0.9 && m < 16 * 1024)
}'
