#!/usr/bin/env python3
"""Side-by-side timings of changing ZIP archives: the library (through
zip_write_driver) against Info-ZIP zip, on the same archives.

Workloads are made in a scratch folder (kept between runs under --work, made
again with --fresh), with compare.py's generators:
  many/      100,000 small files of word-like text
  many.zip   those files, zipped by Info-ZIP zip -6
  mixed.zip  about 400 MB of mixed content: text, binary, incompressible

Groups (--groups picks some, comma separated):
  delete   one entry from many.zip and from mixed.zip:
           zip_write_driver delete  against  zip -d
  append   one small file to many.zip:
           zip_write_driver append  against  zip -g
  create   an archive of the many/ folder:
           zip_write_driver create  against  zip -r -q

Every run changes a fresh copy of the archive, made (and put on disk) before
the clock starts. Each command runs --repeat times; the table shows medians,
the ratio of the library's median to each peer's, peak resident memory (from
GNU time) and whether the result passed unzip -t and holds the entries it
should.

  bench/zip/compare_write.py [--build build/release] [--repeat 5] [--work DIR]
                             [--groups delete,append,create]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare import make_many, make_mixed, measure, zip_folder  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ADDED = "add/one.txt"


def names_of(archive):
    with zipfile.ZipFile(archive) as z:
        return z.namelist()


def check(archive, gone=None, present=None, count=None):
    """'ok' when unzip -t passes and the entries are as expected, else why not."""
    if not os.path.exists(archive):
        return "missing"
    proc = subprocess.run(["unzip", "-t", archive], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if proc.returncode != 0:
        # The first complaint: unzip names the entry on one line and the
        # trouble on the next.
        lines = [line.strip() for line in proc.stdout.splitlines()]
        bad = [line for line in lines[1:] if line and not line.endswith("OK")]
        return "unzip -t exit %d: %s" % (proc.returncode, " ".join(bad[:2]) or "failed")
    names = names_of(archive)
    files = [n for n in names if not n.endswith("/")]
    if gone is not None and gone in names:
        return "%s still there" % gone
    if present is not None and present not in names:
        return "%s missing" % present
    if count is not None and len(files) != count:
        return "%d entries, not %d" % (len(files), count)
    return "ok"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--work", default=os.path.join(tempfile.gettempdir(), "quarn-zip-write-bench"))
    ap.add_argument("--fresh", action="store_true")
    ap.add_argument("--entries", type=int, default=100_000)
    ap.add_argument("--mixed-mb", type=int, default=400)
    ap.add_argument("--groups", default="delete,append,create")
    args = ap.parse_args()
    groups = set(args.groups.split(","))

    driver = os.path.join(args.build, "bin", "zip_write_driver")
    if not os.path.exists(driver):
        sys.exit("missing %s: build the release preset first" % driver)
    for tool in ("zip", "unzip", "/usr/bin/time"):
        if not shutil.which(tool):
            sys.exit("missing %s" % tool)

    work = os.path.abspath(args.work)
    if args.fresh and os.path.exists(work):
        shutil.rmtree(work)
    os.makedirs(work, exist_ok=True)
    many_dir = os.path.join(work, "many")
    many = os.path.join(work, "many.zip")
    mixed = os.path.join(work, "mixed.zip")
    if not os.path.exists(many):
        print("making %s (%d entries)..." % (many, args.entries), flush=True)
        shutil.rmtree(many_dir, ignore_errors=True)
        make_many(work, args.entries)
        zip_folder(work, "many", many)
    if "delete" in groups and not os.path.exists(mixed):
        print("making %s (about %d MB)..." % (mixed, args.mixed_mb), flush=True)
        make_mixed(work, args.mixed_mb << 20)
        zip_folder(work, "mixed", mixed)
        shutil.rmtree(os.path.join(work, "mixed"))
    added = os.path.join(work, ADDED)
    if not os.path.exists(added):
        os.makedirs(os.path.dirname(added), exist_ok=True)
        with open(added, "wb") as f:
            f.write((b"the quick brown fox jumps over the lazy dog\n" * 40)[:1500])
    run = os.path.join(work, "run")
    os.makedirs(run, exist_ok=True)
    target = os.path.join(run, "work.zip")
    created = os.path.join(run, "created.zip")

    def fresh_copy(archive):
        def copy():
            shutil.copyfile(archive, target)
            os.sync()  # the copy's writeback stays out of the timed run
        return copy

    def no_archive():
        if os.path.exists(created):
            os.remove(created)
        os.sync()

    many_names = names_of(many)
    many_files = [n for n in many_names if not n.endswith("/")]
    rows = []  # (title, ours argv, cwd, cleanup, result, check args, peers [(name, argv, target)])
    if "delete" in groups:
        for archive in (many, mixed):
            names = [n for n in names_of(archive) if not n.endswith("/")]
            victim = names[len(names) // 2]
            rows.append(("delete 1 of %s" % os.path.basename(archive),
                         [driver, "delete", target, victim], work, fresh_copy(archive), target,
                         dict(gone=victim, count=len(names) - 1),
                         [("zip -d", ["zip", "-q", "-d", target, victim], 1.0)]))
    if "append" in groups:
        rows.append(("append 1 to many.zip",
                     [driver, "append", target, ADDED, added], work, fresh_copy(many), target,
                     dict(present=ADDED, count=len(many_files) + 1),
                     [("zip -g", ["zip", "-q", "-g", target, ADDED], 1.0)]))
    if "create" in groups:
        count = sum(len(files) for _, _, files in os.walk(many_dir))
        rows.append(("create from many/",
                     [driver, "create", created, many_dir], many_dir, no_archive, created,
                     dict(count=count),
                     [("zip -r -q", ["zip", "-r", "-q", created, "."], None)]))

    print("%-22s %-14s %10s %10s %8s %8s  %-8s %s" % ("workload", "command", "median s", "peak MiB", "ratio", "target",
                                                     "verdict", "result"))
    for title, ours, cwd, cleanup, result, expect, peers in rows:
        ours_t, ours_m, err = measure(ours, args.repeat, cleanup, cwd=cwd)
        if err:
            print("%-22s %-14s failed: %s" % (title, "library", " ".join(err)))
            continue
        print("%-22s %-14s %10.3f %10.1f %8s %8s  %-8s %s" % (title, "library", ours_t, ours_m / 1024, "", "", "",
                                                             check(result, **expect)), flush=True)
        for name, cmd, goal in peers:
            t, m, err = measure(cmd, args.repeat, cleanup, cwd=cwd)
            if err:
                print("%-22s %-14s failed: %s" % ("", name, " ".join(err)))
                continue
            ratio = ours_t / t
            verdict = "" if goal is None else ("met" if ratio <= goal else "MISSED")
            print("%-22s %-14s %10.3f %10.1f %8.2f %8s  %-8s %s" % (
                "", name, t, m / 1024, ratio, "" if goal is None else "<= %.2f" % goal, verdict,
                check(result, **expect)), flush=True)
    shutil.rmtree(run, ignore_errors=True)


if __name__ == "__main__":
    main()
