// Whole and one-record reads of a large classic variable as float64 (file named by
// VARFILE_BENCH_FILE, written by make_and_time_netcdf4.py), one core.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "varfile/nc_file.hpp"

namespace {

// Opens the file once, on the first call, and shares it between the benchmarks. Each of them calls
// this before its timed loop, so the opening is never measured.
const varfile::NcFile& bench_file() {
  static auto file = [] {
    const char* path = std::getenv("VARFILE_BENCH_FILE");
    auto map = varfile::classic::MemoryMap::map_file(path ? path : "/tmp/varfile_bench.nc");
    if (!map) std::abort();
    // The format has to be read here, while map still owns the bytes: the next statement moves the
    // mapping into the classic file. There, value() throws if detection failed.
    auto format = varfile::detect_format(map->bytes());
    auto classic = varfile::classic::ClassicFile::from_mmap(std::move(*map), format.value());
    if (!classic) std::abort();
    return varfile::NcFile(varfile::NcFile::Inner(std::move(*classic)), *format);
  }();
  return file;
}

void read_whole(benchmark::State& state, const char* name) {
  const auto& file = bench_file();
  for (auto _ : state) {
    auto values = file.read_variable_as_f64(name);
    if (!values) state.SkipWithError(values.error().message().c_str());
    benchmark::DoNotOptimize(values->values.data());
  }
}

void BM_WholeRecordVariable(benchmark::State& state) {
  read_whole(state, "t2m");
}
// In the classic format a fixed-size variable lies in one contiguous block, while a record
// variable is split up record by record. The pair of whole reads shows the cost of that
// difference.
void BM_WholeFixedVariable(benchmark::State& state) {
  read_whole(state, "z");
}
void BM_OneRecord(benchmark::State& state) {
  const auto& file = bench_file();
  // One element per dimension: index 3 on the record dimension and the full extent of the other
  // two. It is built once, outside the timed loop.
  const varfile::Selection sel = {varfile::SelectionElem::index(3), varfile::SelectionElem::all(),
                                  varfile::SelectionElem::all()};
  for (auto _ : state) {
    auto values = file.read_variable_slice_as_f64("t2m", sel);
    if (!values) state.SkipWithError(values.error().message().c_str());
    benchmark::DoNotOptimize(values->values.data());
  }
}

BENCHMARK(BM_WholeRecordVariable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeFixedVariable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneRecord)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
