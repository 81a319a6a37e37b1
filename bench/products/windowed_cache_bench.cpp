// Reading the windowed per-hour cache records of a run against the plain way of reading the same
// files (the anchor, windowed_cache_anchor.py: file bytes, hashlib.sha256, numpy.frombuffer), one
// core each, in one run. The records are those of an HRRR run's APCP hours on the full 1799x1059
// grid, windows 1 and F per hour (2 x 1,905,141 values). Ours is load_cache_record: the envelope,
// the SHA-256 of the payload and the record decode into owned lists. Prints both times and the
// ratio (ours / anchor; below 1 is faster than the anchor).
//
//   windowed_cache_bench [hours (default 48)] [python (default python3)]

#include <tbb/global_control.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "products/runtime/decoded_cache.hpp"
#include "products/windowed/windowed_records.hpp"

#include "bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corvane_products;
using windowed::HrrrApcpDecode;

constexpr std::size_t kPoints = 1799 * 1059;

}  // namespace

int main(int argc, char** argv) {
  const int hours = argc > 1 ? std::atoi(argv[1]) : 48;
  const std::string python = argc > 2 ? argv[2] : "python3";
  const tbb::global_control one_core(tbb::global_control::max_allowed_parallelism, 1);
  const fs::path folder =
      fs::temp_directory_path() / ("corvane_windowed_cache_bench_" + std::to_string(::getpid()));

  std::mt19937_64 random(11);
  std::uniform_real_distribution<double> rain(0, 25);
  std::vector<double> values(kPoints);
  std::vector<fs::path> files;
  for (int h = 1; h <= hours; ++h) {
    HrrrApcpDecode record;
    record.identity.grid.points = kPoints;
    for (const std::uint16_t window : {std::uint16_t{1}, static_cast<std::uint16_t>(h)}) {
      if (window == 1 && !record.fields.empty()) break;  // hour 1: one window
      for (double& v : values) v = rain(random);
      record.fields.push_back({window, values});
    }
    files.push_back(folder / ("f" + std::to_string(h)) / "decoded" / "windowed_apcp.bin");
    if (!store_cache_record(files.back(), record)) std::abort();
  }

  std::size_t read_values = 0;
  const double ours = corvane_bench::best_of(3, [&] {
    read_values = 0;
    for (const auto& file : files) {
      auto hit = load_cache_record<HrrrApcpDecode>(file);
      if (!hit || !*hit) std::abort();
      for (const auto& field : (*hit)->fields) read_values += field.values.size();
    }
  });

  const fs::path script = fs::path(CORVANE_BENCH_SOURCE_DIR) / "windowed_cache_anchor.py";
  std::string command = python + " '" + script.string() + "'";
  for (const auto& file : files) command += " '" + file.string() + "'";
  double anchor = 0;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    if (std::fscanf(pipe, "%lf", &anchor) != 1) anchor = 0;
    ::pclose(pipe);
  }
  fs::remove_all(folder);
  if (anchor <= 0) {
    std::fprintf(stderr, "anchor did not run: %s\n", command.c_str());
    return 1;
  }
  std::printf("records %d (%zu values, %.0f MiB of values)\n", hours, read_values,
              static_cast<double>(read_values) * 8 / (1 << 20));
  std::printf(
      "load_cache_record        %.3f s\nbytes+sha256+frombuffer  %.3f s\nratio (ours / anchor) %.2f\n", ours,
      anchor, ours / anchor);
  return 0;
}
