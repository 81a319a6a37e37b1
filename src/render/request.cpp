/*
 * Builds, checks and serialises what the renderer is asked to draw. Grids and fields come from
 * factories that refuse arrays not matching their shape; the request factories wrap a field with a
 * colour scale and its product's settings, and overlays are then added only if they share the base
 * field's grid. Because layers can also be put into a request directly, validate_request compares
 * the lengths again before drawing. The JSON functions at the end turn colours, contour styles and
 * barb styles into objects and back, reporting bad input as a message.
 */
#include "render/request.hpp"

#include <cmath>
#include <cstring>

#include "render/render_internal.hpp"

namespace corvane_render {

using namespace render_error;

// An empty grid passes: with nx or ny at 0 the product is 0 and both arrays must be empty. The
// arrays are taken by value, so a caller that moved them in has lost them even when the shape is
// refused.
std::expected<LatLonGrid, CorvaneRenderError> LatLonGrid::make(std::size_t nx, std::size_t ny,
                                                               std::vector<float> lat,
                                                               std::vector<float> lon) {
  // nx * ny computed without wrapping: an overflowing product can never equal a real length.
  const bool overflow = ny != 0 && nx > SIZE_MAX / ny;
  // The overflow flag is tested first, since the product means nothing once it wraps: with a
  // 64-bit size, nx = 2^63 and ny = 2 give 0, which two empty arrays would match. Comparing lon
  // with lat is enough, as lat has by then been matched to nx * ny.
  if (overflow || lat.size() != nx * ny || lon.size() != lat.size())
    return std::unexpected(InvalidGridShape{nx, ny});
  LatLonGrid g;
  g.nx = nx;
  g.ny = ny;
  g.lat = std::move(lat);
  g.lon = std::move(lon);
  return g;
}

// A grid with a shape but no coordinates, for fields drawn from projected points. validate_request
// accepts one that has points only with a projected domain and without a projection, barbs or
// streamlines.
std::expected<LatLonGrid, CorvaneRenderError> LatLonGrid::placed(std::size_t nx, std::size_t ny) {
  // No array length vouches for the shape here, so the product is checked alone: Field2D::make,
  // RgbaGridField::make and validate_request multiply nx by ny without looking for a wrap.
  if (ny != 0 && nx > SIZE_MAX / ny) return std::unexpected(InvalidGridShape{nx, ny});
  LatLonGrid g;
  g.nx = nx;
  g.ny = ny;
  return g;
}

// Equal sizes are established first, so each memcmp stays inside both arrays. The comparison is
// exact: coordinates that differ by one rounding step make two grids different, and so do 0.0 and
// -0.0.
bool LatLonGrid::same_as(const LatLonGrid& other) const {
  if (nx != other.nx || ny != other.ny || lat.size() != other.lat.size() || lon.size() != other.lon.size()) {
    return false;
  }
  // Bit patterns, not values: a layer made from the same arrays as the base must match it even
  // where a coordinate is NaN (a hole in the grid), which never equals itself as a number.
  return (lat.empty() || std::memcmp(lat.data(), other.lat.data(), lat.size() * sizeof(float)) == 0) &&
         (lon.empty() || std::memcmp(lon.data(), other.lon.data(), lon.size() * sizeof(float)) == 0);
}

// Relies on the grid coming from one of the LatLonGrid factories, whose products are known not to
// wrap. Only the count is checked: NaN values are accepted.
std::expected<Field2D, CorvaneRenderError> Field2D::make(std::string name, std::string units, LatLonGrid grid,
                                                         std::vector<float> values) {
  if (values.size() != grid.nx * grid.ny) {
    return std::unexpected(InvalidGridShape{grid.nx, grid.ny});
  }
  return Field2D{std::move(name), std::move(units), std::move(grid), std::move(values)};
}

std::expected<RgbaGridField, CorvaneRenderError> RgbaGridField::make(LatLonGrid grid,
                                                                     std::vector<Rgba> values) {
  if (values.size() != grid.nx * grid.ny) {
    return std::unexpected(InvalidGridShape{grid.nx, grid.ny});
  }
  return RgbaGridField{std::move(grid), std::move(values)};
}

// An explicit scale is returned as it is, while a preset is looked up at the time of the call.
// std::get throws if the variant holds neither of the two.
DiscreteColorScale ColorScale::resolved_discrete() const {
  if (const auto* d = std::get_if<DiscreteColorScale>(&value)) return *d;
  return weather_preset_scale(std::get<WeatherPreset>(value));
}

// Takes u and v on trust: add_wind_barbs compares their grids with the base field before calling
// this, and a direct caller has to do the same.
WindBarbLayer WindBarbLayer::from_fields(const Field2D& u, const Field2D& v, const WindBarbStyle& style) {
  WindBarbLayer layer;
  layer.u = u.values;
  layer.v = v.values;
  // A stride of 0 becomes 1, every grid point, because a step of 0 would never advance across the
  // grid.
  layer.stride_x = style.stride_x == 0 ? 1 : style.stride_x;
  layer.stride_y = style.stride_y == 0 ? 1 : style.stride_y;
  layer.length_px = style.length_px;
  layer.color = style.color;
  layer.width = style.width;
  return layer;
}

// Both latitude limits and both longitude limits count as inside. A point with a NaN or infinite
// coordinate is outside, even when the box spans the whole globe.
bool GeographicClipBounds::contains(double lat, double lon) const {
  if (!std::isfinite(lat) || !std::isfinite(lon) || lat < south || lat > north) return false;
  auto wrap = [](double v) {
    // fmod keeps the sign and leaves a value strictly between -360 and 360, so one correction is
    // enough: 270 becomes -90 and -190 becomes 170.
    double r = std::fmod(v, 360.0);
    if (r > 180.0) {
      r -= 360.0;
    } else if (r < -180.0) {
      r += 360.0;
    }
    return r;
  };
  // Tested on the limits as given, because wrapping can hide a full circle: 0 to 360 would become
  // 0 to 0 and hold a single meridian.
  if (std::fabs(east - west) >= 359.0) return true;
  const double w = wrap(west);
  const double e = wrap(east);
  double span = e - w;
  // A box whose wrapped east lies below its west crosses the 180th meridian: 170 to -170 gives
  // -340, then 20 degrees. A box from 10 to 9.5 gives 359.5 and counts as the full circle below.
  if (e < w) span += 360.0;
  if (span >= 359.0) return true;
  const double l = wrap(lon);
  if (w <= e) return w <= l && l <= e;
  // Across the meridian the box is two pieces, so either test suffices: with 170 to -170,
  // longitude 175 passes the first, 190 wraps to -170 and passes the second, and 0 fails both.
  return l >= w || l <= e;
}

void MapRenderRequest::set_colormap_options(const ColormapBuildOptions& o) {
  level_density = o.level_density;
  level_density_min_levels = o.level_density_min_levels;
  palette_density = o.palette_density;
  colorbar_level_density = o.colorbar_level_density;
  colorbar_density_min_levels = o.colorbar_density_min_levels;
  smooth_colorbar = o.smooth_colorbar;
}

// The common start of the request factories: whatever they do not set afterwards keeps the
// request's defaults.
MapRenderRequest MapRenderRequest::base(Field2D field, ColorScale scale) {
  MapRenderRequest r;
  r.field = std::move(field);
  r.color_scale = std::move(scale);
  return r;
}

namespace {
corvane_core::ProductKeyMetadata product_metadata_for(std::string_view title, const std::string& units) {
  corvane_core::ProductKeyMetadata m;
  m.title = std::string(title);
  m.units = units;
  return m;
}
}  // namespace

MapRenderRequest MapRenderRequest::for_weather_product(Field2D field, WeatherProduct product) {
  const auto& info = weather_product_info(product);
  // The units are read here, before the field is moved into the request on the next line; swapping
  // the two would read a moved-from string.
  auto metadata = product_metadata_for(info.title, field.units);
  MapRenderRequest r = base(std::move(field), ColorScale{info.preset});
  r.colorbar_tick_step = info.tick_step;
  r.title = std::string(info.title);
  r.product_metadata = std::move(metadata);
  r.visual_mode = ProductVisualMode::SevereDiagnostic;
  return r;
}

// Unlike a weather product, whose visual mode is fixed, a derived product takes its mode from its
// own table entry. The metadata is again built before the field is moved.
MapRenderRequest MapRenderRequest::for_derived_product(Field2D field, DerivedWeatherProduct product) {
  const auto& info = derived_product_info(product);
  auto metadata = product_metadata_for(info.title, field.units);
  metadata.aux_text = "derived";
  MapRenderRequest r = base(std::move(field), ColorScale{derived_scale_preset_scale(info.preset)});
  r.colorbar_tick_step = info.tick_step;
  r.visual_mode = info.visual_mode;
  r.title = std::string(info.title);
  r.product_metadata = std::move(metadata);
  return r;
}

// Levels go in as given, with no check of their order or of their number against the palette's
// colours. Title, metadata and tick step are left to the caller.
MapRenderRequest MapRenderRequest::for_palette_fill(Field2D field, WeatherPalette palette,
                                                    std::vector<double> levels, ExtendMode extend) {
  DiscreteColorScale scale;
  scale.levels = std::move(levels);
  scale.colors = weather_palette(palette);
  scale.extend = extend;
  return base(std::move(field), ColorScale{std::move(scale)});
}

// A base for line overlays: the field supplies the grid, and one transparent colour over the
// single interval 0 to 1 keeps the fill invisible, so the colour bar is switched off too. No
// contour is added here; that takes add_contour_field.
MapRenderRequest MapRenderRequest::contour_only(Field2D field) {
  DiscreteColorScale scale;
  scale.levels = {0.0, 1.0};
  scale.colors = {kTransparent};
  scale.extend = ExtendMode::Neither;
  MapRenderRequest r = base(std::move(field), ColorScale{std::move(scale)});
  r.set_colormap_options(ColormapBuildOptions::contour_fill());
  r.show_colorbar = false;
  r.visual_mode = ProductVisualMode::OverlayAnalysis;
  return r;
}

// Returns a reference to the request so that calls can be chained, wrapped because std::expected
// cannot hold a plain reference. On a mismatch the request is left unchanged.
std::expected<std::reference_wrapper<MapRenderRequest>, CorvaneRenderError>
MapRenderRequest::add_contour_field(const Field2D& f, std::vector<double> levels, const ContourStyle& style) {
  if (!f.grid.same_as(field.grid)) return std::unexpected(OverlayGridMismatch{"contour"});
  contours.push_back(ContourLayer{f.values, std::move(levels), style});
  return std::ref(*this);
}

std::expected<std::reference_wrapper<MapRenderRequest>, CorvaneRenderError> MapRenderRequest::add_wind_barbs(
    const Field2D& u, const Field2D& v, const WindBarbStyle& style) {
  // Both components are checked before anything is added, so a bad v leaves no half-made layer;
  // the error's name tells which one failed.
  if (!u.grid.same_as(field.grid)) return std::unexpected(OverlayGridMismatch{"wind_barb_u"});
  if (!v.grid.same_as(field.grid)) return std::unexpected(OverlayGridMismatch{"wind_barb_v"});
  wind_barbs.push_back(WindBarbLayer::from_fields(u, v, style));
  return std::ref(*this);
}

// The coordinates come as arguments because the request's own grid may hold none. A grid that goes
// around the globe has to be caught here: validate_request cannot notice it once the coordinates
// are gone, and the fill needs to know it to close the seam between last and first column.
bool request_reads_coordinates(const MapRenderRequest& r, std::span<const float> lat, std::span<const float> lon) {
  const auto& g = r.field.grid;
  return !r.projected_domain || r.projection || !r.wind_barbs.empty() || !r.streamlines.empty() ||
         render_internal::grid_wraps_around(lat, lon, g.nx, g.ny);
}

// Returns the first mismatch found, with the expected and the actual length. Overlays are compared
// by length alone; whether they lie on the same points is settled when the add functions accept
// them.
std::expected<void, CorvaneRenderError> validate_request(const MapRenderRequest& r) {
  const auto& g = r.field.grid;
  const std::size_t n = g.nx * g.ny;
  if (r.rgba_grid) {
    const auto& rg = *r.rgba_grid;
    // The shape is compared as well as the length, since a 6 x 2 and a 4 x 3 grid both hold 12
    // values.
    if (rg.grid.nx != g.nx || rg.grid.ny != g.ny || rg.values.size() != n) {
      return std::unexpected(LayerShapeMismatch{"rgba_grid", n, rg.values.size()});
    }
  }
  // A grid without latitudes and longitudes is drawn only where nothing reads them: filled from its
  // projected points, with no inverse projection, barbs or streamlines (which turn to the map's
  // north at each station).
  if (g.lat.empty() && n != 0 &&
      (!r.projected_domain || r.projection || !r.wind_barbs.empty() || !r.streamlines.empty())) {
    return std::unexpected(LayerShapeMismatch{"coordinates", n, 0});
  }
  if (r.projected_domain) {
    const auto& d = *r.projected_domain;
    // Fewer than two points along either axis enclose no cell to fill.
    if (g.nx < 2 || g.ny < 2) return std::unexpected(DegenerateProjectedGrid{});
    if (d.x.size() != d.y.size()) return std::unexpected(InvalidProjectedGrid{});
    // Checking x alone is enough, as y has just been found to have the same length.
    if (d.x.size() != n) return std::unexpected(LayerShapeMismatch{"projected_domain", n, d.x.size()});
  }
  for (const auto& c : r.contours) {
    if (c.values.size() != n) return std::unexpected(LayerShapeMismatch{"contour", n, c.values.size()});
  }
  for (const auto& b : r.wind_barbs) {
    if (b.u.size() != n) return std::unexpected(LayerShapeMismatch{"wind_barb_u", n, b.u.size()});
    if (b.v.size() != n) return std::unexpected(LayerShapeMismatch{"wind_barb_v", n, b.v.size()});
  }
  for (const auto& s : r.streamlines) {
    if (s.u.size() != n) return std::unexpected(LayerShapeMismatch{"wind_streamline_u", n, s.u.size()});
    if (s.v.size() != n) return std::unexpected(LayerShapeMismatch{"wind_streamline_v", n, s.v.size()});
  }
  return {};
}

namespace {

// The limit is inclusive. Negative numbers and fractions are refused, and so is 3.0, which the
// parser stores as floating point. A value that is not an object is reported as a missing field.
std::expected<std::uint64_t, std::string> unsigned_field(const nlohmann::json& j, const char* key,
                                                         std::uint64_t max) {
  if (!j.is_object() || !j.contains(key)) return std::unexpected(std::string("missing field `") + key + "`");
  const auto& v = j.at(key);
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > max) {
    return std::unexpected(std::string("invalid value for `") + key + "`: expected an integer 0 to " +
                           std::to_string(max));
  }
  return v.get<std::uint64_t>();
}

// Strict about the type: 1 or "true" is an error rather than being converted.
std::expected<bool, std::string> bool_field(const nlohmann::json& j, const char* key) {
  if (!j.is_object() || !j.contains(key)) return std::unexpected(std::string("missing field `") + key + "`");
  if (!j.at(key).is_boolean())
    return std::unexpected(std::string("invalid value for `") + key + "`: expected a boolean");
  return j.at(key).get<bool>();
}

}  // namespace

