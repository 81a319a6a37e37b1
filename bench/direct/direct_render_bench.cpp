// Direct batch rendering at 1400 x 1100 over CONUS, in one run: every recipe eta.grb fills as NAM,
// precipitation_type from eta.grb served as the HRRR surface file (NAM offers no categorical
// fields; cloud_cover_levels stays blocked, the file has no cloud layers) and HRRR 2m_dewpoint at
// 3 km, each batch cropped once and drawn to PNGs, on the default render threads and on one thread
// (render threads and worker pool both held to one). Prints milliseconds per map.
//
//   direct_render_bench [--dump DIR] [--keep DIR] [--runs N] [--batch nam|ptype|hrrr]
//
// Every batch is drawn N times (default 5) on each thread setting; the figures are the median and
// the spread (fastest, slowest) of the runs. --keep copies the PNGs of the last run to DIR.
//
// --dump writes what every map draws (grid, converted fill, colour levels and colours, contour
// fields and levels, barb and streamline components and strides, the projection and domain) to DIR for the
// matplotlib comparison (compare.py). The shared test data (natural_earth_110m, grib2-noaa/eta.grb,
// grib2-noaa/dpt2m.grib2) must be present (tests/data/collection by default); CORVANE_SHARED_TESTDATA
// names another folder.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <tbb/global_control.h>

#include "bench_support.hpp"
#include "io/extract.hpp"
#include "models/recipe.hpp"
#include "products/direct/direct_crop.hpp"
#include "products/direct/direct_plan.hpp"
#include "products/direct/direct_recipe.hpp"
#include "products/direct/direct_render.hpp"
#include "core/settings.hpp"
#include "products/places/render_environment.hpp"

namespace fs = std::filesystem;
using namespace corvane_products::direct;
using corvane_products::BoundsBox;

