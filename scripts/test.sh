#!/usr/bin/env bash
# The one test command: set-up, build, every C++ test (plus the sanitizer build of the untrusted-input
# parsers), then the Python tests through the installed module. Each stage prints its wall time and
# the CPU time (user+system) of everything it ran; a failing stage ends the script with its status.
set -euo pipefail
cd "$(dirname "$0")/.."
# Every tree this script builds treats warnings as errors.
export CORVANE_WERROR=ON
export PATH="$PWD/.venv/bin:$PATH"
JOBS=${CORVANE_BUILD_JOBS:-$(nproc)}

SUMMARY=()
# CPU seconds (user+system) of the children this shell has waited for so far, from bash's `times`
# (run by this shell itself: in a pipe or $(...) it would report a subshell's children).
TIMES_FILE=$(mktemp)
trap 'rm -f "$TIMES_FILE" "$TIMES_FILE.cpu"' EXIT
children_cpu() {
  times > "$TIMES_FILE"
  tail -n 1 "$TIMES_FILE" | awk '{ t = 0; for (i = 1; i <= 2; i++) { split($i, p, /[ms]/); t += p[1] * 60 + p[2] } printf "%.1f", t }'
}
# stage NAME COMMAND...: runs the command and reports its wall and CPU time.
stage() {
  local name=$1 start=$EPOCHREALTIME cpu0 status=0 line
  shift
  children_cpu > "$TIMES_FILE.cpu"
  cpu0=$(cat "$TIMES_FILE.cpu")
  "$@" || status=$?
  children_cpu > "$TIMES_FILE.cpu"
  line=$(awk -v n="$name" -v w0="$start" -v w1="$EPOCHREALTIME" -v c0="$cpu0" -v c1="$(cat "$TIMES_FILE.cpu")" \
    'BEGIN { printf "%-24s wall %7.1f s   cpu %7.1f s", n, w1 - w0, c1 - c0 }')
  SUMMARY+=("$line")
  if [ "$status" -ne 0 ]; then
    echo "== stage failed (exit $status): $line" >&2
    exit "$status"
  fi
  echo "== $line"
}

# Cases run and skipped, by the JUnit report of a ctest or pytest run. A case may skip only for a
# missing tool, library or system feature, and its reason says so first ("missing tool: ...", see
# scripts/skip_report.py); any other skip (test data not found above all) fails the stage.
SKIPS=()
count_skips() {
  local line status=0
  line=$(.venv/bin/python scripts/skip_report.py "$1" "$2") || status=$?
  SKIPS+=("$line")
  echo "== $line"
  return "$status"
}

stage "set-up" scripts/setup.sh
stage "configure" scripts/build.sh configure
stage "build release" scripts/build.sh release
stage "build wheel" scripts/build.sh wheel

if [ "${CORVANE_SKIP_SANITIZE:-0}" != "1" ]; then
  configure_asan() {
    if [ ! -f build/asan/build.ninja ]; then
      cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=ON \
        -DCORVANE_BUILD_MODULE=OFF -DCORVANE_BUILD_TOOLS=OFF -DCORVANE_WERROR=ON >/dev/null
    elif ! grep -qx "CORVANE_WERROR:BOOL=ON" build/asan/CMakeCache.txt; then
      cmake -S . -B build/asan -DCORVANE_WERROR=ON >/dev/null
    fi
  }
  stage "configure sanitizer" configure_asan
  stage "build sanitizer tree" cmake --build build/asan -j "$JOBS" --target sanitized_tests
fi

# (Called by `stage`, in a list where `set -e` does not hold: every failure is returned by hand.)
# Every case has its time limit from CMakeLists.txt; --timeout gives the tree's default limit to any
# case that would still have none (a CMake older than 3.28 cannot give it to plain add_test cases).
ctest_tree() {
  local tree=$1 status=0 limit
  shift
  rm -f "$PWD/build/$tree/ctest-junit.xml"
  limit=$(sed -n 's/^CORVANE_TEST_TIMEOUT:STRING=//p' "build/$tree/CMakeCache.txt")
  "$@" ctest --test-dir "build/$tree" --output-on-failure -j "$JOBS" --timeout "${limit:-120}" \
    --output-junit "$PWD/build/$tree/ctest-junit.xml" || status=$?
  count_skips "ctest $tree" "build/$tree/ctest-junit.xml" || [ "$status" -ne 0 ] || status=1
  return "$status"
}
stage "ctest release" ctest_tree release env
if [ "${CORVANE_SKIP_SANITIZE:-0}" != "1" ]; then
  # With leak checking: work left running past its owner's end (a stopped stream's group of hours
  # hashed ahead that nobody waited for) often shows only as memory never freed. What a library
  # leaks by itself is suppressed by name (scripts/lsan.supp).
  stage "ctest sanitizer" ctest_tree asan env ASAN_OPTIONS=detect_leaks=1 \
    LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0"
fi

# One worker per job; a test file runs whole in one worker (its module fixtures are made once). The
# tests' temporary folders go under build/ (pytest empties it at the start), not the shared one.
run_pytest() {
  local status=0
  rm -f build/pytest-junit.xml
  .venv/bin/python -m pytest -q -rs -n "$JOBS" --dist loadfile --basetemp=build/pytest-tmp \
    --junitxml=build/pytest-junit.xml tests/python ||
    status=$?
  count_skips "pytest" build/pytest-junit.xml || [ "$status" -ne 0 ] || status=1
  return "$status"
}
stage "pytest" run_pytest

echo "== stage times (wall, and CPU user+system of the stage's processes)"
printf '   %s\n' "${SUMMARY[@]}"
children_cpu > "$TIMES_FILE.cpu"
awk -v t="$(cat "$TIMES_FILE.cpu")" 'BEGIN { printf "   %-24s             cpu %7.1f s (%.1f min)\n", "total", t, t / 60 }'
echo "== cases and skips"
printf '   %s\n' "${SKIPS[@]}"
