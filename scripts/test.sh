#!/usr/bin/env bash
# The one test command: set-up, build, every C++ test (plus the sanitizer build of the untrusted-input
# parsers), then the Python tests through the installed module.
set -euo pipefail
cd "$(dirname "$0")/.."
# Every tree this script builds treats warnings as errors.
export CORVANE_WERROR=ON
scripts/setup.sh
scripts/build.sh
export PATH="$PWD/.venv/bin:$PATH"
JOBS=${CORVANE_BUILD_JOBS:-$(nproc)}
ctest --test-dir build/release --output-on-failure -j "$JOBS"

if [ "${CORVANE_SKIP_SANITIZE:-0}" != "1" ]; then
  if [ ! -f build/asan/build.ninja ]; then
    cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=ON \
      -DCORVANE_BUILD_MODULE=OFF -DCORVANE_BUILD_TOOLS=OFF -DCORVANE_WERROR=ON >/dev/null
  elif ! grep -qx "CORVANE_WERROR:BOOL=ON" build/asan/CMakeCache.txt; then
    cmake -S . -B build/asan -DCORVANE_WERROR=ON >/dev/null
  fi
  cmake --build build/asan -j "$JOBS" --target sanitized_tests
  ASAN_OPTIONS=detect_leaks=0 ctest --test-dir build/asan --output-on-failure -j "$JOBS"
fi

.venv/bin/python -m pytest -q tests/python