namespace {

// One set of maps to draw. The request and the prepared fields go to the renderer together and
// must describe the same recipes, which load_batch ensures by rewriting the request's slugs from
// the recipes it keeps.
struct Batch {
  std::string name;
  DirectBatchRequest request;
  PreparedDirectBatch prepared;
};

// Every selector of the planned recipes (composites: their components) extracted from one file;
// recipes whose fields are all there are ready.
std::optional<Batch> load_batch(std::string name, const fs::path& file, corvane_core::ModelId model,
                                std::vector<std::string> slugs, const fs::path& out_root) {
  Batch b;
  b.name = std::move(name);
  auto& request = b.request;
  request.model = model;
  request.date_yyyymmdd = "20240101";
  // The bounds are west, east, south, north in degrees; dump_batch builds its crop box from these
  // same four values.
  request.domain = corvane_products::DomainSpec{"conus", -127.0, -66.0, 23.0, 51.5};
  request.out_dir = out_root / b.name;
  fs::create_directories(request.out_dir);
  request.recipe_slugs = std::move(slugs);
  request.render_settings = corvane_products::render_settings_from_environment();
  request.lane_settings = corvane_products::LaneSettings::from(corvane_core::process_settings());
  // A plan that fails gives up the whole batch, while a field the file lacks only drops the
  // recipes that need it, further down.
  auto planned = plan_direct_recipes(model, request.recipe_slugs);
  if (!planned) return std::nullopt;

  std::ifstream in(file, std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<corvane_core::FieldSelector> selectors;
  // Recipes share fields, so each selector is added once, in the order first met.
  for (const auto& p : *planned)
    for (const auto& s : p.selectors())
      if (std::ranges::find(selectors, s) == selectors.end()) selectors.push_back(s);
  // Surface pressure is requested on top of what the plans name. The readiness test below looks
  // only at a recipe's own selectors, so a file without it loses no recipe through this entry.
  selectors.push_back(corvane_core::FieldSelector{
      corvane_core::CanonicalField::Pressure, corvane_core::VerticalSelector::surface(), {}});
  auto got = corvane_io::extract_fields_partial_from_model_bytes_with_earth2_selector_at_forecast_hour(
      model, bytes, std::nullopt, selectors, std::nullopt, std::nullopt);
  if (!got) return std::nullopt;

  auto& prepared = b.prepared;
  prepared.model = model;
  prepared.source = corvane_core::SourceId::Nomads;
  // The map entry builds its key before its value, so the selector is copied before the field that
  // holds it is moved from.
  for (auto& f : got->fields) prepared.fields.emplace(f.selector, std::move(f));
  for (auto& p : *planned) {
    bool ready = true;
    // One absent selector is enough to leave a recipe out, and a composite needs the fields of all
    // its components.
    for (const auto& s : p.selectors()) ready = ready && prepared.fields.contains(s);
    if (!ready) continue;
    // This must come before the plan is moved into prepared.recipes, because it reads the plan's
    // product and selectors.
    const std::string family = canonical_fetch_product_for_selectors(request, p.plan.product, p.selectors());
    // Recipes that resolve to the same family share one runtime entry; a repeat only writes the
    // same key again.
    prepared.fetch_runtime[family].fetch_key = family;
    prepared.recipes.push_back(std::move(p));
  }
  // The slugs asked for are replaced by those that are ready, so the request lists the same
  // recipes in the same order as prepared.recipes.
  request.recipe_slugs.clear();
  for (const auto& p : prepared.recipes) request.recipe_slugs.emplace_back(p.recipe->slug);
  return b;
}

// Stage sums of the fastest run, milliseconds.
struct Stages {
  // These are sums over the recipes of one run, not per-map figures; main divides them by the
  // number of maps. The data and overlay sums are reported as parts of image.
  std::uint64_t project = 0, request = 0, state = 0, image = 0, data = 0, overlay = 0, encode = 0, write = 0;
  double lines = 0, contours = 0, winds = 0, raster = 0, blit = 0, clear = 0, chrome = 0, post = 0, total = 0;
  // Adds one recipe's timing to the sums. Nothing is reset here, so the caller has to start each
  // run from a fresh object.
  void add(const DirectRecipeTiming& t) {
    const auto& i = t.image_timing;
    lines += double(i.linework_ms), contours += double(i.contour_ms), winds += double(i.barb_ms);
    raster += double(i.rasterize_ms), blit += double(i.raster_blit_ms),
        clear += double(i.outside_frame_clear_ms);
    chrome += double(i.chrome_ms + i.colorbar_ms), post += double(i.postprocess_ms),
        total += double(t.total_ms);
    project += t.project_ms;
    request += t.request_build_ms;
    state += t.render_state_prep_ms;
    image += t.render_to_image_ms;
    data += t.data_layer_draw_ms;
    overlay += t.overlay_draw_ms;
    encode += t.png_encode_ms;
    write += t.file_write_ms;
  }
};

// Milliseconds of every run of one batch, in run order.
std::vector<double> time_batch(const Batch& b, bool one_thread, int runs, Stages* stages = nullptr) {
  // Held in an optional at function scope so that the limit, when set, covers all runs of the
  // batch and is lifted on return.
  std::optional<tbb::global_control> single;
  // Two limits are needed for one thread: the variable for the render threads and the control for
  // the oneTBB pool. The variable outlives this call, so the default branch has to unset it;
  // otherwise the next batch would inherit the 1 left by the previous one.
  if (one_thread) {
    ::setenv("CORVANE_RENDER_THREADS", "1", 1);
    single.emplace(tbb::global_control::max_allowed_parallelism, 1);
  } else {
    ::unsetenv("CORVANE_RENDER_THREADS");
  }
  // Larger than any real time, so the first run always fills the stages.
  double best = 1e300;
  std::vector<double> times;
  for (int run = 0; run < runs; ++run) {
    const auto start = std::chrono::steady_clock::now();
    // The clock covers the whole call for the batch, so work shared by its maps is spread over
    // them in the per-map figures.
    const auto records = render_direct_recipes(b.request, b.prepared);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // A failed render ends the process, so no median is ever formed from fewer runs than were
    // asked for.
    if (!records) {
      std::fprintf(stderr, "%s: render failed: %s\n", b.name.c_str(), records.error().c_str());
      std::exit(1);
    }
    // The comparison must precede the update of best below, or no run would count as faster. The
    // stages are cleared first, so they hold the sums of one run: for times 30, 20, 25 those of
    // the second.
    if (ms < best && stages != nullptr) {
      *stages = {};
      for (const auto& r : *records) stages->add(r.timing);
    }
    best = std::min(best, ms);
    times.push_back(ms);
  }
  return times;
}

// Takes a copy because sorting would destroy the run order that main relies on when it adds
// batches. For 4, 1, 3, 2 the middle pair gives 2.5; for 5, 1, 3 the result is 3; an empty list
// gives 0.
double median(std::vector<double> v) {
  std::ranges::sort(v);
  const std::size_t n = v.size();
  return n == 0 ? 0.0 : n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// "median ms/map (fastest-slowest)".
std::string per_map(const std::vector<double>& runs, std::size_t maps) {
  // The runs are times of the whole batch: 120, 100 and 110 ms over 10 maps print as 11.0 ms/map
  // (10.0-12.0). The list must not be empty, since the smallest and largest elements are
  // dereferenced.
  const double n = double(maps);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%7.1f ms/map (%.1f-%.1f)", median(runs) / n,
                *std::ranges::min_element(runs) / n, *std::ranges::max_element(runs) / n);
  return buf;
}

// Writes bare floats in the machine's byte order with no header; a reader takes the shape from nx
// and ny in the JSON entry.
void write_f32(const fs::path& path, std::span<const float> values) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size_bytes()));
}

