// The two drawing steps that ask for Ctrl-C as they go, on frames and grids of the sizes where a
// stop matters: the PNG encode of a supersampled map frame (default and fast modes) and the contour
// engine's bands and isolines on a 0.25-degree global grid. Built from two source trees (see
// asking_cost.sh), it shows what the asking costs.
//
//   encode_trace_bench [--reps N] [--threads N]
//
// --threads 1 (the default) times one worker; --threads 0 the whole pool. A poll that never says stop
// is installed, as the module installs the interpreter's. One JSON line per step with
// the median and best of N runs in milliseconds, and a digest of the output (the same in both trees).
#include <tbb/global_control.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "contour/engine.hpp"
#include "core/interrupt.hpp"
#include "render/png.hpp"

namespace {

namespace cr = corvane_render;
using namespace corvane_contour;

// A map-like frame: smooth shading, flat land and sea, thin lines every few dozen pixels.
cr::RgbaImage map_frame(std::uint32_t w, std::uint32_t h) {
  cr::RgbaImage image(w, h);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const bool line = x % 97 == 0 || y % 83 == 0;
      const bool land = std::sin(x / 170.0) + std::cos(y / 130.0) > 0.3;
      const auto shade = std::uint8_t(120 + 100 * std::sin((x + 2.0 * y) / 400.0));
      image.set(x, y,
                line   ? cr::Rgba{40, 40, 40, 255}
                : land ? cr::Rgba{shade, std::uint8_t(shade / 2 + 90), 60, 255}
                       : cr::Rgba{200, 220, 235, 255});
    }
  }
  return image;
}

// A poll as the module installs one: it answers only on the thread that entered the call (here the
// main thread), and never says stop.
std::thread::id g_caller;
bool never_stop() noexcept {
  static std::atomic<unsigned> asked{0};
  if (std::this_thread::get_id() != g_caller) return false;
  asked.fetch_add(1, std::memory_order_relaxed);
  return false;
}

std::uint64_t fnv(const std::vector<std::uint8_t>& bytes) {
  std::uint64_t h = 1469598103934665603ULL;
  for (const std::uint8_t b : bytes) h = (h ^ b) * 1099511628211ULL;
  return h;
}

void report(const char* step, int threads, const corvane_bench::Timing& t, std::uint64_t digest) {
  std::printf("{\"step\": \"%s\", \"threads\": %d, \"median_ms\": %.3f, \"best_ms\": %.3f, \"digest\": \"%016llx\"}\n",
              step, threads, t.median_ms, t.best_ms, static_cast<unsigned long long>(digest));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int reps = 7;
  int threads = 1;
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    if (arg == "--reps" && a + 1 < argc) {
      reps = std::max(1, std::atoi(argv[++a]));
    } else if (arg == "--threads" && a + 1 < argc) {
      threads = std::max(0, std::atoi(argv[++a]));
    } else {
      std::fprintf(stderr, "usage: encode_trace_bench [--reps N] [--threads N]\n");
      return 2;
    }
  }
  g_caller = std::this_thread::get_id();
  corvane_core::set_interrupt_poll(&never_stop);
  std::optional<tbb::global_control> limit;
  if (threads > 0) limit.emplace(tbb::global_control::max_allowed_parallelism, threads);

  // A 1400 x 1100 map drawn at twice its size, as the supersampled satellite and lightning maps are.
  const cr::RgbaImage frame = map_frame(2800, 2200);
  for (const auto mode : {cr::PngCompression::Default, cr::PngCompression::Fast}) {
    std::vector<std::uint8_t> bytes;
    const auto t = corvane_bench::time_runs(
        reps, [&] { bytes = cr::encode_rgba_png_profile_with_options(frame, {mode, 0}).first; }, 1);
    report(mode == cr::PngCompression::Default ? "png_default" : "png_fast", threads, t, fnv(bytes));
  }

  // A 0.25-degree global grid (1440 x 721) of a smooth field with fronts, twenty bins and levels.
  const std::size_t nx = 1440, ny = 721;
  std::vector<Point2> points(nx * ny);
  std::vector<double> values(nx * ny);
  for (std::size_t j = 0; j < ny; ++j) {
    for (std::size_t i = 0; i < nx; ++i) {
      const double lon = -180.0 + 0.25 * double(i), lat = 90.0 - 0.25 * double(j);
      points[j * nx + i] = Point2{lon, lat};
      values[j * nx + i] = 280.0 + 30.0 * std::cos(lat * M_PI / 180.0) + 8.0 * std::sin(lon / 7.0) * std::cos(lat / 5.0);
    }
  }
  auto grid = ProjectedGrid::create(nx, ny, std::move(points));
  auto field = ScalarField2D::create(std::move(*grid), std::move(values));
  std::vector<double> thresholds;
  for (int k = 0; k <= 20; ++k) thresholds.push_back(250.0 + 4.0 * k);
  auto bins = LevelBins::with_extend(thresholds, ExtendMode::Both);
  auto levels = ContourLevels::create(std::vector<double>(thresholds.begin() + 1, thresholds.end() - 1));
  if (!field || !bins || !levels) {
    std::fprintf(stderr, "encode_trace_bench: cannot build the grid\n");
    return 1;
  }
  std::size_t polygons = 0;
  auto t = corvane_bench::time_runs(
      reps, [&] { polygons = ContourEngine::extract_filled_bands(*field, *bins).polygons.size(); }, 1);
  report("contour_bands", threads, t, polygons);
  std::size_t segments = 0;
  t = corvane_bench::time_runs(
      reps,
      [&] {
        segments = 0;
        for (const auto& layer : ContourEngine::extract_isolines(*field, *levels)) segments += layer.segments.size();
      },
      1);
  report("contour_isolines", threads, t, segments);
  return 0;
}
