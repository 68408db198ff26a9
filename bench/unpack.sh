#!/usr/bin/env bash
# Unpacks a Node.js-sized tarball (about 6,000 files, 150 MB unpacked) through
# the component installer's unpack and swap, and with `tar -xf` in the same
# run. Target: at least 0.8x tar's speed, peak memory flat (not growing with
# the archive).
# Usage: bench/unpack.sh [build folder] (builds the wendlor_bench_unpack target)
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
cmake --build "$build" --target wendlor_bench_unpack -j4 >/dev/null
T=$(mktemp -d /tmp/wlbench.XXXXXX)
trap 'rm -rf "$T"' EXIT
/usr/bin/python3 - "$T/node.tar.gz" <<'PY'
import io, os, random, sys, tarfile
random.seed(7)
words = [''.join(random.choice('abcdefghijklmnopqrstuvwxyz_') for _ in range(random.randint(2, 12))) for _ in range(4000)]
top = 'node-v22.0.0-linux-x64/'
with tarfile.open(sys.argv[1], 'w:gz', compresslevel=6) as t:
    def add(name, data, mode=0o644):
        ti = tarfile.TarInfo(top + name); ti.size = len(data); ti.mode = mode
        t.addfile(ti, io.BytesIO(data))
    add('bin/node', os.urandom(40 << 20), 0o755)  # one big binary, as in the real archive
    for i in range(6000):
        text = ' '.join(random.choice(words) for _ in range(random.randint(500, 3500)))
        add('lib/node_modules/pkg%d/file%d.js' % (i % 400, i), text.encode())
    link = tarfile.TarInfo(top + 'bin/npm'); link.type = tarfile.SYMTYPE
    link.linkname = '../lib/node_modules/pkg0/file0.js'; t.addfile(link)
PY
echo "archive: $(du -m "$T/node.tar.gz" | cut -f1) MB packed"
best_tar=999 best_panel=999 peak=0
for round in 1 2 3; do
  rm -rf "$T/tar" "$T/root"; mkdir -p "$T/tar" "$T/root"
  sync
  s=$(date +%s.%N); tar -xf "$T/node.tar.gz" -C "$T/tar"; e=$(date +%s.%N)
  t=$(awk -v s="$s" -v e="$e" 'BEGIN { print e - s }')
  read -r p mem < <("$build/wendlor_bench_unpack" "$T/node.tar.gz" "$T/root")
  diff -r "$T/tar/node-v22.0.0-linux-x64" "$T/root/node" >/dev/null || { echo "the two trees differ"; exit 1; }
  printf 'round %d: tar -xf %.2f s, panel %.2f s, panel peak memory %d KiB\n' "$round" "$t" "$p" "$mem"
  best_tar=$(awk -v a="$best_tar" -v b="$t" 'BEGIN { print (b < a) ? b : a }')
  best_panel=$(awk -v a="$best_panel" -v b="$p" 'BEGIN { print (b < a) ? b : a }')
  [ "$mem" -gt "$peak" ] && peak=$mem
done
awk -v p="$best_panel" -v t="$best_tar" -v m="$peak" 'BEGIN {
  r = t / p
  printf "best: tar %.2f s, panel %.2f s, speed ratio %.2f (target >= 0.80); peak memory %.1f MB\n", t, p, r, m / 1024
  exit !(r >= 0.8)
}'
