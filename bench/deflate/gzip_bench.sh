#!/usr/bin/env bash
# quarn gzip / quarn gunzip (the tool: raw deflate through the library's
# Compressor, gzip framing and zlib inflate in the tool) side by side
# with gzip -6 / gunzip and with a bare zlib gzwrite / gzread loop, on a
# generated 256 MB file. Each is run REPETITIONS times, in a rotating order;
# the script prints the median times and the ratios of ours to the others
# (below 1.00 is faster). Targets: within 3% of the zlib loop (ratio at most
# 1.03), which makes them faster than gzip and gunzip.
#   gzip_bench.sh [BUILD_DIR] [REPETITIONS] [SIZE_MB]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(cd "${1:-$root/build/release}" && pwd)"
reps="${2:-5}"
size_mb="${3:-256}"
quarn="$build/bin/quarn"
helper="$build/bin/gzip_bench_helper"
for p in "$quarn" "$helper"; do
  [[ -x "$p" ]] || { echo "build $p first (release preset)" >&2; exit 1; }
done
for t in gzip gunzip python3; do
  command -v "$t" >/dev/null || { echo "$t is needed" >&2; exit 1; }
done
work="$(mktemp -d "${TMPDIR:-/tmp}/quarn-gzip-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
"$helper" gen $((size_mb * 1024 * 1024)) "$work/in"
echo "input: $size_mb MiB of generated text; gzip $(gzip --version | head -1 | awk '{print $2}'), zlib loop: gzwrite/gzread in 64 KiB pieces"

python3 - "$work" "$quarn" "$helper" "$reps" <<'PY'
import os, statistics, subprocess, sys, time
work, quarn, helper, reps = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
j = lambda name: os.path.join(work, name)

def sh(cmd):
    subprocess.run(cmd, shell=True, check=True, cwd=work)

compress = {
    "quarn gzip": f"'{quarn}' gzip -k -f in",                      # in -> in.gz
    "gzip -6":    "gzip -6 -c in > g.gz",
    "zlib loop":  f"'{helper}' c in z.gz",
}
decompress = {
    "quarn gunzip": f"'{quarn}' gunzip -k -f q.gz",                # q.gz -> q
    "gunzip":       "gunzip -c g.gz > g",
    "zlib loop":    f"'{helper}' d z.gz zout",
}

def measure(commands, before=None):
    times = {k: [] for k in commands}
    names = list(commands)
    for r in range(reps):
        order = names[r % len(names):] + names[:r % len(names)]
        for name in order:
            if before: before(name)
            t0 = time.perf_counter()
            sh(commands[name])
            times[name].append(time.perf_counter() - t0)
    return {k: statistics.median(v) for k, v in times.items()}

def report(title, med, ours, peers):
    print(f"\n{title} (median of {reps})")
    for k, v in med.items():
        print(f"  {k:<14}{v:8.3f} s")
    for p in peers:
        print(f"  {ours} / {p}: {med[ours] / med[p]:.3f}")

c = measure(compress)
sizes = {k: os.path.getsize(j(f)) for k, f in (("quarn gzip", "in.gz"), ("gzip -6", "g.gz"), ("zlib loop", "z.gz"))}
report("compression", c, "quarn gzip", ["zlib loop", "gzip -6"])
print("  sizes: " + ", ".join(f"{k} {v / 2**20:.1f} MiB" for k, v in sizes.items()))

os.replace(j("in.gz"), j("q.gz"))
d = measure(decompress)
report("decompression", d, "quarn gunzip", ["zlib loop", "gunzip"])
for out in ("q", "g", "zout"):
    sh(f"cmp in {out}")
print("\nall outputs match the input")
PY
