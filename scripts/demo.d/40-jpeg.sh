#!/usr/bin/env bash
# JPEG: a small generated picture compressed, described and decoded again,
# in colour and as CMYK, with an embedded EXIF block.
set -euo pipefail
: "${QUARN:?}" "${OUT:?}"

# A 160 x 96 picture with gradients and a disc, as PPM and as CMYK PAM, and
# a minimal EXIF block (a TIFF structure holding one description).
python3 - "$OUT" <<'PY'
import math, struct, sys
out = sys.argv[1]
w, h = 160, 96
rgb = bytearray()
for y in range(h):
    for x in range(w):
        inside = (x - 60) ** 2 + (y - 50) ** 2 < 30 ** 2
        r = 200 if inside else int(255 * x / w)
        g = 80 if inside else int(255 * y / h)
        b = int(128 + 100 * math.sin(x / 9.0) * math.cos(y / 7.0))
        rgb += bytes((r, g, b))
open(out + "/picture.ppm", "wb").write(b"P6\n%d %d\n255\n" % (w, h) + rgb)
cmyk = bytearray()
for i in range(0, len(rgb), 3):
    r, g, b = rgb[i:i + 3]
    k = 255 - max(r, g, b)
    cmyk += bytes((255 - r - k, 255 - g - k, 255 - b - k, k))
open(out + "/picture.pam", "wb").write(
    b"P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL 255\nTUPLTYPE CMYK\nENDHDR\n" % (w, h) + cmyk)
text = b"demo picture\0"
tiff = b"II*\0" + struct.pack("<IH", 8, 1) + struct.pack("<HHII", 0x010E, 2, len(text), 26) + b"\0\0\0\0" + text
open(out + "/exif.bin", "wb").write(tiff)
PY

cd "$OUT"
run() { echo "\$ quarn $*"; "$QUARN" "$@"; }
run jpeg encode picture.ppm picture.jpg --quality 85 --dpi 150 --exif exif.bin
run jpeg info picture.jpg
run jpeg decode picture.jpg small.ppm --scale 2 --exif-out exif-out.bin
head -c 15 small.ppm | head -2 | tr '\n' ' '; echo "... ($(wc -c < small.ppm) bytes)"
cmp exif.bin exif-out.bin && echo "EXIF block came back unchanged"
run jpeg encode picture.pam picture-cmyk.jpg --progressive --full-chroma
run jpeg info --json picture-cmyk.jpg
run jpeg decode picture-cmyk.jpg back.pam
echo "$(ls -l picture.ppm picture.jpg picture-cmyk.jpg | awk '{print $5, $9}' | tr '\n' ' ')"
