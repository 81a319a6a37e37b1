/*
 * Checks a cross-section request, fills in its defaults, measures its path and writes the outcome
 * as JSON. normalize_cross_section_request_impl takes the request by value, stops at the first
 * rule it finds broken and otherwise returns the completed request with sample count, great-circle
 * length and start bearing. serialize_pretty then turns that result into one document, in which
 * unset optional parts appear as null. Failures travel as WrfRenderError values, and no state is
 * kept between calls.
 */
#include "products/arraymap/cross_section.hpp"

#include <cmath>
#include <cstdint>
#include <numbers>

#include <fmt/format.h>

#include "core/json.hpp"

namespace corvane_products::arraymap::cross_section {
namespace {

using nlohmann::ordered_json;
using namespace spec;

constexpr double kEarthRadiusKm = 6370.0;
constexpr double kDegToRad = std::numbers::pi / 180.0;
constexpr double kRadToDeg = 57.29577951308232;  // 180 / pi, as the bearing has always used
// In degrees. Along a meridian this is about 0.1 mm, so it catches equal points and rounding noise
// rather than short paths.
constexpr double kSamePointDeg = 1e-9;
constexpr std::uint64_t kDefaultSampleCount = 200;

// The bare unexpected converts to an expected of any value type, so the void checks and the
// normalizer can both return it directly.
std::unexpected<WrfRenderError> fail(std::string text) {
  return std::unexpected(WrfRenderError(std::move(text)));
}

// Unicode White_Space: the characters a product key may not consist of alone.
bool is_white_space(std::uint32_t cp) {
  // Settles all code points up to the blank here. Control characters other than tab through
  // carriage return, NUL included, therefore count as visible.
  if (cp <= 0x20) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D);
  switch (cp) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// True when the text holds a character that is not white space. Texts come from the JSON reader
// and are valid UTF-8; a byte that does not decode counts as a character.
bool has_visible_character(std::string_view text) {
  // Decodes one code point per round and leaves at the first one that is not white space, so
  // ordinary keys end after one character.
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::uint32_t cp = b0;
    std::size_t len = 1;
    if (b0 >= 0x80) {
      if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F;
      } else if ((b0 & 0xF0) == 0xE0) {
        // The lead byte gives the length and the top bits of the code point. For the bytes E3 80
        // 80, cp starts at 3, becomes 0xC0 and then 0x3000, the ideographic space, which is white.
        len = 3, cp = b0 & 0x0F;
      } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07;
      } else {
        return true;
      }
      // Must come before the loop below, which reads len - 1 bytes past i. Since i < size here,
      // the subtraction cannot wrap.
      if (text.size() - i < len) return true;
      for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0) != 0x80) return true;
        cp = (cp << 6) | (b & 0x3F);
      }
    }
    if (!is_white_space(cp)) return true;
    i += len;
  }
  // Reached by an empty text as well as by one made up of white space.
  return false;
}

// An absent value becomes an explicit null, so the key stays in the document and its shape does
// not depend on what the caller set. The three helpers below follow the same rule.
ordered_json optional_text(const std::optional<std::string>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}
ordered_json optional_number(const std::optional<double>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}
ordered_json optional_u32(const std::optional<std::uint32_t>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}
ordered_json optional_scale(const std::optional<ScaleSpec>& scale) {
  return scale ? scale->serialize() : ordered_json(nullptr);
}

ordered_json point_json(const CrossSectionPointSpec& p) {
  ordered_json j = ordered_json::object();
  j["lat"] = p.lat;
  j["lon"] = p.lon;
  j["label"] = optional_text(p.label);
  return j;
}

