#pragma once
// Cross-section requests: validated and completed, never drawn.
//
// A request read by `spec::parse_json_str<CrossSectionRequestSpec>` goes through
// `normalize_cross_section_request_impl`, which tests it in a fixed order (end points, distinct
// points, product keys, contour levels, sample count, vertical scale, order of the axis ends),
// fills every default and measures the great-circle path; `serialize_pretty` writes the
// "cross_section_request" document. Only the first failing test is reported, by its own text.

#include <expected>
#include <string>
#include <string_view>

#include "products/arraymap/spec.hpp"

namespace corvane_products::arraymap::cross_section {

using spec::CrossSectionRequestSpec;
using spec::CrossSectionRequestValidation;

// "{name}.lat must be between -90 and 90 degrees", then the same for lon and 180; NaN fails.
std::expected<void, WrfRenderError> validate_lat_lon_point(std::string_view name, double lat, double lon);

// "{name} must not be empty" when nothing but Unicode White_Space remains; the value is not changed.
std::expected<void, WrfRenderError> ensure_non_empty(std::string_view value, std::string_view name);

// Haversine on a sphere of 6370 km; the longitude difference is not wrapped (the sines take the
// short way across the antimeridian).
double haversine_distance_km(double lat1, double lon1, double lat2, double lon2);

// Degrees clockwise from north, in [0, 360).
double initial_bearing_deg(double lat1, double lon1, double lat2, double lon2);

std::expected<CrossSectionRequestValidation, WrfRenderError> normalize_cross_section_request_impl(
    CrossSectionRequestSpec request);

// The "cross_section_request" document: two-space pretty JSON, every member present (null when
// unset), no final line feed.
std::string serialize_pretty(const CrossSectionRequestValidation& validation);

}  // namespace corvane_products::arraymap::cross_section
