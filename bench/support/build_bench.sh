# Sourced by the benchmarks' run scripts (bash).
# bench_build BUILD_DIR TARGET...: configures BUILD_DIR as the benchmark tree (release, benchmarks on;
# module, tests and tools off) when it has not been configured yet, then brings the targets up to
# date, so a run never times a binary older than the sources.
bench_build() {
  local build=$1 root
  shift
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_BENCH=ON \
      -DCORVANE_BUILD_MODULE=OFF -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_TOOLS=OFF >/dev/null
  fi
  cmake --build "$build" --target "$@" -j "${CORVANE_BUILD_JOBS:-3}"
}
