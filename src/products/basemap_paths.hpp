#pragma once
// Where the shipped basemap folders are found ("natural_earth_110m", "natural_earth_10m",
// "us_counties_5m"), in this order, the first that exists winning:
//   1. $CORVANE_BASEMAP_DIR/<name>
//   2. $CORVANE_ASSETS_DIR/basemap/<name>
//   3. <source tree>/assets/basemap/<name>            (a build run from its checkout)
//   4. <source tree>/corvane/assets/basemap/<name>    (a checkout nested in a workspace)
//   5. <folder of the loaded module>/corvane_assets/basemap/<name>   (an installed wheel)
// An unset variable skips its candidate; one set to the empty text makes the bare relative name
// a candidate. Paths are returned as built, not canonicalised. Nothing is cached: the file system
// is asked at every call.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace corvane_products {

// The candidates in search order (existing or not).
std::vector<std::filesystem::path> basemap_search_candidates(std::string_view name);

// The first existing candidate, or none. Never fails.
std::optional<std::filesystem::path> workspace_basemap_subdir(std::string_view name);

}  // namespace corvane_products
