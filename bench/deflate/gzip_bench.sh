#!/usr/bin/env bash
# quarn gzip / quarn gunzip (the tool: raw deflate through the library's
# Compressor, or with -p N zlib on N threads in 128 KiB blocks, gzip framing
# and zlib inflate in the tool) side by side with their peers, on a
# generated file of word-like text with incompressible stretches (one MiB in
# eight random; 200 MiB by default):
#   compression, one stream: quarn gzip --one-stream, a bare zlib gzwrite loop,
#     gzip -6;
#   compression on threads: quarn gzip -p N against pigz -p N for N = 1, 2,
#     4, 8 and every core the process may run on (both at level 6);
#   decompression: quarn gunzip -c against a bare zlib gzread loop and
#     gzip -dc, of gzip -6's file and of quarn gzip -p's.
# Each command runs REPETITIONS times in a rotating order; the script prints
# median times, throughput, the peak resident memory of each command
# (GNU time's %M, median), output sizes, and the ratios of ours to the
# peers (below 1.00 is faster). Targets: quarn gzip -p N within 1.2 times
# pigz -p N; quarn gunzip at most gzread's time (ratio at most 1.00).
# Every output is checked against the input afterwards.
#   gzip_bench.sh [BUILD_DIR] [REPETITIONS] [SIZE_MB]
# On a shared machine, run it under a lock that keeps other benchmarks
# away: flock LOCKFILE bench/deflate/gzip_bench.sh
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(cd "${1:-$root/build/release}" && pwd)"
reps="${2:-3}"
size_mb="${3:-200}"
quarn="$build/bin/quarn"
helper="$build/bin/gzip_bench_helper"
for p in "$quarn" "$helper"; do
  [[ -x "$p" ]] || { echo "build $p first (release preset)" >&2; exit 1; }
done
for t in gzip pigz python3 /usr/bin/time; do
  command -v "$t" >/dev/null || { echo "$t is needed" >&2; exit 1; }
done
work="$(mktemp -d "${TMPDIR:-/tmp}/quarn-gzip-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
"$helper" mix $((size_mb * 1024 * 1024)) "$work/in"
echo "input: $size_mb MiB of generated text with random stretches; gzip $(gzip --version | head -1 | awk '{print $2}')," \
     "$(pigz --version 2>&1 | head -1); zlib loops: gzwrite/gzread in 64 KiB pieces"

python3 - "$work" "$quarn" "$helper" "$reps" "$size_mb" <<'PY'
import os, statistics, subprocess, sys, time
work, quarn, helper, reps, size_mb = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
j = lambda name: os.path.join(work, name)
cores = len(os.sched_getaffinity(0))
counts = sorted({1, 2, 4, 8, cores})

# A command: (argv, standard input file or None, standard output file or None).
def run(cmd):
    argv, stdin, stdout = cmd
    fin = open(j(stdin), "rb") if stdin else None
    fout = open(j(stdout), "wb") if stdout else None
    # The peak memory from GNU time (a child of this process would start
    # from this process's own peak).
    t0 = time.perf_counter()
    p = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", j("peak")] + argv, cwd=work, stdin=fin, stdout=fout)
    elapsed = time.perf_counter() - t0
    for f in (fin, fout):
        if f: f.close()
    if p.returncode != 0:
        sys.exit(f"failed ({p.returncode}): {' '.join(argv)}")
    with open(j("peak")) as f:
        return elapsed, int(f.read().split()[-1])  # KiB

def measure(commands):
    times = {k: [] for k in commands}
    peaks = {k: [] for k in commands}
    names = list(commands)
    for r in range(reps):
        order = names[r % len(names):] + names[:r % len(names)]
        for name in order:
            t, m = run(commands[name])
            times[name].append(t)
            peaks[name].append(m)
    return ({k: statistics.median(v) for k, v in times.items()},
            {k: statistics.median(v) for k, v in peaks.items()})

mib = lambda n: n / 2**20
size_in = os.path.getsize(j("in"))

