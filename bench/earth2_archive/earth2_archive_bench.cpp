// Times the archive reader on generated 0.25-degree files:
//   decode  FILE   surface + pressure decode by path (HDF5 route), best of N runs
//   p50     FILE   P50 of t2m [50, 721, 1440] without a stored aggregate
// Prints one line per measurement: name, best milliseconds, peak resident memory (MiB). With
// --threads 1 the work runs on the calling thread alone (a one-thread arena).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <tbb/task_arena.h>

#include "bench_support.hpp"
#include "io/earth2_decode.hpp"
#include "io/earth2_reads.hpp"

namespace e2 = corvane_io::earth2_archive;

namespace {

template <typename F>
double best_ms(int runs, F&& f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!f()) std::exit(1);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (ms < best) best = ms;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s decode|p50 FILE [--threads N] [--runs N]\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const std::string path = argv[2];
  int threads = 0, runs = 3;
  for (int i = 3; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--threads") threads = std::atoi(argv[i + 1]);
    if (std::string(argv[i]) == "--runs") runs = std::atoi(argv[i + 1]);
  }
  tbb::task_arena arena(threads > 0 ? threads : tbb::task_arena::automatic);
  double ms = 0;
  arena.execute([&] {
    if (mode == "decode") {
      ms = best_ms(runs, [&] {
        const auto s = e2::decode_surface_from_path(path);
        const auto p = e2::decode_pressure_from_path(path);
        if (!s || !p) std::fprintf(stderr, "%s\n", (!s ? s.error() : p.error()).message().c_str());
        return s && p;
      });
    } else {
      ms = best_ms(runs, [&] {
        const auto file = e2::open_hdf5_mmap(path);
        if (!file) return false;
        const e2::Earth2DataFile data(*file);
        const auto grid = e2::Earth2Grid::from_data_file(data);
        if (!grid) return false;
        const auto p50 = e2::read_2d_selected(
            data, *grid, "t2m", e2::Earth2EnsembleSelector::statistic(e2::Earth2EnsembleStat::P50));
        if (!p50) std::fprintf(stderr, "%s\n", p50.error().message().c_str());
        return p50.has_value();
      });
    }
  });
  std::printf("corvane %s threads=%d best_ms=%.1f peak_mib=%.0f\n", mode.c_str(), threads, ms,
              corvane_bench::peak_rss_mb());
  return 0;
}
