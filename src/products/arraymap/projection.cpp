/*
 * Builds a map projection from a grid's attributes, runs the grid points through it, and derives
 * the extents, the pixel frame and the metadata records that describe the map. projector_from_spec
 * checks the attributes, so later steps work with a projector that could be built.
 * prepare_projected_surface makes the single pass over the grid and returns a Geometry, which
 * geometry_metadata then turns into a record. Failures travel back as WrfRenderError values, and
 * the functions share no mutable state, passing everything through arguments and results.
 */
#include "products/arraymap/projection.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/interrupt.hpp"
#include "render/layout.hpp"
#include "render/settings.hpp"

namespace corvane_products::arraymap::projection {

using corvane_render::XY;

namespace {

// A cone flatter than this has no usable scale (F = ... / n).
constexpr double kMinConeConstant = 1e-10;

WrfRenderError missing(std::string_view name) {
  return WrfRenderError(fmt::format("Missing projection parameter {}", name));
}

// Turns an unset attribute into an error that carries its name, so the caller can go on with a
// plain number.
std::expected<double, WrfRenderError> required(const std::optional<double>& value, std::string_view name) {
  if (!value) return std::unexpected(missing(name));
  return *value;
}

// Attributes a projection cannot be built from are refused by name rather than giving NaN for
// every grid point.
std::expected<void, WrfRenderError> check_latitude(double value, std::string_view name) {
  // The finiteness test is needed for NaN, which makes both range comparisons false and would
  // otherwise pass.
  if (!std::isfinite(value) || value < -90.0 || value > 90.0) {
    return std::unexpected(WrfRenderError(
        fmt::format("Invalid projection parameter {}: {} is not a latitude in [-90, 90]", name, value)));
  }
  return {};
}

// Stricter than a latitude: 90 and -90 pass check_latitude but are refused here, while 89.9 is
// accepted.
std::expected<void, WrfRenderError> check_parallel(double value, std::string_view name) {
  if (auto ok = check_latitude(value, name); !ok) return ok;
  if (std::abs(value) >= 90.0) {
    return std::unexpected(WrfRenderError(
        fmt::format("Invalid projection parameter {}: a standard parallel at {} (a pole) makes no projection",
                    name, value)));
  }
  return {};
}

// Only finiteness is asked for, with no range, so 190 and -170 are both accepted.
std::expected<void, WrfRenderError> check_longitude(double value, std::string_view name) {
  if (!std::isfinite(value)) {
    return std::unexpected(
        WrfRenderError(fmt::format("Invalid projection parameter {}: {} is not a longitude", name, value)));
  }
  return {};
}

// The kinds used here are all the unguarded form has.
ProjectionProjector unguarded(corvane_render::ProjectionSpec::Value value, double origin_latitude = 0.0) {
  // `origin_latitude` matters to the Lambert case, which passes CEN_LAT; the other callers leave
  // it at 0.
  return *corvane_render::ProjectionSpec{std::move(value)}.build_unguarded(origin_latitude, kEarthRadiusM);
}

}  // namespace

// The inverse of the switch in projector_from_spec: the codes must stay the same in both, or a
// record would report another MAP_PROJ than the one it was built from.
std::int32_t map_proj(const ProjectionProjector& projector) {
  switch (projector.kind) {
    case corvane_render::ProjectionKind::LambertConformal:
      return 1;
    case corvane_render::ProjectionKind::PolarStereographic:
      return 2;
    case corvane_render::ProjectionKind::Mercator:
      return 3;
    default:
      return 6;
  }
}

std::string_view kind_name(const ProjectionProjector& projector) {
  switch (projector.kind) {
    case corvane_render::ProjectionKind::LambertConformal:
      return "lambert_conformal_conic";
    case corvane_render::ProjectionKind::PolarStereographic:
      return projector.south ? "polar_stereographic_south" : "polar_stereographic_north";
    case corvane_render::ProjectionKind::Mercator:
      return "mercator";
    default:
      return "latitude_longitude";
  }
}

// Describes the projection with PROJ-style keys. The kind and hemisphere come from the projector,
// the angles from the attributes as they were given.
spec::ProjectionInfo projection_info(const ProjectionSpec& spec, const ProjectionProjector& projector) {
  using nlohmann::ordered_json;
  spec::ProjectionInfo info;
  auto number = [&](const char* key, std::optional<double> v) {
    // An unset or non-finite value leaves its key out, because the JSON library would write NaN or
    // infinity as null.
    if (v && std::isfinite(*v)) info[key] = ordered_json(*v);
  };
  // Both axes get the same radius, since the projector works on a sphere.
  number("a", projector.radius);
  number("b", projector.radius);
  switch (projector.kind) {
    case corvane_render::ProjectionKind::LambertConformal:
      info["proj"] = "lcc";
      number("lat_1", spec.truelat1);
      number("lat_2", spec.truelat2);
      number("lat_0", spec.cen_lat);
      number("lon_0", spec.stand_lon);
      info["units"] = "m";
      break;
    case corvane_render::ProjectionKind::PolarStereographic:
      info["proj"] = "stere";
      // The origin is the pole itself and not CEN_LAT, of which only the sign counts for this
      // projection; TRUELAT1 goes into `lat_ts`.
      number("lat_0", projector.south ? -90.0 : 90.0);
      number("lat_ts", spec.truelat1);
      number("lon_0", spec.stand_lon);
      info["units"] = "m";
      break;
    case corvane_render::ProjectionKind::Mercator:
      info["proj"] = "merc";
      number("lat_ts", spec.truelat1);
      // Mercator is centred on CEN_LON, where the two projections above use STAND_LON.
      number("lon_0", spec.cen_lon);
      info["units"] = "m";
      break;
    default:
      // Coordinates stay in degrees here, so no metre unit is written.
      info["proj"] = "longlat";
      break;
  }
  return info;
}

// In each case all required attributes are looked up before any value is checked. With TRUELAT1 at
// 95 and CEN_LAT unset, the error is therefore the missing CEN_LAT, not the bad latitude.
std::expected<ProjectionProjector, WrfRenderError> projector_from_spec(const ProjectionSpec& spec) {
  switch (spec.map_proj) {
    case 1: {
      auto t1 = required(spec.truelat1, "TRUELAT1");
      if (!t1) return std::unexpected(t1.error());
      auto t2 = required(spec.truelat2, "TRUELAT2");
      if (!t2) return std::unexpected(t2.error());
      auto sl = required(spec.stand_lon, "STAND_LON");
      if (!sl) return std::unexpected(sl.error());
      auto cl = required(spec.cen_lat, "CEN_LAT");
      if (!cl) return std::unexpected(cl.error());
      if (auto ok = check_parallel(*t1, "TRUELAT1"); !ok) return std::unexpected(ok.error());
      if (auto ok = check_parallel(*t2, "TRUELAT2"); !ok) return std::unexpected(ok.error());
      if (auto ok = check_longitude(*sl, "STAND_LON"); !ok) return std::unexpected(ok.error());
      if (auto ok = check_latitude(*cl, "CEN_LAT"); !ok) return std::unexpected(ok.error());
      // The cone is built first and judged afterwards, since its constants exist only once the
      // builder has computed them.
      const auto p = unguarded(corvane_render::projection_spec::LambertConformal{*t1, *t2, *sl}, *cl);
      const auto& c = p.lambert;
      // Parallels of 30 and -30 pass the checks one by one but lie symmetrically about the
      // equator, which gives a cone constant of 0. The finiteness tests are separate because a NaN
      // constant is not smaller than the limit.
      if (!std::isfinite(c.n) || std::abs(c.n) < kMinConeConstant || !std::isfinite(c.f)) {
        return std::unexpected(WrfRenderError(fmt::format(
            "Invalid projection parameters TRUELAT1 {} and TRUELAT2 {}: they make no cone", *t1, *t2)));
      }
      // The sign of n tells which pole is the apex: with n positive, CEN_LAT -90 gives a negative
      // product and is refused, while 90 passes. The pole is tested explicitly because rounding
      // can leave rho0 huge but finite there.
      if (!std::isfinite(c.rho0) || (std::abs(*cl) == 90.0 && *cl * c.n < 0.0)) {
        return std::unexpected(WrfRenderError(fmt::format(
            "Invalid projection parameter CEN_LAT: {} is the pole opposite the cone's apex", *cl)));
      }
      return p;
    }
    case 2: {
      auto t1 = required(spec.truelat1, "TRUELAT1");
      if (!t1) return std::unexpected(t1.error());
      auto sl = required(spec.stand_lon, "STAND_LON");
      if (!sl) return std::unexpected(sl.error());
      auto cl = required(spec.cen_lat, "CEN_LAT");
      if (!cl) return std::unexpected(cl.error());
      // A plain latitude check is enough: true scale at the pole is valid for this projection,
      // unlike for the other two that take TRUELAT1.
      if (auto ok = check_latitude(*t1, "TRUELAT1"); !ok) return std::unexpected(ok.error());
      if (auto ok = check_longitude(*sl, "STAND_LON"); !ok) return std::unexpected(ok.error());
      if (auto ok = check_latitude(*cl, "CEN_LAT"); !ok) return std::unexpected(ok.error());
      // The sign of CEN_LAT picks the hemisphere, and 0 counts as north.
      return unguarded(corvane_render::projection_spec::PolarStereographic{*cl < 0.0, *t1, *sl});
    }
    case 3: {
      auto t1 = required(spec.truelat1, "TRUELAT1");
      if (!t1) return std::unexpected(t1.error());
      auto cl = required(spec.cen_lon, "CEN_LON");
      if (!cl) return std::unexpected(cl.error());
      // A pole is refused because the Mercator scale depends on the cosine of this latitude, which
      // is 0 there.
      if (auto ok = check_parallel(*t1, "TRUELAT1"); !ok) return std::unexpected(ok.error());
      if (auto ok = check_longitude(*cl, "CEN_LON"); !ok) return std::unexpected(ok.error());
      return unguarded(corvane_render::projection_spec::Mercator{*t1, *cl});
    }
    case 6:
      // No attribute is needed, and any that are set are not checked.
      return unguarded(corvane_render::projection_spec::PlateCarree{});
    default:
      return std::unexpected(WrfRenderError(
          fmt::format("Unsupported MAP_PROJ value {}; expected one of 1, 2, 3, 6", spec.map_proj)));
  }
}

// ---------------------------------------------------------------------------------------------

std::vector<float> Array2Data::to_f32() const {
  std::vector<float> out;
  out.reserve(values.size());
  // Narrowing to float keeps about seven significant digits; NaN stays NaN.
  for (double v : values) out.push_back(static_cast<float>(v));
  return out;
}

std::expected<void, WrfRenderError> ensure_non_empty(std::string_view name, std::size_t rows,
                                                     std::size_t columns) {
  if (rows == 0 || columns == 0) {
    return std::unexpected(WrfRenderError(fmt::format("{} must be a non-empty 2-D array", name)));
  }
  return {};
}

// `reference` supplies the expected shape in the message and `tested` the actual one, so swapping
// the two arguments would turn the message round.
std::expected<void, WrfRenderError> ensure_same_shape(std::string_view name, const Array2Data& reference,
                                                      const Array2Data& tested) {
  if (reference.rows != tested.rows || reference.columns != tested.columns) {
    return std::unexpected(
        WrfRenderError(fmt::format("{} shape mismatch: expected ({}, {}), got ({}, {})", name, reference.rows,
                                   reference.columns, tested.rows, tested.columns)));
  }
  return {};
}

// ---------------------------------------------------------------------------------------------

ResolvedSurface resolve_surface(const ProjectedSurfaceSpec& spec) {
  ResolvedSurface s;
  s.width = spec.width.value_or(1100);
  s.height = spec.height.value_or(850);
  s.colorbar = spec.colorbar.value_or(true);
  s.visual_mode = spec.visual_mode.value_or(spec::ProductVisualMode::FilledMeteorology);
  // Being set is what counts, not the text: an empty title still reserves the title band.
  s.has_title = spec.title.has_value() || spec.subtitle_left.has_value() ||
                spec.subtitle_center.has_value() || spec.subtitle_right.has_value();
  return s;
}

namespace {

// The sum is formed in 64 bits, where two 32-bit values cannot overflow, and is then capped at the
// 32-bit maximum.
std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t sum = std::uint64_t{a} + b;
  return sum > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(sum);
}

// Stops at 0, where plain unsigned subtraction would wrap to a huge size.
std::uint32_t saturating_sub(std::uint32_t a, std::uint32_t b) {
  return a > b ? a - b : 0;
}

}  // namespace