// ordered_json keeps keys in insertion order, so the order of these assignments is the order in
// the output. Moving a line changes the written text.
ordered_json request_json(const CrossSectionRequestSpec& r) {
  ordered_json path = ordered_json::object();
  path["start"] = point_json(r.path.start);
  path["end"] = point_json(r.path.end);
  path["sample_count"] = r.path.sample_count ? ordered_json(*r.path.sample_count) : ordered_json(nullptr);

  ordered_json field = ordered_json::object();
  field["product_key"] = r.field.product_key;
  field["field_units"] = optional_text(r.field.field_units);
  field["scale"] = optional_scale(r.field.scale);

  // Starts as an array, so a request without contours gives [] where a missing overlay or wind
  // gives null.
  ordered_json contours = ordered_json::array();
  for (const auto& c : r.contours) {
    ordered_json j = ordered_json::object();
    j["product_key"] = c.product_key;
    j["levels"] = c.levels;
    j["field_units"] = optional_text(c.field_units);
    j["style"] = c.style ? corvane_render::contour_style_to_json(*c.style) : ordered_json(nullptr);
    contours.push_back(std::move(j));
  }

  // Keep the parentheses: nlohmann can read a braced initializer as a list and build an array
  // holding null instead of null itself.
  ordered_json overlay(nullptr);
  if (r.overlay) {
    overlay = ordered_json::object();
    overlay["product_key"] = r.overlay->product_key;
    overlay["scale"] = r.overlay->scale.serialize();
    overlay["field_units"] = optional_text(r.overlay->field_units);
  }

  ordered_json wind(nullptr);
  if (r.wind) {
    wind = ordered_json::object();
    wind["u_product_key"] = r.wind->u_product_key;
    wind["v_product_key"] = r.wind->v_product_key;
    wind["field_units"] = optional_text(r.wind->field_units);
    wind["style"] =
        r.wind->style ? corvane_render::wind_barb_style_to_json(*r.wind->style) : ordered_json(nullptr);
  }

  ordered_json axis = ordered_json::object();
  axis["coordinate"] = std::string(coordinate_name(r.axis.coordinate));
  axis["top"] = optional_number(r.axis.top);
  axis["bottom"] = optional_number(r.axis.bottom);
  axis["units"] = optional_text(r.axis.units);
  axis["vertical_scale"] = optional_number(r.axis.vertical_scale);

  ordered_json render = ordered_json::object();
  render["output_path"] = optional_text(r.render.output_path);
  render["width"] = optional_u32(r.render.width);
  render["height"] = optional_u32(r.render.height);
  render["title"] = optional_text(r.render.title);
  render["subtitle_left"] = optional_text(r.render.subtitle_left);
  render["subtitle_center"] = optional_text(r.render.subtitle_center);
  render["subtitle_right"] = optional_text(r.render.subtitle_right);

  ordered_json j = ordered_json::object();
  j["path"] = std::move(path);
  j["field"] = std::move(field);
  j["contours"] = std::move(contours);
  j["overlay"] = std::move(overlay);
  j["wind"] = std::move(wind);
  j["axis"] = std::move(axis);
  j["render"] = std::move(render);
  return j;
}

}  // namespace

// Both limits are inclusive. The comparisons are negated so that NaN, which compares false with
// everything, is rejected too. Latitude is tested first, so a point with both values out of range
// reports its latitude.
std::expected<void, WrfRenderError> validate_lat_lon_point(std::string_view name, double lat, double lon) {
  if (!(std::fabs(lat) <= 90.0)) return fail(fmt::format("{}.lat must be between -90 and 90 degrees", name));
  if (!(std::fabs(lon) <= 180.0))
    return fail(fmt::format("{}.lon must be between -180 and 180 degrees", name));
  return {};
}

// A value of nothing but white space counts as empty. The value is only tested, not trimmed, so
// blanks around a key survive into the result.
std::expected<void, WrfRenderError> ensure_non_empty(std::string_view value, std::string_view name) {
  if (!has_visible_character(value)) return fail(fmt::format("{} must not be empty", name));
  return {};
}

// Haversine formula on a sphere, with inputs in degrees. One degree along a meridian gives 6370 *
// pi / 180, about 111.18 km.
double haversine_distance_km(double lat1, double lon1, double lat2, double lon2) {
  const double dphi = (lat2 - lat1) * kDegToRad * 0.5;
  const double dlam = (lon2 - lon1) * kDegToRad * 0.5;
  const double s_phi = std::sin(dphi);
  const double s_lam = std::sin(dlam);
  // The cosines account for meridians drawing together: with both ends at 60 degrees latitude the
  // factor is 0.25, so a small longitude step covers half its equatorial distance.
  const double a = s_phi * s_phi + std::cos(lat1 * kDegToRad) * std::cos(lat2 * kDegToRad) * s_lam * s_lam;
  // The central angle in radians, which the radius turns into kilometres.
  const double t = 2.0 * std::atan2(std::sqrt(a), std::sqrt(1.0 - a));
  return kEarthRadiusKm * t;
}

// Course at the start point, in degrees clockwise from north, within [0, 360). It generally
// changes along a great circle, so it does not describe the whole path.
double initial_bearing_deg(double lat1, double lon1, double lat2, double lon2) {
  const double phi1 = lat1 * kDegToRad;
  const double phi2 = lat2 * kDegToRad;
  const double dlam = (lon2 - lon1) * kDegToRad;
  const double y = std::sin(dlam) * std::cos(phi2);
  const double x = std::cos(phi1) * std::sin(phi2) - std::sin(phi1) * std::cos(phi2) * std::cos(dlam);
  double r = std::fmod(std::atan2(y, x) * kRadToDeg, 360.0);
  // atan2 yields -180 to 180, so westward courses arrive negative: due west along the equator
  // gives -90 and becomes 270.
  if (r < 0.0) r += 360.0;
  // A course a hair west of north gives 360 - 1e-15, which rounds to 360 on the addition above: that
  // is north, and the bearing stays below 360. (A negative zero is north too.)
  if (r >= 360.0 || r == 0.0) r = 0.0;
  return r;
}

