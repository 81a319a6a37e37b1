// The overlay passes over a real 1799 x 1059 HRRR field on a 1400 x 1100 frame: labelled contour
// lines with extrema, wind barbs and streamlines, on one thread (the passes are single-threaded, as
// each render is).
//
//   overlays_bench [--reps N] GRIB2-FILE
//
// The winds are derived from the field itself (u = -dT/dy, v = dT/dx, scaled to a few tens of
// knots), which gives curved, realistic-looking flow for timing without a second file.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "grib/message.hpp"
#include "grib/unpack.hpp"
#include "render/overlays.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace corvane_render;
using namespace corvane_render::overlays;

// Returns the fastest of reps wall-clock runs in milliseconds, since other load on the machine can
// only lengthen a run. It needs reps of at least 1, which main ensures by clamping; with 0 the
// result would be INFINITY.
double time_best_ms(int reps, const std::function<void()>& f) {
  double best = INFINITY;
  for (int i = 0; i < reps; ++i) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  int reps = 3;
  std::string path;
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    if (arg == "--reps" && a + 1 < argc) {
      reps = std::max(1, std::atoi(argv[++a]));
    } else {
      path = arg;
    }
  }
  if (path.empty()) {
    std::fprintf(stderr, "usage: overlays_bench [--reps N] GRIB2-FILE\n");
    return 2;
  }
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  auto file = fieldcodec::grib2::Grib2File::from_bytes(bytes);
  if (!file || file->messages.empty()) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return 1;
  }
  auto values = fieldcodec::grib2::unpack::unpack_message(file->messages[0]);
  const std::size_t nx = file->messages[0].grid.ni, ny = file->messages[0].grid.nj;
  const std::vector<double>& t = *values;
  std::vector<double> u(nx * ny, 0.0), v(nx * ny, 0.0);
  // Only interior nodes are differenced, so k - nx, k + nx, k - 1 and k + 1 stay inside the array
  // and the border keeps zero wind. Writing j + 1 < ny avoids the unsigned wrap that ny - 1 would
  // have at 0.
  for (std::size_t j = 1; j + 1 < ny; ++j) {
    for (std::size_t i = 1; i + 1 < nx; ++i) {
      const std::size_t k = j * nx + i;
      // The difference spans two cells and is not halved: 0.25 between the neighbours gives 10.
      // Turning the gradient by 90 degrees makes the flow run along the field's isolines.
      u[k] = -(t[k + nx] - t[k - nx]) * 40.0;
      v[k] = (t[k + 1] - t[k - 1]) * 40.0;
    }
  }
  const std::uint32_t W = 1400, H = 1100;
  std::vector<std::uint8_t> canvas(4u * W * H, 255);
  // The canvas is not cleared between runs or passes, so each pass draws over what the earlier
  // ones left.
  CanvasRef ref(canvas.data(), W, H);
  const LayerFrame frame{20, 60, 1360, 980};
  std::vector<double> levels;
  // 2.5 is exact in binary, so the running sum reaches 320.0 exactly and the list has 29 levels.
  for (double l = 250.0; l <= 320.0; l += 2.5) {
    levels.push_back(l);
  }
  ContourOverlay contours;
  contours.values = t;
  contours.nx = nx;
  contours.ny = ny;
  contours.levels = levels;
  contours.labels = true;
  contours.show_extrema = true;
  contours.width = 1;
  BarbOverlay barbs{u, v, nx, ny, 40, 40, 22.0, Rgba{0, 0, 0, 255}, 1};
  StreamlineOverlay stream{u, v, nx, ny, 60, 60, 200, 0.6, 1.0, Rgba{30, 30, 30, 255}, 1};
  // Row 0 goes to the bottom of the frame: grid (0, 0) lands on (20, 1039) and the last node on
  // (1379, 60).
  const GridToCanvas to_canvas = [&](double gx, double gy) -> std::optional<std::pair<double, double>> {
    return std::pair{frame.x + gx / (nx - 1) * (frame.w - 1),
                     frame.y + (1.0 - gy / (ny - 1)) * (frame.h - 1)};
  };
  const double contour_ms =
      time_best_ms(reps, [&] { draw_contour_overlays(ref, frame, std::span(&contours, 1), {}, {}, 3); });
  // The span below views this same object, so clearing the flag is enough; the two timings then
  // differ by the cost of the extrema.
  contours.show_extrema = false;
  const double lines_ms =
      time_best_ms(reps, [&] { draw_contour_overlays(ref, frame, std::span(&contours, 1), {}, {}, 3); });
  const double barb_ms = time_best_ms(reps, [&] { draw_barbs(ref, frame, barbs, {}, {}); });
  const double stream_ms = time_best_ms(reps, [&] { draw_streamlines(ref, frame, stream, to_canvas, {}); });
  std::printf(
      "{\"nx\":%zu,\"ny\":%zu,\"frame\":\"%ux%u\",\"levels\":%zu,\"contours_labels_extrema_ms\":%.1f,"
      "\"contours_labels_ms\":%.1f,\"barbs_ms\":%.1f,\"streamlines_ms\":%.1f}\n",
      nx, ny, frame.w, frame.h, levels.size(), contour_ms, lines_ms, barb_ms, stream_ms);
  return 0;
}
