#!/usr/bin/env bash
# Stream codecs: quarn deflate and quarn inflate in each format, over files
# and pipes, with gzip reading what quarn writes.
set -euo pipefail
: "${QUARN:?}" "${OUT:?}"

# Some text to work on: a few hundred KiB of made-up log lines.
for i in $(seq 1 4000); do
  echo "2026-12-31 08:$((i % 60)):$((i % 60)) worker-$((i % 7)) processed request $i in $((i % 97)) ms"
done > "$OUT/log.txt"
size() { stat -c %s "$1"; }
echo "log.txt: $(size "$OUT/log.txt") bytes"

for format in zlib gzip raw; do
  for level in 1 9; do
    "$QUARN" deflate --format "$format" -"$level" "$OUT/log.txt" "$OUT/log.$format$level"
    "$QUARN" inflate -f --format "$format" "$OUT/log.$format$level" "$OUT/back.txt"  # -f: replaces the last round's
    cmp -s "$OUT/log.txt" "$OUT/back.txt"
    echo "\$ quarn deflate --format $format -$level   -> $(size "$OUT/log.$format$level") bytes, inflates back unchanged"
  done
done

echo '$ quarn deflate --format gzip < log.txt | gzip -dc | cmp - log.txt'
"$QUARN" deflate --format gzip < "$OUT/log.txt" | gzip -dc | cmp - "$OUT/log.txt" && echo "gzip reads it"

echo '$ gzip -c log.txt | quarn inflate -v > back.txt'
gzip -c "$OUT/log.txt" | "$QUARN" inflate -v 2>&1 >"$OUT/back.txt"
cmp "$OUT/log.txt" "$OUT/back.txt" && echo "quarn reads gzip's"

echo '$ quarn inflate on damaged data'
cp "$OUT/log.zlib9" "$OUT/damaged"
printf '\xff\xff\xff\xff' | dd of="$OUT/damaged" bs=1 seek=40 conv=notrunc status=none
if "$QUARN" inflate "$OUT/damaged" "$OUT/damaged.out" 2>&1; then
  echo "unexpected success" >&2
  exit 1
else
  echo "exit status $? and no output file: $([[ -e "$OUT/damaged.out" ]] && echo present || echo absent)"
fi
