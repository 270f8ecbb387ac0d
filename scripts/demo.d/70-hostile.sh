# Archives made to do harm: a symbolic link already in the target folder
# that leads out of it, and entries that share their data so that a 52 KB
# archive would expand to 1,000 MiB. Nothing is written outside the folder,
# nothing is expanded, and each refusal is named.
set -euo pipefail
cd "$OUT"
mkdir hostile && cd hostile
status() { "$@" 2>&1 && echo "(exit status 0)" || echo "(exit status $?)"; }
say() { echo "\$ $*"; }

mkdir -p target outside src/link
echo "not to be touched" > outside/victim.txt
ln -s ../outside target/link
ln -s ../outside/victim.txt target/readme.txt
echo "through the link" > src/link/pwn.txt
echo "a readme" > src/readme.txt
(cd src && zip -q ../planted.zip link/pwn.txt readme.txt)
say "ls -l target; quarn zip extract -o planted.zip -d target"
ls -l target | tail -n +2
status "$QUARN" zip extract -o planted.zip -d target
echo "outside/: $(ls outside); victim.txt: $(cat outside/victim.txt)"
echo "target/readme.txt is now $(stat -c %F target/readme.txt): $(cat target/readme.txt)"

# One local header of 1 MiB of zeros, and 1,000 directory records that all
# point at it.
python3 - <<'PY'
import struct, zlib
data = b"\0" * (1 << 20)
c = zlib.compressobj(9, zlib.DEFLATED, -15)
packed = c.compress(data) + c.flush()
crc = zlib.crc32(data)
body = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 8, 0, 0x21, crc, len(packed), len(data), 1, 0) + b"a" + packed
names = [b"f%04d" % i for i in range(1000)]
cd = b"".join(struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 8, 0, 0x21, crc, len(packed), len(data),
                          len(n), 0, 0, 0, 0, 0, 0) + n for n in names)
end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1000, 1000, len(cd), len(body), 0)
open("bomb.zip", "wb").write(body + cd + end)
PY
say "ls -l bomb.zip; quarn zip extract -q bomb.zip -d bomb 2>&1 | tail -3; du -sh bomb"
ls -l bomb.zip | awk '{print $5, $9}'
status "$QUARN" zip extract -q bomb.zip -d bomb 2>&1 | tail -3
du -sh bomb
