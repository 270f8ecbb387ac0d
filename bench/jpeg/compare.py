#!/usr/bin/env python3
"""Side-by-side timings of JPEG compression and decompression: `quarn jpeg
encode` / `quarn jpeg decode` (rows and blocks through the library's
callbacks) against cjpeg / djpeg, the same libjpeg with the same settings.

The workload is a 24-megapixel (6000 x 4000) photo-like PPM made by
jpeg_bench_photo in a scratch folder. Each round runs every pair once, in
turn, so that both sides see the same machine state; the table gives median
processor times (user + system, which a busy machine disturbs less than wall
time), the median of the per-round speed ratios (peer time / quarn time: 1.0
is as fast, above 1 faster), and the same ratio for wall time. Outputs are checked too: decoded
pixels must be identical, and the compressed files identical after the JFIF
marker (cjpeg states no density unit, quarn states dots per inch).

Then jpeg_callbacks_bench measures the same compression and decompression
in-process, the library through its callbacks beside a plain libjpeg loop
with 4096-byte blocks, free of process start-up and file system noise.

  bench/jpeg/compare.py [--build build/release] [--rounds 9] [--work DIR]
"""
import argparse
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def run(argv):
    """Wall time and processor time (user + system) of one run."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def after_jfif(path):
    data = open(path, "rb").read()
    assert data[2:4] == b"\xff\xe0", path
    return data[4 + (data[4] << 8 | data[5]):]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    ap.add_argument("--rounds", type=int, default=9)
    ap.add_argument("--work", default=None, help="scratch folder (default: a new one in /dev/shm, removed after)")
    ap.add_argument("--size", default="6000x4000")
    args = ap.parse_args()

    quarn = os.path.join(args.build, "bin", "quarn")
    photo_tool = os.path.join(args.build, "bin", "jpeg_bench_photo")
    for p in (quarn, photo_tool):
        if not os.access(p, os.X_OK):
            sys.exit("missing %s: build the release preset first" % p)
    # A memory file system when there is one: disk write-back would disturb
    # whichever program runs next.
    scratch = "/dev/shm" if os.path.isdir("/dev/shm") else None
    work = args.work or tempfile.mkdtemp(prefix="quarn-jpeg-bench-", dir=scratch)
    os.makedirs(work, exist_ok=True)
    w, h = args.size.split("x")
    photo = os.path.join(work, "photo-%s.ppm" % args.size)
    if not os.path.exists(photo):
        subprocess.run([photo_tool, w, h, photo], check=True)
    f = lambda name: os.path.join(work, name)

    # name, peer command, quarn command, files whose equality is checked
    pairs = []
    for label, peer_opts, our_opts in [
        ("q90 baseline", [], []),
        ("q90 progressive", ["-progressive"], ["--progressive"]),
        ("q75 4:4:4 optimised", ["-sample", "1x1", "-optimize"], ["--full-chroma", "--optimize"]),
    ]:
        q = "75" if label.startswith("q75") else "90"
        tag = label.replace(" ", "-").replace(":", "")
        pj, qj = f("cjpeg-%s.jpg" % tag), f("quarn-%s.jpg" % tag)
        pairs.append(("compress " + label,
                      ["cjpeg", "-quality", q] + peer_opts + ["-outfile", pj, photo],
                      [quarn, "jpeg", "encode", photo, qj, "--quality", q, "-f"] + our_opts,
                      ("jpeg", pj, qj)))
        pd, qd = f("djpeg-%s.ppm" % tag), f("quarn-%s.ppm" % tag)
        pairs.append(("decompress " + label,
                      ["djpeg", "-pnm", "-outfile", pd, pj],
                      [quarn, "jpeg", "decode", pj, qd, "-f"],
                      ("same", pd, qd)))
    for label in ("1/4",):
        pj = f("cjpeg-q90-baseline.jpg")
        pd, qd = f("djpeg-quarter.ppm"), f("quarn-quarter.ppm")
        pairs.append(("decompress q90 baseline at " + label,
                      ["djpeg", "-pnm", "-scale", label, "-outfile", pd, pj],
                      [quarn, "jpeg", "decode", pj, qd, "--scale", "4", "-f"],
                      ("same", pd, qd)))

    times = {name: ([], []) for name, *_ in pairs}
    ratios = {name: [] for name, *_ in pairs}
    wall_ratios = {name: [] for name, *_ in pairs}
    # One warm-up round, not counted.
    for rnd in range(args.rounds + 1):
        for name, peer, ours, _ in pairs:
            # Who goes first alternates, so that neither side always runs
            # behind the other's writes.
            if rnd % 2:
                wq, tq = run(ours)
                wp, tp = run(peer)
            else:
                wp, tp = run(peer)
                wq, tq = run(ours)
            if rnd > 0:
                times[name][0].append(tp)
                times[name][1].append(tq)
                ratios[name].append(tp / tq)
                wall_ratios[name].append(wp / wq)

    print("JPEG, %s photo-like image (%d MB PPM), %d rounds, medians" %
          (args.size, os.path.getsize(photo) // 1000000, args.rounds))
    print("%-40s %10s %10s %8s %8s  %s" % ("workload", "peer cpu", "quarn cpu", "ratio", "wall", "output"))
    worst = None
    for name, peer, ours, check in pairs:
        kind, a, b = check
        if kind == "jpeg":
            same = after_jfif(a) == after_jfif(b)
            note = "identical after JFIF, %d bytes" % os.path.getsize(b) if same else "DIFFERENT"
        else:
            same = open(a, "rb").read() == open(b, "rb").read()
            note = "identical pixels" if same else "DIFFERENT"
        r = statistics.median(ratios[name])
        worst = r if worst is None else min(worst, r)
        print("%-40s %10.3f %10.3f %8.3f %8.3f  %s (%s)" % (
            name, statistics.median(times[name][0]), statistics.median(times[name][1]), r,
            statistics.median(wall_ratios[name]), note, os.path.basename(peer[0])))

    bench = os.path.join(args.build, "bin", "jpeg_callbacks_bench")
    if os.access(bench, os.X_OK):
        out = subprocess.run([bench, "--pairs", str(args.rounds)], check=True, capture_output=True, text=True).stdout
        print()
        print("in-process, same image in memory, %d interleaved rounds, median thread processor time" % args.rounds)
        print("%-40s %10s %10s %8s" % ("workload", "libjpeg ms", "quarn ms", "ratio"))
        for line in out.split("\n"):
            if line:
                what, plain, ours, ratio = line.split()
                worst = min(worst, float(ratio))
                print("%-40s %10s %10s %8.3f" % (what + " q90 baseline", plain, ours, float(ratio)))
    print("lowest median ratio %.3f (target at least 0.95)" % worst)
    if not args.work:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
