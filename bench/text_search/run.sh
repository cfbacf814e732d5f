#!/usr/bin/env bash
# Full-text search of a generated case against PostgreSQL's own full-text search (a GIN index
# on to_tsvector('simple', ...)), in one run: builds the benchmark, builds its ingestion tool a
# second time against the store as it was before the index (commit BEFORE, exported from git
# into the build tree), starts a PostgreSQL cluster, and runs text_search_bench (see its header
# for what is measured).
#
#   bench/text_search/run.sh [BUILD_DIR]      (default build)
#   CHUNKS=20000 REPS=3 INGEST_CHUNKS=5000 bench/text_search/run.sh     # a quick run
#
# Environment: CHUNKS (1000000), REPS (timed runs of each query, 7), REPORT_REPS (of the hit
# report, 3), INGEST_CHUNKS (chunks written by each ingestion round, 50000), INGEST_ROUNDS (3), THREADS (to generate the corpus,
# 8), BEFORE (the commit whose store has no full-text index, e0fcdb0), PG_STORE (yes: also the
# PostgreSQL store; no: only the embedded one and the peer), PGBIN (/usr/lib/postgresql/15/bin),
# PG_SETTINGS (the server's settings, by default shared_buffers=2GB, work_mem=64MB,
# maintenance_work_mem=1GB, max_wal_size=8GB, jit=off; fsync stays on, as the embedded store
# syncs too), WORK (where the corpus, the stores and the cluster are kept; given, it is kept
# for the next run, which reuses what matches its parameters: about 20 GB at a million chunks;
# not given, a temporary directory removed at the end). Run as root: the server runs as the
# postgres user (WORK is made traversable for it).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD_DIR=${1:-$ROOT/build}
CHUNKS=${CHUNKS:-1000000}
REPS=${REPS:-7}
INGEST_CHUNKS=${INGEST_CHUNKS:-50000}
REPORT_REPS=${REPORT_REPS:-3}
INGEST_ROUNDS=${INGEST_ROUNDS:-3}
THREADS=${THREADS:-8}
BEFORE=${BEFORE:-e0fcdb0}
PG_STORE=${PG_STORE:-yes}
PGBIN=${PGBIN:-/usr/lib/postgresql/15/bin}
PG_SETTINGS=${PG_SETTINGS:--c shared_buffers=2GB -c work_mem=64MB -c maintenance_work_mem=1GB -c max_wal_size=8GB -c jit=off}
# A free port below 32768.
PGPORT=${PGPORT:-$(python3 -c 'import socket
for p in range(25432, 32768):
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", p)); print(p); break
    except OSError: pass
    finally: s.close()')}

cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release >/dev/null
nice cmake --build "$BUILD_DIR" --target text_search_bench text_search_ingest -j8 >/dev/null
BENCH="$BUILD_DIR/bench/text_search/text_search_bench"
INGEST="$BUILD_DIR/bench/text_search/text_search_ingest"

# The same ingestion tool against the store of commit BEFORE.
BEFORE_DIR="$BUILD_DIR/text-search-before"
BEFORE_REV=$(git -C "$ROOT" rev-parse "$BEFORE")
if [ "$(cat "$BEFORE_DIR/rev" 2>/dev/null)" != "$BEFORE_REV" ]; then
  rm -rf "$BEFORE_DIR"
  mkdir -p "$BEFORE_DIR/src"
  git -C "$ROOT" archive "$BEFORE_REV" platform | tar -x -C "$BEFORE_DIR/src"
  echo "$BEFORE_REV" >"$BEFORE_DIR/rev"
fi
cmake -S "$ROOT/bench/text_search/before" -B "$BEFORE_DIR/build" \
  -DVERQUILL_BEFORE_SOURCE="$BEFORE_DIR/src" -DCMAKE_BUILD_TYPE=Release >/dev/null
nice cmake --build "$BEFORE_DIR/build" --target text_search_ingest -j8 >/dev/null
BEFORE_INGEST="$BEFORE_DIR/build/text_search_ingest"

# Which code wrote a kept store: the git trees of the store and the index, and any change to
# them not yet committed.
STORE_TAG=$(git -C "$ROOT" rev-parse HEAD:platform/vector_store | cut -c1-10)-$(git -C "$ROOT" rev-parse HEAD:platform/text_search | cut -c1-10)
if ! git -C "$ROOT" diff --quiet HEAD -- platform/vector_store platform/text_search; then
  STORE_TAG="$STORE_TAG-changed-$(git -C "$ROOT" diff HEAD -- platform/vector_store platform/text_search | sha1sum | cut -c1-12)"
fi

OWN_WORK=
if [ -z "${WORK:-}" ]; then WORK=$(mktemp -d) && OWN_WORK=1; fi
mkdir -p "$WORK"
WORK=$(cd "$WORK" && pwd)
chmod a+x "$WORK"  # the server's user reaches its cluster inside
PGROOT="$WORK/pg"
mkdir -p "$PGROOT"
chown postgres: "$PGROOT"
as_postgres() { runuser -u postgres -- "$@"; }
cleanup() {
  if [ -f "$PGROOT/data/postmaster.pid" ]; then
    as_postgres "$PGBIN/pg_ctl" -D "$PGROOT/data" -m fast -w stop >/dev/null || true
  fi
  if [ -n "$OWN_WORK" ]; then rm -rf "$WORK"; fi
}
trap cleanup EXIT

if [ ! -f "$PGROOT/data/PG_VERSION" ]; then
  rm -rf "$PGROOT/data"
  as_postgres "$PGBIN/initdb" -D "$PGROOT/data" -A trust -U postgres -E UTF8 >/dev/null
fi
as_postgres "$PGBIN/pg_ctl" -D "$PGROOT/data" -l "$PGROOT/server.log" -w -t 600 \
  -o "-p $PGPORT -c listen_addresses=127.0.0.1 -k $PGROOT $PG_SETTINGS" start >/dev/null ||
  { tail -50 "$PGROOT/server.log" >&2; exit 1; }
URL="postgresql://postgres@127.0.0.1:$PGPORT/postgres"
q() { psql "$URL" -XAtc "$1"; }
echo "PostgreSQL $(q 'SHOW server_version'): fsync $(q 'SHOW fsync'), shared_buffers $(q 'SHOW shared_buffers'), work_mem $(q 'SHOW work_mem'), jit $(q 'SHOW jit'), parallel workers per gather $(q 'SHOW max_parallel_workers_per_gather')"
echo "machine: $(nproc) cores (shared with other work, so figures are noisy); store code $STORE_TAG; without the index: $BEFORE"

"$BENCH" --dir "$WORK" --url "$URL" --ingest "$INGEST" --before-ingest "$BEFORE_INGEST" \
  --chunks "$CHUNKS" --reps "$REPS" --report-reps "$REPORT_REPS" --ingest-chunks "$INGEST_CHUNKS" \
  --ingest-rounds "$INGEST_ROUNDS" --threads "$THREADS" --store-tag "$STORE_TAG" \
  --pg-store "$PG_STORE"
