#!/usr/bin/env bash
# Many cases queried round-robin under VECTOR_CACHE_BYTES: peak resident memory against the
# budget, and every answer checked against a run without a budget; then query latency with a
# warm cache, a cold one and streaming.
#
#   bench/vector_cache/run.sh                               # 1000 cases x 2000 chunks (~12 GiB)
#   CASES=100 CHUNKS=2000 LATENCY_CHUNKS=10000 bench/vector_cache/run.sh   # smaller
#
# Environment: CASES (1000), CHUNKS (2000), ROUNDS (2), VECTOR_CACHE_BYTES (256MiB),
# LATENCY_CHUNKS (10000,100000), QUERIES (20), WORK (a directory for the stores; default a
# temporary one, removed at the end unless KEEP=1; an existing WORK is reused, its seed kept),
# BUILD_DIR (build-vecstore).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
CASES="${CASES:-1000}"
CHUNKS="${CHUNKS:-2000}"
ROUNDS="${ROUNDS:-2}"
BUDGET="${VECTOR_CACHE_BYTES:-256MiB}"
LATENCY_CHUNKS="${LATENCY_CHUNKS:-10000,100000}"
QUERIES="${QUERIES:-20}"
BUILD_DIR="${BUILD_DIR:-$ROOT/build-vecstore}"

cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD_DIR" --target vector_cache_bench -j2 >/dev/null
BENCH="$BUILD_DIR/bench/vector_cache/vector_cache_bench"

if [ -z "${WORK:-}" ]; then
  WORK="$(mktemp -d)"
  if [ "${KEEP:-0}" != 1 ]; then trap 'rm -rf "$WORK"' EXIT; fi
fi
mkdir -p "$WORK"
echo "== disk"
df -h "$WORK" | tail -1

echo "== seed: $CASES cases x $CHUNKS chunks"
/usr/bin/time -f "seed: %e s, peak RSS %M kB" \
  "$BENCH" seed --store "$WORK/cases" --cases "$CASES" --chunks "$CHUNKS"
du -sh "$WORK/cases"

echo "== answers without a budget (a fresh store every 50 cases)"
env -u VECTOR_CACHE_BYTES "$BENCH" answers --store "$WORK/cases" --cases "$CASES" \
  --rounds "$ROUNDS" --reopen-every 50 --out "$WORK/uncapped.txt"

echo "== answers round-robin with VECTOR_CACHE_BYTES=$BUDGET"
VECTOR_CACHE_BYTES="$BUDGET" "$BENCH" answers --store "$WORK/cases" --cases "$CASES" \
  --rounds "$ROUNDS" --out "$WORK/capped.txt" --check "$WORK/uncapped.txt"

echo "== latency"
"$BENCH" latency --store "$WORK/latency" --chunks "$LATENCY_CHUNKS" --queries "$QUERIES"
if [ "${KEEP:-0}" = 1 ]; then echo "# kept: $WORK"; fi
