#!/usr/bin/env bash
# Loads "/api/version", the job status route and a placeholder with wrk (50 connections) on the
# service and on the FastAPI/uvicorn peer from the shared peer kit, in the same run, and prints
# requests per second, p50/p99 latency and the ratios.
#
#   bench/http/run.sh [BUILD_DIR]        (default build; the service binary must be built)
# Environment: DURATION (10 s per route), ROUNDS (3; medians are reported), PEER_KIT (path of the
# peer kit, default ../shared/bench next to the repository), PIN=1 to pin each server to CPU 0
# and wrk to CPU 1 (each server then has one core; by default nothing is pinned, wrk runs with 2
# threads, and the service may use both cores while the peer, one uvicorn worker, uses one);
# PIN=2 pins both servers to CPUs 0 and 1 and wrk to CPUs 2 and 3 (the service sizes its threads
# from the two CPUs it may use).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD_DIR=$(cd "${1:-$ROOT/build}" && pwd)
PEER_KIT=${PEER_KIT:-$ROOT/../shared/bench}
DURATION=${DURATION:-10}
ROUNDS=${ROUNDS:-3}
WORK=$(mktemp -d)
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$WORK"; }
trap cleanup EXIT

cp -r "$PEER_KIT" "$WORK/kit"; chmod -R u+w "$WORK/kit"
# The peer's Debian packages, when missing.
if ! /usr/bin/python3 -c 'import fastapi, uvicorn, uvloop, httptools' 2>/dev/null; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends \
    python3-fastapi python3-uvicorn python3-uvloop python3-httptools >/dev/null
fi
PEER_PORT=18731; SVC_PORT=18732
CSV="$WORK/http.csv"

wait_up() { for _ in $(seq 1 100); do curl -s -o /dev/null "http://127.0.0.1:$1/api/version" && return 0; sleep 0.1; done; echo "server on $1 did not start" >&2; exit 1; }

# The service, as a packaged run in a scratch directory with its own HOME.
mkdir -p "$WORK/svc/home"; cp "$BUILD_DIR/verquill" "$WORK/svc/"
if [ "${PIN:-}" = 2 ]; then SVC_PIN=(taskset -c 0,1); PEER_CPUS=0,1; WRK=(THREADS=2 WRK_CPUS=2,3)
elif [ -n "${PIN:-}" ]; then SVC_PIN=(taskset -c 0); PEER_CPUS=0; WRK=(THREADS=1 WRK_CPUS=1)
else SVC_PIN=(); PEER_CPUS=; WRK=(THREADS=2); fi
(cd "$WORK/svc" && HOME="$WORK/svc/home" PORT=$SVC_PORT exec "${SVC_PIN[@]}" ./verquill >/dev/null 2>&1) &
PIDS+=($!)
(cd "$WORK/kit/http" && CPUS=$PEER_CPUS PORT=$PEER_PORT exec ./run.sh >"$WORK/peer.log" 2>&1) &
PIDS+=($!)
wait_up $SVC_PORT; wait_up $PEER_PORT

for r in $(seq 1 "$ROUNDS"); do
  echo "== round $r: peer (FastAPI/uvicorn, 1 worker)"
  env "${WRK[@]}" DURATION=$DURATION LABEL=peer CSV="$CSV" "$WORK/kit/http/load.sh" "http://127.0.0.1:$PEER_PORT"
  echo "== round $r: service"
  env "${WRK[@]}" DURATION=$DURATION LABEL=service CSV="$CSV" "$WORK/kit/http/load.sh" "http://127.0.0.1:$SVC_PORT"
done

python3 - "$CSV" <<'PY'
import csv, statistics, sys
rows = list(csv.DictReader(open(sys.argv[1])))
def med(label, route, key):
    vals = [float(r[key]) for r in rows if r["label"] == label and r["route"] == route and r[key] not in ("", "?")]
    return statistics.median(vals) if vals else float("nan")
print()
print(f"{'route':40} {'svc req/s':>10} {'peer req/s':>10} {'ratio':>6} {'svc p50':>8} {'peer p50':>8} {'svc p99':>8} {'peer p99':>8}  (medians, ms)")
for route in dict.fromkeys(r["route"] for r in rows):
    s, p = med("service", route, "rps"), med("peer", route, "rps")
    print(f"{route:40} {s:10.0f} {p:10.0f} {s/p:6.2f} {med('service',route,'p50_ms'):8.2f} {med('peer',route,'p50_ms'):8.2f} "
          f"{med('service',route,'p99_ms'):8.2f} {med('peer',route,'p99_ms'):8.2f}")
PY