// Estimates where the map lies in the image by taking the margins, title band and bottom band off
// its size. Width and height come out as at least 1, however small the image.
FrameRect estimate_frame_rect(const ResolvedSurface& surface) {
  const std::uint32_t w1 = std::max<std::uint32_t>(surface.width, 1);
  const std::uint32_t h1 = std::max<std::uint32_t>(surface.height, 1);
  // The scale is the square root of the image area over 1200 x 900 pixels, held between 1 and 3.
  // An image of 2400 x 1800 gives 2, and the default 1100 x 850 would give about 0.93 and is
  // raised to 1.
  const float s = static_cast<float>(
      std::clamp(std::sqrt(static_cast<double>(w1) * static_cast<double>(h1) / 1080000.0), 1.0, 3.0));
  auto r = [s](float v) {
    const float scaled = std::round(v * s);
    // A scaled length never falls below one pixel.
    return std::max<std::uint32_t>(static_cast<std::uint32_t>(scaled), 1);
  };
  const bool compact = surface.visual_mode == spec::ProductVisualMode::PanelMember ||
                       surface.visual_mode == spec::ProductVisualMode::ComparisonPanel;
  const float margin = compact ? 8.0f : 18.0f;
  const float title_band = compact ? 34.0f : 42.0f;
  const float bottom_band = compact ? 24.0f : 30.0f;
  const float label = compact ? 10.0f : 12.0f;

  FrameRect f;
  // The limit of w1 - 1 keeps the left edge inside an image narrower than the margin.
  f.left = std::min(w1 - 1, r(margin));
  const std::uint32_t k = std::clamp<std::uint32_t>(static_cast<std::uint32_t>(std::round(s)), 1, 4);
  const std::uint32_t text_height = 4 * k + 8;
  // At scale 1 with a colorbar the band is the larger of 30 and 8 + 12 + 10, so 30; in the compact
  // modes it is the larger of 24 and 28, so 28. Without a colorbar it is at most 18.
  const std::uint32_t bottom =
      surface.colorbar ? std::max(r(bottom_band), saturating_add(saturating_add(r(8.0f), r(label)), 10))
                       : std::min<std::uint32_t>(r(bottom_band), 18);
  if (surface.has_title) {
    // Room for two lines of text with their gaps: at scale 1 a line is 12 high, which makes 3 + 24
    // + 2 + 2 = 31. The title band of 42 is larger and wins.
    const std::uint32_t text_band =
        saturating_add(saturating_add(r(3.0f), 2 * text_height), saturating_add(r(2.0f), r(2.0f)));
    f.top = std::min(std::max(r(title_band), text_band), h1 - 1);
  }
  // The margin comes off both sides: 1100 - 18 - 18 = 1064. With a title and a colorbar, the
  // height is 850 - 42 - 30 = 778.
  f.width = std::max<std::uint32_t>(saturating_sub(surface.width, saturating_add(f.left, f.left)), 1);
  f.height = std::max<std::uint32_t>(saturating_sub(saturating_sub(surface.height, f.top), bottom), 1);
  return f;
}