// ordered_json keeps the order of insertion, so the keys are written as r, g, b, a instead of
// sorted by name.
nlohmann::ordered_json color_to_json(Color c) {
  nlohmann::ordered_json j;
  j["r"] = c.r;
  j["g"] = c.g;
  j["b"] = c.b;
  j["a"] = c.a;
  return j;
}

// All four channels are required, alpha included. The limit of 255 is applied before the narrowing
// cast, so 256 is an error and does not wrap to 0.
std::expected<Color, std::string> color_from_json(const nlohmann::json& j) {
  Color c;
  std::uint8_t* out[4] = {&c.r, &c.g, &c.b, &c.a};
  const char* keys[4] = {"r", "g", "b", "a"};
  for (int k = 0; k < 4; ++k) {
    auto v = unsigned_field(j, keys[k], 255);
    if (!v) return std::unexpected(v.error());
    *out[k] = static_cast<std::uint8_t>(*v);
  }
  return c;
}

nlohmann::ordered_json contour_style_to_json(const ContourStyle& s) {
  nlohmann::ordered_json j;
  j["color"] = color_to_json(s.color);
  j["width"] = s.width;
  j["labels"] = s.labels;
  j["show_extrema"] = s.show_extrema;
  j["pattern"] = s.pattern == ContourPattern::Solid ? "Solid" : "Dashed";
  // An unset option is written as null, which contour_style_from_json reads back as unset. Both
  // arms are wrapped in JSON values because a number and nullptr have no common type.
  j["major_every"] = s.major_every ? nlohmann::ordered_json(*s.major_every) : nlohmann::ordered_json(nullptr);
  j["major_width"] = s.major_width ? nlohmann::ordered_json(*s.major_width) : nlohmann::ordered_json(nullptr);
  return j;
}

