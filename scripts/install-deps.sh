#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need
# (only those that are missing). chromium runs the web application's browser tests;
# postgresql-15 runs the throwaway clusters of the PostgreSQL tests; clang with its runtime
# libraries (libFuzzer, the sanitizers) builds the fuzz targets of fuzz/. The web packages
# themselves (web/ and tests/browser/, pinned by their lock files) are installed by the build
# with npm ci.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  g++ cmake make pkg-config git ca-certificates curl clang-format
  libcpp-httplib-dev nlohmann-json3-dev libsqlite3-dev libhnswlib-dev libzip-dev
  libspdlog-dev libfmt-dev libutfcpp-dev libcurl4-openssl-dev libssl-dev libicu-dev
  zlib1g-dev libbrotli-dev
  libgtest-dev libgmock-dev libbenchmark-dev python3
  libboost-dev zip unzip wrk
  postgresql-15 libpq-dev
  chromium
  libseccomp-dev
  libpoppler-cpp-dev libgmime-3.0-dev libtesseract-dev tesseract-ocr-eng libxml2-dev libpng-dev
  poppler-utils tesseract-ocr fonts-dejavu-core
  clang libclang-rt-14-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# npm installs the pinned web packages (the build and the browser tests need Node.js 20 or
# later); Node.js may already come with the machine.
if ! command -v npm >/dev/null 2>&1; then missing+=(nodejs npm); fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