// Widens the extent about its centre until its width over its height equals `aspect`. Only one
// axis grows and neither shrinks, so the data stay in view.
spec::Extent pad_extent_to_aspect(const spec::Extent& valid, double aspect) {
  double sx = valid.x_max - valid.x_min;
  double sy = valid.y_max - valid.y_min;
  // Written as a negated comparison so that NaN is replaced too. A single point, or a grid of one
  // row, may have a span of 0, which would otherwise end in a division by zero.
  if (!(sx >= 1e-12)) sx = 1e-12;
  if (!(sy >= 1e-12)) sy = 1e-12;
  spec::Extent padded = valid;
  if (sx / sy > aspect) {
    // A 200 x 100 extent with aspect 1 is too wide: the pad is (200 - 100) / 2 = 50, and y grows
    // to 200.
    const double pad = (sx / aspect - sy) / 2.0;
    padded.y_min -= pad;
    padded.y_max += pad;
  } else {
    // A 100 x 100 extent with aspect 1.5 is too narrow: the pad is (150 - 100) / 2 = 25, and x
    // grows to 150.
    const double pad = (aspect * sy - sx) / 2.0;
    padded.x_min -= pad;
    padded.x_max += pad;
  }
  return padded;
}

// Checks the inputs, projects the grid once and gathers everything the descriptions need. The
// projector is built before the arrays are looked at, so a bad attribute is reported ahead of a
// bad array.
std::expected<Geometry, WrfRenderError> prepare_projected_surface(const ProjectedSurfaceSpec& spec,
                                                                  const Array2Data& lat,
                                                                  std::span<const double> lon,
                                                                  PointLists point_lists,
                                                                  corvane_render::StaticPlotStyle plot_style) {
  const ResolvedSurface surface = resolve_surface(spec);
  auto projector = projector_from_spec(spec.projection);
  if (!projector) return std::unexpected(projector.error());
  if (auto ok = ensure_non_empty("lat", lat.rows, lat.columns); !ok) return std::unexpected(ok.error());
  // `lon` comes without a shape, so only its length can be checked; it must follow the same row
  // order as `lat`, since the two are read by one index.
  if (lon.size() != lat.values.size()) {
    return std::unexpected(WrfRenderError(
        fmt::format("lon holds {} values for a ({}, {}) lat", lon.size(), lat.rows, lat.columns)));
  }

  corvane_render::ChromeScale chrome;
  // The same reference size and limits as the scale in estimate_frame_rect; change them together,
  // or the aspect and the frame would follow different scales.
  chrome.value = corvane_render::ChromeScale::Auto{1200, 900, 1.0f, 3.0f};
  const double aspect = corvane_render::map_frame_aspect_ratio_for_mode_with_chrome_scale(
      surface.visual_mode, surface.width, surface.height, surface.colorbar, surface.has_title, chrome, plot_style);

  Geometry g{.x = {},
             .y = {},
             .corners = {},
             .valid_extent = {},
             .padded_extent = {},
             .projector = *projector,
             .frame = {},
             .surface = surface};
  const std::size_t count = lat.values.size();
  const bool keep = point_lists == PointLists::Keep;
  // Without Keep the lists stay empty, which saves two doubles for each grid point when only the
  // extents are wanted.
  if (keep) {
    g.x.reserve(count);
    g.y.reserve(count);
  }
  constexpr double inf = std::numeric_limits<double>::infinity();
  // Starts inverted so that the first finite point sets all four bounds.
  spec::Extent valid{inf, -inf, inf, -inf};
  // A grid of millions of points takes a while to project: a Ctrl-C ends it between slices.
  constexpr std::size_t kAskEvery = std::size_t(1) << 16;
  for (std::size_t i = 0; i < count; ++i) {
    // Asks at index 0 and then every 65536 points, so 150000 points ask three times. A request
    // already pending stops even a small grid.
    if (i % kAskEvery == 0 && corvane_core::interrupt_requested()) {
      return std::unexpected(WrfRenderError(std::string(corvane_core::kInterruptedReason)));
    }
    const XY p = project(*projector, lat.values[i], lon[i]);
    // Points that could not be placed are stored as well, so position i in the lists still matches
    // grid point i; only the extent below leaves them out.
    if (keep) {
      g.x.push_back(p.x);
      g.y.push_back(p.y);
    }
    if (std::isfinite(p.x) && std::isfinite(p.y)) {
      valid.x_min = std::min(valid.x_min, p.x);
      valid.x_max = std::max(valid.x_max, p.x);
      valid.y_min = std::min(valid.y_min, p.y);
      valid.y_max = std::max(valid.y_max, p.y);
    }
  }
  g.valid_extent = valid;

  const std::size_t ny = lat.rows;
  const std::size_t nx = lat.columns;
  // Rows lie one after another, so 3 rows of 4 columns give the indexes 0, 11, 8 and 3. The
  // empty-array check above keeps `ny - 1` and `nx - 1` from wrapping. Top means row 0, whatever
  // its latitude.
  const std::pair<const char*, std::size_t> corners[] = {{"top_left", 0},
                                                         {"bottom_right", (ny - 1) * nx + nx - 1},
                                                         {"bottom_left", (ny - 1) * nx},
                                                         {"top_right", nx - 1}};
  std::uint64_t index = 0;
  for (const auto& [name, at] : corners) {
    const XY p = project(*projector, lat.values[at], lon[at]);
    // The stored index follows the order of the table above, so reordering the table also
    // renumbers the corners.
    g.corners.push_back({index++, name, lat.values[at], lon[at], p.x, p.y});
  }
  // The valid extent is kept unpadded in `g`, as the metadata reports both.
  g.padded_extent = pad_extent_to_aspect(valid, aspect);
  g.frame = estimate_frame_rect(surface);
  return g;
}

