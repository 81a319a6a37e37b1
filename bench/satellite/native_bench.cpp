// satellite_native_bench THREADS REPEATS [WIDTH HEIGHT [RGBA_OUT]]: colours a GeoColor native crop frame (default
// 4000 x 3000) from in-memory channel windows: channel 2 on the frame's own 0.5 km cells, channels 1 and 3
// on 1 km cells whose centres fall between them. Each repeat builds the three samplers' brackets and
// colours every pixel on a pool of THREADS workers (0: all cores); prints the seconds of each repeat on
// the first line, then the PNG encoding of the frame (default and fast) on a second line. RGBA_OUT
// receives the frame's raw pixels, for the cross-check against the anchor.
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include "products/satellite/native_sequence.hpp"
#include "render/png.hpp"

namespace native = corvane_products::satellite::native_sequence;

namespace {

// The same values the numpy anchor builds: a smooth field with one cell in 997 masked.
std::vector<float> window_values(std::size_t width, std::size_t height, double phase) {
  std::vector<float> v(width * height);
  for (std::size_t j = 0; j < height; ++j) {
    for (std::size_t i = 0; i < width; ++i) {
      const std::size_t k = j * width + i;
      v[k] = k % 997 == 0 ? std::numeric_limits<float>::quiet_NaN()
                          : static_cast<float>(0.3 + 0.25 * std::sin(0.0037 * i + phase) * std::cos(0.0051 * j));
    }
  }
  return v;
}

std::vector<double> axis(std::size_t n, double first, double step) {
  std::vector<double> a(n);
  for (std::size_t i = 0; i < n; ++i) a[i] = first + step * static_cast<double>(i);
  return a;
}

struct Window {
  std::vector<float> values;
  std::vector<double> x, y;
  std::size_t width;
};

// The brackets of the frame's columns and rows on one window: the lookups every frame pays.
void bracket(native::FieldSampler& s, const Window& w, const std::vector<double>& out_x,
             const std::vector<double>& out_y) {
  s.x_brackets.clear();
  s.y_brackets.clear();
  for (const double v : out_x) s.x_brackets.push_back(native::bracket_axis(w.x, v));
  for (const double v : out_y) s.y_brackets.push_back(native::bracket_axis(w.y, v));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: satellite_native_bench THREADS REPEATS [WIDTH HEIGHT]\n";
    return 2;
  }
  const int threads = std::atoi(argv[1]);
  const int repeats = std::atoi(argv[2]);
  const std::size_t width = argc > 4 ? std::strtoull(argv[3], nullptr, 10) : 4000;
  const std::size_t height = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 3000;
  const int cores = threads > 0 ? threads : tbb::this_task_arena::max_concurrency();
  tbb::global_control pool(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(cores));

  // Scan angles in cell units: the 0.5 km frame columns are 0, 1, 2, ...; the 1 km centres 0.5, 2.5, ...
  // (descending rows, as in real files).
  const Window c02{window_values(width + 4, height + 4, 0.0), axis(width + 4, -2.0, 1.0),
                   axis(height + 4, static_cast<double>(height) + 1.0, -1.0), width + 4};
  const std::size_t w1 = width / 2 + 3, h1 = height / 2 + 3;
  const Window c01{window_values(w1, h1, 0.7), axis(w1, -2.5, 2.0), axis(h1, static_cast<double>(height) + 1.5, -2.0), w1};
  const Window c03{window_values(w1, h1, 1.3), axis(w1, -2.5, 2.0), axis(h1, static_cast<double>(height) + 1.5, -2.0), w1};
  const std::vector<double> out_x = native::output_scan_axis(c02.x, 2, width + 1, width);
  const std::vector<double> out_y = native::output_scan_axis(c02.y, 2, height + 1, height);
  const auto product = native::GoesSatelliteProduct::of(native::GoesSatelliteProduct::Kind::GeoColor);

  corvane_render::RgbaImage image;
  image.width = static_cast<std::uint32_t>(width);
  image.height = static_cast<std::uint32_t>(height);
  std::string line;
  native::NativeSamplers samplers;
  for (const auto& [channel, w] : {std::pair{1, &c01}, std::pair{2, &c02}, std::pair{3, &c03}}) {
    native::FieldSampler s;
    s.values = w->values;
    s.width = w->width;
    samplers.emplace(static_cast<std::uint8_t>(channel), std::move(s));
  }
  for (int r = 0; r < repeats; ++r) {
    image.pixels.assign(width * height * 4, 0);
    const auto t0 = std::chrono::steady_clock::now();
    bracket(samplers.at(1), c01, out_x, out_y);
    bracket(samplers.at(2), c02, out_x, out_y);
    bracket(samplers.at(3), c03, out_x, out_y);
    native::fill_native_pixels(product, samplers, width, image.pixels);
    line += fmt::format("{}{:.5f}", line.empty() ? "" : " ",
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  std::cout << line << '\n';
  if (argc > 5) {
    std::ofstream out(argv[5], std::ios::binary);
    out.write(reinterpret_cast<const char*>(image.pixels.data()), static_cast<std::streamsize>(image.pixels.size()));
  }
  std::string png;
  for (const auto compression : {corvane_render::PngCompression::Default, corvane_render::PngCompression::Fast}) {
    corvane_render::PngWriteOptions options;
    options.compression = compression;
    const auto t0 = std::chrono::steady_clock::now();
    const auto encoded = corvane_render::encode_rgba_png_profile_with_options(image, options);
    if (encoded.first.empty()) return 1;
    png += fmt::format("{}{:.5f}", png.empty() ? "" : " ",
                       std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  std::cout << png << '\n';
  return 0;
}
