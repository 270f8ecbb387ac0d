#!/usr/bin/env bash
# Writes the kept corpus of the deflate_gzip_file_fuzz target:
#
#   fuzz/deflate/make_gzip_seeds.sh      (re)writes fuzz/deflate/gzip_file_corpus/
#
# Made with gzip (-n, or -N on a file with a fixed time) and Python's zlib
# and gzip modules (fixed times), so a second run gives the same bytes.
# Change this script and rerun it rather than editing the seeds.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
out="$here/gzip_file_corpus"
mkdir -p "$out"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Text for the members.
for i in $(seq 1 300); do echo "line $i of the text that the gzip seeds hold"; done > "$work/text"

gzip -9 -n -c "$work/text" > "$out/gzip-n-text.gz"
# A header with the stored name and time (FNAME).
cp "$work/text" "$work/named.txt"
touch -d '2024-05-17 12:30:00 UTC' "$work/named.txt"
gzip -N -c "$work/named.txt" > "$out/gzip-name-and-time.gz"
# Two members, then the same with zero padding and with other bytes after.
{ gzip -n -c "$work/text"; printf 'second member\n' | gzip -n -c; } > "$out/two-members.gz"
{ cat "$out/two-members.gz"; head -c 64 /dev/zero; } > "$out/members-then-zeros.gz"
{ cat "$out/gzip-n-text.gz"; printf 'not another member'; } > "$out/member-then-garbage.gz"
# After a member: the magic bytes and nothing more, and one magic byte alone.
{ cat "$out/gzip-n-text.gz"; printf '\037\213'; } > "$out/member-then-magic.gz"
{ cat "$out/gzip-n-text.gz"; printf '\037'; } > "$out/member-then-one-byte.gz"
# Not gzip at all (copied unchanged), one and two bytes, the magic alone.
head -c 500 "$work/text" > "$out/not-gzip.txt"
printf '\037' > "$out/one-byte"
printf '\037\213' > "$out/magic-only"
# A member of an empty file.
gzip -n -c < /dev/null > "$out/empty-member.gz"

python3 - "$out" <<'PY'
import gzip, struct, sys, zlib, os
out = sys.argv[1]
text = b"".join(b"line %d of the text that the gzip seeds hold\n" % n for n in range(1, 301))
def put(name, data):
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
def member(data, level=6, strategy=zlib.Z_DEFAULT_STRATEGY):
    c = zlib.compressobj(level, zlib.DEFLATED, 31, 8, strategy)
    return c.compress(data) + c.flush()
good = gzip.compress(text, mtime=0)
# Cut in the deflate data, in the trailer, and in the header.
put("cut-in-data.gz", good[: len(good) // 2])
put("cut-in-trailer.gz", good[:-3])
put("cut-in-header.gz", good[:6])
# A wrong CRC-32, a wrong length, a damaged block.
bad = bytearray(good); bad[-8] ^= 0xFF; put("wrong-crc.gz", bytes(bad))
bad = bytearray(good); bad[-1] ^= 0x01; put("wrong-length.gz", bytes(bad))
bad = bytearray(good); bad[10] = 0xFF; bad[11] = 0xFF; put("damaged-block.gz", bytes(bad))
# A good member, then a damaged second one.
put("good-then-damaged.gz", good + bytes(bad))
# Stored blocks, Huffman-only and RLE strategies.
put("stored-blocks.gz", member(text * 3, level=0))
put("huffman-only.gz", member(text, strategy=zlib.Z_HUFFMAN_ONLY))
put("rle.gz", member(b"a" * 5000 + text, strategy=zlib.Z_RLE))
# Every optional header field: FEXTRA, FNAME, FCOMMENT, FHCRC.
raw = zlib.compressobj(6, zlib.DEFLATED, -15)
body = raw.compress(text[:400]) + raw.flush()
header = b"\x1f\x8b\x08" + bytes([0x02 | 0x04 | 0x08 | 0x10]) + struct.pack("<I", 0) + b"\x00\x03"
header += struct.pack("<H", 6) + b"AB\x02\x00xy" + b"name.txt\x00" + b"a comment\x00"
header += struct.pack("<H", zlib.crc32(header) & 0xFFFF)
trailer = struct.pack("<II", zlib.crc32(text[:400]), 400)
put("all-header-fields.gz", header + body + trailer)
# Reserved flag bits set (refused by inflate).
bad = bytearray(good); bad[3] |= 0xE0; put("reserved-flags.gz", bytes(bad))
# Bytes that expand a lot (a 1 MiB run of one byte).
put("long-run.gz", member(b"\0" * (1 << 20), level=9))
PY
echo "$(ls "$out" | wc -l) seeds in $out"
