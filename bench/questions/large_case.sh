#!/usr/bin/env bash
# Large cases: for each size and kind of vectors, seeds one collection, then runs the benchmark
# ROUNDS times, each a fresh process (a restart with the page cache warm), and prints the medians
# of the rounds' figures beside the peer (the plain float32 scan, in the same process) and the
# float32 bandwidth bound, with the ratios the goals are stated in.
#
#   bench/questions/large_case.sh [BUILD_DIR]      (default build-large)
# Environment: SIZES (10000,100000,1000000), KINDS (random,clustered), ROUNDS (3), QUERIES (200),
# CLIENTS (16), WORK (a directory with room for about 14 GB per million chunks; default mktemp).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD_DIR=${1:-$ROOT/build-large}
SIZES=${SIZES:-10000,100000,1000000}
KINDS=${KINDS:-random,clustered}
ROUNDS=${ROUNDS:-3}
QUERIES=${QUERIES:-200}
CLIENTS=${CLIENTS:-16}

cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD_DIR" --target large_case_bench -j2 >/dev/null
BENCH="$BUILD_DIR/bench/questions/large_case_bench"
WORK=${WORK:-$(mktemp -d)}
trap 'rm -rf "$WORK/store"' EXIT

for kind in ${KINDS//,/ }; do
  for n in ${SIZES//,/ }; do
    echo "== $n $kind chunks"
    rm -rf "$WORK/store"
    "$BENCH" seed --store "$WORK/store" --chunks "$n" --kind "$kind"
    sync  # the seed's writes reach the disk before the rounds read
    OUT="$WORK/results-$kind-$n.txt"
    : >"$OUT"
    for r in $(seq 1 "$ROUNDS"); do
      "$BENCH" run --store "$WORK/store" --queries "$QUERIES" --clients "$CLIENTS" | tee -a "$OUT"
    done
    python3 - "$OUT" "$kind" <<'PY'
import re, statistics, sys
vals = {}
for line in open(sys.argv[1]):
    if line.startswith("RESULT"):
        for k, v in re.findall(r"(\w+)=([\d.]+)", line):
            vals.setdefault(k, []).append(float(v))
m = {k: statistics.median(v) for k, v in vals.items()}
print(f"-- medians of {len(vals['chunks'])} rounds, {int(m['chunks'])} {sys.argv[2]} chunks:")
print(f"   first question after a restart {m['first_ms']:.0f} ms "
      f"(peer: load from the rows {m['peer_load_ms']:.0f} ms, {m['peer_load_ms'] / m['first_ms']:.1f}x)")
print(f"   warm p50 {m['store_p50_ms']:.1f} ms vs peer {m['peer_p50_ms']:.1f} ms "
      f"({m['store_p50_ms'] / m['peer_p50_ms']:.2f}x) and float32 bound {m['bound_ms']:.1f} ms "
      f"({m['store_p50_ms'] / m['bound_ms']:.2f}x); p99 {m['store_p99_ms']:.1f} ms")
print(f"   {m['store_qps']:.1f} questions/s from the clients vs peer {m['peer_qps']:.1f} "
      f"({m['store_qps'] / m['peer_qps']:.2f}x)")
print(f"   charged per chunk {m['charged_ratio'] * 100:.1f}% of the float32 index; re-ranked per "
      f"question median {m['reranked_median']:.0f}, max {max(vals['reranked_max']):.0f}")
print(f"   answers differing from the float32 scan: {int(sum(vals['mismatches']))}")
PY
  done
done
