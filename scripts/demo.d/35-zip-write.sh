# ZIP archives made and changed: create from the sample archive's files,
# add, replace, delete, copy raw, and the peers' verdict on each result.
set -euo pipefail
cd "$OUT"
show() { echo "\$ quarn $*"; "$QUARN" "$@"; }

"$QUARN" zip extract -q "$SAMPLES/archive.zip" -d files
show zip create made.zip files --leave-out files/docs/notes/
show zip create made.zip files || echo "(exit status $?: nothing was changed)"
echo "\$ unzip -tq made.zip   # the peer reads it"
unzip -tq made.zip

echo "a note written for the demo" > extra.txt
show zip add -v made.zip extra.txt
echo "a newer note" > extra.txt
show zip add -v made.zip extra.txt
show zip list made.zip

show zip delete made.zip --regex '.*\.bin' extra.txt
show zip delete made.zip no-such-entry || echo "(exit status $?: nothing was changed)"

show zip copy made.zip copy.zip --leave-out files/docs/
show zip list copy.zip
echo "\$ python3 -m zipfile -t copy.zip   # another peer"
python3 -m zipfile -t copy.zip && echo "python: ok"