// Stops at the first bad field. Only major_every and major_width may be absent or null; all other
// fields are required.
std::expected<ContourStyle, std::string> contour_style_from_json(const nlohmann::json& j) {
  ContourStyle s;
  if (!j.is_object() || !j.contains("color")) return std::unexpected("missing field `color`");
  auto color = color_from_json(j.at("color"));
  if (!color) return std::unexpected(color.error());
  s.color = *color;
  auto width = unsigned_field(j, "width", 0xFFFFFFFFu);
  if (!width) return std::unexpected(width.error());
  s.width = static_cast<std::uint32_t>(*width);
  auto labels = bool_field(j, "labels");
  if (!labels) return std::unexpected(labels.error());
  s.labels = *labels;
  auto extrema = bool_field(j, "show_extrema");
  if (!extrema) return std::unexpected(extrema.error());
  s.show_extrema = *extrema;
  // A missing pattern, or one that is not a string, becomes an empty string and so ends in the
  // unknown-variant error below instead of an exception.
  const auto pattern_value = j.value("pattern", nlohmann::json());
  const std::string pattern = pattern_value.is_string() ? pattern_value.get<std::string>() : std::string();
  if (pattern == "Solid") {
    s.pattern = ContourPattern::Solid;
  } else if (pattern == "Dashed") {
    s.pattern = ContourPattern::Dashed;
  } else {
    return std::unexpected("unknown variant for `pattern`, expected one of `Solid`, `Dashed`");
  }
  if (j.contains("major_every") && !j.at("major_every").is_null()) {
    // With SIZE_MAX as the limit, the cast below cannot lose bits, even where size_t is narrower
    // than 64 bits.
    auto v = unsigned_field(j, "major_every", SIZE_MAX);
    if (!v) return std::unexpected(v.error());
    s.major_every = static_cast<std::size_t>(*v);
  }
  if (j.contains("major_width") && !j.at("major_width").is_null()) {
    auto v = unsigned_field(j, "major_width", 0xFFFFFFFFu);
    if (!v) return std::unexpected(v.error());
    s.major_width = static_cast<std::uint32_t>(*v);
  }
  return s;
}

