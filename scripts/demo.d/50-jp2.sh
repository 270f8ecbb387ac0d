#!/usr/bin/env bash
# JPEG 2000: a small generated picture coded at two levels through the codec
# module, described and decoded again.
set -euo pipefail
: "${QUARN:?}" "${OUT:?}"

python3 - "$OUT" <<'PY'
import math, sys
w, h = 160, 96
rgb = bytearray()
for y in range(h):
    for x in range(w):
        inside = (x - 100) ** 2 + (y - 40) ** 2 < 25 ** 2
        rgb += bytes((230 if inside else int(255 * x / w), 60 if inside else int(255 * y / h),
                      int(128 + 100 * math.sin(x / 8.0) * math.cos(y / 6.0))))
open(sys.argv[1] + "/scene.ppm", "wb").write(b"P6\n%d %d\n255\n" % (w, h) + rgb)
PY

cd "$OUT"
run() { echo "\$ quarn $*"; "$QUARN" "$@"; }
run jp2 encode scene.ppm scene.jp2 --level 10 --dpi 300
run jp2 encode scene.ppm tiny.jp2 --level 95
run jp2 info scene.jp2
run jp2 info --json tiny.jp2
run jp2 decode scene.jp2 scene-back.ppm
echo "$(ls -l scene.ppm scene.jp2 tiny.jp2 scene-back.ppm | awk '{print $5, $9}' | tr '\n' ' ')"
