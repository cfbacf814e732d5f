#!/usr/bin/env bash
# A richness analysis over a large case against the fake chat server with a fixed delay per
# call: wall time against the bound that the model calls set (documents / 4 calls at a time x
# delay), the service's peak memory (VmHWM) against the corpus's text size, and the time spent
# outside the model calls.
#
#   bench/pii/run.sh                           # 1000 documents x 100 chunks x 1000 chars, 500 ms
#   DOCS=200 bench/pii/run.sh                  # scaled down (25 s bound)
#
# Environment: DOCS (default 1000), CHUNKS per document (100), CHARS per chunk (1000),
# DELAY_MS per chat call (500), BUILD_DIR (default build-pii), KEEP=1 keeps the work directory.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
DOCS="${DOCS:-1000}"
CHUNKS="${CHUNKS:-100}"
CHARS="${CHARS:-1000}"
DELAY_MS="${DELAY_MS:-500}"
BUILD_DIR="${BUILD_DIR:-$ROOT/build-pii}"
export no_proxy=127.0.0.1 NO_PROXY=127.0.0.1

cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD_DIR" --target verquill pii_bench_seed fake_openai_server -j2 >/dev/null

WORK="$(mktemp -d)"
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ "${KEEP:-0}" != 1 ]; then rm -rf "$WORK"; else echo "# kept: $WORK"; fi
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

echo "== seeding $DOCS documents x $CHUNKS chunks x $CHARS characters"
BYTES=$("$BUILD_DIR/bench/pii/pii_bench_seed" "$WORK/store" bench "$DOCS" "$CHUNKS" "$CHARS")
echo "corpus text: $BYTES bytes"

FAKE_PORT=$(free_port)
"$BUILD_DIR/tests/support/fake_openai/fake_openai_server" --port "$FAKE_PORT" \
  --chat-delay-ms "$DELAY_MS" --chat-reply '{"total_pii_incidents": 2, "pii_type_counts": {"SSN": 1, "Email": 1}, "severity_breakdown": {"high": 1, "medium": 1, "low": 0}, "unique_individuals_affected": 1, "pii_density_score": 3.5, "contains_pii": true}' \
  > "$WORK/fake.out" &
PIDS+=($!)
for _ in $(seq 100); do grep -q LISTENING "$WORK/fake.out" 2>/dev/null && break; sleep 0.1; done

PORT=$(free_port)
mkdir -p "$WORK/home" "$WORK/app"
cp "$BUILD_DIR/verquill" "$WORK/app/"
HOME="$WORK/home" PORT="$PORT" CHROMA_PERSIST_DIR="$WORK/store" \
  OPENAI_BASE_URL="http://127.0.0.1:$FAKE_PORT/v1" OPENAI_API_KEY=sk-bench \
  "$WORK/app/verquill" > "$WORK/service.out" 2>&1 &
SERVICE=$!
PIDS+=($SERVICE)
for _ in $(seq 200); do curl -sf "http://127.0.0.1:$PORT/api/version" >/dev/null && break; sleep 0.1; done

rss_kb() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$SERVICE/status"; }
echo "service before the analysis: VmRSS $(rss_kb VmRSS) kB"

START=$(date +%s.%N)
curl -sf -o "$WORK/reply.json" "http://127.0.0.1:$PORT/advisors/pii/richness?case_id=bench"
END=$(date +%s.%N)
HWM=$(rss_kb VmHWM)

python3 - "$START" "$END" "$HWM" "$BYTES" "$DOCS" "$DELAY_MS" "$WORK/reply.json" "$WORK/app/verquill.log" <<'PY'
import json, sys, datetime
start, end, hwm_kb, text_bytes, docs, delay_ms, reply_path, log_path = sys.argv[1:]
wall = float(end) - float(start)
bound = -(-int(docs) // 4) * int(delay_ms) / 1000
reply = json.load(open(reply_path))
assert reply["total_documents"] == int(docs), reply["total_documents"]
def stamp(line):
    return datetime.datetime.strptime(line[:23], "%Y-%m-%d %H:%M:%S,%f")
lines = open(log_path).read().splitlines()
first = lambda needle: next(stamp(l) for l in lines if needle in l)
read = (first("Grouped ") - first("PII richness: retrieving")).total_seconds()
print(f"documents            {docs} ({reply['overall_richness_rating']}, {reply['total_pii_incidents']} incidents)")
print(f"wall time            {wall:.2f} s")
print(f"lower bound          {bound:.2f} s ({docs} calls, 4 at a time, {delay_ms} ms each)")
print(f"wall / bound         {wall / bound:.4f}  (over the bound: {100 * (wall / bound - 1):.2f} %)")
print(f"outside model calls  {wall - bound:.2f} s (reading and grouping the corpus: {read:.2f} s)")
print(f"peak memory (VmHWM)  {int(hwm_kb) / 1024:.1f} MiB")
print(f"corpus text          {int(text_bytes) / 1048576:.1f} MiB")
print(f"peak / corpus text   {int(hwm_kb) * 1024 / int(text_bytes):.3f}")
PY
