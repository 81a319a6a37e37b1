#!/usr/bin/env bash
# Configures and builds the C++ tree (libraries, tools, tests) in build/release and installs the
# extension module into .venv. Incremental: reruns only rebuild what changed.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -x .venv/bin/python ] || scripts/setup.sh
export PATH="$PWD/.venv/bin:$PATH"
JOBS=${CORVANE_BUILD_JOBS:-$(nproc)}
# CORVANE_WERROR=ON (scripts/test.sh sets it) turns the project's warnings into errors.
WERROR=${CORVANE_WERROR:-OFF}
if [ ! -f build/release/build.ninja ] ||
   ! grep -qx "CORVANE_WERROR:BOOL=$WERROR" build/release/CMakeCache.txt; then
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_WERROR="$WERROR" \
    -DPython_EXECUTABLE="$PWD/.venv/bin/python" >/dev/null
fi
cmake --build build/release -j "$JOBS"
# The wheel build keeps its own tree (build/wheel) so repeated installs are incremental too. A failed
# install ends the script (pipefail; only the warning filter may come up empty), so the tests never
# run against the module a previous build left in .venv.
export CMAKE_BUILD_PARALLEL_LEVEL="$JOBS"
.venv/bin/python -m pip install -q --no-build-isolation --no-deps . \
  -C cmake.define.Python_EXECUTABLE="$PWD/.venv/bin/python" 2>&1 | { grep -v "^WARNING: Location" || true; }
.venv/bin/python -c "import corvane" 
