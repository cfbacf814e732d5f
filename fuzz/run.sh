#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer)
# into build-fuzz and runs each one for SECONDS (default 30) on its corpus, as many at once as
# there are CPUs, each in a single process. Fails when any target found a crash, a leak, a
# time-out or an allocation over its limit, and names the reproducer file.
#
#   bash fuzz/run.sh 30                 what the test command runs
#   nice -n 19 bash fuzz/run.sh 3600    a long run (FUZZ_JOBS=11 runs all the targets at once)
#
# FUZZ_JOBS (default: the CPUs) targets run at once; FUZZ_BUDGET caps the time in all (below); FUZZ_TARGETS (default: all) is a
# space-separated list of names; FUZZ_BUILD_DIR (default: build-fuzz). Each target's log is
# build-fuzz/logs/NAME.log; the corpus it grows is build-fuzz/corpus/NAME (seeded from
# fuzz/corpus/NAME and from the documents that the tests' fixtures make); what it finds goes to
# build-fuzz/findings/NAME/.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

SECONDS_EACH=${1:-30}
BUILD_DIR=${FUZZ_BUILD_DIR:-build-fuzz}
CPUS=$(nproc)
JOBS=${FUZZ_JOBS:-$CPUS}
BUILD_JOBS=$((CPUS < 8 ? CPUS : 8))

# name  max_len  timeout(s)  rss_limit_mb  malloc_limit_mb  extra flags
#
# The extraction targets (and the archive target, which extracts the documents of an archive)
# run poppler, libxml2, GMime and Tesseract, which the service runs in separate worker
# processes under their own limits; their limits here are those of such a worker: a document
# may take its EXTRACT time limit and then some (a library that does not look at the clock for
# a while), and memory up to the worker's address space. Library output (poppler's syntax
# errors) is dropped.
TABLE="
http_request     20000   10  2048  512
forms            20000   10  2048  512
zip_entry_name    4096   10  2048  512
zip_archive      65536   30  2560 1024  -close_fd_mask=3
dotenv            8192   10  2048  512
openai_answers   65536   10  2048  512
openai_stream    65536   10  2048  512
pii_reply        65536   10  2048  512
cited_reply      65536   10  2048  512
identifiers       4096   10  2048  512
words             8192   10  2048  512
extract         131072   30  2560 1024  -close_fd_mask=3
extract_ocr     131072   60  2560 1024  -close_fd_mask=3
render_page     131072   30  2560 1024  -close_fd_mask=3
"
ALL=$(awk 'NF {print $1}' <<<"$TABLE")
TARGETS=${FUZZ_TARGETS:-$ALL}
# FUZZ_BUDGET (seconds): the wall time that fuzzing may take in all, shared out among the
# targets that run at once; each then runs for less than SECONDS when there are too many
# targets for the CPUs (never less than 5 s).
if [ -n "${FUZZ_BUDGET:-}" ]; then
  count=$(wc -w <<<"$TARGETS")
  share=$((FUZZ_BUDGET * JOBS / count))
  [ "$share" -lt 5 ] && share=5
  [ "$share" -lt "$SECONDS_EACH" ] && SECONDS_EACH=$share
fi

CC=clang CXX=clang++ cmake -S . -B "$BUILD_DIR" -DVERQUILL_FUZZ=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVERQUILL_WERROR=ON >/dev/null
cmake --build "$BUILD_DIR" -j"$BUILD_JOBS" >/dev/null

BUILD_DIR=$(cd "$BUILD_DIR" && pwd)
mkdir -p "$BUILD_DIR/logs" "$BUILD_DIR/tmp"
rm -rf "$BUILD_DIR/seeds"
LSAN_OPTIONS=suppressions=$ROOT/fuzz/lsan.supp:print_suppressions=0 "$BUILD_DIR/fuzz/fuzz_seeds" "$BUILD_DIR/seeds"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=suppressions=$ROOT/fuzz/lsan.supp
export TMPDIR=$BUILD_DIR/tmp

run_target() {
  local name=$1 max_len=$2 timeout=$3 rss=$4 malloc=$5
  shift 5
  local corpus=$BUILD_DIR/corpus/$name findings=$BUILD_DIR/findings/$name
  mkdir -p "$corpus" "$findings"
  local seeds=()
  for dir in "$ROOT/fuzz/corpus/$name" "$BUILD_DIR/seeds/$name"; do
    [ -d "$dir" ] && seeds+=("$dir")
  done
  "$BUILD_DIR/fuzz/fuzz_$name" -max_total_time="$SECONDS_EACH" -max_len="$max_len" \
    -timeout="$timeout" -rss_limit_mb="$rss" -malloc_limit_mb="$malloc" \
    -artifact_prefix="$findings/" -print_final_stats=1 "$@" \
    "$corpus" "${seeds[@]}" >"$BUILD_DIR/logs/$name.log" 2>&1
}

start=$(date +%s)
declare -A pids=()
failed=()
reap() {
  local name
  for name in "${!pids[@]}"; do
    if ! kill -0 "${pids[$name]}" 2>/dev/null; then
      wait "${pids[$name]}" || failed+=("$name")
      unset "pids[$name]"
    fi
  done
}
for name in $TARGETS; do
  row=$(awk -v n="$name" '$1 == n' <<<"$TABLE")
  [ -n "$row" ] || { echo "fuzz/run.sh: no target $name" >&2; exit 2; }
  while [ "${#pids[@]}" -ge "$JOBS" ]; do
    wait -n || true
    reap
  done
  # shellcheck disable=SC2086
  run_target $row &
  pids[$name]=$!
done
while [ "${#pids[@]}" -gt 0 ]; do
  wait -n || true
  reap
done

printf '%-16s %12s %8s %8s %8s\n' target executions cov ft corpus
for name in $TARGETS; do
  log=$BUILD_DIR/logs/$name.log
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  last=$(grep -E '^#[0-9]+' "$log" | grep ' cov: ' | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  corp=$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$last")
  printf '%-16s %12s %8s %8s %8s\n' "$name" "${execs:--}" "${cov:--}" "${ft:--}" "${corp:--}"
done
echo "fuzzing took $(($(date +%s) - start)) s"

if [ "${#failed[@]}" -gt 0 ]; then
  for name in "${failed[@]}"; do
    log=$BUILD_DIR/logs/$name.log
    echo
    echo "=== fuzz target $name failed (log: $log)"
    grep -E 'ERROR: |SUMMARY: |runtime error|broken promise|#[0-9]+ 0x[0-9a-f]+ in ' "$log" | head -30 || true
    grep -E '^(artifact_prefix|Test unit written to)' "$log" || true
  done
  exit 1
fi