// Holds the attributes as given next to what was derived from them, so a reader of the record can
// compare the two.
spec::ProjectionRecord projection_record(const ProjectionSpec& spec, const ProjectionProjector& projector) {
  spec::ProjectionRecord r;
  r.map_proj = map_proj(projector);
  r.kind = std::string(kind_name(projector));
  r.earth_radius_m = projector.radius;
  r.parameters = spec;
  r.projected_crs = projection_info(spec, projector);
  return r;
}

// Packs a prepared Geometry into a record without projecting anything again. The frame is a
// separate argument, so the pixel bounds follow the frame passed in and not the one stored in
// `geometry`.
spec::ProjectedGeometryMetadata geometry_metadata(std::string kind, const ProjectedSurfaceSpec& spec,
                                                  const ProjectionProjector& projector,
                                                  const Geometry& geometry, const FrameRect& frame,
                                                  std::size_t rows, std::size_t columns,
                                                  bool include_projected_domain) {
  spec::ProjectedGeometryMetadata m;
  m.kind = std::move(kind);
  m.ny = rows;
  m.nx = columns;
  // Bounds are left, top, right and bottom, not a size: a frame at 18 with width 1064 ends at
  // 1082.
  m.pixel_bounds = {frame.left, frame.top, saturating_add(frame.left, frame.width),
                    saturating_add(frame.top, frame.height)};
  m.data_extent = geometry.padded_extent;
  m.valid_data_extent = geometry.valid_extent;
  m.projection_info = projection_info(spec.projection, projector);
  m.projection = projection_record(spec.projection, projector);
  const ResolvedSurface surface = resolve_surface(spec);
  m.layout = {surface.width, surface.height, surface.colorbar, surface.has_title, surface.visual_mode, 0,
              m.pixel_bounds};
  m.projected_corners = geometry.corners;
  // Needs a geometry prepared with PointLists::Keep; after Drop the lists are empty and the domain
  // would hold no points.
  if (include_projected_domain)
    m.projected_domain = spec::ProjectedDomain{geometry.x, geometry.y, geometry.padded_extent};
  return m;
}

