#pragma once
// Basemap layers: coastlines, lakes, borders, state and county lines and land/ocean/lake polygons,
// read from Natural Earth and Census shapefiles and held in longitude/latitude with a role, a colour
// and a base width while a frame is projected from them. Missing or damaged files reduce to empty
// lists. The folders come in as a value (`BasemapFolders`): the renderer reads no environment.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings.hpp"
#include "render/color.hpp"
#include "render/presentation.hpp"
#include "render/request.hpp"

namespace corvane_render {

enum class BasemapScope : std::uint8_t { Conus, Broad, Global };
enum class BasemapStyle : std::uint8_t { Filled, White, None };

using LonLatLine = std::vector<XY>;  // x longitude, y latitude (degrees)
using LonLatPolygon = std::vector<LonLatLine>;

struct StyledLonLatLayer {
  std::vector<LonLatLine> lines;
  Rgba color;
  std::uint32_t width = 1;
  LineOverlayRole role = LineOverlayRole::Coast;
};

struct StyledLonLatPolygonLayer {
  std::vector<LonLatPolygon> polygons;
  Rgba color;
  PolygonFillRole role = PolygonFillRole::Ocean;
};

// The folders a caller names for the basemap search, ahead of the checkout's and the installed
// module's own: the entry fills them once from its settings and hands them down with the map.
struct BasemapFolders {
  std::optional<std::filesystem::path> basemap_dir;  // CORVANE_BASEMAP_DIR: holds natural_earth_110m/, ...
  std::optional<std::filesystem::path> assets_dir;   // CORVANE_ASSETS_DIR: holds basemap/
  // USERPROFILE, else HOME: cartopy keeps its Natural Earth downloads under it (the last resort).
  std::optional<std::filesystem::path> home;

  bool operator==(const BasemapFolders&) const = default;
  // The folders as `lookup` gives them (an unset name leaves its folder out).
  static BasemapFolders from(const corvane_core::SettingLookup& lookup);
};

// Limits applied to every shapefile before it is parsed: shapefiles come from disk folders that
// the settings name, so they are untrusted input.
struct ShapefileLimits {
  std::uintmax_t max_file_bytes = 1ull << 30;
  std::size_t max_vertices = 200'000'000;  // over the whole file
};

// Where a basemap folder ("natural_earth_110m", "natural_earth_10m", "us_counties_5m") is found,
// in this order, the first that exists winning:
//   1. <folders.basemap_dir>/<name>
//   2. <folders.assets_dir>/basemap/<name>
//   3. <workspace>/assets/basemap/<name>                (a build run from its checkout)
//   4. <workspace>/corvane/assets/basemap/<name>        (a checkout nested in a workspace)
//   5. <folder of the loaded module>/corvane_assets/basemap/<name>   (an installed wheel)
// A folder left unset skips its candidate. Paths are returned as built, not canonicalised, and the
// file system is asked at every call (nothing cached).
std::vector<std::filesystem::path> basemap_search_candidates(std::string_view name, const BasemapFolders& folders);
std::optional<std::filesystem::path> workspace_basemap_subdir(std::string_view name, const BasemapFolders& folders);
// The checkout searched after the two named folders (the source tree this library was built
// from). Tests that build their own layer tree point it elsewhere so the shipped layers stay out.
std::filesystem::path& workspace_root();
// <folders.home>/.local/share/cartopy/shapefiles/natural_earth when it exists.
std::optional<std::filesystem::path> cartopy_natural_earth_root(const BasemapFolders& folders);

std::expected<std::vector<LonLatLine>, std::string> load_lines_from_shapefile(
    const std::filesystem::path& path, const ShapefileLimits& limits = {});
std::expected<std::vector<LonLatPolygon>, std::string> load_polygons_from_shapefile(
    const std::filesystem::path& path, const ShapefileLimits& limits = {});

// Builders (uncached; they search the folders and read the disk each time).
// The CONUS lines are the US county lines (first, under the rest) and the lines without them; a map
// that shows no county lines reads only the latter (the county file is the largest layer).
std::vector<StyledLonLatLayer> build_conus_features(bool white, const BasemapFolders& folders);
std::vector<StyledLonLatLayer> build_us_county_features(bool white, const BasemapFolders& folders);
std::vector<StyledLonLatLayer> build_conus_features_without_counties(bool white, const BasemapFolders& folders);
std::vector<StyledLonLatLayer> build_broad_features(bool white, const BasemapFolders& folders);
std::vector<StyledLonLatLayer> build_global_features(bool white, const BasemapFolders& folders);
std::vector<StyledLonLatPolygonLayer> build_conus_polygons(bool white, const BasemapFolders& folders);
std::vector<StyledLonLatPolygonLayer> build_broad_polygons(bool white, const BasemapFolders& folders);
std::vector<StyledLonLatPolygonLayer> build_global_polygons(bool white, const BasemapFolders& folders);

// The styled sets, one per style and set of folders, read on first use and shared while held: every
// caller holding a set sees the same one, and a set nobody holds is dropped (the next call reads the
// files again). Frames keep their projected geometry, not these.
using StyledLayers = std::shared_ptr<const std::vector<StyledLonLatLayer>>;
using StyledPolygonLayers = std::shared_ptr<const std::vector<StyledLonLatPolygonLayer>>;
StyledLayers load_styled_conus_features_for(BasemapStyle style, const BasemapFolders& folders);
StyledLayers load_styled_us_county_features_for(BasemapStyle style, const BasemapFolders& folders);
StyledLayers load_styled_conus_features_without_counties_for(BasemapStyle style, const BasemapFolders& folders);
StyledLayers load_styled_broad_features_for(BasemapStyle style, const BasemapFolders& folders);
StyledLayers load_styled_global_features_for(BasemapStyle style, const BasemapFolders& folders);
StyledPolygonLayers load_styled_conus_polygons_for(BasemapStyle style, const BasemapFolders& folders);
StyledPolygonLayers load_styled_broad_polygons_for(BasemapStyle style, const BasemapFolders& folders);
StyledPolygonLayers load_styled_global_polygons_for(BasemapStyle style, const BasemapFolders& folders);
// While one of these lives, every styled set read (above) is kept for the frames that follow, not
// only while a frame holds it: the domains of a request over the same region (CONUS and the southern
// plains) read the files once between them instead of once each. The sets go with the last hold.
class BasemapSetsHeld {
 public:
  BasemapSetsHeld();
  ~BasemapSetsHeld();
  BasemapSetsHeld(const BasemapSetsHeld&) = delete;
  BasemapSetsHeld& operator=(const BasemapSetsHeld&) = delete;
};

// Process-wide, read once per set of folders (the county lines for callers outside the styled
// sets, and the cartopy fallback).
const std::vector<LonLatLine>& load_us_county_lines(const BasemapFolders& folders);
const std::vector<LonLatLine>& load_default_conus_features(const BasemapFolders& folders);

}  // namespace corvane_render
