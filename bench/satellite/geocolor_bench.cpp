// satellite_geocolor_bench C01 C02 C03 REPEATS [PNG]: builds the GeoColor map request of the three
// channel files REPEATS times on a pool of one worker and prints the wall time of each build in seconds;
// with PNG, then renders one 1400 x 1100 map of it and prints that time on a second line.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>

#include <fmt/format.h>
#include <tbb/global_control.h>

#include "products/satellite/composite.hpp"
#include "render/png.hpp"
#include "render/presentation.hpp"
#include "render/render.hpp"
#include "render/settings.hpp"
#include "products/places/render_environment.hpp"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::cerr << "usage: satellite_geocolor_bench C01 C02 C03 REPEATS [PNG]\n";
    return 2;
  }
  namespace rgb = corvane_products::satellite::rgb;
  const int repeats = std::atoi(argv[4]);
  tbb::global_control pool(tbb::global_control::max_allowed_parallelism, 1);
  rgb::GoesAbiRgbCompositeRequest request;
  request.render_settings = corvane_products::render_settings_from_environment();
  request.recipe = rgb::GoesAbiRgbRecipe::GeoColor;
  request.domain_label = "CONUS";
  request.channel_paths = {{1, argv[1]}, {2, argv[2]}, {3, argv[3]}};
  request.bounds = {-125, -66, 24, 50};
  request.width = 1400;
  request.height = 1100;
  std::string line;
  std::optional<corvane_render::MapRenderRequest> last;
  for (int i = 0; i < repeats; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto got = rgb::build_goes_abi_rgb_composite_render_request(request);
    if (!got) return std::cerr << got.error().message << '\n', 1;
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    line += fmt::format("{}{:.5f}", line.empty() ? "" : " ", s);
    last = std::move(*got);
  }
  std::cout << line << '\n';
  if (argc > 5 && last) {
    const auto t0 = std::chrono::steady_clock::now();
    auto saved = corvane_render::NativeRenderer{}.save_png_profile_with_options_and_style(
        *last, argv[5], corvane_render::PngWriteOptions{}, corvane_products::render_settings_from_environment());
    if (!saved) return std::cerr << saved.error().message() << '\n', 1;
    std::cout << fmt::format("{:.5f}", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count())
              << '\n';
  }
  return 0;
}
