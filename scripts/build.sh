#!/usr/bin/env bash
# Configures and builds the C++ tree (libraries, tools, tests) in build/release and installs the
# extension module into .venv. Incremental: reruns only rebuild what changed.
#   scripts/build.sh                      every step
#   scripts/build.sh configure|release|wheel   one step (scripts/test.sh times them one by one)
set -euo pipefail
cd "$(dirname "$0")/.."
[ -x .venv/bin/python ] || scripts/setup.sh
export PATH="$PWD/.venv/bin:$PATH"
JOBS=${CORVANE_BUILD_JOBS:-$(nproc)}
# The project's warnings are errors (CORVANE_WERROR=ON) unless CORVANE_WERROR=OFF: scripts/demo.sh and
# scripts/test.sh build with the same flags, so the tests after the demo (or the demo after the tests)
# reuse every object instead of reconfiguring and rebuilding the tree.
WERROR=${CORVANE_WERROR:-ON}
STEP=${1:-all}

if [ "$STEP" = all ] || [ "$STEP" = configure ]; then
  if [ ! -f build/release/build.ninja ] ||
     ! grep -qx "CORVANE_WERROR:BOOL=$WERROR" build/release/CMakeCache.txt; then
    cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_WERROR="$WERROR" \
      -DPython_EXECUTABLE="$PWD/.venv/bin/python" >/dev/null
  fi
fi

if [ "$STEP" = all ] || [ "$STEP" = release ]; then
  cmake --build build/release -j "$JOBS"
fi

if [ "$STEP" = all ] || [ "$STEP" = wheel ]; then
  # The module is installed from build/release itself: scikit-build-core reuses that tree with its
  # options (tests and tools included), so nothing is compiled a second time. A plain `pip install .`
  # (a user's install) keeps its own tree, build/wheel. A failed install ends the script (pipefail;
  # only the warning filter may come up empty), so the tests never run against the module a previous
  # build left in .venv.
  export CMAKE_BUILD_PARALLEL_LEVEL="$JOBS"
  .venv/bin/python -m pip install -q --no-build-isolation --no-deps . \
    -C build-dir=build/release -C cmake.build-type=Release \
    -C cmake.define.Python_EXECUTABLE="$PWD/.venv/bin/python" -C cmake.define.CORVANE_WERROR="$WERROR" \
    -C cmake.define.CORVANE_BUILD_TESTS=ON -C cmake.define.CORVANE_BUILD_TOOLS=ON \
    2>&1 | { grep -v "^WARNING: Location" || true; }
  .venv/bin/python -c "import corvane"
fi
