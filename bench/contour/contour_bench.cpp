// Isolines and filled bands of one GRIB2 field at N evenly spaced levels, on one worker and on the
// whole pool, timed best-of and median-of repetitions.
//
//   contour_bench [--reps N] [--levels N] [--threads N] [--only isolines|bands] [--dump FILE] GRIB2-FILE
//
// --threads N times only that worker count; by default one worker, then the pool. --only times one
// of the two extractions (for profiling); the other reports 0.
// Grid positions are the node indices (i, j), so the geometry is comparable to matplotlib's
// contour(arange(nx), arange(ny), z). --dump writes the decoded values (float64, row-major, rows of
// nx) for the comparison script. Output: one JSON object per line, with a digest of every segment
// and every band polygon (computed off the clock): the digests must not change with the worker
// count, nor between versions of the engine that only change its speed.
#include <tbb/global_control.h>
#include <tbb/info.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "contour/engine.hpp"
#include "grib/message.hpp"
#include "grib/unpack.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace corvane_contour;

using corvane_bench::Timing;

// FNV-1a over every bit of the output (bin, cell, ring sizes and point bits, in production order):
// equal digests across worker counts and code versions mean identical results.
struct Digest {
  std::uint64_t h = 1469598103934665603ULL;
  void add(std::uint64_t v) {
    for (int b = 0; b < 8; ++b) {
      h = (h ^ ((v >> (8 * b)) & 0xFF)) * 1099511628211ULL;
    }
  }
  void add(double d) { add(std::bit_cast<std::uint64_t>(d)); }
  void add(Point2 p) {
    add(p.x);
    add(p.y);
  }
};

std::uint64_t digest_of(const FillTopology& topo, std::size_t& vertices) {
  Digest d;
  vertices = 0;
  for (const BandPolygon& b : topo.polygons) {
    vertices += b.polygon.exterior.size();
    d.add(std::uint64_t{b.bin_index});
    d.add(std::uint64_t{b.i});
    d.add(std::uint64_t{b.j});
    d.add(std::uint64_t{b.polygon.exterior.size()});
    for (const Point2& p : b.polygon.exterior) {
      d.add(p);
    }
    d.add(std::uint64_t{b.polygon.holes.size()});
  }
  return d.h;
}

std::uint64_t digest_of(const std::vector<ContourLayer>& layers) {
  Digest d;
  for (const ContourLayer& layer : layers) {
    d.add(layer.level);
    d.add(std::uint64_t{layer.segments.size()});
    for (const ContourSegment& s : layer.segments) {
      d.add(s.start);
      d.add(s.end);
      d.add(std::uint64_t{s.i});
      d.add(std::uint64_t{s.j});
    }
  }
  return d.h;
}

Timing time_it(int reps, const std::function<void()>& f) {
  return corvane_bench::time_runs(reps, f, 1);
}

}  // namespace

int main(int argc, char** argv) {
  int reps = 5;
  std::size_t nlevels = 30;
  int only_threads = 0;
  std::string dump;
  std::string only;
  std::string path;
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    if (arg == "--reps" && a + 1 < argc) {
      reps = std::max(1, std::atoi(argv[++a]));
    } else if (arg == "--levels" && a + 1 < argc) {
      nlevels = static_cast<std::size_t>(std::max(2, std::atoi(argv[++a])));
    } else if (arg == "--threads" && a + 1 < argc) {
      only_threads = std::max(1, std::atoi(argv[++a]));
    } else if (arg == "--only" && a + 1 < argc) {
      only = argv[++a];
    } else if (arg == "--dump" && a + 1 < argc) {
      dump = argv[++a];
    } else {
      path = arg;
    }
  }
  if (path.empty()) {
    std::fprintf(
        stderr,
        "usage: contour_bench [--reps N] [--levels N] [--threads N] [--only isolines|bands] [--dump FILE] "
        "GRIB2-FILE\n");
    return 2;
  }
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  auto file = fieldcodec::grib2::Grib2File::from_bytes(bytes);
  if (!file || file->messages.empty()) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return 1;
  }
  const auto& message = file->messages[0];
  auto values = fieldcodec::grib2::unpack::unpack_message(message);
  if (!values) {
    std::fprintf(stderr, "cannot decode %s\n", path.c_str());
    return 1;
  }
  const std::size_t nx = message.grid.ni;
  const std::size_t ny = message.grid.nj;
  if (!dump.empty()) {
    std::ofstream out(dump, std::ios::binary);
    out.write(reinterpret_cast<const char*>(values->data()),
              static_cast<std::streamsize>(values->size() * 8));
  }
  std::vector<Point2> points(nx * ny);
  for (std::size_t j = 0; j < ny; ++j) {
    for (std::size_t i = 0; i < nx; ++i) {
      points[j * nx + i] = Point2{static_cast<double>(i), static_cast<double>(j)};
    }
  }
  double lo = INFINITY, hi = -INFINITY;
  for (double v : *values) {
    if (std::isfinite(v)) {
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  }
  // N levels strictly inside the data range, as the comparison script builds them.
  std::vector<double> levels(nlevels);
  for (std::size_t k = 0; k < nlevels; ++k) {
    levels[k] = lo + (hi - lo) * (static_cast<double>(k) + 0.5) / static_cast<double>(nlevels);
  }
  auto grid = ProjectedGrid::create(nx, ny, std::move(points));
  auto field = ScalarField2D::create(std::move(*grid), std::move(*values));
  auto iso_levels = ContourLevels::create(levels);
  auto bins = LevelBins::with_extend(levels, ExtendMode::Both);
  const int all = static_cast<int>(tbb::info::default_concurrency());
  std::vector<int> configs{1, all};
  if (only_threads > 0) {
    configs = {only_threads};
  }
  for (int threads : configs) {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism,
                              static_cast<std::size_t>(threads));
    std::size_t segments = 0, polygons = 0, band_vertices = 0;
    Timing iso, bands;
    std::uint64_t iso_digest = 0, bands_digest = 0;
    if (only != "bands") {
      iso = time_it(reps, [&] {
        segments = 0;
        for (const auto& layer : ContourEngine::extract_isolines(*field, *iso_levels)) {
          segments += layer.segments.size();
        }
      });
      iso_digest = digest_of(ContourEngine::extract_isolines(*field, *iso_levels));  // off the clock
    }
    if (only != "isolines") {
      bands = time_it(reps,
                      [&] { polygons = ContourEngine::extract_filled_bands(*field, *bins).polygons.size(); });
      bands_digest = digest_of(ContourEngine::extract_filled_bands(*field, *bins), band_vertices);
    }
    std::printf(
        "{\"engine\":\"corvane\",\"threads\":%d,\"nx\":%zu,\"ny\":%zu,\"levels\":%zu,"
        "\"isolines_best_ms\":%.2f,\"isolines_median_ms\":%.2f,\"segments\":%zu,"
        "\"bands_best_ms\":%.2f,\"bands_median_ms\":%.2f,\"polygons\":%zu,\"band_vertices\":%zu,"
        "\"isolines_digest\":\"%016llx\",\"bands_digest\":\"%016llx\"}\n",
        threads, nx, ny, nlevels, iso.best_ms, iso.median_ms, segments, bands.best_ms, bands.median_ms,
        polygons, band_vertices, static_cast<unsigned long long>(iso_digest),
        static_cast<unsigned long long>(bands_digest));
  }
  return 0;
}
