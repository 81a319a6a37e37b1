#pragma once
// The catalogue of named map areas users may ask for by slug: built-in regions, metro areas
// (one per major place) and cross-section routes, plus the world's countries read from the
// shipped 1:110m Natural Earth layer (country_assets.hpp).
//
// Every lookup assembles the whole catalogue anew and hands out independent copies; only the
// country list behind it is loaded once per process. With about 250 assets a linear scan is
// cheaper than keeping an index coherent.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvane_products {

// A box in degrees. West greater than east means the box crosses the antimeridian (only country
// boxes do).
struct GeoBox {
  double west = 0.0;
  double east = 0.0;
  double south = 0.0;
  double north = 0.0;
  friend bool operator==(const GeoBox&, const GeoBox&) = default;
};

struct LatLon {
  double lat = 0.0;
  double lon = 0.0;
  friend bool operator==(const LatLon&, const LatLon&) = default;
};

enum class NamedGeometryKind : std::uint8_t { Country, Metro, Region, WatchArea, Route, Other };

// "country", "metro", "region", "watch_area", "route", "other".
std::string_view kind_text(NamedGeometryKind kind);

// Exactly one of: a box only (regions), a centre with its box (metros, countries), or a point
// list without a box (routes).
struct BoundsShape {
  GeoBox box;
};
struct PointShape {
  LatLon centre;
  GeoBox box;
};
struct PolylineShape {
  std::vector<LatLon> points;
};
using NamedGeometryShape = std::variant<BoundsShape, PointShape, PolylineShape>;

// Appends the text unless it is empty or already present (byte for byte).
void push_unique_string(std::vector<std::string>& list, std::string_view text);

struct NamedGeometryAsset {
  std::string slug;
  std::string label;
  NamedGeometryKind kind = NamedGeometryKind::Other;
  std::vector<std::string> groups;
  std::vector<std::string> tags;
  NamedGeometryShape geometry;

  // The box of a Bounds or Point shape; none for a polyline, which is never a map domain.
  std::optional<GeoBox> box() const;
  // Replaces the tag list, each tag through push_unique_string.
  NamedGeometryAsset with_tags(std::span<const std::string_view> new_tags) &&;
};

using NamedGeometryCatalog = std::vector<NamedGeometryAsset>;

// The 14 regions, 58 metros and 6 routes, in table order.
std::vector<NamedGeometryAsset> built_in_region_assets();
std::vector<NamedGeometryAsset> built_in_metro_assets();
std::vector<NamedGeometryAsset> built_in_route_assets();

// A major place: the first tier of city labels and the centre of each metro asset.
struct MajorPlace {
  std::string_view slug;
  std::string_view label;
  double lon;
  double lat;
};
inline constexpr double kMajorPlaceFootprintDeg = 1.9;
std::span<const MajorPlace> major_places();

// Countries (slug order), then regions, metros, routes.
NamedGeometryCatalog built_in_named_geometry_catalog();

// A copy of the first asset whose slug equals the text byte for byte (callers normalise first).
std::optional<NamedGeometryAsset> find_built_in_named_geometry(std::string_view slug);

}  // namespace corvane_products
