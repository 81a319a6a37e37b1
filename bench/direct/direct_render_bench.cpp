// Direct batch rendering of a NAM hour over CONUS at 1400 x 1100: every recipe eta.grb fills,
// cropped once and drawn to PNGs, on the default render threads and on one thread, in one run.
// Prints milliseconds per map. The shared test data (natural_earth_110m, grib2-noaa/eta.grb) must be
// present; CORVANE_SHARED_TESTDATA overrides its folder.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "io/extract.hpp"
#include "products/direct_plan.hpp"
#include "products/direct_recipe.hpp"

namespace fs = std::filesystem;
using namespace corvane_products::direct;

int main() {
  const char* env = std::getenv("CORVANE_SHARED_TESTDATA");
  const fs::path shared = env ? fs::path(env) : fs::path("/work/shared/testdata");
  const fs::path eta = shared / "grib2-noaa" / "eta.grb";
  if (!fs::exists(eta) || !fs::exists(shared / "natural_earth_110m")) {
    std::fprintf(stderr, "shared test data not found\n");
    return 1;
  }
  const fs::path root =
      fs::temp_directory_path() / ("corvane_direct_render_bench_" + std::to_string(::getpid()));
  for (const char* scale : {"10m", "110m"}) {
    const auto dir = root / "basemap" / (std::string("natural_earth_") + scale);
    fs::create_directories(dir);
    for (const auto& entry : fs::directory_iterator(shared / "natural_earth_110m")) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("ne_110m_", 0) == 0)
        fs::create_symlink(entry.path(), dir / (std::string("ne_") + scale + "_" + name.substr(8)));
    }
  }
  fs::create_directories(root / "basemap" / "us_counties_5m");
  ::setenv("CORVANE_BASEMAP_DIR", (root / "basemap").c_str(), 1);
  ::setenv("CORVANE_PLOT_STYLE", "operational_fast", 1);

  DirectBatchRequest request;
  request.model = corvane_core::ModelId::Nam;
  request.date_yyyymmdd = "20240101";
  request.domain = corvane_products::DomainSpec{"conus", -127.0, -66.0, 23.0, 51.5};
  request.out_dir = root / "out";
  fs::create_directories(request.out_dir);
  request.recipe_slugs = supported_direct_recipe_slugs(request.model);
  auto planned = plan_direct_recipes(request.model, request.recipe_slugs);
  if (!planned) return 1;

  std::ifstream in(eta, std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<corvane_core::FieldSelector> selectors;
  for (const auto& p : *planned)
    for (const auto& s : p.selectors())
      if (std::ranges::find(selectors, s) == selectors.end()) selectors.push_back(s);
  selectors.push_back(corvane_core::FieldSelector{
      corvane_core::CanonicalField::Pressure, corvane_core::VerticalSelector::surface(), {}});
  auto got = corvane_io::extract_fields_partial_from_model_bytes_with_earth2_selector_at_forecast_hour(
      request.model, bytes, std::nullopt, selectors, std::nullopt, std::nullopt);
  if (!got) return 1;

  PreparedDirectBatch prepared;
  prepared.model = request.model;
  prepared.source = corvane_core::SourceId::Nomads;
  for (auto& f : got->fields) prepared.fields.emplace(f.selector, std::move(f));
  for (auto& p : *planned) {
    bool ready = true;
    for (const auto& s : p.selectors()) ready = ready && prepared.fields.contains(s);
    if (!ready) continue;
    const std::string family = canonical_fetch_product_for_selectors(request, p.plan.product, p.selectors());
    prepared.fetch_runtime[family].fetch_key = family;
    prepared.recipes.push_back(std::move(p));
  }
  request.recipe_slugs.clear();
  for (const auto& p : prepared.recipes) request.recipe_slugs.emplace_back(p.recipe->slug);

  auto time_batch = [&](const char* threads) {
    if (threads)
      ::setenv("CORVANE_RENDER_THREADS", threads, 1);
    else
      ::unsetenv("CORVANE_RENDER_THREADS");
    double best = 1e300;
    for (int run = 0; run < 3; ++run) {
      const auto start = std::chrono::steady_clock::now();
      const auto records = render_direct_recipes(request, prepared);
      const double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      if (!records) {
        std::fprintf(stderr, "render failed: %s\n", records.error().c_str());
        std::exit(1);
      }
      best = std::min(best, ms);
    }
    return best;
  };
  const std::size_t maps = prepared.recipes.size();
  const double parallel = time_batch(nullptr);
  const double single = time_batch("1");
  std::printf("nam conus 1400x1100: %zu maps\n", maps);
  std::printf("default threads: %.1f ms per map (%.0f ms batch)\n", parallel / double(maps), parallel);
  std::printf("one thread:      %.1f ms per map (%.0f ms batch)\n", single / double(maps), single);
  fs::remove_all(root);
  return 0;
}