nlohmann::ordered_json wind_barb_style_to_json(const WindBarbStyle& s) {
  nlohmann::ordered_json j;
  j["stride_x"] = s.stride_x;
  j["stride_y"] = s.stride_y;
  j["color"] = color_to_json(s.color);
  j["width"] = s.width;
  j["length_px"] = s.length_px;
  return j;
}

// A stride of 0 is accepted here; WindBarbLayer::from_fields later turns it into 1.
std::expected<WindBarbStyle, std::string> wind_barb_style_from_json(const nlohmann::json& j) {
  WindBarbStyle s;
  auto sx = unsigned_field(j, "stride_x", SIZE_MAX);
  if (!sx) return std::unexpected(sx.error());
  auto sy = unsigned_field(j, "stride_y", SIZE_MAX);
  if (!sy) return std::unexpected(sy.error());
  // No object test is needed at this point: unsigned_field has already refused anything else while
  // reading stride_x.
  if (!j.contains("color")) return std::unexpected("missing field `color`");
  auto color = color_from_json(j.at("color"));
  if (!color) return std::unexpected(color.error());
  auto width = unsigned_field(j, "width", 0xFFFFFFFFu);
  if (!width) return std::unexpected(width.error());
  // Whole and fractional numbers are both accepted, so 7 is read as 7.0.
  if (!j.contains("length_px") || !j.at("length_px").is_number()) {
    return std::unexpected("missing field `length_px`");
  }
  s.stride_x = static_cast<std::size_t>(*sx);
  s.stride_y = static_cast<std::size_t>(*sy);
  s.color = *color;
  s.width = static_cast<std::uint32_t>(*width);
  s.length_px = j.at("length_px").get<double>();
  return s;
}

}  // namespace corvane_render