# --- compression ---
compress = {
    "quarn gzip": ([quarn, "gzip", "--one-stream", "-c", "in"], None, "q.gz"),
    "zlib loop":  ([helper, "c", "in", "z.gz"], None, None),
    "gzip -6":    (["gzip", "-6", "-c", "in"], None, "g.gz"),
}
for n in counts:
    compress[f"quarn -p {n}"] = ([quarn, "gzip", "-c", "-p", str(n), "in"], None, f"qp{n}.gz")
    compress[f"pigz -p {n}"] = (["pigz", "-6", "-c", "-p", str(n), "in"], None, f"pp{n}.gz")
ct, cm = measure(compress)
out_of = {k: (c[2] or c[0][3]) for k, c in compress.items()}
size = {k: os.path.getsize(j(f)) for k, f in out_of.items()}

print(f"\ncompression, one stream (median of {reps})")
print(f"  {'':<14}{'time':>9}{'MiB/s':>9}{'peak MiB':>10}{'size MiB':>10}{'ratio':>8}")
for k in ("quarn gzip", "zlib loop", "gzip -6"):
    print(f"  {k:<14}{ct[k]:8.3f}s{mib(size_in) / ct[k]:9.1f}{cm[k] / 1024:10.1f}{mib(size[k]):10.2f}"
          f"{size[k] / size_in:8.3f}")
print(f"  quarn gzip / zlib loop: {ct['quarn gzip'] / ct['zlib loop']:.3f}, / gzip -6: {ct['quarn gzip'] / ct['gzip -6']:.3f}")

print(f"\ncompression on threads, level 6 (median of {reps}; {cores} cores; target: quarn/pigz at most 1.20)")
print(f"  {'N':>3}{'quarn s':>9}{'pigz s':>9}{'q/pigz':>8}{'q/gzip':>8}{'q MiB/s':>9}"
      f"{'q peak':>8}{'p peak':>8}{'q size':>9}{'p size':>9}")
for n in counts:
    q, p = f"quarn -p {n}", f"pigz -p {n}"
    print(f"  {n:>3}{ct[q]:9.3f}{ct[p]:9.3f}{ct[q] / ct[p]:8.3f}{ct[q] / ct['gzip -6']:8.3f}"
          f"{mib(size_in) / ct[q]:9.1f}{cm[q] / 1024:8.1f}{cm[p] / 1024:8.1f}{mib(size[q]):9.2f}{mib(size[p]):9.2f}")
print("  (peak: resident MiB; size: MiB of output)")
ours = {open(j(out_of[f"quarn -p {n}"]), "rb").read() for n in counts}
print("  quarn -p outputs for every N: " + ("identical" if len(ours) == 1 else "DIFFER"))

# --- decompression ---
decompress = {}
for label, gz in (("gzip -6's", "g.gz"), ("quarn -p's", f"qp{counts[-1]}.gz")):
    decompress[f"quarn gunzip|{label}"] = ([quarn, "gunzip", "-c", gz], None, "out-q")
    decompress[f"zlib gzread|{label}"] = ([helper, "d", gz, "out-z"], None, None)
    decompress[f"gzip -dc|{label}"] = (["gzip", "-dc", gz], None, "out-g")
dt, dm = measure(decompress)
print(f"\ndecompression (median of {reps}; target: quarn/gzread at most 1.00)")
print(f"  {'file':<12}{'quarn s':>9}{'gzread s':>10}{'gzip -dc s':>12}{'q/gzread':>10}{'q/gzip':>8}{'q MiB/s':>9}"
      f"{'q peak':>8}{'z peak':>8}{'g peak':>8}")
for label in ("gzip -6's", "quarn -p's"):
    q, z, g = (f"{k}|{label}" for k in ("quarn gunzip", "zlib gzread", "gzip -dc"))
    print(f"  {label:<12}{dt[q]:9.3f}{dt[z]:10.3f}{dt[g]:12.3f}{dt[q] / dt[z]:10.3f}{dt[q] / dt[g]:8.3f}"
          f"{mib(size_in) / dt[q]:9.1f}{dm[q] / 1024:8.1f}{dm[z] / 1024:8.1f}{dm[g] / 1024:8.1f}")

# --- every output back to the input ---
for f in sorted(set(out_of.values())):
    subprocess.run(f"gzip -dc {f} | cmp -s - in", shell=True, check=True, cwd=work)
for f in ("out-q", "out-z", "out-g"):
    subprocess.run(["cmp", "-s", f, "in"], check=True, cwd=work)
print("\nall outputs match the input")
PY
