#!/usr/bin/env bash
# Peak memory of a large upload: posts a multipart ZIP of UPLOAD_MIB MiB (default 1024; a
# "text/" folder with one small document and one large stored entry beside it) to
# store_zip_texts and prints how far the service's peak resident memory (VmHWM) rose over its
# idle resident memory, against the 64 MiB bound. The body limit is raised to 2 GiB for it (a
# 1 GiB file in a multipart body is just over the default 1 GiB).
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
(cd "$WORK/svc" && HOME="$WORK/svc/home" PORT=$PORT MAX_REQUEST_BODY_BYTES=$((2 << 30)) exec ./verquill >/dev/null 2>&1) &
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
  printf 'round %d: status %s, %.1f s, idle RSS %.1f MiB, peak %.1f MiB, rise %.1f MiB (%.3fx the 64 MiB bound)\n' \
    "$r" "$status" "$(awk -v a="$start" -v b="$end" 'BEGIN {print (b - a) / 1e9}')" \
    "$(awk -v k="$idle" 'BEGIN {print k / 1024}')" "$(awk -v k="$peak" 'BEGIN {print k / 1024}')" \
    "$(awk -v a="$idle" -v b="$peak" 'BEGIN {print (b - a) / 1024}')" \
    "$(awk -v a="$idle" -v b="$peak" 'BEGIN {print (b - a) / 1024 / 64}')"
  cat "$WORK/reply.json"; echo
done
