# ZIP archives: list, test, print one entry, extract.
set -euo pipefail
archive="$SAMPLES/archive.zip"
show() { echo "\$ quarn $*"; "$QUARN" "$@"; }
show zip list "$archive"
show zip list -v "$archive" 'docs/.*\.txt'
show zip test "$archive"
echo "\$ quarn zip cat $archive README.txt"
"$QUARN" zip cat "$archive" README.txt
show zip extract "$archive" -d "$OUT/archive" -x docs/notes/
echo "\$ find $OUT/archive -type f | sort"
(cd "$OUT/archive" && find . -type f | sort)