std::string rgba_hex(const corvane_render::Rgba& c) {
  // Ten bytes are exactly the hash sign, eight hex digits and the terminator, for channels up to
  // 255. Red 30, green 144, blue 255, alpha 255 gives #1e90ffff.
  char buf[10];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x%02x", c.r, c.g, c.b, c.a);
  return buf;
}

// One map's inputs: "<stem>_*.f32" arrays beside a JSON description.
std::optional<nlohmann::json> dump_request(const corvane_render::MapRenderRequest& r, const fs::path& dir,
                                           const std::string& stem,
                                           const corvane_core::SelectedField2D& field) {
  const auto& grid = field.grid;  // the grid the converted fill lies on
  write_f32(dir / (stem + "_lat.f32"), grid.lat_deg());
  write_f32(dir / (stem + "_lon.f32"), grid.lon_deg());
  write_f32(dir / (stem + "_fill.f32"), r.field.values);
  // Levels, colours, extend mode and mask are all read from this one resolved scale, so they agree
  // with each other.
  const auto scale = r.color_scale.resolved_discrete();
  nlohmann::json j{
      {"stem", stem},
      {"title", r.title.value_or("")},
      {"nx", grid.nx()},
      {"ny", grid.ny()},
      {"levels", scale.levels},
      {"extend", std::string(corvane_render::extend_mode_name(scale.extend))},
      {"mask_below", scale.mask_below.has_value() ? nlohmann::json(*scale.mask_below) : nullptr}};
  std::vector<std::string> colors;
  for (const auto& c : scale.colors) colors.push_back(rgba_hex(c));
  j["colors"] = colors;
  nlohmann::json contours = nlohmann::json::array();
  // The index in the file name is the position in the JSON array, which is how a reader pairs
  // values with levels and style.
  for (std::size_t k = 0; k < r.contours.size(); ++k) {
    const auto& c = r.contours[k];
    write_f32(dir / (stem + "_contour" + std::to_string(k) + ".f32"), c.values);
    contours.push_back({{"levels", c.levels},
                        {"labels", c.style.labels},
                        {"width", c.style.width},
                        {"color", rgba_hex(corvane_render::Rgba{c.style.color.r, c.style.color.g,
                                                                c.style.color.b, c.style.color.a})}});
  }
  j["contours"] = contours;
  // Only the first barb layer is written. Without one the "barbs" key is absent, and the same
  // holds for streamlines.
  if (!r.wind_barbs.empty()) {
    const auto& b = r.wind_barbs.front();
    write_f32(dir / (stem + "_u.f32"), b.u);
    write_f32(dir / (stem + "_v.f32"), b.v);
    j["barbs"] = {{"stride_x", b.stride_x}, {"stride_y", b.stride_y}};
  }
  if (!r.streamlines.empty()) {
    const auto& s = r.streamlines.front();
    // The su and sv names keep these components from overwriting the barb arrays of the same map.
    write_f32(dir / (stem + "_su.f32"), s.u);
    write_f32(dir / (stem + "_sv.f32"), s.v);
    j["streamlines"] = {{"stride_x", s.stride_x}, {"stride_y", s.stride_y}, {"max_steps", s.max_steps}};
  }
  // The key is written for Lambert conformal grids alone: first and second standard parallel, then
  // central meridian, in degrees.
  if (field.native_projection.has_value()) {
    if (const auto* l =
            std::get_if<corvane_core::NativeProjection::LambertConformal>(&field.native_projection->value)) {
      j["lambert"] = {l->standard_parallel_1_deg, l->standard_parallel_2_deg, l->central_meridian_deg};
    }
  }
  return j;
}

