#!/usr/bin/env bash
# Peak memory of a large upload: posts a multipart ZIP of UPLOAD_MIB MiB (default 1024; a
# "text/" folder with one small document and one large stored entry beside it) to
# store_zip_texts and prints how far the service's peak resident memory (VmHWM) rose over its
# idle resident memory, against the 64 MiB bound.
#
#   bench/http/upload.sh [BUILD_DIR]        (default build; the service binary must be built)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD_DIR=$(cd "${1:-$ROOT/build}" && pwd)
UPLOAD_MIB=${UPLOAD_MIB:-1024}
ROUNDS=${ROUNDS:-3}
WORK=$(mktemp -d)
PID=
cleanup() { [ -n "$PID" ] && kill "$PID" 2>/dev/null; wait 2>/dev/null || true; rm -rf "$WORK"; }
trap cleanup EXIT

mkdir -p "$WORK/zip/text" "$WORK/zip/data" "$WORK/svc/home"
echo "The lease was signed by both parties." > "$WORK/zip/text/a.txt"
head -c "${UPLOAD_MIB}M" /dev/urandom > "$WORK/zip/data/blob.bin"
(cd "$WORK/zip" && zip -q -0 -r "$WORK/case.zip" text data)
rm -rf "$WORK/zip"
echo "upload: $(stat -c %s "$WORK/case.zip") bytes"

PORT=18733
cp "$BUILD_DIR/verquill" "$WORK/svc/"
(cd "$WORK/svc" && HOME="$WORK/svc/home" PORT=$PORT exec ./verquill >/dev/null 2>&1) &
PID=$!
for _ in $(seq 1 100); do curl -s -o /dev/null "http://127.0.0.1:$PORT/api/version" && break; sleep 0.1; done

kib() { awk -v k="$1" '$1 == k":" {print $2}' "/proc/$PID/status"; }
for r in $(seq 1 "$ROUNDS"); do
  idle=$(kib VmRSS)
  # Reset the peak to the current resident size (Linux: writing 5 to clear_refs).
  echo 5 > "/proc/$PID/clear_refs" 2>/dev/null || true
  start=$(date +%s%N)
  status=$(curl -s -o "$WORK/reply.json" -w '%{http_code}' -F case_id=bench \
    -F "zip_file=@$WORK/case.zip;type=application/zip" "http://127.0.0.1:$PORT/advisors/retrieval/store_zip_texts/")
  end=$(date +%s%N)
  peak=$(kib VmHWM)
  rise=$(( (peak - idle) / 1024 ))
  printf 'round %d: status %s, %.1f s, idle RSS %d MiB, peak %d MiB, rise %d MiB (bound 64 MiB: %.2fx)\n' \
    "$r" "$status" "$(awk -v a="$start" -v b="$end" 'BEGIN {print (b - a) / 1e9}')" \
    $((idle / 1024)) $((peak / 1024)) "$rise" "$(awk -v r="$rise" 'BEGIN {print r / 64}')"
  cat "$WORK/reply.json"; echo
done
