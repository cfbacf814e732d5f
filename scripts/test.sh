#!/usr/bin/env bash
# Installs what is missing, checks the formatting, builds everything and runs every test.
#   SANITIZE=1 scripts/test.sh       builds in build-asan with AddressSanitizer and UBSan instead;
#   SANITIZE=thread scripts/test.sh  builds in build-tsan with ThreadSanitizer.
# The normal mode then runs every fuzz target for 30 s (fuzz/run.sh, into build-fuzz), or less
# where there are fewer CPUs than targets: fuzzing takes about 90 s in all.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/check-format.sh
if [ "${SANITIZE:-}" = thread ]; then
  BUILD_DIR=${BUILD_DIR:-build-tsan}
  EXTRA=(-DVERQUILL_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVERQUILL_BUILD_BENCH=OFF)
  # Reports inside Debian's uninstrumented libraries are suppressed, each for its reason there.
  export TSAN_OPTIONS=${TSAN_OPTIONS:-suppressions=$PWD/tests/tsan.supp:halt_on_error=1:second_deadlock_stack=1}
elif [ -n "${SANITIZE:-}" ]; then
  BUILD_DIR=${BUILD_DIR:-build-asan}
  EXTRA=(-DVERQUILL_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVERQUILL_BUILD_BENCH=OFF)
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
else
  BUILD_DIR=${BUILD_DIR:-build}
  # Warnings fail the build (the sanitizer builds keep GCC's false positives as warnings).
  EXTRA=(-DCMAKE_BUILD_TYPE=Release -DVERQUILL_WERROR=ON)
fi
cmake -S . -B "$BUILD_DIR" "${EXTRA[@]}" >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$(nproc)"
# The fuzz targets, 30 s each within 90 s in all, in the normal mode only (they have their own
# sanitizer build).
if [ -z "${SANITIZE:-}" ]; then
  FUZZ_BUDGET=${FUZZ_BUDGET:-90} bash fuzz/run.sh 30
fi
