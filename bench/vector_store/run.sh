#!/usr/bin/env bash
# Runs the peer vector benchmark (FAISS IndexFlatL2, hnswlib, bandwidth bound) and then our
# store on the very same data, in one run, and prints our figures beside the peer's with ratios.
#
#   bench/vector_store/run.sh                 # n = 10000 and 100000 (several minutes)
#   N=2000 QUERIES=100 bench/vector_store/run.sh   # smoke
#
# Environment: N (comma list, default 10000,100000), QUERIES (one-at-a-time exact queries,
# default 200), PEER_BENCH (the peer kit, default ../shared/bench beside the checkout),
# BUILD_DIR (default build-vecstore), KEEP=1 keeps the work directory (data and store).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
N="${N:-10000,100000}"
QUERIES="${QUERIES:-200}"
PEER_BENCH="${PEER_BENCH:-$ROOT/../shared/bench}"
BUILD_DIR="${BUILD_DIR:-$ROOT/build-vecstore}"

cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD_DIR" --target vector_store_bench -j2 >/dev/null
BENCH="$BUILD_DIR/bench/vector_store/vector_store_bench"

WORK="$(mktemp -d)"
if [ "${KEEP:-0}" != 1 ]; then trap 'rm -rf "$WORK"' EXIT; fi
cp -r "$PEER_BENCH" "$WORK/"   # the kit may be read-only where it lives
cd "$WORK"

echo "== peer: bench/vectors/bench_vectors.py (n=$N, $QUERIES exact queries)"
/usr/bin/python3 bench/vectors/bench_vectors.py --n "$N" --save "$WORK/vecdata" \
  --exact-queries "$QUERIES" --skip numpy,numpy-single,hnsw-batch --json "$WORK/peer.json"

echo
echo "== vector_store on the same data (ground truth and bandwidth from the peer run)"
"$BENCH" --data "$WORK/vecdata" --n "$N" --queries "$QUERIES" --store "$WORK/store" \
  --json "$WORK/vector_store.json"
if [ "${KEEP:-0}" = 1 ]; then echo "# kept: $WORK"; fi
