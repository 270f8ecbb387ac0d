#!/usr/bin/env python3
"""Side-by-side timings of writing ZIP archives: ours (the quarn tool)
against bare zlib loops and peer tools, on the same files and archives.

Workloads are made in a scratch folder (kept between runs under --work, made
again with --fresh), with compare.py's generators:
  many/      100,000 small files of word-like text
  many.zip   those files, zipped by Info-ZIP zip -6
  mixed/     about 400 MB of mixed content: text, binary, incompressible
  mixed.zip  that folder, zipped by Info-ZIP zip -6

Groups (--groups picks some, comma separated):
  delete        one entry from many.zip and from mixed.zip, against zip -d
  append        one small file to many.zip, against zip -g
  create        an archive of the many/ folder, against bare_create (one
                deflate state reused, and one per file) and zip -r
  create-mixed  an archive of the mixed/ folder at level 6, against
                bare_create, zip -r -6, bsdtar, 7z (-mx=5, and -mx=1 for
                reference) and Python's zipfile
  threads-mixed `quarn zip create -6 -j N` of mixed/ for N = 1, 2, 4, 8 and
                all cores, beside zip -r -6, bsdtar, Python's zipfile and
                `7z a -tzip -mx=5 -mmt=N` for the same N: each row gives the
                ratios to zip -r, to 7z at its own N and at all threads, to
                bsdtar, to Python and to our -j 1 (targets: -j 8 at most a
                quarter of zip -r; all cores below 7z with all its threads)
  threads-many  the same over the many/ folder

Ours is `quarn zip create|add|delete` (zip_write_driver, the library with
no tool around it, when the build has no quarn that creates archives); the
first line printed says which.

Every run changes a fresh copy of the archive (or makes a new one), set up
and put on disk before the clock starts; the files a create reads are read
once beforehand so that every command finds them cached. Each command runs
--repeat times; the table shows medians, the ratio of our median to each
peer's, peak resident memory (from GNU time) and whether the result passed
unzip -t and holds the entries it should.

  bench/zip/compare_write.py [--build build/release] [--repeat 5] [--work DIR]
                             [--groups delete,append,create,create-mixed,threads-mixed,threads-many]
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
LEVEL = "6"

# Python's zipfile, the way a script would zip a folder: every file below
# argv[2] (names relative to it), deflated at level 6, into argv[1].
PY_CREATE = """import os, sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
    os.chdir(sys.argv[2])
    for folder, _, files in os.walk("."):
        for f in files:
            z.write(os.path.join(folder, f))
