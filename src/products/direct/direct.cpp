/*
 * Turns one selected model field and its companion fields into a complete map render request: a
 * fill in display units, contours, streamlines, barbs, polygons and frame settings.
 * build_render_request drives the other functions in a fixed order: convert the fill, choose its
 * colours, take over the projected map, add no-data polygons, then contours, winds, the
 * below-ground mask and vector bands. The order matters because the last two steps replace values
 * that earlier ones read. Contour layers, barb strides and wind layers pass through the caller's
 * RenderCaches, keyed by selectors and, for wind, bounds, so one set of caches belongs to one set
 * of fields and settings.
 */
#include "products/direct/direct.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "core/elapsed.hpp"
#include "core/text.hpp"
#include "products/direct/plot_design.hpp"
#include "products/frame/domain_window.hpp"
#include "products/frame/shared_context.hpp"
#include "render/colormap.hpp"
#include "render/contour_fill.hpp"

namespace corvane_products::direct {

namespace {

using corvane_core::CanonicalField;
using corvane_core::FieldSelector;
using corvane_core::VerticalSelector;
using corvane_models::RenderStyle;
using Clock = std::chrono::steady_clock;

using corvane_core::ms_since;

// Rounded half away from zero; negative gives 0.
std::size_t rounded_count(double x) {
  // NaN fails the comparison and infinity the finite test, so both give 0 as well. The 1e18 limit
  // keeps the cast within a 64-bit size_t, since converting a larger double would be undefined.
  const double r = std::round(x);
  return r > 0.0 && std::isfinite(r) ? static_cast<std::size_t>(std::min(r, 1e18)) : 0;
}

// Results run from 2 to the cap: 0, 1 and 2 all become 2, so a degenerate count from rounded_count
// still gives a usable stride and no layer draws at every grid point.
std::size_t stride_in(std::size_t s, std::size_t cap) {
  return std::min<std::size_t>(s < 3 ? 2 : s, cap);
}

bool is_spread_product(const FieldSelector& s) {
  using K = corvane_core::FieldProduct::Kind;
  return s.product.kind == K::EnsembleStandardDeviation || s.product.kind == K::EnsembleSpread;
}

// An unset selector counts as "not a standard deviation", so callers need no check of their own.
bool is_std_selector(const EnsembleSelector& ensemble) {
  return ensemble && ensemble->statistic_kind() == corvane_io::earth2_archive::Earth2EnsembleStat::Std;
}

// Gives the smallest of 1, 2, 2.5, 5 or 10 times a power of ten that is not below x. For 0.3 the
// power is 0.1 and the first multiple that reaches it is 0.5; for 7 none of the four does, so the
// result is 10. Zero, negative and non-finite input is treated as 1.
double nice_ceiling(double x) {
  if (!std::isfinite(x) || x <= 0.0) x = 1.0;
  const double p = std::pow(10.0, std::floor(std::log10(x)));
  for (const double m : {1.0, 2.0, 2.5, 5.0}) {
    if (m * p >= x) return m * p;
  }
  return 10.0 * p;
}

}  // namespace

// Bounds are compared by bit pattern, as the hash does, so equal keys hash their bounds equally
// and a NaN bound still matches itself. In return 0.0 and -0.0 are different keys. Changing the
// comparison here means changing the hash with it.
bool operator==(const BarbStrideCacheKey& a, const BarbStrideCacheKey& b) {
  auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
  return a.u == b.u && a.v == b.v && bits(a.bounds.west) == bits(b.bounds.west) &&
         bits(a.bounds.east) == bits(b.bounds.east) && bits(a.bounds.south) == bits(b.bounds.south) &&
         bits(a.bounds.north) == bits(b.bounds.north);
}

std::size_t BarbStrideCacheKeyHash::operator()(const BarbStrideCacheKey& key) const {
  std::size_t h = std::hash<FieldSelector>{}(key.u) * 31 + std::hash<FieldSelector>{}(key.v);
  for (const double d : {key.bounds.west, key.bounds.east, key.bounds.south, key.bounds.north}) {
    h = h * 1'000'003u ^ std::hash<std::uint64_t>{}(std::bit_cast<std::uint64_t>(d));
  }
  return h;
}

// ------------------------------------------------------------------------------------- contours

std::optional<corvane_render::ContourLayer> cached_contour_layer(const FieldSelector& selector,
                                                                 std::span<const float> values,
                                                                 ContourCache& cache) {
  // The cached value is itself optional, so a selector that yields no contour layer is remembered
  // too and not computed again. The values are not part of the key: within one cache a selector
  // must stand for the same data.
  if (auto hit = cache.find(selector)) return *hit;
  auto layer = plot_design::operational_contour_layer_for_values(selector, values);
  return cache.insert_or_get(selector, std::optional<corvane_render::ContourLayer>(std::move(layer)));
}

// Gives at most one layer. A recipe without a contour selector, an empty field list and a contour
// field that was not loaded all give an empty list rather than an error, so the map is drawn
// without contours.
std::vector<corvane_render::ContourLayer> build_contour_layers(const corvane_models::PlotRecipe& recipe,
                                                               FieldsView fields, ContourCache& cache) {
  std::vector<corvane_render::ContourLayer> out;
  if (recipe.contour == nullptr || !recipe.contour->selector || fields.empty()) return out;
  const auto* contoured = fields.find(*recipe.contour->selector);
  if (contoured == nullptr) return out;
  if (auto layer = cached_contour_layer(*recipe.contour->selector, contoured->values, cache)) {
    out.push_back(std::move(*layer));
  }
  return out;
}

// --------------------------------------------------------------------------------------- strides

std::pair<std::size_t, std::size_t> cached_barb_strides(const FieldSelector& u, const FieldSelector& v,
                                                        const corvane_core::LatLonGrid& grid,
                                                        const BoundsBox& bounds, StrideCache& cache,
                                                        const std::optional<BoundsBox>& domain,
                                                        const WindLayerSettings& wind) {
  // Grid, domain and wind settings influence the result but are not in the key, so calls that
  // share a cache must agree on them.
  const BarbStrideCacheKey key{u, v, bounds};
  if (auto hit = cache.find(key)) return *hit;
  const std::size_t nx = grid.nx(), ny = grid.ny();
  const double lon_span = longitude_span(bounds);
  std::size_t cols = std::max<std::size_t>(nx, 1), rows = std::max<std::size_t>(ny, 1);
  // Only the cells inside the bounds count, so a zoomed map gets a smaller stride than the whole
  // grid would. Both ends of each range are inclusive, hence the + 1. Without such a range the
  // full grid is used, with at least one column and row.
  if (const auto cells = domain_cells(grid, bounds)) {
    cols = cells->col_hi - cells->col_lo + 1;
    rows = cells->row_hi - cells->row_lo + 1;
  }
  const double density = wind.barb_density;
  const double lat_span = latitude_span(bounds);
  // These are the target numbers of barbs across and down the map. The first matching case wins:
  // global, then very wide areas that are not a CONUS Lambert candidate, then small regions of at
  // most 20 by 12 degrees. Only the global test prefers the domain over the bounds.
  double across = 23, down = 14;
  if (is_global_bounds(domain.value_or(bounds))) {
    across = 34, down = 16;
  } else if (!is_conus_lambert_candidate(bounds) && (lat_span >= 50.0 || lon_span >= 90.0)) {
    across = 26, down = 13;
  } else if (lon_span <= 20.0 && lat_span <= 12.0) {
    across = 28, down = 18;
  }
  // The stride is cells divided by wanted barbs. With 1799 columns, 23 barbs across and density 1,
  // 78.2 rounds to a stride of 78; density 2 halves that to 39. The caps keep very large grids
  // from thinning out without limit.
  const std::pair<std::size_t, std::size_t> strides{
      stride_in(rounded_count(static_cast<double>(cols) / (across * density)), 128),
      stride_in(rounded_count(static_cast<double>(rows) / (down * density)), 96)};
  return cache.insert_or_get(key, strides);
}

std::pair<std::size_t, std::size_t> cached_streamline_strides(const FieldSelector& u, const FieldSelector& v,
                                                              const corvane_core::LatLonGrid& grid,
                                                              const BoundsBox& bounds, StrideCache& cache,
                                                              const std::optional<BoundsBox>& domain,
                                                              const WindLayerSettings& wind) {
  // Streamlines are spaced relative to the barbs, so this call also fills the barb stride cache
  // under the same key. A barb stride of 78 at streamline density 2 gives 39; the floor of 2
  // applies again.
  const auto [bx, by] = cached_barb_strides(u, v, grid, bounds, cache, domain, wind);
  const double density = wind.streamline_density;
  return {stride_in(rounded_count(static_cast<double>(bx) / density), 96),
          stride_in(rounded_count(static_cast<double>(by) / density), 64)};
}

// ---------------------------------------------------------------------------- fill and visual mode

bool is_statistic_selector(const EnsembleSelector& ensemble) {
  // True only for standard deviation, minimum and maximum. build_render_request then draws the
  // fill alone, without contours, winds, below-ground mask or vector bands.
  if (!ensemble) return false;
  using S = corvane_io::earth2_archive::Earth2EnsembleStat;
  const auto stat = ensemble->statistic_kind();
  return stat == S::Std || stat == S::Min || stat == S::Max;
}

namespace {

// The fill's values and units in display units (the grid is not copied here).
struct ConvertedValues {
  std::vector<float> values;
  std::string units;
};

ConvertedValues convert_values(RenderStyle style, const corvane_core::SelectedField2D& field,
                               const EnsembleSelector& ensemble) {
  // Works on a copy, so the source field keeps its original units for the contours and later
  // calls. The first matching branch below wins, and a field that matches none keeps its values
  // and units.
  ConvertedValues out{field.values, field.units};
  auto scale = [&](float factor) {
    for (float& v : out.values) v *= factor;
  };
  auto divide = [&](float divisor) {
    for (float& v : out.values) v /= divisor;
  };
  const auto f = field.selector.field;
  const bool temperature_style =
      style == RenderStyle::WeatherTemperature || style == RenderStyle::WeatherDewpoint;
  if (f == CanonicalField::ColumnIntegratedSmoke) {
    scale(1'000'000.0f);
    out.units = "mg/m^2";
  } else if (f == CanonicalField::SmokeMassDensity) {
    scale(1'000'000'000.0f);
    out.units = "ug/m^3";
  } else if (temperature_style && (is_std_selector(ensemble) || is_spread_product(field.selector))) {
    // A spread is a difference of temperatures, so no offset may be removed: a spread of 2 K would
    // become -271.15. This branch must therefore stay ahead of the two that convert absolute
    // temperatures.
    out.units = "K";
  } else if (temperature_style &&
             field.selector.vertical.kind == VerticalSelector::Kind::HeightAboveGroundMeters &&
             field.selector.vertical.value == 2) {
    // Only the 2 m level is shown in Fahrenheit: 300 K gives 26.85 * 9 / 5 + 32 = 80.33.
    // Temperatures and dewpoints at other levels fall through to Celsius.
    for (float& v : out.values) v = (v - 273.15f) * 9.0f / 5.0f + 32.0f;
    out.units = "degF";
  } else if (temperature_style) {
    for (float& v : out.values) v -= 273.15f;
    out.units = "degC";
  } else if (f == CanonicalField::PressureReducedToMeanSeaLevel) {
    // Pascals to hectopascals: 101325 becomes 1013.25.
    scale(0.01f);
    out.units = "hPa";
  } else if (f == CanonicalField::AbsoluteVorticity) {
    scale(100'000.0f);
    out.units = "10^-5 s^-1";
  } else if (f == CanonicalField::WindSpeed || f == CanonicalField::WindGust) {
    scale(1.9438446f);
    out.units = "kt";
  } else if (f == CanonicalField::PrecipitableWater) {
    divide(25.4f);
    out.units = "in";
  } else if (f == CanonicalField::TotalPrecipitation) {
    // The same accumulation has two displays. The QPF style gets inches, so 50.8 becomes 2; other
    // styles keep the numbers and only take the label mm, as 1 kg/m^2 of water is 1 mm deep.
    if (style == RenderStyle::WeatherQpf) {
      divide(25.4f);
      out.units = "in";
    } else {
      out.units = "mm";
    }
  } else if (f == CanonicalField::Visibility) {
    scale(0.0006213712f);
    out.units = "mi";
  }
  return out;
}

}  // namespace

corvane_core::Field2D convert_filled_field_with_ensemble(RenderStyle style,
                                                         const corvane_core::SelectedField2D& field,
                                                         const EnsembleSelector& ensemble) {
  // Unlike the path in build_render_request, the result owns a full copy of the grid, coordinates
  // included.
  auto converted = convert_values(style, field, ensemble);
  corvane_core::Field2D out;
  out.name = field.selector.key();
  out.units = std::move(converted.units);
  out.grid = field.grid;
  out.values = std::move(converted.values);
  return out;
}

namespace {

std::vector<float> wind_speed_knots(const corvane_core::SelectedField2D& u,
                                    const corvane_core::SelectedField2D& v) {
  // With components of unequal length the result has the shorter length. build_render_request
  // relies on this when it compares the size with the grid.
  const std::size_t n = std::min(u.values.size(), v.values.size());
  std::vector<float> speed(n);
  for (std::size_t i = 0; i < n; ++i) {
    // A NaN in either component gives a NaN speed. Components of 3 and 4 m/s give 5 m/s, or 9.72
    // kt.
    const double a = u.values[i], b = v.values[i];
    speed[i] = static_cast<float>(std::sqrt(a * a + b * b) * 1.9438445);
  }
  return speed;
}

}  // namespace

std::expected<corvane_core::Field2D, corvane_core::CorvaneError> wind_speed_fill(
    std::string_view slug, const corvane_core::SelectedField2D& u, const corvane_core::SelectedField2D& v) {
  return corvane_core::Field2D::create(fmt::format("{}_wind_speed", slug), "kt", u.grid,
                                       wind_speed_knots(u, v));
}

corvane_render::ProductVisualMode visual_mode_for_direct_recipe(const corvane_models::PlotRecipe& recipe,
                                                                VerticalSelector::Kind fill_vertical,
                                                                bool contour_only) {
  using M = corvane_render::ProductVisualMode;
  // The order of the tests decides: a contour-only map is an overlay whatever its level, and
  // heights or pressure-level fills are upper-air maps even if the slug holds one of the severe
  // words below.
  if (contour_only) return M::OverlayAnalysis;
  if (recipe.style == RenderStyle::WeatherHeight || fill_vertical == VerticalSelector::Kind::IsobaricHpa) {
    return M::UpperAirAnalysis;
  }
  const auto slug = corvane_core::ascii_lowercase(recipe.slug);
  // These are plain substring matches on the lower-cased slug, so a word also counts inside a
  // longer one. A new short entry can change the mode of existing recipes.
  for (const char* word : {"cape", "cin", "stp", "scp", "ehi", "srh", "shear", "lapse", "uh", "helicity"}) {
    if (slug.find(word) != std::string::npos) return M::SevereDiagnostic;
  }
  return M::FilledMeteorology;
}

// Builds a scale from 0 to a rounded 99th percentile of the data, so a few extreme points do not
// flatten the colours of the rest. A percentile of 3.2 gives a top of 5; a sixteenth of that,
// 0.3125, rounds up to a step of 0.5, which makes 11 levels from 0 to 5.
corvane_render::DiscreteColorScale ensemble_spread_scale(std::span<const float> values) {
  std::vector<double> finite;
  finite.reserve(values.size());
  for (const float v : values) {
    // NaN must not reach the sort, whose ordering it would break. Negative values count as 0.
    if (std::isfinite(v)) finite.push_back(std::max(static_cast<double>(v), 0.0));
  }
  std::sort(finite.begin(), finite.end());
  double top = 1.0;
  if (!finite.empty()) {
    // For 201 finite values the index is round(200 * 0.99) = 198. Without finite values the top
    // stays 1, and an all-zero field ends there as well because nice_ceiling turns 0 into 1.
    const auto index = static_cast<std::size_t>(std::round(static_cast<double>(finite.size() - 1) * 0.99));
    top = finite[std::min(index, finite.size() - 1)];
  }
  const double top2 = std::max(nice_ceiling(top), 0.1);
  const double step = std::max(nice_ceiling(top2 * 0.0625), 0.01);
  corvane_render::DiscreteColorScale scale;
  // At most a few dozen levels: the step is at least a sixteenth of the top, rounded up.
  for (double level = 0.0; level < top2 + 0.5 * step - 1e-9 * step && scale.levels.size() < 1000;
       level += step) {
    // The loop bound lies about half a step above the top, so the top level is included even when
    // repeated addition drifts slightly, and the one after it is not.
    scale.levels.push_back(level);
  }
  for (const char* hex : {"f7fbff", "deebf7", "c6dbef", "9ecae1", "6baed6", "3182bd", "08519c", "08306b"}) {
    scale.colors.push_back(corvane_render::Rgba::from_hex(hex));
  }
  // Since the top comes from a percentile, some values may lie above the last level; there is no
  // matching extension below 0.
  scale.extend = corvane_render::ExtendMode::Max;
  return scale;
}

// ------------------------------------------------------------------------- masking and vector bands

void apply_below_ground_mask(corvane_render::MapRenderRequest& request, FieldsView fields,
                             const FieldSelector& fill_selector) {
  // Only pressure levels can lie below the ground. Other fills, and requests without projected
  // points, are left as they are.
  if (fill_selector.vertical.kind != VerticalSelector::Kind::IsobaricHpa || !request.projected_domain) return;
  const auto* surface_pressure = fields.find(FieldSelector{CanonicalField::Pressure, VerticalSelector::surface(), {}});
  // Surface pressure is optional input: without it the level is drawn unmasked, not refused.
  if (surface_pressure == nullptr) return;
  const auto& psfc = *surface_pressure;
  // The level goes from hPa to Pa, so 850 is passed as 85000. The dimensions are those of the
  // pressure field itself.
  apply_below_ground(request, psfc.values, psfc.grid.nx(), psfc.grid.ny(),
                     static_cast<float>(fill_selector.vertical.value) * 100.0f);
}

std::expected<void, RuntimeError> apply_vector_band_fill(corvane_render::MapRenderRequest& request,
                                                         std::uint8_t fill_geometry_mode,
                                                         std::size_t band_density) {
  // Any mode other than 3 is a successful no-op, so the builder can call this unconditionally for
  // filled maps.
  if (fill_geometry_mode != 3 || !request.projected_domain) return {};
  if (band_density >= 2) {
    // The finer scale replaces the one in the request, so it stays in force for whatever reads the
    // request later. It also stays replaced if building the geometry fails below.
    request.color_scale = corvane_render::ColorScale{
        corvane_render::densify_discrete_scale(request.color_scale.resolved_discrete(), band_density, 2)};
  }
  auto profile = corvane_render::contour_fill::build_projected_contour_geometry_profile(
      request.field, *request.projected_domain, request.color_scale, {}, corvane_render::Rgba{0, 0, 0, 255},
      1);
  if (!profile) return std::unexpected(RuntimeError::text(profile.error().message()));
  auto& g = profile->geometry;
  // Appending puts the bands after the polygons already in the request, such as the map's own
  // fills and the no-data areas.
  request.polygon_fills.insert(request.polygon_fills.end(), std::make_move_iterator(g.polygons.begin()),
                               std::make_move_iterator(g.polygons.end()));
  request.line_overlays.insert(request.line_overlays.end(), std::make_move_iterator(g.lines.begin()),
                               std::make_move_iterator(g.lines.end()));
  // The bands now carry the colours, so the gridded values are blanked to keep the fill from being
  // drawn a second time. Whatever needs real field values, such as no_data_polygon_fills, must run
  // before this.
  std::fill(request.field.values.begin(), request.field.values.end(),
            std::numeric_limits<float>::quiet_NaN());
  return {};
}

// --------------------------------------------------------------------------------- wind layers

namespace {

void add_wind_layers(corvane_render::MapRenderRequest& request, const corvane_models::PlotRecipe& recipe,
                     FieldsView fields, const BoundsBox& bounds, RenderCaches& caches,
                     const std::optional<BoundsBox>& domain, const WindLayerSettings& wind) {
  // Cleared first, so a recipe without wind slots, or with a component that was not loaded, ends
  // with no wind layers at all.
  request.streamlines.clear();
  request.wind_barbs.clear();
  if (recipe.wind_u == nullptr || recipe.wind_v == nullptr || !recipe.wind_u->selector ||
      !recipe.wind_v->selector) {
    return;
  }
  const auto* u_field = fields.find(*recipe.wind_u->selector);
  const auto* v_field = fields.find(*recipe.wind_v->selector);
  if (u_field == nullptr || v_field == nullptr) return;
  const auto& u = *u_field;
  const auto& v = *v_field;
  const BarbStrideCacheKey key{u.selector, v.selector, bounds};
  // The components in knots, converted once for both layers.
  std::optional<std::pair<std::vector<float>, std::vector<float>>> knots_uv;
  // Converts on first use, so when both layers come from the cache no array is built.
  auto knots = [&]() -> const std::pair<std::vector<float>, std::vector<float>>& {
    if (!knots_uv) {
      auto convert = [](const std::vector<float>& values) {
        std::vector<float> out(values.size());
        for (std::size_t i = 0; i < values.size(); ++i) out[i] = values[i] * 1.9438446f;
        return out;
      };
      knots_uv.emplace(convert(u.values), convert(v.values));
    }
    return *knots_uv;
  };
  // An explicit setting wins. Otherwise streamlines are drawn only on grids that are not a regular
  // latitude/longitude mesh.
  const bool streamlines = wind.streamlines.value_or(
      !rectilinear_latlon_mesh_for_inverse(u.grid.lat_deg(), u.grid.lon_deg()));
  if (streamlines) {
    if (auto hit = caches.streamlines.find(key)) {
      request.streamlines = std::move(*hit);
    } else {
      const auto [sx, sy] =
          cached_streamline_strides(u.selector, v.selector, u.grid, bounds, caches.strides, domain, wind);
      corvane_render::WindStreamlineLayer layer;
      // Copied, not moved, because the barb layer below may still need the same arrays.
      layer.u = knots().first;
      layer.v = knots().second;
      layer.stride_x = std::max<std::size_t>(sx, 1);
      layer.stride_y = std::max<std::size_t>(sy, 1);
      layer.max_steps = 14;
      layer.step_length = 0.8;
      layer.min_speed = 2.5;
      layer.color = corvane_render::Rgba{18, 24, 32, 72};
      layer.width = 1;
      request.streamlines = caches.streamlines.insert_or_get(key, {std::move(layer)});
    }
  }
  if (auto hit = caches.barbs.find(key)) {
    request.wind_barbs = std::move(*hit);
    return;
  }
  const auto [bx, by] = cached_barb_strides(u.selector, v.selector, u.grid, bounds, caches.strides, domain, wind);
  corvane_render::WindBarbLayer layer;
  // The barbs are the last user, so arrays already converted for the streamlines are moved out. If
  // nothing was converted yet, this line triggers the conversion and copies u, and the next line
  // then finds the pair filled and moves v.
  layer.u = knots_uv ? std::move(knots_uv->first) : knots().first;
  layer.v = knots_uv ? std::move(knots_uv->second) : knots().second;
  layer.stride_x = bx;
  layer.stride_y = by;
  layer.length_px = wind.barb_length_px;
  layer.color = corvane_render::Rgba{0, 0, 0, 255};
  layer.width = wind.barb_width;
  request.wind_barbs = caches.barbs.insert_or_get(key, {std::move(layer)});
}

}  // namespace

// ------------------------------------------------------------------------------------- the builder

std::expected<DirectRenderRequest, RuntimeError> build_render_request(
    const corvane_models::PlotRecipe& recipe, const corvane_core::SelectedField2D& fill,
    FieldsView fields, corvane_render::ProjectedMap map, const BoundsBox& bounds, std::uint32_t width,
    std::uint32_t height, RenderCaches& caches, std::uint8_t fill_geometry_mode, std::size_t band_density,
    const EnsembleSelector& ensemble, const std::optional<BoundsBox>& domain, const LaneSettings& lane) {
  const auto start = Clock::now();
  DirectRenderRequest out;
  const bool statistic = is_statistic_selector(ensemble);
  // A height field whose recipe names no contour selector is drawn as contour lines of the fill
  // itself, with no colours beneath.
  const bool contour_only = (recipe.contour == nullptr || !recipe.contour->selector) && !statistic &&
                            fill.selector.field == CanonicalField::GeopotentialHeight;

  // 2. The fill, built straight into the renderer's field (one copy of the grid).
  corvane_render::Field2D converted;
  // Points into the caller's data and is read again at the very end for the coordinates; a speed
  // recipe redirects it to the grid of u.
  const corvane_core::LatLonGrid* fill_grid = &fill.grid;
  const bool wind_slots = recipe.wind_u != nullptr && recipe.wind_v != nullptr && recipe.wind_u->selector &&
                          recipe.wind_v->selector;
  // These recipes colour the wind speed instead of the selected fill. Statistics are excluded,
  // since their fill is the quantity to show.
  const bool speed_recipe = !statistic && wind_slots &&
                            (recipe.slug == "mslp_10m_winds" || recipe.slug == "gefs_avg_mslp_10m_winds" ||
                             (recipe.style == RenderStyle::WeatherHeight &&
                              fill.selector.field == CanonicalField::GeopotentialHeight));
  if (speed_recipe) {
    // Without both components the fill would be heights or pressures drawn under the knots scale.
    for (const auto* slot : {recipe.wind_u, recipe.wind_v}) {
      if (fields.find(*slot->selector) == nullptr) {
        return std::unexpected(
            RuntimeError::text(fmt::format("missing filled selector {}", slot->selector->display())));
      }
    }
    const auto& u = *fields.find(*recipe.wind_u->selector);
    auto speed = wind_speed_knots(u, *fields.find(*recipe.wind_v->selector));
    // Catches both a component that does not fit its grid and a v shorter than u.
    if (speed.size() != u.grid.len()) {
      return std::unexpected(
          RuntimeError::core(corvane_core::CorvaneError::invalid_grid_shape(u.grid.nx(), u.grid.ny())));
    }
    converted.name = fmt::format("{}_wind_speed", recipe.slug);
    converted.units = "kt";
    converted.values = std::move(speed);
    fill_grid = &u.grid;
  } else {
    auto values = convert_values(recipe.style, fill, ensemble);
    converted.name = fill.selector.key();
    converted.units = std::move(values.units);
    converted.values = std::move(values.values);
  }
  // The coordinates are copied in at the end, when the drawing reads them.
  converted.grid.nx = fill_grid->nx();
  // The dimensions are needed before the coordinates: the polygon fills below read them from the
  // request's field.
  converted.grid.ny = fill_grid->ny();
  out.field_prepare_ms = ms_since(start);

  // 3-4. Visual mode and the base request.
  const auto mode = visual_mode_for_direct_recipe(recipe, fill.selector.vertical.kind, contour_only);
  std::uint64_t contour_ms = 0;
  corvane_render::MapRenderRequest request;
  if (contour_only) {
    const auto t = Clock::now();
    request = corvane_render::MapRenderRequest::contour_only(std::move(converted));
    // Reads the source values, because converted has just been moved into the request.
    if (auto layer = cached_contour_layer(fill.selector, fill.values, caches.contours)) {
      request.contours.push_back(std::move(*layer));
    }
    contour_ms += ms_since(t);
  } else {
    const bool spread = is_std_selector(ensemble) || is_spread_product(fill.selector);
    // The scale must be built before converted is moved from, as a spread takes its levels from
    // those values.
    auto scale = spread ? corvane_render::ColorScale{ensemble_spread_scale(converted.values)}
                        : plot_design::operational_fill_scale_for_recipe(recipe, fill.selector);
    request = corvane_render::MapRenderRequest::base(std::move(converted), std::move(scale));
  }

  // 5. Settings.
  request.visual_mode = mode;
  const bool global = is_global_bounds(domain.value_or(bounds));
  if (global && !contour_only) {
    request.level_density = 8;
    request.level_density_min_levels = 5;
    request.palette_density = 8;
  } else {
    request.level_density = 4;
    request.level_density_min_levels = 2;
    request.palette_density = 4;
  }
  request.smooth_colorbar = true;
  if (global) {
    request.domain_frame.reset();
  } else {
    request.domain_frame =
        corvane_render::DomainFrame{5, corvane_render::Rgba{0, 0, 0, 255}, 3, true, true, true};
  }
  request.title = shared_context::static_title_with_suffix(recipe.title, lane.presentation);
  request.width = width;
  request.height = height;
  request.chrome_scale = shared_context::static_chrome_scale(lane.presentation);
  request.supersample_factor = lane.presentation.supersample_factor;
  request.supersample_sharpen = lane.presentation.supersample_sharpen;
  request.projection = std::move(map.projection);
  // Set for every request, which is what allows the unchecked dereferences below.
  request.projected_domain =
      corvane_render::ProjectedDomain{std::move(map.x), std::move(map.y), map.extent, map.projector};
  request.local_frame = map.local_frame;
  request.line_overlays = std::move(map.line_overlays);
  request.polygon_fills = std::move(map.polygon_fills);
  // Missing data under the field in the one no-data tone of every lane, never the white of a
  // scale's lowest class: the frame beyond the edge of a grid drawn on its own frame (HRRR over
  // Mexico), and the fill's cells without a value (taken before the ground below a level blanks any).
  if (use_native_frame(fill.native_projection, lane.presentation.frame)) {
    if (auto beyond = off_grid_polygon_fill(request.field.grid.nx, request.field.grid.ny, *request.projected_domain))
      request.polygon_fills.push_back(std::move(*beyond));
  }
  if (!contour_only) {
    for (auto& hole : no_data_polygon_fills(request.field.values, request.field.grid.nx, request.field.grid.ny,
                                            *request.projected_domain))
      request.polygon_fills.push_back(std::move(hole));
  }

  // For a statistic the barb time is not set here, and the fill geometry mode has no effect.
  if (!statistic) {
    // 6. Contours.
    const auto t = Clock::now();
    auto layers = build_contour_layers(recipe, fields, caches.contours);
    if (contour_only) {
      // build_contour_layers returns nothing for a contour-only map, as that mode requires a
      // recipe without a contour selector. Appending keeps the layer made from the fill above,
      // which an assignment would discard.
      for (auto& l : layers) request.contours.push_back(std::move(l));
    } else {
      request.contours = std::move(layers);
    }
    contour_ms += ms_since(t);
    // 7. Winds.
    const auto tb = Clock::now();
    add_wind_layers(request, recipe, fields, bounds, caches, domain, lane.wind);
    out.barb_prepare_ms = ms_since(tb);
    // 8. Masking and vector bands.
    if (!contour_only) {
      const auto tm = Clock::now();
      // The mask must come first: the bands are traced from the field values, so cells blanked
      // here are left out of them, and afterwards no values remain to mask.
      apply_below_ground_mask(request, fields, fill.selector);
      if (auto bands = apply_vector_band_fill(request, fill_geometry_mode, band_density); !bands) {
        return std::unexpected(std::move(bands.error()));
      }
      contour_ms += ms_since(tm);
    }
  }
  // This total also covers the below-ground mask and the vector bands, not just the contour
  // layers.
  out.contour_prepare_ms = contour_ms;
  // A map drawn from its projected points alone takes its grid without coordinates (tens of
  // megabytes on a 3 km grid): the same map.
  if (corvane_render::request_reads_coordinates(request, fill_grid->lat_deg(), fill_grid->lon_deg())) {
    request.field.grid.lat = fill_grid->lat_deg();
    request.field.grid.lon = fill_grid->lon_deg();
  }
  out.request = std::move(request);
  return out;
}

}  // namespace corvane_products::direct
