#!/usr/bin/env bash
# Questions over one case of 100 000 chunks: the store's own query time in-process, then the
# service over HTTP against the fake OpenAI server with zero delay (time per question, questions/s
# from 16 clients, "/api/version" latency while 16 questions are in flight), and the ratio of the
# service's median time per question to the store's median query time.
#
#   bench/questions/run.sh [BUILD_DIR]       (default build-questions)
# Environment: CHUNKS (100000), QUERIES (200), CLIENTS (16), ROUNDS (3; medians of the rounds'
# figures are reported), KEEP=1 keeps the work directory.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD_DIR=${1:-$ROOT/build-questions}
CHUNKS=${CHUNKS:-100000}
QUERIES=${QUERIES:-200}
CLIENTS=${CLIENTS:-16}
ROUNDS=${ROUNDS:-3}
export no_proxy=127.0.0.1 NO_PROXY=127.0.0.1

cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD_DIR" --target verquill questions_bench fake_openai_server -j2 >/dev/null
BENCH="$BUILD_DIR/bench/questions/questions_bench"
FAKE="$BUILD_DIR/tests/support/fake_openai/fake_openai_server"

WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ "${KEEP:-0}" != 1 ]; then rm -rf "$WORK"; else echo "kept $WORK"; fi
}
trap cleanup EXIT

"$BENCH" seed --store "$WORK/store" --chunks "$CHUNKS"

"$FAKE" --port 0 --embedding-delay-ms 0 --chat-delay-ms 0 >"$WORK/fake.out" 2>&1 &
PIDS+=($!)
for _ in $(seq 1 100); do grep -q LISTENING "$WORK/fake.out" && break; sleep 0.1; done
FAKE_PORT=$(awk '/LISTENING/ {print $2}' "$WORK/fake.out")

SVC_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$WORK/svc/home"
cp "$BUILD_DIR/verquill" "$WORK/svc/"
(cd "$WORK/svc" && HOME="$WORK/svc/home" PORT=$SVC_PORT OPENAI_API_KEY=sk-bench \
   OPENAI_BASE_URL="http://127.0.0.1:$FAKE_PORT/v1" CHROMA_PERSIST_DIR="$WORK/store" \
   exec ./verquill >/dev/null 2>&1) &
PIDS+=($!)
for _ in $(seq 1 100); do curl -s -o /dev/null "http://127.0.0.1:$SVC_PORT/api/version" && break; sleep 0.1; done

OUT="$WORK/results.txt"
for r in $(seq 1 "$ROUNDS"); do
  echo "== round $r"
  "$BENCH" store --store "$WORK/store" --chunks "$CHUNKS" --queries "$QUERIES" | tee -a "$OUT"
  "$BENCH" http --port "$SVC_PORT" --chunks "$CHUNKS" --queries "$QUERIES" --clients "$CLIENTS" | tee -a "$OUT"
done

python3 - "$OUT" <<'PY'
import re, statistics, sys
vals = {}
for line in open(sys.argv[1]):
    if line.startswith("RESULT"):
        for k, v in re.findall(r"(\w+)=([\d.]+)", line):
            vals.setdefault(k, []).append(float(v))
m = {k: statistics.median(v) for k, v in vals.items()}
print()
print(f"medians over rounds: store query {m['store_median_ms']:.2f} ms (p99 {m['store_p99_ms']:.2f}); "
      f"service question {m['service_median_ms']:.2f} ms (p99 {m['service_p99_ms']:.2f}); "
      f"{m['qps']:.1f} questions/s; /api/version {m['version_median_ms']:.2f} ms while busy")
print(f"service / store time per question: {m['service_median_ms'] / m['store_median_ms']:.2f}x (goal <= 1.5x)")
PY
