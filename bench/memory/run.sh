#!/usr/bin/env bash
# Resident memory of the service (the real binary over HTTP, the fake OpenAI server as its peer).
#
#   bench/memory/run.sh [BUILD_DIR] [mixed|cases|upload|all]     (defaults: ./build, all)
#
# mixed: a service holding a case of 50 records, idle, after 400 warm-up requests, and after
#   2 000 mixed requests from 16 connections (stores, answered questions, questions the chat
#   model refuses with 401); three fresh services, medians printed against the bounds (idle
#   under 64 MiB, rise over the 2 000 requests under 20 MiB).
# cases: 40 cases of 2 000 chunks stored by 8 connections into a service with
#   VECTOR_CACHE_BYTES=64MiB, then 800 questions round-robin from 16: ingestion chunks/s,
#   questions/s, peak resident memory against the budget plus 150 MiB, and the memory once idle;
#   three fresh services, medians.
# Every mode passes the environment on to the service, so an allocator's settings can be
#   compared in the same run: MALLOC_ARENA_MAX=120 (glibc as on a machine of many cores),
#   LD_PRELOAD=libjemalloc.so.2 with MALLOC_CONF, LD_PRELOAD=libmimalloc.so.2 with MIMALLOC_*.
# upload: peak resident memory of one 100 MiB document over the service's memory before it,
#   by store_document and as a one-file ZIP, for a text without separators and for prose; each
#   against three times the upload. MIB=<n> changes the size.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
build="$(cd "${1:-$repo/build}" && pwd)"
what="${2:-all}"
bin="$build/bench/memory/memory_bench"
[[ -x "$bin" ]] || { echo "missing $bin; build it: cmake --build $build --target memory_bench" >&2; exit 2; }

if [[ "$what" == mixed || "$what" == all ]]; then
  echo "== mixed requests"
  "$bin" mixed --records 50 --warmup 400 --requests 2000 --clients 16 --rounds 3
fi
if [[ "$what" == cases || "$what" == all ]]; then
  echo "== many cases under a cache budget"
  "$bin" cases --cases 40 --chunks 2000 --writers 8 --questions 800 --clients 16 --cache-mib 64 \
    --rounds 3
fi
if [[ "$what" == upload || "$what" == all ]]; then
  echo "== one large upload"
  for content in no-separators prose; do
    for form in document zip; do
      "$bin" upload --mib "${MIB:-100}" --content "$content" --form "$form"
    done
  done
fi
