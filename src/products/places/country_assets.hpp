#pragma once
// The country entries of the named-geometry catalogue, read once per process from the Natural
// Earth 1:110m admin-0 countries layer ("ne_110m_admin_0_countries.shp" with its ".dbf") in the
// "natural_earth_110m" basemap folder. Nothing here reports an error: a missing folder or an
// unreadable file gives no countries, a bad record is skipped.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "products/places/named_geometry.hpp"

namespace corvane_products {

// Box and centre of a country from all finite points of its rings: the narrowest longitude range
// holding every point (across the antimeridian when narrower), padded by 6 % of the span within
// [0.6, 6] degrees, at least 3 degrees wide and high. None without finite points.
std::optional<PointShape> country_shape_from_points(std::span<const LatLon> points);

// Lower-case ASCII letters and digits; every run of other characters becomes one "_", none at
// either end. "Côte d'Ivoire" gives "c_te_d_ivoire".
std::string country_lookup_key(std::string_view text);

// The countries of the layer in `folder`, sorted by slug, the first record of a slug winning.
// Empty when the attribute table is missing or a file cannot be opened.
std::vector<NamedGeometryAsset> load_country_assets_from(const std::filesystem::path& folder);

// The same for the folder that workspace_basemap_subdir finds for "natural_earth_110m".
std::vector<NamedGeometryAsset> load_country_assets();

// A copy of the process-wide list, loaded on first use and never reloaded.
std::vector<NamedGeometryAsset> built_in_country_assets();

// The first country (slug order) whose slug, label or a tag (the text after its last ":")
// has the text's lookup key; none for an empty key.
std::optional<NamedGeometryAsset> find_built_in_country_asset(std::string_view text);
std::optional<NamedGeometryAsset> find_country_asset_in(std::span<const NamedGeometryAsset> countries,
                                                        std::string_view text);

}  // namespace corvane_products
