#!/usr/bin/env bash
# What a killed panel left half-written under backups/ is gone once the panel
# starts: temporary dumps and archives in any folder, one inside a finished
# day of the daily backup, and a day built aside that never got its name.
# Finished backups stay; links are not followed, and a deleted site's own
# files are not looked into.
source "$(dirname "$0")/../lib.sh"
wl_setup
B=$ROOT/backups
R=0123456789abcdef0123456789abcdef  # the random part of a temporary name
mkdir -p "$B/databases/daily/2024-01-01" "$B/databases/daily/.2024-01-02.part-$R" "$B/sites" "$B/postgres" \
  "$B/deleted/blog-20240101-000000" "$T/outside"
gone=(
  "$B/databases/.shop-20240101-000000.sql.part-$R"
  "$B/databases/daily/2024-01-01/.blog-20240101-000000.sql.part-$R"
  "$B/databases/daily/.2024-01-02.part-$R"
  "$B/sites/.blog-20240101-000000.zip.part-$R"
  "$B/postgres/.app-20240101-000000.sql.part-a1b2c3d4e5f6"
)
kept=(
  "$B/databases/shop-20240101-000000.sql"
  "$B/databases/daily/2024-01-01/shop-20240101-000000.sql"
  "$B/sites/blog-20240101-000000.zip"
  "$B/databases/.my-notes.part-two"
  "$B/deleted/blog-20240101-000000/.cache.part-$R"
  "$T/outside/.shop.sql.part-$R"
  "$T/outside/target"
)
for f in "${gone[@]}" "${kept[@]}"; do
  [ -d "$f" ] && f=$f/shop-20240101-000000.sql
  echo data > "$f"
done
ln -s "$T/outside" "$B/databases/linked"
ln -s "$T/outside/target" "$B/.evil.part-$R"
kept+=("$B/databases/linked" "$B/.evil.part-$R")

wl_start
for f in "${gone[@]}"; do
  expect_true "left over after the start: ${f#"$ROOT"/}" "[ ! -e '$f' ] && [ ! -L '$f' ]"
done
for f in "${kept[@]}"; do
  expect_true "kept: ${f#"$ROOT"/}" "[ -e '$f' ] || [ -L '$f' ]"
done
expect_eq "the link's target is untouched" "$(cat "$T/outside/target")" data
wl_quit