// The render requests of a batch's maps (composites: one per panel), as the lane builds them.
void dump_batch(const Batch& b, const fs::path& dir, nlohmann::json& maps) {
  const auto& request = b.request;
  const BoundsBox domain{request.domain.west, request.domain.east, request.domain.south,
                         request.domain.north};
  // The crop is done once and serves every map below; if it fails, the batch adds nothing to the
  // list.
  auto cropped =
      crop_direct_fields(b.prepared.fields, domain, b.request.lane_settings);
  if (!cropped) return;
  const FieldMap fields(cropped->begin(), cropped->end());
  // Shared by all maps of the batch, because the lambda captures it by reference.
  RenderCaches caches;
  // Builds one map's request and appends its description. Any step that fails skips the map
  // silently, so the list can be shorter than the batch. For a composite's panel, panel_of holds
  // the composite's stem; for a whole map it is empty.
  auto add = [&](const corvane_models::PlotRecipe& recipe, std::uint32_t w, std::uint32_t h,
                 corvane_render::ProductVisualMode mode, const std::string& stem,
                 const std::string& panel_of) {
    if (recipe.fill == nullptr || !recipe.fill->selector) return;
    const auto it = fields.find(*recipe.fill->selector);
    if (it == fields.end()) return;
    auto map = build_direct_projected_map(it->second, domain, domain, w, h, mode, b.request.render_settings);
    if (!map) return;
    auto built = build_render_request(recipe, it->second, fields, std::move(*map), domain, w, h, caches, 0, 1,
                                      std::nullopt);
    if (!built) return;
    if (auto j = dump_request(built->request, dir, stem, it->second)) {
      (*j)["width"] = w;
      (*j)["height"] = h;
      (*j)["panel_of"] = panel_of;
      // The lane sets the subtitles after building the request.
      (*j)["subtitle_left"] = direct_left_subtitle(request, b.prepared.cycle_utc);
      (*j)["subtitle_right"] = direct_right_subtitle(request, b.prepared.source);
      (*j)["domain"] = {domain.west, domain.east, domain.south, domain.north};
      // Appended only after the last key is set, so the list holds complete entries.
      maps.push_back(std::move(*j));
    }
  };
  for (const auto& p : b.prepared.recipes) {
    const auto& recipe = *p.recipe;
    const std::string stem = b.name + "_" + std::string(recipe.slug);
    // A composite is written as its four component panels at panel size. The continue is needed
    // because the code after this block reads the recipe's own fill selector.
    if (const auto layout = direct_composite_layout(recipe.slug, request.width, request.height)) {
      for (const char* part :
           {"categorical_rain", "categorical_freezing_rain", "categorical_ice_pellets", "categorical_snow"}) {
        // The panel of precipitation_type in the ptype batch gets the stem
        // ptype_precipitation_type_categorical_rain and the panel_of value
        // ptype_precipitation_type.
        if (const auto* component = corvane_models::plot_recipe(part))
          add(*component, layout->panel_width, layout->panel_height,
              corvane_render::ProductVisualMode::PanelMember, stem + "_" + part, stem);
      }
      continue;
    }
    const auto mode = visual_mode_for_direct_recipe(recipe, recipe.fill->selector->vertical.kind, false);
    add(recipe, request.width, request.height, mode, stem, "");
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<fs::path> dump, keep;
  int runs = 5;
  std::string only;  // one batch by name (for profiling)
  // Each argument is compared with its successor as the value, so an option in last place has none
  // and is ignored.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--dump") == 0) dump = argv[i + 1];
    if (std::strcmp(argv[i], "--keep") == 0) keep = argv[i + 1];
    // Text that is not a number reads as 0 and becomes 1 run; 500 becomes 50. At least one run is
    // required by per_map.
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::clamp(std::atoi(argv[i + 1]), 1, 50);
    if (std::strcmp(argv[i], "--batch") == 0) only = argv[i + 1];
  }
  const char* env = std::getenv("CORVANE_SHARED_TESTDATA");
  const fs::path shared = env ? fs::path(env) : fs::path(CORVANE_COLLECTION_DIR);
  const fs::path eta = shared / "grib2-noaa" / "eta.grb";
  const fs::path dewpoint = shared / "grib2-noaa" / "dpt2m.grib2";
  if (!fs::exists(eta) || !fs::exists(dewpoint) || !fs::exists(shared / "natural_earth_110m")) {
    std::fprintf(stderr, "shared test data not found\n");
    return 1;
  }
  // The process id keeps two benchmarks running at once out of each other's folders.
  const fs::path root =
      fs::temp_directory_path() / ("corvane_direct_render_bench_" + std::to_string(::getpid()));
  for (const char* scale : {"10m", "110m"}) {
    const auto dir = root / "basemap" / (std::string("natural_earth_") + scale);
    fs::create_directories(dir);
    for (const auto& entry : fs::directory_iterator(shared / "natural_earth_110m")) {
      const std::string name = entry.path().filename().string();
      // The prefix has 8 characters, so substr(8) keeps the rest: ne_110m_coastline.shp is linked
      // as ne_10m_coastline.shp in the 10m folder. Both scales therefore show the same 110m
      // shapes.
      if (name.rfind("ne_110m_", 0) == 0)
        fs::create_symlink(entry.path(), dir / (std::string("ne_") + scale + "_" + name.substr(8)));
    }
  }
  fs::create_directories(root / "basemap" / "us_counties_5m");
  ::setenv("CORVANE_BASEMAP_DIR", (root / "basemap").c_str(), 1);
  ::setenv("CORVANE_PLOT_STYLE", "operational_fast", 1);

  // Loading has to follow the environment changes above, because load_batch takes its render
  // settings from the environment.
  std::vector<Batch> batches;
  const auto nam_slugs = supported_direct_recipe_slugs(corvane_core::ModelId::Nam);
  for (auto&& loaded :
       {load_batch("nam", eta, corvane_core::ModelId::Nam, {nam_slugs.begin(), nam_slugs.end()},
                   root / "out"),
        load_batch("ptype", eta, corvane_core::ModelId::Hrrr, {"precipitation_type"}, root / "out"),
        load_batch("hrrr", dewpoint, corvane_core::ModelId::Hrrr, {"2m_dewpoint"}, root / "out")}) {
    // All three batches are loaded before this loop starts, so --batch narrows what is timed and
    // not what is read. A batch that failed to load still ends the program, even if another was
    // named.
    if (loaded && !only.empty() && loaded->name != only) continue;
    if (!loaded || loaded->prepared.recipes.empty()) {
      std::fprintf(stderr, "could not prepare a batch\n");
      return 1;
    }
    batches.push_back(std::move(*loaded));
  }

  std::size_t maps = 0;
  // Slot r adds up run r of every batch, so the last line gives the median of whole passes, not a
  // sum of medians. Runs of 10, 20, 30 and 30, 20, 10 give 40 in each slot.
  std::vector<double> parallel(static_cast<std::size_t>(runs), 0.0),
      single(static_cast<std::size_t>(runs), 0.0);
  std::printf(
      "conus 1400x1100, default threads and one thread, median (fastest-slowest) of %d runs, load %s:\n",
      runs, corvane_bench::load_average().c_str());
  for (const auto& b : batches) {
    const std::size_t n = b.prepared.recipes.size();
    const auto p = time_batch(b, false, runs);
    Stages st;
    // Stages are collected on one thread only, where recipes do not overlap in time and their sums
    // can be compared with the wall time.
    const auto s = time_batch(b, true, runs, &st);
    std::printf("  %-6s %3zu maps: default %s, one thread %s\n", b.name.c_str(), n, per_map(p, n).c_str(),
                per_map(s, n).c_str());
    // These come from the fastest run while the line above shows the median, so the stages need
    // not add up to it.
    std::printf(
        "         one thread (fastest run), ms per map: project %.1f, request %.1f, state %.1f, image %.1f "
        "(data %.1f, overlay %.1f), encode %.1f, write %.1f\n",
        double(st.project) / double(n), double(st.request) / double(n), double(st.state) / double(n),
        double(st.image) / double(n), double(st.data) / double(n), double(st.overlay) / double(n),
        double(st.encode) / double(n), double(st.write) / double(n));
    std::printf(
        "         image parts: raster %.1f, blit %.1f, lines+labels %.1f, winds %.1f, contours %.1f, clear "
        "%.1f, "
        "chrome %.1f, post %.1f; recipe total %.1f\n",
        st.raster / double(n), st.blit / double(n), st.lines / double(n), st.winds / double(n),
        st.contours / double(n), st.clear / double(n), st.chrome / double(n), st.post / double(n),
        st.total / double(n));
    maps += n;
    for (std::size_t r = 0; r < parallel.size(); ++r) {
      parallel[r] += p[r];
      single[r] += s[r];
    }
  }
  std::printf("all    %3zu maps: default %s, one thread %s\n", maps, per_map(parallel, maps).c_str(),
              per_map(single, maps).c_str());
  // Printed again after the runs, so a reader can tell whether other work on the machine changed
  // the figures meanwhile.
  std::printf("load after: %s\n", corvane_bench::load_average().c_str());
  const double m = double(maps);
  // The same overall figures for maps.json. A pair of numbers in braces becomes a JSON array,
  // fastest first.
  nlohmann::json summary{
      {"maps", maps},
      {"default_ms_per_map", median(parallel) / m},
      {"default_spread", {*std::ranges::min_element(parallel) / m, *std::ranges::max_element(parallel) / m}},
      {"one_thread_ms_per_map", median(single) / m},
      {"one_thread_spread", {*std::ranges::min_element(single) / m, *std::ranges::max_element(single) / m}}};
  if (keep) {
    // Must happen before the temporary tree is removed, since out_dir lies inside it.
    for (const auto& b : batches) {
      fs::create_directories(*keep / b.name);
      for (const auto& entry : fs::directory_iterator(b.request.out_dir))
        fs::copy_file(entry.path(), *keep / b.name / entry.path().filename(),
                      fs::copy_options::overwrite_existing);
    }
  }

  // Runs after all timing, so building and writing the arrays does not enter the figures.
  if (dump) {
    fs::create_directories(*dump);
    nlohmann::json list = nlohmann::json::array();
    for (const auto& b : batches) dump_batch(b, *dump, list);
    std::ofstream(*dump / "maps.json") << nlohmann::json{{"maps", list}, {"corvane", summary}}.dump(1);
  }
  // remove_all deletes the symbolic links themselves and does not follow them, so the shared map
  // data stays in place.
  fs::remove_all(root);
  return 0;
}
