#include "products/windowed/windowed_batch.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/elapsed.hpp"
#include "core/free_memory.hpp"
#include "core/interrupt.hpp"
#include "core/overloaded.hpp"
#include "products/direct/direct_crop.hpp"
#include "products/direct/direct_render.hpp"
#include "products/frame/shared_context.hpp"
#include "products/places/places.hpp"
#include "products/runtime/family_fetch.hpp"
#include "products/runtime/model_facts.hpp"
#include "products/runtime/output_folders.hpp"
#include "products/runtime/render_pool.hpp"
#include "products/runtime/surface_decode.hpp"
#include "products/windowed/windowed_hour_load.hpp"
#include "products/windowed/windowed_hours.hpp"
#include "products/windowed/windowed_stream.hpp"
#include "render/layout.hpp"
#include "render/png.hpp"
#include "render/presentation.hpp"
#include "render/projected_map.hpp"
#include "render/render.hpp"
#include "render/settings.hpp"

namespace corvane_products::windowed {

namespace {

using Clock = std::chrono::steady_clock;
using P = HrrrWindowedProduct;
namespace fs = std::filesystem;

using corvane_core::ms_since;

double frame_aspect(const HrrrWindowedBatchRequest& request) {
  return filled_map_frame_aspect(request.output_width, request.output_height, request.render_settings);
}

bool is_uh(P product) {
  return windowed_product_info(product).family == WindowedFamily::UpdraftHelicity;
}

// Update helicity is drawn as a severe diagnostic, every other windowed product as filled meteorology.
corvane_render::ProductVisualMode windowed_visual_mode(P product) {
  return is_uh(product) ? corvane_render::ProductVisualMode::SevereDiagnostic
                        : corvane_render::ProductVisualMode::FilledMeteorology;
}

// Whether the domain's frame carries the county lines: when a map of any product asked for shows them
// (the products the hour rules turn away included, so every frame of the request is the same one).
bool frame_county_lines(const HrrrWindowedBatchRequest& request) {
  return std::ranges::any_of(request.products, [&](P product) {
    return corvane_render::map_shows_county_lines(windowed_visual_mode(product), request.render_settings, true);
  });
}

HrrrFetchRuntimeInfo hrrr_fetch_runtime_info_from_bundle(const FetchRuntimeInfo& info) {
  return {info.planned_product, info.fetched_product, info.requested_source, info.resolved_source,
          info.resolved_url};
}

struct Geometry {
  corvane_core::LatLonGrid grid;
  std::optional<GridProjection> native;
  std::uint64_t fetch_ms = 0;
  std::uint64_t decode_ms = 0;
  bool fetch_cache_hit = false;
  bool decode_cache_hit = false;
  HrrrFetchRuntimeInfo fetch;
  std::optional<PublishedFetchIdentity> input_fetch;
};

void fill_fetch_facts(Geometry& g, const FetchedModelFile& file, const PlannedFamily& planned,
                      std::uint16_t fh) {
  g.fetch = hrrr_fetch_runtime_info_from_bundle(runtime_info(file, planned));
  g.fetch_cache_hit = file.fetched.cache_hit;
  g.input_fetch = windowed_hour_fetch_info(FetchedBundleBytes{{}, 0, file}, fh, planned.product).input_fetch;
}

std::expected<Geometry, std::string> geometry_from_bundle(const HrrrWindowedBatchRequest& request,
                                                          const corvane_models::LatestRun& run,
                                                          const PlanFetcher& fetcher) {
  const ResolvedRun resolved{run.cycle, run.source, run.model};
  auto loaded = load_surface_geometry_from_latest(resolved, request.forecast_hour, std::nullopt,
                                                  request.cache_root, request.use_cache, fetcher);
  if (!loaded) return std::unexpected(loaded.error().message());
  const auto& fields = loaded->decoded.value;
  // The check that the domain can be drawn on the grid; a domain holding none of its points is left
  // to the rendering, which blocks its maps in the words every lane uses.
  if (domain_cells(loaded->grid, domain_bounds(request.domain))) {
    const std::pair<std::uint32_t, std::uint32_t> size{request.output_width, request.output_height};
    auto maps = build_projected_maps_for_sizes(fields.lat_deg, fields.lon_deg, fields.projection,
                                               domain_bounds(request.domain), std::span(&size, 1),
                                               request.render_settings, request.lane_settings.presentation.frame,
                                               frame_county_lines(request));
    if (!maps) return std::unexpected(std::move(maps.error()));
    if (!maps->contains(size.first, size.second))
      return std::unexpected(std::string("missing projected map for windowed batch"));
  }
  Geometry g;
  g.grid = std::move(loaded->grid);
  g.native = fields.projection;
  g.fetch_ms = loaded->fetch_ms;
  g.decode_ms = loaded->decode_ms;
  g.decode_cache_hit = loaded->decoded.cache_hit;
  fill_fetch_facts(g, loaded->fetched, loaded->planned, request.forecast_hour);
  return g;
}

std::expected<Geometry, std::string> geometry_from_grid(const HrrrWindowedBatchRequest& request,
                                                        const corvane_models::LatestRun& run,
                                                        const PlanFetcher& fetcher) {
  const PlannedFamily planned{windowed_surface_product(run.model), CanonicalBundleDescriptor::SurfaceAnalysis,
                              FamilyKind::Surface};
  std::vector<std::string> patterns;
  for (const char* p : {"TMP:2 m above ground", "RH:2 m above ground", "DPT:2 m above ground"})
    push_unique(patterns, p);
  Geometry g;
  auto t = Clock::now();
  auto fetched = fetch_family_file_with_patterns(run.model, run.cycle, request.forecast_hour, run.source,
                                                 planned.product, std::move(patterns), request.cache_root,
                                                 request.use_cache, fetcher);
  g.fetch_ms = ms_since(t);
  if (!fetched) return std::unexpected(fetched.error().message());
  t = Clock::now();
  auto decoded = decode_surface_grid(fetched->bytes());
  g.decode_ms = ms_since(t);
  if (!decoded) return std::unexpected(decoded.error().message());
  const auto nx = static_cast<std::size_t>(decoded->nx), ny = static_cast<std::size_t>(decoded->ny);
  const auto shape_error = [&] {
    return corvane_core::CorvaneError::invalid_grid_shape(nx, ny).message();
  };
  if (nx == 0 || ny == 0 || decoded->nx > (1u << 31) || decoded->ny > (1u << 31) ||
      decoded->lat_deg.size() != nx * ny || decoded->lon_deg.size() != nx * ny)
    return std::unexpected(shape_error());
  std::vector<float> lat(decoded->lat_deg.begin(), decoded->lat_deg.end());
  std::vector<float> lon(decoded->lon_deg.begin(), decoded->lon_deg.end());
  auto grid = corvane_core::LatLonGrid::create(nx, ny, std::move(lat), std::move(lon));
  if (!grid) return std::unexpected(grid.error().message());
  if (domain_cells(*grid, domain_bounds(request.domain))) {
    auto map = build_projected_map_with_projection(grid->lat_deg(), grid->lon_deg(), decoded->projection,
                                                   frame_aspect(request), domain_bounds(request.domain),
                                                   request.render_settings, request.lane_settings.presentation.frame,
                                                   frame_county_lines(request));
    if (!map) return std::unexpected(std::move(map.error()));
  }
  g.grid = std::move(*grid);
  g.native = decoded->projection;
  fill_fetch_facts(g, *fetched, planned, request.forecast_hour);
  return g;
}

std::vector<std::uint16_t> as_list(const WindowedHourSet& set) {
  return {set.begin(), set.end()};
}

bool fallback_gate(corvane_core::ModelId model, std::uint16_t fh) {
  const auto through = model_facts(model).apcp_fallback_through;
  return through.has_value() && fh <= *through;
}

}  // namespace

WindowedHourSet apcp_fallback_hours(std::span<const HrrrWindowedProduct> accepted, std::uint16_t fh,
                                    corvane_core::ModelId model, const ApcpDecodeMap& apcp) {
  WindowedHourSet out;
  for (const P product : accepted) {
    if (windowed_product_info(product).family != WindowedFamily::Precipitation) continue;
    if (!fallback_gate(model, fh)) continue;
    const std::uint16_t window = qpf_window_hours(product, fh);
    const auto it = apcp.find(fh);
    if (it == apcp.end() || !it->second) continue;
    const auto& fields = it->second->fields;
    if (std::any_of(fields.begin(), fields.end(), [&](const WindowedFieldRecord& r) { return r.window_hours == window; }))
      continue;
    if (window > fh || window == 0) continue;  // no whole window before fh
    for (int h = int(fh) - int(window) + 1; h <= int(fh); ++h) {
      if (h != fh) out.insert(static_cast<std::uint16_t>(h));
    }
  }
  return out;
}

std::expected<WindowedBatch, std::string> prepare_hrrr_windowed_batch(const HrrrWindowedBatchRequest& request,
                                                                      const corvane_models::LatestRun& run,
                                                                      const PlanFetcher& fetcher) {
  if (auto made = make_output_folders(request.out_dir, request.use_cache, request.cache_root); !made)
    return std::unexpected(std::move(made.error()));
  const std::uint16_t fh = request.forecast_hour;

  // Geometry: the surface bundle (its decode is cached and shared with the other lanes), else the
  // bare grid of the file's 2 m messages.
  auto geometry = geometry_from_bundle(request, run, fetcher);
  if (!geometry) {
    auto fallback = geometry_from_grid(request, run, fetcher);
    if (!fallback)
      return std::unexpected(fmt::format(
          "windowed geometry unavailable: surface-bundle decode failed ({}); minimal GRIB grid decode failed ({})",
          geometry.error(), fallback.error()));
    geometry = std::move(fallback);
  }

  WindowedBatch batch;
  HrrrWindowedSharedTiming& timing = batch.shared_timing;
  timing.fetch_geometry_ms = geometry->fetch_ms;
  timing.decode_geometry_ms = geometry->decode_ms;
  timing.geometry_fetch_cache_hit = geometry->fetch_cache_hit;
  timing.geometry_decode_cache_hit = geometry->decode_cache_hit;
  timing.geometry_fetch = geometry->fetch;
  timing.geometry_input_fetch = geometry->input_fetch;

  // Forecast-hour gate; a product named twice counts once.
  WindowedHourSets sets;
  std::vector<P> accepted;
  std::set<P> seen;
  bool any_qpf = false;
  for (const P product : request.products) {
    if (!seen.insert(product).second) continue;
    auto rule = windowed_hour_rule(product, fh);
    if (!rule.accepted()) {
      batch.blockers.push_back(std::move(*rule.blocker));
      continue;
    }
    accepted.push_back(product);
    WindowedHourSet* set = nullptr;
    switch (windowed_product_info(product).family) {
      case WindowedFamily::Precipitation:
        any_qpf = true;
        break;
      case WindowedFamily::UpdraftHelicity:
        set = &sets.uh;
        break;
      case WindowedFamily::Wind10m:
        set = &sets.wind;
        break;
      case WindowedFamily::Surface2m:
        set = &sets.snapshot;
        break;
    }
    if (set) {
      for (const std::uint16_t h : rule.span.hours()) set->insert(h);
    }
  }
  // Precipitation plans only fh at first: its file usually holds the window's accumulation.
  if (any_qpf) sets.apcp.insert(fh);

  auto loaded = load_windowed_plan_for_hours(request, run, sets, fetcher);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  const LoadedBundleSet* set = *loaded ? &**loaded : nullptr;

  // Precipitation of fh is loaded first: whether its file holds each QPF window decides which other
  // hours are read.
  auto apcp = load_apcp_hours_from_plan(set, request, sets.apcp);
  WindowedHourSet apcp_hours = sets.apcp;
  const auto fallback_hours = apcp_fallback_hours(accepted, fh, run.model, apcp.decodes);
  std::optional<LoadedBundleSet> second;
  if (!fallback_hours.empty()) {
    // The fallback hours the plan did not fetch are planned, fetched and loaded on their own.
    const std::string product = windowed_surface_product(run.model);
    WindowedHourSets rest;
    for (const std::uint16_t hour : fallback_hours) {
      if (set == nullptr || lookup_planner_bundle_for_hour(*set, hour, product) == nullptr) rest.apcp.insert(hour);
    }
    if (!rest.apcp.empty()) {
      auto more = load_windowed_plan_for_hours(request, run, rest, fetcher);
      if (!more) return std::unexpected(std::move(more.error()));
      second = std::move(*more);
    }
    apcp_hours.insert(fallback_hours.begin(), fallback_hours.end());
  }

  // Every other hour is read once and folded into the products as it arrives.
  const auto t = Clock::now();
  WindowedReduction reduction(accepted, fh, geometry->grid, apcp.decodes);
  WindowedStreamPlan stream;
  stream.set = set;
  stream.fallback_set = second ? &*second : nullptr;
  stream.hours = sets;
  stream.hours.apcp = fallback_hours;
  stream.apcp_loaded = &apcp.decodes;
  stream.before_first_decode = [] { corvane_render::release_idle_render_memory(); };
  auto streamed = stream_windowed_hours(request, stream, reduction);
  auto computed = reduction.finish();
  // The hours' records (and those the cache writers held) are gone; what the allocator kept of them
  // goes back before the maps are drawn.
  corvane_core::release_free_memory();
  const std::uint64_t stream_ms = ms_since(t);
  const std::uint64_t load_ms = streamed.apcp.decode_ms + streamed.uh.decode_ms + streamed.wind.decode_ms +
                                streamed.snapshot.decode_ms;

  timing.fetch_surface_ms = apcp.fetch_ms + streamed.apcp.fetch_ms;
  timing.decode_surface_ms = apcp.decode_ms + streamed.apcp.decode_ms;
  timing.fetch_nat_ms = streamed.uh.fetch_ms;
  timing.decode_nat_ms = streamed.uh.decode_ms;
  timing.fetch_wind_ms = streamed.wind.fetch_ms;
  timing.decode_wind_ms = streamed.wind.decode_ms;
  timing.fetch_temp_ms = streamed.snapshot.fetch_ms;
  timing.decode_temp_ms = streamed.snapshot.decode_ms;
  timing.surface_hours_loaded = as_list(apcp_hours);
  timing.nat_hours_loaded = as_list(sets.uh);
  timing.wind_hours_loaded = as_list(sets.wind);
  timing.temp_hours_loaded = as_list(sets.snapshot);
  timing.surface_hour_fetches = std::move(apcp.hour_fetches);
  for (auto& f : streamed.apcp.hour_fetches) timing.surface_hour_fetches.push_back(std::move(f));
  timing.uh_hour_fetches = std::move(streamed.uh.hour_fetches);
  timing.wind_hour_fetches = std::move(streamed.wind.hour_fetches);
  timing.temp_hour_fetches = std::move(streamed.snapshot.hour_fetches);
  // The loads overlap the folding; what is left of the stream's time is the reductions'.
  timing.compute_products_ms = stream_ms > load_ms ? stream_ms - load_ms : 0;

  batch.products = std::move(computed.products);
  for (auto& b : computed.blockers) batch.blockers.push_back(std::move(b));
  batch.grid = std::move(geometry->grid);
  batch.native_projection = std::move(geometry->native);
  batch.run = run;
  return batch;
}

// ----------------------------------------------------------------------------------- rendering

std::expected<std::optional<GridCropWindow>, DomainOutsideGrid> windowed_domain_window(
    const corvane_core::LatLonGrid& grid, const DomainSpec& domain, std::size_t pad) {
  return domain_window(grid, domain_bounds(domain), pad);
}

std::string windowed_window_label(HrrrWindowedProduct product, const HrrrWindowedProductMetadata& metadata,
                                  std::uint16_t fh) {
  const std::size_t index = static_cast<std::size_t>(product);
  if (index >= static_cast<std::size_t>(P::Temp2m0to24hMax)) {
    switch ((index - static_cast<std::size_t>(P::Temp2m0to24hMax)) % 3) {
      case 0:
        return "F001-F024";
      case 1:
        return "F025-F048";
      default:
        return "F001-F048";
    }
  }
  const auto& hours = metadata.contributing_forecast_hours;
  if (hours.empty()) return fmt::format("F{:03}", fh);
  if (hours.size() == 1) {
    // The run's total read from one message covers the run from its start, as the sum of its
    // hourly messages does: both say so alike.
    const std::optional<std::uint16_t> window = product == P::QpfTotal ? std::optional<std::uint16_t>(fh)
                                                                        : metadata.window_hours;
    if (window && *window >= 2) {
      const unsigned last = std::min<unsigned>(unsigned(fh) + 1, 65535);
      const unsigned first = last > *window ? last - *window : 0;
      return fmt::format("F{:03}-F{:03}", first, fh);
    }
    return fmt::format("F{:03}", hours.front());
  }
  if (hours.front() == hours.back()) return fmt::format("F{:03}", hours.front());
  return fmt::format("F{:03}-F{:03}", hours.front(), hours.back());
}

std::uint16_t windowed_valid_hour(HrrrWindowedProduct product, std::uint16_t fh) {
  switch (product) {
    case P::Wind10m0to24hMax:
      return 24;
    case P::Wind10m24to48hMax:
    case P::Wind10m0to48hMax:
      return 48;
    default:
      break;
  }
  const std::size_t index = static_cast<std::size_t>(product);
  if (index >= static_cast<std::size_t>(P::Temp2m0to24hMax))
    return (index - static_cast<std::size_t>(P::Temp2m0to24hMax)) % 3 == 0 ? 24 : 48;
  return fh;
}

std::string windowed_output_file_name(corvane_core::ModelId model, std::string_view date_yyyymmdd,
                                      std::uint8_t cycle_hour, std::uint16_t fh, std::string_view domain_slug,
                                      HrrrWindowedProduct product) {
  std::string model_slug(corvane_core::slug(model));
  std::replace(model_slug.begin(), model_slug.end(), '-', '_');
  return fmt::format("corvane_{}_{}_{}z_f{:03}_{}_{}.png", model_slug, date_yyyymmdd, cycle_hour, fh, domain_slug,
                     slug(product));
}

void apply_windowed_presentation(corvane_render::MapRenderRequest& request, const DomainSpec& domain) {
  // Near-global: latitude span >= 100 and longitude span >= 300, the frame room's rule that the
  // direct lane draws with (the one call site of it in this lane).
  const bool near_global = is_global_bounds(domain_bounds(domain));
  // The frame every weather-map request carries; a near-global map goes without it.
  if (near_global) {
    request.domain_frame.reset();
  } else {
    request.domain_frame = corvane_render::DomainFrame{5, corvane_render::Rgba{0, 0, 0, 255}, 3, true, true, true};
  }
  if (near_global) {
    request.level_density = 8;
    request.level_density_min_levels = 5;
    request.palette_density = 8;
  } else {
    request.level_density = 4;
    request.level_density_min_levels = 2;
    request.palette_density = 4;
  }
  request.colorbar_level_density = 1;
  request.colorbar_density_min_levels = corvane_render::kUnlimited;
  request.smooth_colorbar = true;
}

namespace {

struct RenderContext {
  const HrrrWindowedBatchRequest& request;
  const WindowedBatch& batch;
  const corvane_core::LatLonGrid& render_grid;
  const std::optional<GridCropWindow>& window;
  const corvane_render::ProjectedMap& map;
};

std::expected<HrrrWindowedRenderedProduct, std::string> render_job(const RenderContext& ctx,
                                                                   const PreparedWindowedProduct& prepared) {
  const auto& request = ctx.request;
  const auto& run = ctx.batch.run;
  const auto& source = prepared.computed.field;
  std::vector<float> values;
  if (ctx.window) {
    values = crop_values_f32(source.values, ctx.batch.grid.nx(), *ctx.window);
  } else {
    values = source.values;
  }
  const auto& grid = ctx.render_grid;
  auto render_grid = corvane_render::LatLonGrid::make(grid.nx(), grid.ny(), grid.lat_deg(), grid.lon_deg());
  const auto shape_error = [&] { return corvane_core::CorvaneError::invalid_grid_shape(grid.nx(), grid.ny()).message(); };
  if (!render_grid || values.size() != grid.nx() * grid.ny()) return std::unexpected(shape_error());
  auto field = corvane_render::Field2D::make(source.name, source.units, std::move(*render_grid), std::move(values));
  if (!field) return std::unexpected(shape_error());

  const fs::path path =
      request.out_dir / windowed_output_file_name(run.model, request.date_yyyymmdd, run.cycle.hour_utc,
                                                  request.forecast_hour, request.domain.slug, prepared.product);
  const auto start = Clock::now();
  corvane_render::MapRenderRequest map_request;
  if (is_uh(prepared.product)) {
    static const auto uh = [] {
      for (unsigned i = 0; i < corvane_render::kWeatherProductCount; ++i) {
        auto p = corvane_render::weather_product_from_index(i);
        if (p && corvane_render::weather_product_info(*p).title == "UH") return *p;
      }
      return corvane_render::WeatherProduct{};
    }();
    map_request = corvane_render::MapRenderRequest::for_weather_product(std::move(*field), uh);
  } else {
    map_request = corvane_render::MapRenderRequest::base(std::move(*field), prepared.computed.color_scale);
  }
  map_request.title =
      shared_context::static_title_with_suffix(prepared.computed.title, request.lane_settings.presentation);
  map_request.subtitle_left = shared_context::model_time_subtitle_with_lead_label(
      run.model, request.date_yyyymmdd, run.cycle.hour_utc, windowed_valid_hour(prepared.product, request.forecast_hour),
      windowed_window_label(prepared.product, prepared.computed.metadata, request.forecast_hour));
  map_request.subtitle_right = fmt::format("source: {}", corvane_core::slug(run.source));
  map_request.subtitle_center.reset();
  map_request.width = request.output_width;
  map_request.height = request.output_height;
  map_request.chrome_scale = shared_context::static_chrome_scale(request.lane_settings.presentation);
  map_request.supersample_factor = request.lane_settings.presentation.supersample_factor;
  map_request.supersample_sharpen = request.lane_settings.presentation.supersample_sharpen;
  map_request.visual_mode = windowed_visual_mode(prepared.product);
  apply_windowed_presentation(map_request, request.domain);
  corvane_render::apply_projected_map(map_request, ctx.map);
  // Points without a value drawn as no data, under the field, as on the derived maps; so is the frame
  // beyond the edge of a grid drawn on its own frame (HRRR over Mexico), which would read as the
  // white of "no rain" on a QPF map.
  if (map_request.projected_domain) {
    if (use_native_frame(ctx.batch.native_projection, request.lane_settings.presentation.frame)) {
      if (auto beyond = off_grid_polygon_fill(grid.nx(), grid.ny(), *map_request.projected_domain))
        map_request.polygon_fills.push_back(std::move(*beyond));
    }
    for (auto& hole : no_data_polygon_fills(map_request.field.values, grid.nx(), grid.ny(),
                                            *map_request.projected_domain))
      map_request.polygon_fills.push_back(std::move(hole));
  }
  if (request.place_label_overlay) {
    const auto spec = presentation_projection_for_bounds(ctx.batch.native_projection, domain_bounds(request.domain),
                                                         request.lane_settings.presentation.frame.projection_variant)
                          .spec;
    auto applied = apply_place_label_overlay_with_density_styling(map_request, *request.place_label_overlay,
                                                                  request.domain, grid.lat_deg(), grid.lon_deg(), spec,
                                                                  request.render_settings.plot_style);
    if (!applied) return std::unexpected(applied.error().message());
  }
  corvane_render::PngWriteOptions options;
  options.compression = request.png_compression;
  std::vector<std::uint8_t> bytes;
  auto saved = corvane_render::save_png_keeping_bytes(map_request, path, options, request.render_settings, bytes);
  if (!saved) return std::unexpected(saved.error().message());
  const std::uint64_t elapsed = ms_since(start);
  return HrrrWindowedRenderedProduct{
      prepared.product, path, {0, elapsed, elapsed}, prepared.computed.metadata, artifact_identity_of(bytes)};
}

}  // namespace

std::expected<HrrrWindowedBatchReport, std::string> run_hrrr_windowed_batch_from_prepared(
    const HrrrWindowedBatchRequest& request, const WindowedBatch& batch, Clock::time_point start) {
  // The slug becomes part of every file name; one that names another folder must not get that far.
  if (!direct::is_safe_direct_domain_slug(request.domain.slug))
    return std::unexpected(fmt::format(
        "invalid windowed domain slug '{}': it must name a file inside the output folder", request.domain.slug));
  if (auto made = make_output_folders(request.out_dir, request.use_cache, request.cache_root); !made)
    return std::unexpected(std::move(made.error()));

  HrrrWindowedBatchReport report;
  report.model = batch.run.model;
  report.date_yyyymmdd = request.date_yyyymmdd;
  report.cycle_utc = batch.run.cycle.hour_utc;
  report.forecast_hour = request.forecast_hour;
  report.source = batch.run.source;
  report.domain = request.domain;
  report.shared_timing = batch.shared_timing;
  report.blockers = batch.blockers;
  // A domain the model grid does not reach gets no map of this lane, and says so for each product;
  // the other domains and lanes of the call are not its concern.
  const auto off_grid = [&](std::string reason) {
    for (const auto& prepared : batch.products) report.blockers.push_back({prepared.product, reason});
    report.total_ms = ms_since(start);
    return report;
  };

  const std::size_t pad = request.lane_settings.domain_crop_pad_cells;
  const FrameSettings& framing = request.lane_settings.presentation.frame;
  const double aspect = frame_aspect(request);
  const std::string outside = domain_outside_grid_text(request.domain.slug, batch.run.model);
  auto window = windowed_domain_window(batch.grid, request.domain, pad);
  if (!window) return off_grid(outside);
  // A grid drawn on its own projected frame is framed on the extent of the grid it is given: cut to
  // the domain's box alone, the canvas around that box would stay blank where the uncut grid has
  // data. Such a grid is cut to cover the map's frame instead, as the direct lane cuts it, and the
  // map is framed on the domain as the direct lane frames it: framed on the cut grid, the frame
  // would reach past the cut's edge, and the band there, where the model has values, would be
  // drawn as no data (the northern Plains on a map of Mexico, Wisconsin on one of the Northeast).
  bool framed_on_domain = false;
  if (*window && plan_projected_map(batch.grid.lat_deg(), batch.grid.lon_deg(), batch.native_projection, aspect,
                                    domain_bounds(request.domain), request.render_settings, framing)
                     .native_frame) {
    corvane_core::SelectedField2D frame_field;
    frame_field.grid = batch.grid;
    frame_field.native_projection = batch.native_projection;
    const double aspects[] = {aspect};
    auto native =
        direct::direct_native_frame_window(frame_field, domain_bounds(request.domain), aspects, pad, framing);
    if (!native) return off_grid(outside);
    *window = *native;
    framed_on_domain = window->has_value();
  }
  corvane_core::LatLonGrid cropped;
  if (*window) {
    auto cut = crop_latlon_grid(batch.grid, **window);
    if (!cut) return std::unexpected(cut.error().message());
    cropped = std::move(*cut);
  }
  const corvane_core::LatLonGrid& render_grid = *window ? cropped : batch.grid;

  const auto project_start = Clock::now();
  auto map = build_projected_map_with_projection(render_grid.lat_deg(), render_grid.lon_deg(),
                                                 batch.native_projection, aspect, domain_bounds(request.domain),
                                                 request.render_settings, framing, frame_county_lines(request));
  if (!map) {
    // Stopped while the frame was projected: nothing was drawn and nothing blocked.
    if (corvane_core::interrupt_requested()) {
      report.blockers.clear();
      report.total_ms = ms_since(start);
      throw WindowedBatchStopped(std::move(report));
    }
    return std::unexpected(std::move(map.error()));
  }
  if (framed_on_domain) {
    if (const auto extent = native_frame_domain_extent(*map, render_grid.lat_deg(), render_grid.lon_deg(),
                                                       domain_bounds(request.domain), aspect, framing))
      map->extent = *extent;
  }
  const std::uint64_t project_ms = ms_since(project_start);

  const RenderContext ctx{request, batch, render_grid, *window, *map};
  const std::function<std::expected<HrrrWindowedRenderedProduct, std::string>(std::size_t)> job =
      [&](std::size_t index) { return render_job(ctx, batch.products[index]); };
  // A render job that ended abnormally costs its own map only.
  std::expected<std::vector<RenderSlot<HrrrWindowedRenderedProduct>>, RenderPoolFailure<std::string>> results;
  try {
    results = run_render_pool(batch.products.size(),
                              render_thread_count(batch.products.size(), request.lane_settings.render_threads),
                              job, {.isolate_faults = true});
  } catch (RenderPoolStopped<HrrrWindowedRenderedProduct>& stopped) {
    corvane_render::release_spare_render_buffers();
    // The maps written whole before the stop; what was not drawn was stopped, not blocked.
    report.shared_timing.project_ms = project_ms;
    report.blockers.clear();
    for (auto& [index, product] : stopped.finished()) report.products.push_back(std::move(product));
    report.total_ms = ms_since(start);
    throw WindowedBatchStopped(std::move(report));
  } catch (const corvane_core::Interrupted&) {
    corvane_render::release_spare_render_buffers();
    throw;
  }
  // The spare buffers of the maps go once they are drawn; the frame's builds (the grid's projected
  // pixels and their fill plan, about 60 MB on the CONUS cut) stay: the next call over the same grid
  // and frame draws with them instead of making them again (about a second of a one-core call that
  // reads every hour from the decode cache). A call that decodes lets go of them before its decodes
  // and cache writes pile up (the stream's `before_first_decode`), where its peak is.
  corvane_render::release_spare_render_buffers();
  if (!results) {
    return std::unexpected(std::visit(
        corvane_core::Overloaded{
            [](RenderJobFailed<std::string>& failed) { return std::move(failed.error); },
            [](const RenderJobFault& fault) { return "windowed worker panicked: " + fault.text; },
            [](const RenderStartRefused& refused) { return "failed to spawn thread: " + refused.text; },
            [](const RenderJobMissing&) { return std::string("threads should not terminate unexpectedly"); }},
        results.error()));
  }

  report.shared_timing.project_ms = project_ms;
  for (std::size_t index = 0; index < results->size(); ++index) {
    auto& result = (*results)[index];
    if (auto* fault = std::get_if<RenderJobFault>(&result)) {
      report.blockers.push_back({batch.products[index].product, "windowed worker panicked: " + fault->text});
    } else {
      report.products.push_back(std::move(std::get<0>(result)));
    }
  }
  report.total_ms = ms_since(start);
  return report;
}

namespace {

class BatchWindowedEngine final : public WindowedEngine {
 public:
  explicit BatchWindowedEngine(PlanFetcher fetcher) : fetcher_(std::move(fetcher)) {}

  std::expected<std::shared_ptr<const PreparedWindowedBatch>, std::string> prepare_hrrr_windowed_batch_with_context(
      const HrrrWindowedBatchRequest& request, const corvane_models::LatestRun& run) const override {
    auto batch = prepare_hrrr_windowed_batch(request, run, fetcher_);
    if (!batch) return std::unexpected(std::move(batch.error()));
    return std::make_shared<const WindowedBatch>(std::move(*batch));
  }

  std::expected<HrrrWindowedBatchReport, std::string> run_hrrr_windowed_batch_from_prepared_with_total_start(
      const HrrrWindowedBatchRequest& request, const PreparedWindowedBatch& prepared,
      Clock::time_point start) const override {
    const auto* batch = dynamic_cast<const WindowedBatch*>(&prepared);
    if (!batch) return std::unexpected(std::string("windowed batch was prepared by another engine"));
    return run_hrrr_windowed_batch_from_prepared(request, *batch, start);
  }

 private:
  PlanFetcher fetcher_;
};

}  // namespace

std::shared_ptr<const WindowedEngine> make_windowed_engine(PlanFetcher fetcher) {
  return std::make_shared<const BatchWindowedEngine>(std::move(fetcher));
}

}  // namespace corvane_products::windowed
