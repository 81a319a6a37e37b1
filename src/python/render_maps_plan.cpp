/*
 * Turns a raw render-maps request into a filled plan, checking options as it goes and returning
 * the first refusal as a PyError. normalize_render_maps_request drives the other functions in a
 * fixed order: the model comes first because the default source, the product routing and the
 * forecast hour depend on it, and the ensemble check waits for the routed products. Small parsers
 * turn option words into enums or numbers, and resolve_domains yields at least one domain or an
 * error. The archive lookup arrives as a callable, so a caller can supply another one through the
 * options.
 */
#include "python/render_maps_plan.hpp"

#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "core/settings.hpp"
#include "core/text.hpp"
#include "models/earth2_probe.hpp"
#include "products/frame/render_settings.hpp"
#include "products/places/render_environment.hpp"

namespace corvane_python {

namespace {

using corvane_core::ModelId;
using corvane_core::SourceId;
using corvane_products::DomainSpec;

PyError value_error(std::string message) {
  return PyError::value_error(std::move(message));
}

// Three ways to name the area, in order of precedence: explicit bounds, then the domains list,
// then a single domain or region name. A lower one is ignored when a higher one is present, except
// that domain or region still serves as the label of explicit bounds.
PyResult<std::vector<DomainSpec>> resolve_domains(const RenderMapsRequestJson& request) {
  std::vector<DomainSpec> domains;
  if (request.bounds) {
    // The string literal makes the whole conditional a temporary std::string, and binding it to a
    // const reference keeps that temporary alive to the end of the block.
    const std::string& label = request.domain ? *request.domain : request.region ? *request.region : "custom";
    auto domain = corvane_products::bounds_domain(label, *request.bounds);
    if (!domain) return std::unexpected(value_error_from(domain.error()));
    domains.push_back(std::move(*domain));
  } else if (request.domains) {
    // An empty list is an error and does not fall back to conus, so the result holds at least one
    // domain; the label plan later calls front() on it.
    if (request.domains->empty()) return std::unexpected(value_error("domains must not be empty"));
    for (const std::string& name : *request.domains) {
      auto domain = corvane_products::resolve_named_domain(name);
      if (!domain) return std::unexpected(value_error_from(domain.error()));
      domains.push_back(std::move(*domain));
    }
  } else {
    const std::string& name = request.domain ? *request.domain : request.region ? *request.region : "conus";
    auto domain = corvane_products::resolve_named_domain(name);
    if (!domain) return std::unexpected(value_error_from(domain.error()));
    domains.push_back(std::move(*domain));
  }
  // The check runs over the finished list, so slugs from bounds labels and from named domains pass
  // the same two tests.
  for (const DomainSpec& domain : domains) {
    // The slug names the folder the domain's maps go to; the lanes ask the same rule again.
    // A slug refused for its length alone is told so: its letters are not what is wrong.
    if (!corvane_products::is_safe_domain_slug_form(domain.slug)) {
      return std::unexpected(value_error(
          fmt::format("domain slug {} cannot name an output folder; use letters, digits and underscores",
                      corvane_core::debug_quote(domain.slug))));
    }
    if (!corvane_products::is_safe_domain_slug(domain.slug)) {
      return std::unexpected(value_error(fmt::format(
          "domain slug {} is too long to name an output folder: {} bytes, at most {}",
          corvane_core::debug_quote(domain.slug), domain.slug.size(), corvane_products::kLongestDomainSlug)));
    }
  }
  return domains;
}

// Case does not matter: "Fastest" matches, and the error message shows the word in lower case.
// Only a missing value means canonical; an empty string is refused like any unknown word.
PyResult<DerivedSourceMode> parse_source_mode(const std::optional<std::string>& text) {
  const std::string mode = corvane_core::ascii_lowercase(text.value_or("canonical"));
  if (mode == "canonical") return DerivedSourceMode::Canonical;
  if (mode == "fastest") return DerivedSourceMode::Fastest;
  return std::unexpected(
      value_error(fmt::format("unsupported source_mode '{}'; expected canonical or fastest", mode)));
}

// Returns the level 0 to 3 that the plan stores and later casts to PlaceLabelDensity. Digits are
// compared as whole words, so "2" is accepted but "02" is refused.
PyResult<std::uint8_t> parse_place_label_density(const std::optional<std::string>& text) {
  std::string word = corvane_core::ascii_lowercase(text.value_or("major-and-aux"));
  // Underscores become hyphens so that one spelling covers both: "Major_And_Aux" turns into
  // "major-and-aux" and gives 2.
  std::ranges::replace(word, '_', '-');
  if (word == "0" || word == "none" || word == "off") return 0;
  if (word == "1" || word == "major") return 1;
  if (word == "2" || word == "major+aux" || word == "major-and-aux") return 2;
  if (word == "3" || word == "dense" || word == "full") return 3;
  return std::unexpected(value_error(fmt::format("unsupported place_label_density '{}'", word)));
}

// The fallback goes through the same range check as a given value. With the limit at 16384, sides
// 1 and 16384 pass while 0 and 16385 are refused, and key tells the caller which side was wrong.
PyResult<std::uint32_t> canvas_side(const char* key, std::optional<std::uint32_t> value,
                                    std::uint32_t fallback) {
  const std::uint32_t side = value.value_or(fallback);
  if (side == 0 || side > kMaxCanvasSide) {
    return std::unexpected(
        value_error(fmt::format("{} must be between 1 and {} pixels, got {}", key, kMaxCanvasSide, side)));
  }
  return side;
}

}  // namespace

// The lambda captures nothing, so the returned callable can be stored and copied without depending
// on the life of another object.
ArchiveForecastHour builtin_archive_forecast_hour() {
  return [](ModelId model, const std::string& date, std::optional<std::uint8_t> cycle) {
    return corvane_models::default_forecast_hour_for_archive(model, date, cycle);
  };
}

std::filesystem::path default_render_maps_cache_dir() {
  const auto configured = corvane_core::environment_setting("CORVANE_CACHE_DIR");
  // An empty setting counts as unset; as a path it would put the cache directly into the working
  // directory.
  if (configured && !configured->empty()) return std::filesystem::path(*configured);
  return std::filesystem::path("corvane_outputs") / "cache";
}

PyResult<Earth2EnsembleStat> parse_earth2_stat(std::string_view text) {
  using S = Earth2EnsembleStat;
  // Matching is done on the normalised text, which is also what the error message quotes, so the
  // table needs only normalised spellings. Several spellings may share a value: "median" and "p50"
  // both give P50.
  const std::string name = corvane_products::normalize_slug(text);
  static constexpr std::pair<std::string_view, S> kNames[] = {
      {"mean", S::Mean},  {"std", S::Std}, {"stdev", S::Std}, {"standard_deviation", S::Std},
      {"min", S::Min},    {"max", S::Max}, {"p10", S::P10},   {"p50", S::P50},
      {"median", S::P50}, {"p90", S::P90},
  };
  for (const auto& [spelling, stat] : kNames) {
    if (spelling == name) return stat;
  }
  return std::unexpected(value_error(fmt::format("unknown Earth2 ensemble stat '{}'", name)));
}

PyResult<std::optional<Earth2EnsembleSelector>> parse_render_maps_ensemble_selector(
    ModelId model, const RenderMapsRequestJson& request, const RoutedRenderProducts& routed) {
  // This test precedes the model check, so requests without an ensemble pass for every model.
  if (!request.ensemble) return std::optional<Earth2EnsembleSelector>();
  if (model != ModelId::Aifs) {
    return std::unexpected(value_error("ensemble selectors currently apply only to model=aifs"));
  }
  // Needs the finished routing: one derived, heavy derived or windowed product is enough to refuse
  // the whole request, even when direct products were asked for as well.
  if (!routed.derived_recipe_slugs.empty() || !routed.heavy_derived_recipe_slugs.empty() ||
      !routed.windowed_products.empty()) {
    return std::unexpected(
        value_error("AIFS ensemble selectors are currently supported only for direct map products"));
  }
  const auto& ensemble = *request.ensemble;
  // An explicit selector word wins. Without one, a member_index implies "member", even if stat is
  // given too, and anything else implies "stat"; an ensemble with no field set therefore ends in
  // the "requires stat" error.
  const std::string word = ensemble.selector       ? corvane_products::normalize_slug(*ensemble.selector)
                           : ensemble.member_index ? "member"
                                                   : "stat";
  if (word == "stat" || word == "statistic") {
    if (!ensemble.stat) return std::unexpected(value_error("ensemble selector=stat requires stat"));
    auto stat = parse_earth2_stat(*ensemble.stat);
    if (!stat) return std::unexpected(std::move(stat.error()));
    return std::optional(Earth2EnsembleSelector::statistic(*stat));
  }
  if (word == "member") {
    if (!ensemble.member_index) {
      return std::unexpected(value_error("ensemble selector=member requires member_index"));
    }
    // The index is passed on as given; no range is checked at this point.
    return std::optional(Earth2EnsembleSelector::member(*ensemble.member_index));
  }
  return std::unexpected(
      value_error(fmt::format("unknown ensemble selector '{}', expected member or stat", word)));
}

PyResult<std::uint16_t> resolve_render_maps_forecast_hour(ModelId model, SourceId source,
                                                          const std::string& date_yyyymmdd,
                                                          const RenderMapsRequestJson& request,
                                                          const ArchiveForecastHour& archive) {
  // A given hour wins for every model and source, so the archive is not consulted at all.
  if (request.forecast_hour) return *request.forecast_hour;
  if (model != ModelId::Aifs || source != SourceId::Earth2Archive) return std::uint16_t{0};
  auto hour = archive(model, date_yyyymmdd, request.cycle_utc);
  if (!hour) return std::unexpected(PyError::runtime_error(std::move(hour.error())));
  // A successful lookup may still hold no hour, which means no run was found; that becomes 0,
  // whereas a failed lookup was already returned as an error above.
  return hour->value_or(0);
}

// The request is taken by value so that its override fields can be moved into the plan at the end.
// options.catalogue is dereferenced without a check and must not be null.
PyResult<RenderMapsPlan> normalize_render_maps_request(RenderMapsRequestJson request,
                                                       const NormalizeOptions& options) {
  RenderMapsPlan plan;

  auto model = corvane_core::parse_model_id(request.model.value_or("hrrr"));
  if (!model) return std::unexpected(value_error_from(model.error()));
  plan.model = *model;

  if (!request.date_yyyymmdd) {
    return std::unexpected(value_error("render-maps request requires date_yyyymmdd"));
  }
  // A malformed date is named here, before any probe for the latest cycle could fail on it instead.
  if (auto valid = corvane_core::validate_cycle_date(*request.date_yyyymmdd); !valid) {
    return std::unexpected(value_error_from(valid.error()));
  }
  plan.date_yyyymmdd = *request.date_yyyymmdd;
  plan.cycle_utc = request.cycle_utc;

  // The default depends on the model parsed above: AIFS reads from the Earth2 archive, every other
  // model from nomads.
  const std::string default_source = plan.model == ModelId::Aifs ? "earth2-archive" : "nomads";
  auto source = corvane_core::parse_source_id(request.source.value_or(default_source));
  if (!source) return std::unexpected(value_error_from(source.error()));
  plan.source = *source;

  auto domains = resolve_domains(request);
  if (!domains) return std::unexpected(std::move(domains.error()));
  plan.domains = std::move(*domains);
  plan.domain_jobs = request.domain_jobs;

  plan.out_dir = request.out_dir ? std::filesystem::path(*request.out_dir)
                                 : std::filesystem::path("corvane_outputs") / "maps";
  plan.cache_root =
      request.cache_dir ? std::filesystem::path(*request.cache_dir) : default_render_maps_cache_dir();
  // Caching is on by default, and no_cache wins over use_cache: with both set to true the result
  // is false.
  plan.use_cache = request.use_cache.value_or(true) && !request.no_cache.value_or(false);
  // The process's settings, read here once for every lane of every domain.
  plan.render_settings = corvane_products::render_settings_from_environment();
  plan.lane_settings = corvane_products::LaneSettings::from(corvane_core::process_settings());

  auto mode = parse_source_mode(request.source_mode);
  if (!mode) return std::unexpected(std::move(mode.error()));
  plan.source_mode = *mode;

  auto density = parse_place_label_density(request.place_label_density);
  if (!density) return std::unexpected(std::move(density.error()));
  plan.place_label_density = *density;

  if ((request.composites && !request.composites->empty()) ||
      (request.grid_overlays && !request.grid_overlays->empty())) {
    return std::unexpected(value_error(
        "custom JSON composites/grid_overlays are not implemented in corvane v0.5.0; use built-in direct "
        "recipes with fill/contour/isopleth layers such as 500mb_height_winds, mslp_10m_winds, "
        "cloud_cover_levels, and precipitation_type"));
  }

  // Without given sides the canvas is 1400 by 1100 pixels; each side falls back on its own, so a
  // request for width 800 alone gives 800 by 1100.
  auto width = canvas_side("output_width", request.output_width, 1400);
  if (!width) return std::unexpected(std::move(width.error()));
  auto height = canvas_side("output_height", request.output_height, 1100);
  if (!height) return std::unexpected(std::move(height.error()));
  plan.output_width = *width;
  plan.output_height = *height;

  auto routed = route_requested_products(plan.model, request, *options.catalogue);
  if (!routed) return std::unexpected(std::move(routed.error()));

  // Must follow the routing and come before the routed lists are moved out below, because it looks
  // at which lists are empty.
  auto selector = parse_render_maps_ensemble_selector(plan.model, request, *routed);
  if (!selector) return std::unexpected(std::move(selector.error()));
  plan.earth2_ensemble = *selector;

  auto hour = resolve_render_maps_forecast_hour(plan.model, plan.source, plan.date_yyyymmdd, request,
                                                options.archive_forecast_hour);
  if (!hour) return std::unexpected(std::move(hour.error()));
  plan.forecast_hour = *hour;

  // The first domain alone decides whether an overlay is set for the plan. front() is valid
  // because resolve_domains never succeeds with an empty list.
  const auto label_plan = corvane_products::place_label_plan_for_domain(plan.domains.front());
  if (label_plan.kind != corvane_products::PlaceLabelPlanKind::NoPlan) {
    plan.place_label_overlay = corvane_products::PlaceLabelOverlay{
        .place_slugs = {},
        .density = static_cast<corvane_products::PlaceLabelDensity>(plan.place_label_density)};
  }

  // The moves come last, after every step that reads the routed lists or the request; code that
  // needs either must go above this point.
  plan.direct_recipe_slugs = std::move(routed->direct_recipe_slugs);
  plan.derived_recipe_slugs = std::move(routed->derived_recipe_slugs);
  plan.heavy_derived_recipe_slugs = std::move(routed->heavy_derived_recipe_slugs);
  plan.windowed_products = std::move(routed->windowed_products);
  plan.surface_product_override = std::move(request.surface_product_override);
  plan.pressure_product_override = std::move(request.pressure_product_override);
  plan.direct_product_overrides = std::move(request.direct_product_overrides);
  // Large heavy domains are opt-in: a request that does not mention them leaves the permission
  // off.
  plan.allow_large_heavy_domain = request.allow_large_heavy_domain.value_or(false);
  plan.png_compression = corvane_render::PngCompression::Fast;
  return plan;
}

}  // namespace corvane_python
