#!/usr/bin/env bash
# Installs what is missing, builds the service and runs it (Ctrl-C stops it).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD_DIR" --target verquill -j"$(nproc)"
exec "$BUILD_DIR/verquill"
