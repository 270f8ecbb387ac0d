# What the tool refuses, and what it says instead of keeping quiet: outputs
# that are there already, trailing garbage, entries that cannot be read
# here, existing files on extraction, damaged JPEG data. Every step shows
# the exit status it ends with.
set -euo pipefail
cd "$OUT"
mkdir refusals && cd refusals
status() { "$@" 2>&1 && echo "(exit status 0)" || echo "(exit status $?)"; }
say() { echo "\$ $*"; }

seq 1 20000 > numbers.txt
echo "keep me" > packed.z
say "quarn deflate numbers.txt packed.z     # packed.z is there already"
status "$QUARN" deflate numbers.txt packed.z
echo "packed.z still holds: $(cat packed.z)"
say "quarn deflate -f numbers.txt packed.z"
status "$QUARN" deflate -f numbers.txt packed.z

say "(gzip -c numbers.txt; echo junk) | quarn gunzip -c | wc -l"
(gzip -c numbers.txt; echo junk) | "$QUARN" gunzip -c 2>&1 | wc -l

# An archive with an entry this library cannot read (bzip2), made by Python.
python3 - <<'PY'
import zipfile
with zipfile.ZipFile("mixed.zip", "w") as z:
    z.writestr("readme.txt", "plain deflate\n", compress_type=zipfile.ZIP_DEFLATED)
    z.writestr("data.bz2.txt", "bzip2 inside\n" * 100, compress_type=zipfile.ZIP_BZIP2)
PY
say "quarn zip list mixed.zip"
status "$QUARN" zip list mixed.zip
say "quarn zip test -q mixed.zip"
status "$QUARN" zip test -q mixed.zip

say "quarn zip extract -q mixed.zip -d out readme.txt; twice; then with -n and -o"
"$QUARN" zip extract -q mixed.zip -d out readme.txt 2>&1
echo "changed by hand" > out/readme.txt
status "$QUARN" zip extract -q mixed.zip -d out readme.txt
status "$QUARN" zip extract -n mixed.zip -d out readme.txt
echo "out/readme.txt: $(cat out/readme.txt)"
status "$QUARN" zip extract -q -o mixed.zip -d out readme.txt
echo "out/readme.txt: $(cat out/readme.txt)"

# Times survive a trip between time zones: an archive made by zip with
# TZ=UTC, extracted with TZ=Asia/Tokyo.
echo "made at noon" > noon.txt
touch -d '2026-06-01 12:00:01 UTC' noon.txt
TZ=UTC zip -q noon.zip noon.txt
say "TZ=Asia/Tokyo quarn zip extract -q noon.zip -d tokyo"
TZ=Asia/Tokyo "$QUARN" zip extract -q noon.zip -d tokyo 2>&1
echo "mtime: $(TZ=UTC stat -c %y tokyo/noon.txt | cut -c1-19) UTC (the file's was 2026-06-01 12:00:01)"

# A JPEG cut short decodes as far as it goes, with the decoder's warning.
printf 'P5\n64 64\n255\n' > grey.pgm
head -c 4096 /dev/urandom >> grey.pgm
"$QUARN" jpeg encode grey.pgm grey.jpg
head -c 1500 grey.jpg > cut.jpg
say "quarn jpeg decode cut.jpg cut.pgm"
status "$QUARN" jpeg decode cut.jpg cut.pgm