// Each check returns at once, so the caller learns of one problem at a time, in the order tested
// here.
std::expected<CrossSectionRequestValidation, WrfRenderError> normalize_cross_section_request_impl(
    CrossSectionRequestSpec request) {
  // These refer into request, so they are used before request is moved into the result at the end.
  const auto& start = request.path.start;
  const auto& end = request.path.end;
  if (auto ok = validate_lat_lon_point("path.start", start.lat, start.lon); !ok)
    return std::unexpected(ok.error());
  if (auto ok = validate_lat_lon_point("path.end", end.lat, end.lon); !ok) return std::unexpected(ok.error());
  // Both differences must be tiny for a rejection; points sharing just a latitude or just a
  // longitude pass.
  if (std::fabs(start.lat - end.lat) < kSamePointDeg && std::fabs(start.lon - end.lon) < kSamePointDeg) {
    return fail("path.start and path.end must describe two distinct points");
  }
  if (auto ok = ensure_non_empty(request.field.product_key, "field.product_key"); !ok) {
    return std::unexpected(ok.error());
  }
  // The index in the message counts from zero, so a blank key in the second contour is reported as
  // contours[1].product_key.
  for (std::size_t i = 0; i < request.contours.size(); ++i) {
    const auto& contour = request.contours[i];
    if (auto ok = ensure_non_empty(contour.product_key, fmt::format("contours[{}].product_key", i)); !ok) {
      return std::unexpected(ok.error());
    }
    if (contour.levels.empty()) return fail(fmt::format("contours[{}].levels must not be empty", i));
  }
  if (request.overlay) {
    if (auto ok = ensure_non_empty(request.overlay->product_key, "overlay.product_key"); !ok) {
      return std::unexpected(ok.error());
    }
  }
  if (request.wind) {
    if (auto ok = ensure_non_empty(request.wind->u_product_key, "wind.u_product_key"); !ok) {
      return std::unexpected(ok.error());
    }
    if (auto ok = ensure_non_empty(request.wind->v_product_key, "wind.v_product_key"); !ok) {
      return std::unexpected(ok.error());
    }
  }

  const std::uint64_t sample_count = request.path.sample_count.value_or(kDefaultSampleCount);
  // A path needs at least its two ends. The default applies to an absent count alone, so an
  // explicit 0 or 1 fails here.
  if (sample_count < 2) return fail("path.sample_count must be at least 2");
  request.path.sample_count = sample_count;

  auto& axis = request.axis;
  const bool pressure = axis.coordinate == CrossSectionCoordinate::Pressure;
  // Defaults go in before the order check below, so one given limit is judged against the other's
  // default: a pressure axis with just bottom = 50 gets top = 100 and is rejected.
  if (!axis.bottom) axis.bottom = pressure ? 1000.0 : 0.0;
  if (!axis.top) axis.top = pressure ? 100.0 : 12000.0;
  if (!axis.units) axis.units = pressure ? "hPa" : "m";
  if (axis.vertical_scale && !(*axis.vertical_scale > 0.0)) {
    return fail("axis.vertical_scale must be greater than zero");
  }
  if (!axis.vertical_scale) axis.vertical_scale = 1.0;
  // Pressure falls with height, so the top of a pressure axis has the smaller number, while height
  // axes need the larger one there. Equal limits fail both tests, as does NaN.
  if (pressure && !(*axis.top < *axis.bottom))
    return fail("pressure cross-sections require axis.top < axis.bottom");
  if (!pressure && !(*axis.top > *axis.bottom)) {
    return fail("height/altitude cross-sections require axis.top > axis.bottom");
  }

  if (!request.render.width) request.render.width = 1400;
  if (!request.render.height) request.render.height = 900;

  CrossSectionRequestValidation result;
  result.path_metrics.sample_count = sample_count;
  result.path_metrics.great_circle_km = haversine_distance_km(start.lat, start.lon, end.lat, end.lon);
  result.path_metrics.initial_bearing_deg = initial_bearing_deg(start.lat, start.lon, end.lat, end.lon);
  // Last use of request, after the metrics have been computed through start and end.
  result.request = std::move(request);
  return result;
}

std::string serialize_pretty(const CrossSectionRequestValidation& validation) {
  ordered_json metrics = ordered_json::object();
  metrics["sample_count"] = validation.path_metrics.sample_count;
  metrics["great_circle_km"] = validation.path_metrics.great_circle_km;
  metrics["initial_bearing_deg"] = validation.path_metrics.initial_bearing_deg;

  ordered_json doc = ordered_json::object();
  // The normalizer does not assign kind, schema_version or status, so for its results these are
  // the values a new CrossSectionRequestValidation starts with.
  doc["kind"] = validation.kind;
  doc["schema_version"] = validation.schema_version;
  doc["status"] = validation.status;
  doc["request"] = request_json(validation.request);
  doc["path_metrics"] = std::move(metrics);
  return corvane_core::to_pretty_json(doc);
}

}  // namespace corvane_products::arraymap::cross_section
