#!/usr/bin/env bash
# Runs deflate_bench (the CMP_ engine and the callback zlib streams against
# zlib driven directly) with repetitions and prints, for each function, the
# median time and the ratio zlib / ours (1.00 = as fast as zlib; the target
# is at least 0.97).
#   engine_bench.sh [BUILD_DIR] [REPETITIONS]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(cd "${1:-$root/build/release}" && pwd)"
reps="${2:-7}"
bench="$build/bin/deflate_bench"
[[ -x "$bench" ]] || { echo "build $bench first (release preset)" >&2; exit 1; }
json="$(mktemp)"
trap 'rm -f "$json"' EXIT
"$bench" --benchmark_repetitions="$reps" --benchmark_report_aggregates_only=true \
         --benchmark_format=json >"$json" 2>/dev/null
python3 - "$json" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
median = {r["run_name"]: r["real_time"] for r in runs if r.get("aggregate_name") == "median"}
pairs = [("EngineCompress", "ZlibCompress"), ("PngCompressBlock", "ZlibCompress"),
         ("PngCompressChunks", "ZlibCompress"), ("EngineDecompress", "ZlibDecompress"),
         ("PngDecompress", "ZlibDecompress")]
print(f"{'function':<20}{'median ms':>11}{'zlib ms':>10}{'zlib/ours':>11}")
worst = None
for ours, ref in pairs:
    ratio = median[ref] / median[ours]
    worst = ratio if worst is None else min(worst, ratio)
    print(f"{ours:<20}{median[ours]:>11.1f}{median[ref]:>10.1f}{ratio:>11.3f}")
print(f"lowest ratio {worst:.3f} (target >= 0.97)")
PY
