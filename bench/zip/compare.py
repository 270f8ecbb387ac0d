#!/usr/bin/env python3
"""Side-by-side timings of ZIP listing and extraction: the quarn tool against
unzip, zipinfo, Python's zipfile, bsdtar and a bare zlib extraction loop.

Workloads are made with Info-ZIP zip in a scratch folder (kept between runs
under --work, made again with --fresh):
  many.zip   100,000 small files (listing, and extracting many small files)
  mixed.zip  about 400 MB of mixed content: text, binary, incompressible

Each command runs --repeat times; the table shows medians, the ratio of
quarn's median to each peer's, and peak resident memory (from GNU time).

Extraction runs `quarn zip extract -j N` for N in 1, 2, 4, 8 and every core
this process may run on, beside unzip, bsdtar and the bare loop (each on
one thread): each quarn row gives its ratio to the best of those peers and
its speed-up over -j 1. Targets: 100,000 small files on every core at most
half the best peer's time; -j 1 as before against the bare loop.

  bench/zip/compare.py [--build build/release] [--repeat 5] [--work DIR] [--only list|extract]
"""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def make_many(folder, count):
    src = os.path.join(folder, "many")
    rng = random.Random(1)
    words = [b"alpha", b"beta", b"gamma", b"delta", b"pixel", b"layer", b"brush", b"canvas"]
    for i in range(count):
        sub = os.path.join(src, "d%03d" % (i // 1000))
        if i % 1000 == 0:
            os.makedirs(sub, exist_ok=True)
        size = rng.randint(0, 2048)
        data = b" ".join(rng.choice(words) for _ in range(size // 6))
        with open(os.path.join(sub, "f%06d.txt" % i), "wb") as f:
            f.write(data)
    return src


def make_mixed(folder, total):
    """About `total` bytes of archive: mostly incompressible data, the rest
    structured binary and text that deflate shrinks."""
    src = os.path.join(folder, "mixed")
    os.makedirs(src, exist_ok=True)
    rng = random.Random(2)
    words = [w.encode() for w in "the quick brown fox jumps over a lazy dog while layers of pixels blend".split()]
    # Structured binary: 16 distinct byte values, so about half the size.
    nibbles = bytes((b & 0x0F) * 16 + 8 for b in range(256))
    # Expected archive bytes per input byte of each kind.
    kinds = [("raw", 0.64, 1.0), ("bin", 0.35, 0.63), ("txt", 0.05, 0.25)]
    i = 0
    for kind, share, ratio in kinds:
        left = int(total * share / ratio)
        while left > 0:
            size = min(left, rng.randint(1 << 20, 12 << 20))
            with open(os.path.join(src, "part%04d.%s" % (i, kind)), "wb") as f:
                if kind == "raw":
                    f.write(os.urandom(size))
                elif kind == "bin":
                    f.write(os.urandom(size).translate(nibbles))
                else:
                    line = b" ".join(rng.choice(words) for _ in range(40)) + b"\n"
                    f.write((line * (size // len(line) + 1))[:size])
            left -= size
            i += 1
    return src


def zip_folder(folder, name, archive):
    subprocess.run(["zip", "-q", "-r", "-6", archive, name], cwd=folder, check=True)


def measure(argv, repeat, cleanup=None, cwd=None):
    """Median wall time and the largest peak RSS (KiB) over the runs."""
    times, peaks = [], []
    for _ in range(repeat):
        if cleanup:
            cleanup()
        start = time.perf_counter()
        proc = subprocess.run(["/usr/bin/time", "-f", "%M"] + argv, cwd=cwd, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True)
        elapsed = time.perf_counter() - start
        if proc.returncode != 0:
            return None, None, proc.stderr.strip().splitlines()[-2:] if proc.stderr else ["failed"]
        times.append(elapsed)
        peaks.append(int(proc.stderr.strip().splitlines()[-1]))
    return statistics.median(times), max(peaks), None


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--work", default=os.path.join(tempfile.gettempdir(), "quarn-zip-bench"))
    ap.add_argument("--fresh", action="store_true")
    ap.add_argument("--entries", type=int, default=100_000)
    ap.add_argument("--mixed-mb", type=int, default=400)
    ap.add_argument("--only", choices=["list", "extract"])
    args = ap.parse_args()

    quarn = os.path.join(args.build, "bin", "quarn")
    bare = os.path.join(args.build, "bin", "bare_extract")
    for tool in (quarn, bare):
        if not os.path.exists(tool):
            sys.exit("missing %s: build the release preset first" % tool)

    work = args.work
    if args.fresh and os.path.exists(work):
        shutil.rmtree(work)
    os.makedirs(work, exist_ok=True)
    many = os.path.join(work, "many.zip")
    mixed = os.path.join(work, "mixed.zip")
    if not os.path.exists(many):
        print("making %s (%d entries)..." % (many, args.entries), flush=True)
        make_many(work, args.entries)
        zip_folder(work, "many", many)
        shutil.rmtree(os.path.join(work, "many"))
    if not os.path.exists(mixed):
        print("making %s (about %d MB)..." % (mixed, args.mixed_mb), flush=True)
        make_mixed(work, args.mixed_mb << 20)
        zip_folder(work, "mixed", mixed)
        shutil.rmtree(os.path.join(work, "mixed"))
    out = os.path.join(work, "out")

    def clean():
        shutil.rmtree(out, ignore_errors=True)

    py_list = ["python3", "-c", "import sys, zipfile\nfor i in zipfile.ZipFile(sys.argv[1]).infolist(): "
               "print(i.file_size, i.date_time, i.filename)", ]
    header = "%-22s %-16s %10s %10s %8s %8s  %s" % ("workload", "command", "median s", "peak MiB", "ratio", "target",
                                                   "verdict")

    def row(title, name, t, m, ratio=None, target=None, extra=""):
        verdict = "" if target is None or ratio is None else ("met" if ratio <= target else "MISSED")
        print("%-22s %-16s %10.3f %10.1f %8s %8s  %s%s" % (
            title, name, t, m / 1024, "" if ratio is None else "%.2f" % ratio,
            "" if target is None else "<= %.2f" % target, verdict, extra), flush=True)

    if args.only in (None, "list"):
        print(header)
        t0, m0, err = measure([quarn, "zip", "list", many], args.repeat)
        title = "list %s" % os.path.basename(many)
        if err:
            print("%-22s %-16s failed: %s" % (title, "quarn", " ".join(err)))
        else:
            row(title, "quarn", t0, m0)
            for name, cmd, target in [("unzip -l", ["unzip", "-l", many], 0.5),
                                      ("zipinfo -1", ["zipinfo", "-1", many], 1.0),
                                      ("python zipfile", py_list + [many], 0.3)]:
                t, m, err = measure(cmd, args.repeat)
                if err:
                    print("%-22s %-16s failed: %s" % ("", name, " ".join(err)))
                    continue
                row("", name, t, m, t0 / t, target)
        print()

    if args.only in (None, "extract"):
        cores = len(os.sched_getaffinity(0))
        counts = sorted({1, 2, 4, 8, cores})
        # (archive, target of -j 1 against the bare loop, target of every core
        # against the best single-threaded peer)
        for archive, bare_target, cores_target in [(mixed, 1.05, None), (many, 1.10, 0.5)]:
            title = "extract %s" % os.path.basename(archive)
            print(header.replace("ratio   ", "vs best ") + "  (vs -j1)")
            peers = []
            for name, cmd in [("unzip -q", ["unzip", "-q", archive, "-d", out]),
                              ("bsdtar -xf", ["sh", "-c", 'mkdir -p "$1" && bsdtar -xf "$2" -C "$1"', "sh", out,
                                              archive]),
                              ("bare zlib loop", [bare, archive, out])]:
                t, m, err = measure(cmd, args.repeat, clean)
                if err:
                    print("%-22s %-16s failed: %s" % (title, name, " ".join(err)))
                    continue
                peers.append((name, t, m))
            if not peers:
                continue
            best_name, best, _ = min(peers, key=lambda p: p[1])
            for name, t, m in peers:
                row(title, name, t, m, t / best)
                title = ""
            one = None
            for n in counts:
                t, m, err = measure([quarn, "zip", "extract", archive, "-d", out, "-j", str(n)], args.repeat, clean)
                name = "quarn -j %d%s" % (n, " (all)" if n == cores else "")
                if err:
                    print("%-22s %-16s failed: %s" % ("", name, " ".join(err)))
                    continue
                if n == 1:
                    one = t
                target = cores_target if n == cores else None
                row("", name, t, m, t / best, target, "" if one is None else "  (%.2fx)" % (one / t))
                if n == 1:
                    bare_t = dict((p[0], p[1]) for p in peers).get("bare zlib loop")
                    if bare_t:
                        ratio = t / bare_t
                        print("%-22s %-16s %10s %10s %8.2f %8s  %s" % (
                            "", "  -j 1 / bare", "", "", ratio, "<= %.2f" % bare_target,
                            "met" if ratio <= bare_target else "MISSED"))
            print("%-22s best single-threaded peer: %s" % ("", best_name))
            print()
    clean()


if __name__ == "__main__":
    main()
