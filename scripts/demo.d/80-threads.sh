#!/usr/bin/env bash
# All cores: quarn gzip, zip create and zip extract on every core by default,
# with the same bytes and the same files as on one thread.
set -euo pipefail
: "${QUARN:?}" "${OUT:?}"
cd "$OUT"
cores=$(nproc)
echo "cores: $cores"

# About 8 MB of made-up log lines, and a folder of files cut from them.
for i in $(seq 1 100000); do
  echo "2026-12-31 09:$((i % 60)):$((i % 60)) render-$((i % 13)) tile $i done in $((i % 211)) ms"
done > big.log
mkdir -p tree/a tree/b
split -b 200k -a 3 big.log tree/a/part.
split -b 1300k -a 2 big.log tree/b/chunk.
echo "big.log: $(stat -c %s big.log) bytes; tree/: $(find tree -type f | wc -l) files"
# The records keep each file's access time too, which reading the files
# for the first archive may change: each archive starts from the same one.
same_times() { touch -a -d '2026-12-31 10:00:00' tree/*/*; }

echo '$ quarn gzip -c big.log > all.gz; quarn gzip -p 1 -c big.log > one.gz'
"$QUARN" gzip -c big.log > all.gz
"$QUARN" gzip -p 1 -c big.log > one.gz
cmp all.gz one.gz && echo "the same bytes on $cores threads and on one ($(stat -c %s all.gz) bytes)"
gzip -dc all.gz | cmp - big.log && echo "gzip reads it back unchanged"

echo '$ quarn zip create -q all.zip tree; quarn zip create -q -j 1 one.zip tree'
same_times && "$QUARN" zip create -q all.zip tree
same_times && "$QUARN" zip create -q -j 1 one.zip tree
cmp all.zip one.zip && echo "the same archive on $cores threads and on one"
unzip -tq all.zip

echo '$ quarn zip extract -q all.zip -d out; quarn zip extract -q -j 1 all.zip -d out1'
"$QUARN" zip extract -q all.zip -d out
"$QUARN" zip extract -q -j 1 all.zip -d out1
diff -r out out1 && diff -r out/tree tree && echo "the same files either way, equal to tree/"
