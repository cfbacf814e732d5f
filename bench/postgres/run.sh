#!/usr/bin/env bash
# The store kept in PostgreSQL against the embedded SQLite store and psql's binary COPY, in one
# run: starts a throwaway PostgreSQL cluster (fsync on, as the SQLite store syncs too; server
# settings otherwise the defaults), runs postgres_bench against it and removes it at the end.
#
#   bench/postgres/run.sh [BUILD_DIR]      (default build)
# Environment: SIZES (10000,100000), ROUNDS (3), QUERIES (200), DOC_CHUNKS (1024),
# TEXT_BYTES (1000), SETTLE (no: the load reads tables right after the writes, with stale
# statistics; yes: VACUUM (ANALYZE) first, as autovacuum would do soon after), PG_STATEMENTS (set: the server's
# time per statement, from pg_stat_statements, at the end), PGBIN (/usr/lib/postgresql/15/bin),
# PGPORT (the first free one from 25432), PG_SETTINGS (extra server settings, e.g.
# "-c shared_buffers=1GB"), WORK (scratch directory with room for about 2.5 GB per 100k chunks;
# default mktemp). Run as root: the server runs as the postgres user.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD_DIR=${1:-$ROOT/build}
SIZES=${SIZES:-10000,100000}
ROUNDS=${ROUNDS:-3}
QUERIES=${QUERIES:-200}
DOC_CHUNKS=${DOC_CHUNKS:-1024}
TEXT_BYTES=${TEXT_BYTES:-1000}
SETTLE=${SETTLE:-no}
PGBIN=${PGBIN:-/usr/lib/postgresql/15/bin}
# A free port below 32768 unless given.
PGPORT=${PGPORT:-$(python3 -c 'import socket
for p in range(25432, 32768):
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", p)); print(p); break
    except OSError: pass
    finally: s.close()')}
PG_SETTINGS=${PG_SETTINGS:-}
PG_STATEMENTS=${PG_STATEMENTS:-}
if [ -n "$PG_STATEMENTS" ]; then
  PG_SETTINGS="$PG_SETTINGS -c shared_preload_libraries=pg_stat_statements -c pg_stat_statements.track=all -c track_io_timing=on"
fi

cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD_DIR" --target postgres_bench -j2 >/dev/null
BENCH="$BUILD_DIR/bench/postgres/postgres_bench"

OWN_WORK=
if [ -z "${WORK:-}" ]; then WORK=$(mktemp -d) && OWN_WORK=1; fi
PGROOT=$(mktemp -d)  # the cluster and its socket, owned by the server's user
chown postgres: "$PGROOT"
as_postgres() { runuser -u postgres -- "$@"; }
cleanup() {
  if [ -f "$PGROOT/data/postmaster.pid" ]; then
    as_postgres "$PGBIN/pg_ctl" -D "$PGROOT/data" -m fast -w stop >/dev/null || true
  fi
  rm -rf "$PGROOT" "$WORK"/sqlite-* "$WORK"/pg-cache-*
  if [ -n "$OWN_WORK" ]; then rmdir "$WORK"; fi
}
trap cleanup EXIT

as_postgres "$PGBIN/initdb" -D "$PGROOT/data" -A trust -U postgres -E UTF8 >/dev/null
as_postgres "$PGBIN/pg_ctl" -D "$PGROOT/data" -l "$PGROOT/server.log" -w \
  -o "-p $PGPORT -c listen_addresses=127.0.0.1 -k $PGROOT $PG_SETTINGS" start >/dev/null ||
  { cat "$PGROOT/server.log" >&2; exit 1; }
URL="postgresql://postgres@127.0.0.1:$PGPORT/postgres"
echo "PostgreSQL $(psql "$URL" -XAtc 'SHOW server_version'): fsync $(psql "$URL" -XAtc 'SHOW fsync'), shared_buffers $(psql "$URL" -XAtc 'SHOW shared_buffers'), synchronous_commit $(psql "$URL" -XAtc 'SHOW synchronous_commit')"
if [ -n "$PG_STATEMENTS" ]; then psql "$URL" -Xqc 'CREATE EXTENSION pg_stat_statements'; fi
echo "machine: $(nproc) cores (shared with other work, so figures are noisy)"

"$BENCH" --url "$URL" --work "$WORK" --sizes "$SIZES" --rounds "$ROUNDS" --queries "$QUERIES" \
  --doc-chunks "$DOC_CHUNKS" --text-bytes "$TEXT_BYTES" --settle "$SETTLE"

if [ -n "$PG_STATEMENTS" ]; then
  echo
  echo "== server time per statement (pg_stat_statements, top 15 by total time)"
  psql "$URL" -X -P pager=off -c "SELECT calls, round(total_exec_time) AS total_ms,
      round((total_exec_time / calls)::numeric, 2) AS mean_ms, rows,
      round((blk_write_time + blk_read_time)::numeric) AS io_ms, wal_bytes / 1048576 AS wal_mb,
      left(regexp_replace(query, '\\s+', ' ', 'g'), 110) AS statement
    FROM pg_stat_statements ORDER BY total_exec_time DESC LIMIT 15"
fi
