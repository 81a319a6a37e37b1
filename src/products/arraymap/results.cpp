/*
 * Turns result records into pretty-printed JSON text. Small helpers each build one fragment as an
 * ordered_json, whose objects keep insertion order, so the order of the assignments here is the
 * order of the members in the document. The geometry, render and overlay documents share
 * geometry_members and then add what is their own; the projection description is assembled
 * separately. Text comes from corvane_core::to_pretty_json, except for the projected domain, which
 * is spliced into the finished text by hand and therefore has to match that writer's layout.
 */
#include "products/arraymap/results.hpp"

#include <charconv>
#include <cmath>

#include "core/json.hpp"
#include "core/text.hpp"
#include "render/presentation.hpp"

namespace corvane_products::arraymap::render {

using nlohmann::ordered_json;
using namespace spec;

namespace {

// An unset value becomes an explicit null, so its key stays in the document instead of
// disappearing.
ordered_json optional_number(const std::optional<double>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

// Both x limits come before both y limits, not corner by corner: x from 0 to 10 and y from 5 to 8
// give [0.0, 10.0, 5.0, 8.0].
ordered_json extent_array(const Extent& e) {
  ordered_json a = ordered_json::array();
  a.push_back(e.x_min);
  a.push_back(e.x_max);
  a.push_back(e.y_min);
  a.push_back(e.y_max);
  return a;
}

ordered_json extent_object(const Extent& e) {
  ordered_json o = ordered_json::object();
  o["x_min"] = e.x_min;
  o["x_max"] = e.x_max;
  o["y_min"] = e.y_min;
  o["y_max"] = e.y_max;
  return o;
}

ordered_json pixel_bounds_json(const PixelBounds& b) {
  ordered_json o = ordered_json::object();
  o["x_start"] = b.x_start;
  o["y_start"] = b.y_start;
  o["x_end"] = b.x_end;
  o["y_end"] = b.y_end;
  return o;
}

ordered_json info_json(const ProjectionInfo& info) {
  ordered_json o = ordered_json::object();
  for (const auto& [key, value] : info) o[key] = value;  // std::map: ascending bytes
  return o;
}

// All five optional parameters appear every time, null when unset. `map_proj` is written twice,
// from two separate fields: once at the top of the object and once inside `parameters`.
ordered_json projection_json(const ProjectionRecord& p) {
  ordered_json params = ordered_json::object();
  params["map_proj"] = p.parameters.map_proj;
  params["truelat1"] = optional_number(p.parameters.truelat1);
  params["truelat2"] = optional_number(p.parameters.truelat2);
  params["stand_lon"] = optional_number(p.parameters.stand_lon);
  params["cen_lat"] = optional_number(p.parameters.cen_lat);
  params["cen_lon"] = optional_number(p.parameters.cen_lon);
  ordered_json o = ordered_json::object();
  o["map_proj"] = p.map_proj;
  o["kind"] = p.kind;
  o["earth_radius_m"] = p.earth_radius_m;
  o["parameters"] = std::move(params);
  o["projected_crs"] = info_json(p.projected_crs);
  return o;
}

ordered_json layout_json(const LayoutRecord& l) {
  ordered_json o = ordered_json::object();
  o["width"] = l.width;
  o["height"] = l.height;
  o["colorbar"] = l.colorbar;
  o["has_title"] = l.has_title;
  o["visual_mode"] = std::string(corvane_render::visual_mode_name(l.visual_mode));
  o["crop_top"] = l.crop_top;
  o["pixel_bounds"] = pixel_bounds_json(l.pixel_bounds);
  return o;
}

ordered_json corners_json(const std::vector<ProjectedCorner>& corners) {
  ordered_json a = ordered_json::array();
  for (const auto& c : corners) {
    ordered_json o = ordered_json::object();
    o["index"] = c.index;
    o["grid_corner"] = c.grid_corner;
    o["lat"] = c.lat;
    o["lon"] = c.lon;
    o["x"] = c.x;
    o["y"] = c.y;
    a.push_back(std::move(o));
  }
  return a;
}

ordered_json points_json(const std::vector<corvane_render::XY>& points) {
  ordered_json a = ordered_json::array();
  // The JSON value has no reserve of its own, so the underlying array is fetched to size it once
  // for all points.
  a.get_ref<ordered_json::array_t&>().reserve(points.size());
  for (const auto& p : points) a.push_back(ordered_json::array({p.x, p.y}));
  return a;
}

// Members 1..(the corners) shared by the render, geometry and overlay documents; `between` writes
// the members standing between `schema_version` and `grid_shape`.
template <class Between>
void geometry_members(ordered_json& doc, const ProjectedGeometryMetadata& g, Between between) {
  doc["kind"] = g.kind;
  doc["schema_version"] = g.schema_version;
  between(doc);
  ordered_json shape = ordered_json::object();
  shape["ny"] = g.ny;
  shape["nx"] = g.nx;
  doc["grid_shape"] = std::move(shape);
  doc["pixel_bounds"] = pixel_bounds_json(g.pixel_bounds);
  doc["data_extent"] = extent_array(g.data_extent);
  doc["valid_data_extent"] = extent_array(g.valid_data_extent);
  doc["projection_info"] = info_json(g.projection_info);
  doc["projection"] = projection_json(g.projection);
  ordered_json extents = ordered_json::object();
  // The same two extents as the arrays above, this time with named limits; `padded` is
  // data_extent, not a value computed here.
  extents["padded"] = extent_object(g.data_extent);
  extents["valid"] = extent_object(g.valid_data_extent);
  doc["extents"] = std::move(extents);
  doc["layout"] = layout_json(g.layout);
  doc["projected_corners"] = corners_json(g.projected_corners);
}

// The writer's form of a number (format_f64_json, null when not finite), with a fast path for the
// common case: shortest digits in positional form with at most 16 integer digits, which both forms
// write alike ("1.0" for whole numbers).
void append_number(std::string& out, double v) {
  // This test has to come first: to_chars spells such values as inf or nan, which JSON does not
  // have.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  // Gives the shortest text that reads back as the same double, in positional or exponent form,
  // whichever is shorter. 1e22 comes out as "1e+22" and so leaves the fast path.
  const auto done = std::to_chars(buf, buf + sizeof buf, v);
  const std::string_view digits(buf, static_cast<std::size_t>(done.ptr - buf));
  if (done.ec == std::errc{} && digits.find('e') == std::string_view::npos) {
    const std::size_t point = digits.find('.');
    const std::size_t sign = std::signbit(v) ? 1 : 0;
    // Counts the digits before the point without the minus sign: "-1234.5" has its point at index
    // 5, less 1 for the sign, so 4 digits. "1500000" has no point, so all 7 characters count and
    // the result is "1500000.0".
    const std::size_t integer_digits = (point == std::string_view::npos ? digits.size() : point) - sign;
    if (integer_digits <= 16) {
      out += digits;
      if (point == std::string_view::npos) out += ".0";
      return;
    }
  }
  // Reached by exponent forms and by positional numbers with 17 or more integer digits, where the
  // two forms may differ.
  out += corvane_core::format_f64_json(v);
}

}  // namespace

// An unset style and BasemapStyle::None both read "none", so the text does not tell them apart.
// The return after the switch covers a value outside the enumerators.
std::string_view basemap_style_name(std::optional<BasemapStyle> style) {
  if (!style) return "none";
  switch (*style) {
    case BasemapStyle::Filled:
      return "filled";
    case BasemapStyle::White:
      return "white";
    case BasemapStyle::None:
      return "none";
  }
  return "none";
}

// The only overload that writes `projected_domain`; without a domain the plain writer's text is
// returned as it is.
std::string serialize_pretty(const ProjectedGeometryMetadata& record) {
  ordered_json doc = ordered_json::object();
  geometry_members(doc, record, [](ordered_json&) {});
  std::string text = corvane_core::to_pretty_json(doc);
  if (!record.projected_domain) return text;

  // The domain holds two numbers per grid point: written straight into the text, in the writer's
  // layout and number forms, rather than through a JSON value per number.
  const ProjectedDomain& domain = *record.projected_domain;
  // Dropping "}" and then the line feed leaves the text ending right after the last member's
  // value, where ",\n" can follow. This relies on the writer ending in exactly "\n}"; the document
  // is never empty, so the comma has a member before it.
  text.pop_back();  // the closing brace, after "\n"
  text.pop_back();
  // An estimate that avoids regrowing: 8 of the 26 bytes are the comma, line feed and six spaces,
  // leaving 18 for the digits. Two lists of 1000 numbers reserve 52256 bytes beyond the present
  // text. Longer numbers only cost another allocation.
  text.reserve(text.size() + (domain.x.size() + domain.y.size()) * 26 + 256);
  text += ",\n  \"projected_domain\": {";
  // Writes one member of the domain object, without a comma after it; the caller places the commas
  // between members.
  auto list = [&text](std::string_view key, const std::vector<double>& values) {
    text += "\n    \"";
    text += key;
    text += "\": ";
    if (values.empty()) {
      text += "[]";
      return;
    }
    text += '[';
    for (std::size_t k = 0; k < values.size(); ++k) {
      // The separator goes before each number, so no comma trails the last one: 1 and 2.5 become
      // "[\n      1.0,\n      2.5\n    ]".
      text += k == 0 ? "\n      " : ",\n      ";
      append_number(text, values[k]);
    }
    text += "\n    ]";
  };
  list("x", domain.x);
  text += ',';
  list("y", domain.y);
  text += ",\n    \"extent\": ";
  // The extent object indented two levels: written alone, then shifted.
  const std::string inner = corvane_core::to_pretty_json(extent_object(domain.extent));
  // The first line follows its key and is not shifted. Later lines gain four spaces, so members
  // move from column 2 to 6 and the closing brace from 0 to 4.
  for (char c : inner) {
    text += c;
    if (c == '\n') text += "    ";
  }
  // Closes the domain object, then puts back the document's closing brace that was removed above.
  text += "\n  }\n}";
  return text;
}

std::string serialize_pretty(const ProjectedProjectionDescription& record) {
  ordered_json doc = ordered_json::object();
  doc["kind"] = record.kind;
  doc["schema_version"] = record.schema_version;
  doc["projection_info"] = info_json(record.projection_info);
  doc["projection"] = projection_json(record.projection);
  return corvane_core::to_pretty_json(doc);
}

// The callback places `basemap_style` between `schema_version` and `grid_shape`. A domain held in
// the geometry would not be written here.
std::string serialize_pretty(const ProjectedBasemapOverlayMetadata& record) {
  ordered_json doc = ordered_json::object();
  geometry_members(doc, record.geometry, [&](ordered_json& d) {
    d["basemap_style"] = std::string(basemap_style_name(record.basemap_style));
  });
  // Taken from the record rather than counted from the lists, so the counts are present even when
  // the lists are left out.
  ordered_json counts = ordered_json::object();
  counts["line_overlays"] = record.counts.line_overlays;
  counts["line_points"] = record.counts.line_points;
  counts["polygon_fills"] = record.counts.polygon_fills;
  counts["polygon_rings"] = record.counts.polygon_rings;
  counts["polygon_points"] = record.counts.polygon_points;
  doc["counts"] = std::move(counts);
  // An unset list leaves its key out altogether, while a set but empty one is written as []. The
  // polygon fills below follow the same rule.
  if (record.line_overlays) {
    ordered_json lines = ordered_json::array();
    for (const auto& l : *record.line_overlays) {
      ordered_json o = ordered_json::object();
      o["points"] = points_json(l.points);
      o["color"] = corvane_render::color_to_json(l.color);
      o["width"] = l.width;
      o["role"] = std::string(corvane_render::line_role_name(l.role));
      lines.push_back(std::move(o));
    }
    doc["line_overlays"] = std::move(lines);
  }
  if (record.polygon_fills) {
    ordered_json fills = ordered_json::array();
    for (const auto& f : *record.polygon_fills) {
      // Three levels deep: a fill holds rings, a ring holds points, a point is [x, y]. Colour and
      // role belong to the whole fill, not to a ring.
      ordered_json rings = ordered_json::array();
      for (const auto& ring : f.rings) rings.push_back(points_json(ring));
      ordered_json o = ordered_json::object();
      o["rings"] = std::move(rings);
      o["color"] = corvane_render::color_to_json(f.color);
      o["role"] = std::string(corvane_render::polygon_role_name(f.role));
      fills.push_back(std::move(o));
    }
    doc["polygon_fills"] = std::move(fills);
  }
  return corvane_core::to_pretty_json(doc);
}

// `output_path` goes in through the callback and `layers` comes last. As with the overlay
// document, a domain in the geometry is not written.
std::string serialize_pretty(const ProjectedMapRenderMetadata& record) {
  ordered_json doc = ordered_json::object();
  geometry_members(doc, record.geometry, [&](ordered_json& d) { d["output_path"] = record.output_path; });
  ordered_json layers = ordered_json::object();
  layers["basemap_style"] = std::string(basemap_style_name(record.layers.basemap_style));
  layers["contours"] = record.layers.contours;
  layers["overlay_fill"] = record.layers.overlay_fill;
  layers["wind_barbs"] = record.layers.wind_barbs;
  doc["layers"] = std::move(layers);
  return corvane_core::to_pretty_json(doc);
}

}  // namespace corvane_products::arraymap::render
