#!/usr/bin/env bash
# quarn gzip / quarn gunzip on a generated text file: files, pipes, several
# members, and the refusals.
set -euo pipefail
cd "$OUT"
q() { echo "\$ quarn $*"; "$QUARN" "$@"; }

seq 1 50000 | sed 's/$/ lines of sample text for the gzip demo/' > notes.txt
cp notes.txt original.txt
ls -l notes.txt | awk '{print "notes.txt:", $5, "bytes"}'

q gzip -v notes.txt
ls -l notes.txt.gz | awk '{print "notes.txt.gz:", $5, "bytes"}'
echo "\$ gzip -t notes.txt.gz   # the peer reads it"
gzip -t notes.txt.gz && echo "gzip: ok"

echo "\$ quarn gzip -k original.txt; quarn gzip original.txt   # refuses to overwrite"
"$QUARN" gzip -k original.txt
"$QUARN" gzip original.txt || echo "(exit status $?)"

q gunzip -v notes.txt.gz
cmp notes.txt original.txt && echo "notes.txt is back, byte for byte"

echo "\$ (gzip -9 -c notes.txt; gzip -1 -c notes.txt) | quarn gunzip | wc -l   # two members"
(gzip -9 -c notes.txt; gzip -1 -c notes.txt) | "$QUARN" gunzip | wc -l

echo "\$ quarn gunzip -c original.txt.gz | head -2"
"$QUARN" gunzip -c original.txt.gz | sed -n 1,2p

echo "\$ head -c 2000 original.txt.gz > cut.gz; quarn gunzip cut.gz"
head -c 2000 original.txt.gz > cut.gz
"$QUARN" gunzip cut.gz || echo "(exit status $?)"
echo "\$ cp original.txt plain.gz; quarn gunzip plain.gz"
cp original.txt plain.gz
"$QUARN" gunzip plain.gz || echo "(exit status $?)"
