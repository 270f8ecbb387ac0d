#!/usr/bin/env python3
"""Side-by-side timings of JPEG 2000 compression and decompression:
`quarn jp2 encode` / `quarn jp2 decode` (rows through libquarn's callbacks,
coded by the module liblwf_jp2.so) against opj_compress / opj_decompress,
the same OpenJPEG with the same settings (irreversible wavelet, one layer at
the same compression ratio, six resolutions, one tile).

The workload is a photo-like PPM (24 megapixels by default) made by
jpeg_bench_photo in a scratch folder. Each round runs every pair once, in
turn, so that both sides see the same machine state; the table gives
median wall times and the median of the per-round ratios (peer time / quarn
time: above 1 is faster). Decoding is timed against opj_decompress with one
thread and with all of them; the decoded pixels of both sides are compared.

  bench/jp2/compare.py [--build build/release] [--rounds 5] [--work DIR] [--size WxH]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def run(argv):
    start = time.perf_counter()
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def pixels(path):
    """The samples of a binary PGM/PPM, its header (and comments) skipped."""
    data = open(path, "rb").read()
    fields, at = [], 0
    while len(fields) < 4:
        while data[at:at + 1].isspace():
            at += 1
        if data[at:at + 1] == b"#":
            at = data.index(b"\n", at) + 1
            continue
        end = at
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[at:end])
        at = end
    return data[at + 1:]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--work", default=None, help="scratch folder (default: a new one in /dev/shm, removed after)")
    ap.add_argument("--size", default="6000x4000")
    args = ap.parse_args()

    quarn = os.path.join(args.build, "bin", "quarn")
    photo_tool = os.path.join(args.build, "bin", "jpeg_bench_photo")
    for p in (quarn, photo_tool):
        if not os.access(p, os.X_OK):
            sys.exit("missing %s: build the release preset first" % p)
    for p in ("opj_compress", "opj_decompress"):
        if not shutil.which(p):
            sys.exit("missing %s (Debian's libopenjp2-tools)" % p)
    scratch = "/dev/shm" if os.path.isdir("/dev/shm") else None
    work = args.work or tempfile.mkdtemp(prefix="quarn-jp2-bench-", dir=scratch)
    os.makedirs(work, exist_ok=True)
    w, h = (int(v) for v in args.size.split("x"))
    photo = os.path.join(work, "photo-%s.ppm" % args.size)
    if not os.path.exists(photo):
        subprocess.run([photo_tool, str(w), str(h), photo], check=True)
    f = lambda name: os.path.join(work, name)
    raw = w * h * 3
    cpus = os.cpu_count() or 1

    pairs = []
    for level in (30, 80):
        # What HBZCompressJP2 asks the module for at this level.
        target = raw // 693 * (100 - level) + 500
        ratio = raw / target
        pj, qj = f("opj-l%d.jp2" % level), f("quarn-l%d.jp2" % level)
        pairs.append(("encode level %d (ratio %.1f)" % (level, ratio),
                      ["opj_compress", "-i", photo, "-o", pj, "-I", "-r", "%.4f" % ratio, "-n", "6"],
                      [quarn, "jp2", "encode", photo, qj, "--level", str(level), "-f"],
                      None))
        for threads, tag in (("1", "1 thread"), ("ALL_CPUS", "%d threads" % cpus)):
            pd, qd = f("opj-l%d-%s.ppm" % (level, threads)), f("quarn-l%d.ppm" % level)
            pairs.append(("decode level %d, peer %s" % (level, tag),
                          ["opj_decompress", "-i", qj, "-o", pd, "-threads", threads],
                          [quarn, "jp2", "decode", qj, qd, "-f"],
                          (pd, qd)))

    walls = {name: ([], []) for name, *_ in pairs}
    ratios = {name: [] for name, *_ in pairs}
    for rnd in range(args.rounds + 1):  # one warm-up round, not counted
        for name, peer, ours, _ in pairs:
            if rnd % 2:
                tq, tp = run(ours), run(peer)
            else:
                tp, tq = run(peer), run(ours)
            if rnd > 0:
                walls[name][0].append(tp)
                walls[name][1].append(tq)
                ratios[name].append(tp / tq)

    print("JPEG 2000, %s photo-like image (%d MB PPM), %d rounds, %d cores, medians" %
          (args.size, os.path.getsize(photo) // 1000000, args.rounds, cpus))
    print("%-44s %9s %9s %8s  %s" % ("workload", "peer s", "quarn s", "ratio", "output"))
    for name, peer, ours, check in pairs:
        if check is None:
            note = "%d bytes (peer %d)" % (os.path.getsize(ours[4]), os.path.getsize(peer[4]))
        else:
            note = "identical pixels" if pixels(check[0]) == pixels(check[1]) else "DIFFERENT"
        print("%-44s %9.3f %9.3f %8.3f  %s" % (name, statistics.median(walls[name][0]),
                                                 statistics.median(walls[name][1]),
                                                 statistics.median(ratios[name]), note))
    print("targets: encoding ratio at least 0.95; decoding ratio above 1 against one thread")
    if not args.work:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