"""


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


class Ours:
    """Our side of every row: the quarn tool when it has the writing
    subcommands, else zip_write_driver. One function per operation builds
    the command line (and the folder it runs in)."""

    def __init__(self, build):
        self.quarn = os.path.join(build, "bin", "quarn")
        self.driver = os.path.join(build, "bin", "zip_write_driver")
        self.tool = False
        if os.path.exists(self.quarn):
            probe = subprocess.run([self.quarn, "zip", "create", "--help"], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
            self.tool = probe.returncode == 0
        if not self.tool and not os.path.exists(self.driver):
            sys.exit("missing %s: build the release preset first" % self.driver)
        self.name = "quarn" if self.tool else "driver"

    def describe(self):
        if self.tool:
            return "ours: %s zip create|add|delete" % self.quarn
        return "ours: %s (quarn zip create --help did not exit 0)" % self.driver

    def create(self, archive, folder):
        """An archive of every file below folder, names relative to it."""
        if self.tool:
            return [self.quarn, "zip", "create", "-q", "-" + LEVEL, archive, "."], folder
        return [self.driver, "create", archive, folder], folder  # deflate level 6

    def add(self, archive, name, cwd):
        """The file cwd/name added as the entry name."""
        if self.tool:
            return [self.quarn, "zip", "add", "-q", archive, name], cwd
        return [self.driver, "append", archive, name, os.path.join(cwd, name)], cwd

    def delete(self, archive, name, cwd):
        """The entry name deleted."""
        if self.tool:
            return [self.quarn, "zip", "delete", "-q", archive, name], cwd
        return [self.driver, "delete", archive, name], cwd


def files_below(folder):
    return sum(len(files) for _, _, files in os.walk(folder))


def read_all(folder):
    """Reads every file below folder once, so that each create finds them cached."""
    for parent, _, files in os.walk(folder):
        for f in files:
            with open(os.path.join(parent, f), "rb") as src:
                while src.read(1 << 20):
                    pass


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--work", default=os.path.join(tempfile.gettempdir(), "quarn-zip-write-bench"))
    ap.add_argument("--fresh", action="store_true")
    ap.add_argument("--entries", type=int, default=100_000)
    ap.add_argument("--mixed-mb", type=int, default=400)
    ap.add_argument("--groups", default="delete,append,create,create-mixed")
    args = ap.parse_args()
    groups = set(args.groups.split(","))
    unknown = groups - {"delete", "append", "create", "create-mixed", "threads-mixed", "threads-many"}
    if unknown:
        sys.exit("unknown group %s" % ", ".join(sorted(unknown)))

    ours = Ours(os.path.abspath(args.build))
    bare = os.path.join(os.path.abspath(args.build), "bin", "bare_create")
    tools = ["zip", "unzip", "/usr/bin/time"]
    if "create" in groups or "create-mixed" in groups:
        if not os.path.exists(bare):
            sys.exit("missing %s: build the release preset first" % bare)
    if groups & {"create-mixed", "threads-mixed", "threads-many"}:
        tools += ["bsdtar", "7z"]
    for tool in tools:
        if not shutil.which(tool):
            sys.exit("missing %s" % tool)

    work = os.path.abspath(args.work)
    if args.fresh and os.path.exists(work):
        shutil.rmtree(work)
    os.makedirs(work, exist_ok=True)
    many_dir = os.path.join(work, "many")
    many = os.path.join(work, "many.zip")
    mixed_dir = os.path.join(work, "mixed")
    mixed_made = os.path.join(work, "mixed.made")  # mixed/ is complete
    mixed = os.path.join(work, "mixed.zip")
    if not os.path.exists(many):
        print("making %s (%d entries)..." % (many, args.entries), flush=True)
        shutil.rmtree(many_dir, ignore_errors=True)
        make_many(work, args.entries)
        zip_folder(work, "many", many)
    if groups & {"create-mixed", "threads-mixed"} or ("delete" in groups and not os.path.exists(mixed)):
        if not os.path.exists(mixed_made):
            print("making %s (about %d MB)..." % (mixed_dir, args.mixed_mb), flush=True)
            shutil.rmtree(mixed_dir, ignore_errors=True)
            make_mixed(work, args.mixed_mb << 20)
            with open(mixed_made, "w") as f:
                f.write("%d\n" % args.mixed_mb)
            if os.path.exists(mixed):
                os.remove(mixed)  # it zipped another mixed/
    if "delete" in groups and not os.path.exists(mixed):
        print("making %s..." % mixed, flush=True)
        zip_folder(work, "mixed", mixed)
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

    # (title, ours (argv, cwd), cleanup, result, check args, peers [(name, argv, target)], warm-up)
    rows = []
    if "delete" in groups:
        for archive in (many, mixed):
            names = [n for n in names_of(archive) if not n.endswith("/")]
            victim = names[len(names) // 2]
            rows.append(("delete 1 of %s" % os.path.basename(archive), ours.delete(target, victim, work),
                         fresh_copy(archive), target, dict(gone=victim, count=len(names) - 1),
                         [("zip -d", ["zip", "-q", "-d", target, victim], 1.0)], None))
    if "append" in groups:
        many_files = [n for n in names_of(many) if not n.endswith("/")]
        rows.append(("append 1 to many.zip", ours.add(target, ADDED, work), fresh_copy(many), target,
                     dict(present=ADDED, count=len(many_files) + 1),
                     [("zip -g", ["zip", "-q", "-g", target, ADDED], 1.0)], None))
    if "create" in groups:
        rows.append(("create from many/", ours.create(created, many_dir), no_archive, created,
                     dict(count=files_below(many_dir)),
                     [("bare reuse", [bare, "-" + LEVEL, "--state", "reuse", created, "."], 1.1),
                      ("bare fresh", [bare, "-" + LEVEL, "--state", "fresh", created, "."], None),
                      ("zip -r -q", ["zip", "-r", "-q", created, "."], None)], many_dir))
    if "create-mixed" in groups:
        rows.append(("create from mixed/", ours.create(created, mixed_dir), no_archive, created,
                     dict(count=files_below(mixed_dir)),
                     [("bare reuse", [bare, "-" + LEVEL, "--state", "reuse", created, "."], 1.03),
                      ("zip -r -q -6", ["zip", "-r", "-q", "-" + LEVEL, created, "."], 1.0),
                      ("bsdtar -a", ["bsdtar", "-a", "-cf", created, "--options", "zip:compression-level=" + LEVEL,
                                     "."], 1.0),
                      ("7z -mx=5", ["7z", "a", "-tzip", "-mmt=1", "-mx=5", created, "."], 1.0),
                      ("7z -mx=1", ["7z", "a", "-tzip", "-mmt=1", "-mx=1", created, "."], None),
                      ("python zipfile", ["python3", "-c", PY_CREATE, created, "."], 1.0)], mixed_dir))

    print(ours.describe(), flush=True)
    print("%-22s %-14s %10s %10s %8s %8s  %-8s %s" % ("workload", "command", "median s", "peak MiB", "ratio", "target",
                                                     "verdict", "result"))
    for title, (argv, ours_cwd), cleanup, result, expect, peers, warm in rows:
        if warm:
            read_all(warm)
        ours_t, ours_m, err = measure(argv, args.repeat, cleanup, cwd=ours_cwd)
        if err:
            print("%-22s %-14s failed: %s" % (title, ours.name, " ".join(err)))
            continue
        print("%-22s %-14s %10.3f %10.1f %8s %8s  %-8s %s" % (title, ours.name, ours_t, ours_m / 1024, "", "", "",
                                                             check(result, **expect)), flush=True)
        for name, cmd, goal in peers:
            t, m, err = measure(cmd, args.repeat, cleanup, cwd=warm or work)
            if err:
                print("%-22s %-14s failed: %s" % ("", name, " ".join(err)))
                continue
            ratio = ours_t / t
            verdict = "" if goal is None else ("met" if ratio <= goal else "MISSED")
            print("%-22s %-14s %10.3f %10.1f %8.2f %8s  %-8s %s" % (
                "", name, t, m / 1024, ratio, "" if goal is None else "<= %.2f" % goal, verdict,
                check(result, **expect)), flush=True)
    for group, folder in (("threads-mixed", mixed_dir), ("threads-many", many_dir)):
        if group in groups:
            threads_table(ours, folder, created, no_archive, args.repeat)
    shutil.rmtree(run, ignore_errors=True)


def thread_counts():
    cores = len(os.sched_getaffinity(0))
    return sorted({n for n in (1, 2, 4, 8) if n <= cores} | {cores}), cores


def threads_table(ours, folder, created, cleanup, repeat):
    """Ours with -j N beside the peers, every ratio in one row."""
    counts, cores = thread_counts()
    title = "create from %s/" % os.path.basename(folder)
    read_all(folder)
    expect = dict(count=files_below(folder))
    print()
    print("%s, %d cores (ratios: our time / theirs; targets: -j 8 <= 0.25 x zip -r, -j %d < 7z -mmt=%d)"
          % (title, cores, cores, cores), flush=True)

    def timed(argv):
        t, m, err = measure(argv, repeat, cleanup, cwd=folder)
        ok = check(created, **expect) if not err else " ".join(err)
        return t, m, ok

    peers = {}
    for name, argv in (("zip -r -6", ["zip", "-r", "-q", "-" + LEVEL, created, "."]),
                       ("bsdtar -a", ["bsdtar", "-a", "-cf", created, "--options",
                                      "zip:compression-level=" + LEVEL, "."]),
                       ("python zipfile", ["python3", "-c", PY_CREATE, created, "."])):
        peers[name] = timed(argv)
    sevens = {n: timed(["7z", "a", "-tzip", "-mx=5", "-mmt=%d" % n, created, "."]) for n in counts}
    mine = {}
    for n in counts:
        argv, _ = ours.create(created, folder)
        if ours.tool:
            argv = argv[:3] + ["-j", str(n)] + argv[3:]
        mine[n] = timed(argv)

    print("%-16s %4s %9s %9s  %-8s" % ("command", "-j", "median s", "peak MiB", "result"))
    for name, (t, m, ok) in peers.items():
        print("%-16s %4s %9.3f %9.1f  %-8s" % (name, 1, t or 0, (m or 0) / 1024, ok))
    for n, (t, m, ok) in sevens.items():
        print("%-16s %4d %9.3f %9.1f  %-8s" % ("7z -mx=5", n, t or 0, (m or 0) / 1024, ok))
    print()
    print("%-16s %4s %9s %9s %8s %8s %8s %8s %8s %8s  %-8s %s" % (
        "ours", "-j", "median s", "peak MiB", "/zip", "/7z N", "/7z all", "/bsdtar", "/python", "/-j 1",
        "result", "verdict"))
    base = mine[counts[0]][0]
    for n, (t, m, ok) in mine.items():
        if t is None:
            print("%-16s %4d failed: %s" % (ours.name, n, ok))
            continue

        def ratio(other):
            return "%8.3f" % (t / other) if other else "%8s" % "-"
        verdict = ""
        if n == 8:
            verdict = "zip: %s" % ("met" if t <= 0.25 * peers["zip -r -6"][0] else "MISSED")
        if n == cores:
            verdict += ("; " if verdict else "") + "7z: %s" % ("met" if t < sevens[cores][0] else "MISSED")
        print("%-16s %4d %9.3f %9.1f %s %s %s %s %s %s  %-8s %s" % (
            ours.name, n, t, m / 1024, ratio(peers["zip -r -6"][0]), ratio(sevens[n][0]),
            ratio(sevens[cores][0]), ratio(peers["bsdtar -a"][0]), ratio(peers["python zipfile"][0]),
            ratio(base), ok, verdict), flush=True)


if __name__ == "__main__":
    main()