std::expected<spec::ProjectedGeometryMetadata, WrfRenderError> geometry_description(
    const ProjectedSurfaceSpec& spec, const Array2Data& lat, const Array2Data& lon,
    bool include_projected_domain, corvane_render::StaticPlotStyle plot_style) {
  // Must come before the longitudes are passed on as a flat list, after which a transposed array
  // could no longer be told apart.
  if (auto ok = ensure_same_shape("lon", lat, lon); !ok) return std::unexpected(ok.error());
  auto geometry = prepare_projected_surface(spec, lat, lon.values,
                                            include_projected_domain ? PointLists::Keep : PointLists::Drop,
                                            plot_style);
  if (!geometry) return std::unexpected(geometry.error());
  return geometry_metadata("projected_geometry", spec, geometry->projector, *geometry, geometry->frame,
                           lat.rows, lat.columns, include_projected_domain);
}

// Needs only the attributes and no grid, yet goes through the same checks, so it fails for the
// same attributes as the full geometry.
std::expected<spec::ProjectedProjectionDescription, WrfRenderError> projection_description(
    const ProjectionSpec& spec) {
  auto projector = projector_from_spec(spec);
  if (!projector) return std::unexpected(projector.error());
  spec::ProjectedProjectionDescription d;
  d.projection_info = projection_info(spec, *projector);
  d.projection = projection_record(spec, *projector);
  return d;
}

}  // namespace corvane_products::arraymap::projection
