#!/usr/bin/env bash
# Runs deflate_bench (the CMP_ engine and the callback zlib streams against
# zlib driven directly) and prints, for each function, the ratio zlib / ours
# (1.00 = as fast as zlib; the target is at least 0.97).
#
#   engine_bench.sh [BUILD_DIR] [REPETITIONS]   median times; repetitions of
#       the functions are interleaved in random order, so that a change in
#       the machine's load falls on all alike
#   engine_bench.sh --instructions [BUILD_DIR]   instructions counted by
#       valgrind's callgrind, one run per function: slow, but the same on
#       a busy machine as on an idle one
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
mode=time
if [[ "${1:-}" == "--instructions" ]]; then
  mode=instructions
  shift
fi
build="$(cd "${1:-$root/build/release}" && pwd)"
reps="${2:-7}"
bench="$build/bin/deflate_bench"
[[ -x "$bench" ]] || { echo "build $bench first (release preset)" >&2; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

functions=(ZlibCompress EngineCompress PngCompressBlock PngCompressChunks ZlibDecompress EngineDecompress PngDecompress)
if [[ "$mode" == time ]]; then
  "$bench" --benchmark_repetitions="$reps" --benchmark_report_aggregates_only=true \
           --benchmark_enable_random_interleaving=true \
           --benchmark_format=json >"$work/run.json" 2>/dev/null
else
  command -v valgrind >/dev/null || { echo "valgrind is needed" >&2; exit 1; }
  # "none" runs no benchmark: what every run spends on making the data.
  for f in none "${functions[@]}"; do
    valgrind --tool=callgrind --callgrind-out-file=/dev/null \
      "$bench" --benchmark_filter="^$f\$" --benchmark_min_time=0.000001 2>&1 >/dev/null |
      sed -n 's/.*Collected : \([0-9]*\).*/\1/p' >"$work/$f.count"
  done
fi

python3 - "$mode" "$work" <<'PY'
import json, os, sys
mode, work = sys.argv[1], sys.argv[2]
pairs = [("EngineCompress", "ZlibCompress"), ("PngCompressBlock", "ZlibCompress"),
         ("PngCompressChunks", "ZlibCompress"), ("EngineDecompress", "ZlibDecompress"),
         ("PngDecompress", "ZlibDecompress")]
if mode == "time":
    runs = json.load(open(os.path.join(work, "run.json")))["benchmarks"]
    value = {r["run_name"]: r["real_time"] for r in runs if r.get("aggregate_name") == "median"}
    unit = "median ms"
else:
    count = lambda f: int(open(os.path.join(work, f + ".count")).read().split()[0])
    base = count("none")
    value = {f: (count(f) - base) / 1e6 for p in pairs for f in p}
    unit = "M instr."
print(f"{'function':<20}{unit:>11}{'zlib':>10}{'zlib/ours':>11}")
worst = None
for ours, ref in pairs:
    ratio = value[ref] / value[ours]
    worst = ratio if worst is None else min(worst, ratio)
    print(f"{ours:<20}{value[ours]:>11.1f}{value[ref]:>10.1f}{ratio:>11.3f}")
print(f"lowest ratio {worst:.3f} (target >= 0.97)")
PY
