#include "render/features.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <shapefil.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include <tbb/parallel_for.h>

#include "render/once_by_key.hpp"
#include "render/shared_build_cache.hpp"

namespace corvane_render {
namespace fs = std::filesystem;
namespace {

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);  // follows links; any kind of entry counts
}

// libshp reads a shapefile through its I/O hooks; the default ones go through stdio, a seek and a
// read of its own for every record (thousands in a county file). These serve the .shp and .shx from
// memory instead: each is read whole in one go when libshp opens it, and a record then costs a copy.
// Nothing larger than the size limit of the read in progress on this thread is read (a file that
// grew since its size was checked is refused), and the hooks open nothing for writing.
struct MemoryFile {
  std::vector<unsigned char> bytes;
  std::size_t at = 0;
};

thread_local std::uintmax_t t_shapefile_byte_limit = 0;

MemoryFile* memory_file(SAFile f) { return reinterpret_cast<MemoryFile*>(f); }

SAFile memory_open(const char* name, const char* access) {
  if (name == nullptr || access == nullptr || access[0] != 'r' || std::strchr(access, '+') != nullptr ||
      std::strchr(access, 'w') != nullptr || std::strchr(access, 'a') != nullptr)
    return nullptr;
  const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  std::unique_ptr<MemoryFile> file;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
      static_cast<std::uintmax_t>(st.st_size) <= t_shapefile_byte_limit) {
    file = std::make_unique<MemoryFile>();
    file->bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < file->bytes.size()) {
      const ssize_t n = ::read(fd, file->bytes.data() + got, file->bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        file.reset();
        break;
      }
      if (n == 0) break;  // shorter than it was a moment ago: what is there is all there is
      got += static_cast<std::size_t>(n);
    }
    if (file) file->bytes.resize(got);
  }
  ::close(fd);
  return reinterpret_cast<SAFile>(file.release());
}

// As fread: whole items only, as many as the file still holds.
SAOffset memory_read(void* p, SAOffset size, SAOffset count, SAFile f) {
  MemoryFile* file = memory_file(f);
  if (size == 0 || count == 0 || file->at >= file->bytes.size()) return 0;
  const std::size_t left = file->bytes.size() - file->at;
  const std::size_t items = static_cast<std::size_t>(std::min<SAOffset>(count, left / size));
  std::memcpy(p, file->bytes.data() + file->at, items * size);
  file->at += items * size;
  return items;
}

// As fseek: a position past the end is allowed (reads there find nothing); one that wraps is refused.
SAOffset memory_seek(SAFile f, SAOffset offset, int whence) {
  MemoryFile* file = memory_file(f);
  std::size_t base = 0;
  if (whence == SEEK_CUR) {
    base = file->at;
  } else if (whence == SEEK_END) {
    base = file->bytes.size();
  } else if (whence != SEEK_SET) {
    return static_cast<SAOffset>(-1);
  }
  if (offset > std::numeric_limits<std::size_t>::max() - base) return static_cast<SAOffset>(-1);
  file->at = base + static_cast<std::size_t>(offset);
  return 0;
}

SAOffset memory_tell(SAFile f) { return memory_file(f)->at; }
int memory_flush(SAFile) { return 0; }
int memory_close(SAFile f) {
  delete memory_file(f);
  return 0;
}
void quiet_error(const char*) {}

// libshp 1.6 hands FOpen and Remove the hooks' user pointer and FWrite a const buffer; 1.5 has
// neither. Which one the installed shapefil.h declares is found when the build is configured.
#if CORVANE_SHP_HOOKS_TAKE_USER_DATA
SAFile memory_open_hook(const char* name, const char* access, void*) { return memory_open(name, access); }
SAOffset memory_write(const void*, SAOffset, SAOffset, SAFile) { return 0; }
int refuse_remove(const char*, void*) { return -1; }
#else
SAFile memory_open_hook(const char* name, const char* access) { return memory_open(name, access); }
SAOffset memory_write(void*, SAOffset, SAOffset, SAFile) { return 0; }
int refuse_remove(const char*) { return -1; }
#endif

SAHooks memory_hooks() {
  SAHooks hooks;
  SASetupDefaultHooks(&hooks);
  hooks.FOpen = memory_open_hook;
  hooks.FRead = memory_read;
  hooks.FWrite = memory_write;
  hooks.FSeek = memory_seek;
  hooks.FTell = memory_tell;
  hooks.FFlush = memory_flush;
  hooks.FClose = memory_close;
  hooks.Remove = refuse_remove;
  hooks.Error = quiet_error;
  return hooks;
}

struct ShpCloser {
  void operator()(SHPInfo* h) const { SHPClose(h); }
};
struct ObjDestroyer {
  void operator()(SHPObject* o) const { SHPDestroyObject(o); }
};

// Opens a shapefile after checking the sizes of its .shp and .shx against the limits; calls
// `visit(object)` for each record in file order. A failed record ends the file with an error.
template <typename Visit>
std::expected<void, std::string> read_shapefile(const fs::path& path, const ShapefileLimits& limits,
                                                Visit visit) {
  std::error_code ec;
  const auto shp_size = fs::file_size(path, ec);
  if (ec) return std::unexpected("cannot open " + path.string() + ": " + ec.message());
  fs::path shx = path;
  shx.replace_extension(".shx");
  const auto shx_size = fs::file_size(shx, ec);
  if (ec) return std::unexpected("cannot open " + shx.string() + ": " + ec.message());
  if (shp_size > limits.max_file_bytes || shx_size > limits.max_file_bytes) {
    return std::unexpected("shapefile exceeds the size limit: " + path.string());
  }
  if (shp_size < 100 || shx_size < 100)
    return std::unexpected("truncated shapefile header: " + path.string());
  // The limit the hooks hold the files to while libshp opens them (restored after, for a read
  // nested in another on this thread).
  struct LimitScope {
    std::uintmax_t saved = t_shapefile_byte_limit;
    explicit LimitScope(std::uintmax_t limit) { t_shapefile_byte_limit = limit; }
    ~LimitScope() { t_shapefile_byte_limit = saved; }
  } limit_scope(limits.max_file_bytes);
  SAHooks hooks = memory_hooks();
  std::unique_ptr<SHPInfo, ShpCloser> handle(SHPOpenLL(path.c_str(), "rb", &hooks));
  if (!handle) return std::unexpected("cannot read shapefile " + path.string());
  int count = 0;
  int type = 0;
  double lo[4];
  double hi[4];
  SHPGetInfo(handle.get(), &count, &type, lo, hi);
  if (count < 0 || static_cast<std::uintmax_t>(count) > (shx_size - 100) / 8) {
    return std::unexpected("record count does not fit the index: " + path.string());
  }
  std::size_t vertices = 0;
  for (int i = 0; i < count; ++i) {
    std::unique_ptr<SHPObject, ObjDestroyer> obj(SHPReadObject(handle.get(), i));
    if (!obj) return std::unexpected("failed to read record " + std::to_string(i) + " of " + path.string());
    if (obj->nVertices < 0 || obj->nParts < 0) return std::unexpected("corrupt record in " + path.string());
    vertices += static_cast<std::size_t>(obj->nVertices);
    if (vertices > limits.max_vertices) return std::unexpected("too many vertices in " + path.string());
    visit(*obj);
  }
  return {};
}

// Calls f(begin, end) for every part of a polyline or polygon record, with bounds checked.
template <typename F>
void for_each_part(const SHPObject& o, F f) {
  if (o.nVertices <= 0 || o.padfX == nullptr || o.padfY == nullptr) return;
  const int parts = o.nParts <= 0 || o.panPartStart == nullptr ? 1 : o.nParts;
  for (int p = 0; p < parts; ++p) {
    int start = o.nParts <= 0 ? 0 : o.panPartStart[p];
    int end = (o.nParts <= 0 || p + 1 >= parts) ? o.nVertices : o.panPartStart[p + 1];
    if (start < 0 || end > o.nVertices || start >= end) continue;
    LonLatLine line;
    line.reserve(static_cast<std::size_t>(end - start));
    for (int k = start; k < end; ++k) line.push_back(XY{o.padfX[k], o.padfY[k]});
    f(std::move(line));
  }
}

std::vector<LonLatLine> lines_or_empty(const fs::path& path) {
  auto r = load_lines_from_shapefile(path);
  return r ? std::move(*r) : std::vector<LonLatLine>{};
}

std::vector<LonLatPolygon> polygons_or_empty(const fs::path& path) {
  auto r = load_polygons_from_shapefile(path);
  return r ? std::move(*r) : std::vector<LonLatPolygon>{};
}

// Several layer files of one set read side by side on the worker pool (a 10 m coastline or ocean is
// megabytes of records: read one after the other they were most of a set's time), each into its own
// slot, so the set is laid out as one read after the other lays it out.
template <class Layer, std::size_t N>
std::array<std::vector<Layer>, N> read_side_by_side(const std::array<fs::path, N>& paths,
                                                    std::vector<Layer> (*read)(const fs::path&)) {
  std::array<std::vector<Layer>, N> out;
  tbb::parallel_for(std::size_t{0}, N, [&](std::size_t i) { out[i] = read(paths[i]); });
  return out;
}

template <std::size_t N>
std::array<std::vector<LonLatLine>, N> lines_side_by_side(const std::array<fs::path, N>& paths) {
  return read_side_by_side<LonLatLine, N>(paths, lines_or_empty);
}

template <std::size_t N>
std::array<std::vector<LonLatPolygon>, N> polygons_side_by_side(const std::array<fs::path, N>& paths) {
  return read_side_by_side<LonLatPolygon, N>(paths, polygons_or_empty);
}

std::string scale_word(std::string_view folder) {
  return folder == "natural_earth_10m" ? "10m" : "110m";
}

fs::path ne_file(const fs::path& folder, std::string_view scale, std::string_view stem) {
  return folder / ("ne_" + std::string(scale) + "_" + std::string(stem) + ".shp");
}

struct FoundFolder {
  fs::path path;
  std::string scale;
};

std::optional<FoundFolder> find_ne(std::string_view first, std::string_view second, const BasemapFolders& folders) {
  for (auto name : {first, second}) {
    if (auto p = workspace_basemap_subdir(name, folders)) return FoundFolder{*p, scale_word(name)};
  }
  return std::nullopt;
}

struct LineStyle {
  Rgba white;
  Rgba filled;
  std::uint32_t width_white;
  std::uint32_t width_filled;
};

void push_layer(std::vector<StyledLonLatLayer>& out, std::vector<LonLatLine> lines, LineOverlayRole role,
                const LineStyle& s, bool white) {
  if (lines.empty()) return;
  out.push_back(StyledLonLatLayer{std::move(lines), white ? s.white : s.filled,
                                  white ? s.width_white : s.width_filled, role});
}

constexpr Rgba kOceanWhite{255, 255, 255, 255}, kOceanFilled{224, 234, 242, 255};
constexpr Rgba kLandWhite{255, 255, 255, 255}, kLandFilled{238, 237, 230, 255};
constexpr Rgba kLakeWhite{240, 244, 248, 255}, kLakeFilled{224, 234, 242, 255};

void push_polygons(std::vector<StyledLonLatPolygonLayer>& out, std::vector<LonLatPolygon> polys,
                   PolygonFillRole role, bool white) {
  if (polys.empty()) return;
  Rgba c;
  switch (role) {
    case PolygonFillRole::Ocean:
      c = white ? kOceanWhite : kOceanFilled;
      break;
    case PolygonFillRole::Land:
      c = white ? kLandWhite : kLandFilled;
      break;
    default:
      c = white ? kLakeWhite : kLakeFilled;
      break;
  }
  out.push_back(StyledLonLatPolygonLayer{std::move(polys), c, role});
}


}  // namespace

BasemapFolders BasemapFolders::from(const corvane_core::SettingLookup& lookup) {
  BasemapFolders f;
  if (const auto d = lookup("CORVANE_BASEMAP_DIR")) f.basemap_dir = fs::path(*d);
  if (const auto d = lookup("CORVANE_ASSETS_DIR")) f.assets_dir = fs::path(*d);
  auto home = lookup("USERPROFILE");
  if (!home) home = lookup("HOME");
  if (home) f.home = fs::path(*home);
  return f;
}

fs::path& workspace_root() {
  static fs::path root(CORVANE_RENDER_WORKSPACE_ROOT);
  return root;
}

namespace {

// The folder of the shared object (or executable) this code was linked into: in a wheel that is
// site-packages, where the basemap layers are installed under corvane_assets.
std::optional<fs::path> loaded_module_folder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(&loaded_module_folder), &info) == 0 || info.dli_fname == nullptr) {
    return std::nullopt;
  }
  const fs::path file(info.dli_fname);
  if (!file.has_parent_path()) return std::nullopt;
  return file.parent_path();
}

}  // namespace

std::vector<fs::path> basemap_search_candidates(std::string_view name, const BasemapFolders& folders) {
  std::vector<fs::path> candidates;
  if (folders.basemap_dir) candidates.push_back(*folders.basemap_dir / name);
  if (folders.assets_dir) candidates.push_back(*folders.assets_dir / "basemap" / name);
  const fs::path& root = workspace_root();
  candidates.push_back(root / "assets" / "basemap" / name);
  candidates.push_back(root / "corvane" / "assets" / "basemap" / name);
  // Last: an installed module has no checkout beside it, and nothing names the two folders.
  if (auto folder = loaded_module_folder())
    candidates.push_back(*folder / "corvane_assets" / "basemap" / name);
  return candidates;
}

std::optional<fs::path> workspace_basemap_subdir(std::string_view name, const BasemapFolders& folders) {
  for (auto& c : basemap_search_candidates(name, folders)) {
    if (path_exists(c)) return std::move(c);
  }
  return std::nullopt;
}

std::optional<fs::path> cartopy_natural_earth_root(const BasemapFolders& folders) {
  if (!folders.home) return std::nullopt;
  fs::path p = *folders.home / ".local" / "share" / "cartopy" / "shapefiles" / "natural_earth";
  if (!path_exists(p)) return std::nullopt;
  return p;
}

std::expected<std::vector<LonLatLine>, std::string> load_lines_from_shapefile(const fs::path& path,
                                                                              const ShapefileLimits& limits) {
  std::vector<LonLatLine> lines;
  auto r = read_shapefile(path, limits, [&](const SHPObject& o) {
    if (o.nSHPType != SHPT_ARC && o.nSHPType != SHPT_POLYGON) return;
    for_each_part(o, [&](LonLatLine line) {
      if (line.size() >= 2) lines.push_back(std::move(line));
    });
  });
  if (!r) return std::unexpected(r.error());
  return lines;
}

std::expected<std::vector<LonLatPolygon>, std::string> load_polygons_from_shapefile(
    const fs::path& path, const ShapefileLimits& limits) {
  std::vector<LonLatPolygon> polys;
  auto r = read_shapefile(path, limits, [&](const SHPObject& o) {
    if (o.nSHPType != SHPT_POLYGON) return;
    LonLatPolygon poly;
    for_each_part(o, [&](LonLatLine ring) {
      if (ring.size() >= 3) poly.push_back(std::move(ring));
    });
    if (!poly.empty()) polys.push_back(std::move(poly));
  });
  if (!r) return std::unexpected(r.error());
  return polys;
}

const std::vector<LonLatLine>& load_us_county_lines(const BasemapFolders& folders) {
  static OnceByKey<BasemapFolders, std::vector<LonLatLine>> cache;
  return cache.get(folders, [](const BasemapFolders& f) {
    if (auto dir = workspace_basemap_subdir("us_counties_5m", f)) return lines_or_empty(*dir / "cb_2023_us_county_5m.shp");
    return std::vector<LonLatLine>{};
  });
}

const std::vector<LonLatLine>& load_default_conus_features(const BasemapFolders& folders) {
  static OnceByKey<BasemapFolders, std::vector<LonLatLine>> cache;
  return cache.get(folders, [](const BasemapFolders& f) {
    std::vector<LonLatLine> out;
    if (auto root = cartopy_natural_earth_root(f)) {
      for (auto p : {*root / "physical" / "ne_10m_coastline.shp",
                     *root / "cultural" / "ne_10m_admin_0_boundary_lines_land.shp",
                     *root / "cultural" / "ne_50m_admin_1_states_provinces_lines.shp"}) {
        auto part = lines_or_empty(p);
        out.insert(out.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
      }
    }
    return out;
  });
}

std::vector<StyledLonLatLayer> build_us_county_features(bool white, const BasemapFolders& folders) {
  std::vector<StyledLonLatLayer> out;
  // Drawn with the Natural Earth layers, never in place of them: without those there are none.
  if (!find_ne("natural_earth_10m", "natural_earth_110m", folders)) return out;
  if (auto dir = workspace_basemap_subdir("us_counties_5m", folders))
    push_layer(out, lines_or_empty(*dir / "cb_2023_us_county_5m.shp"), LineOverlayRole::County,
               {{164, 172, 184, 220}, {20, 24, 30, 255}, 1, 1}, white);
  return out;
}

std::vector<StyledLonLatLayer> build_conus_features_without_counties(bool white, const BasemapFolders& folders) {
  std::vector<StyledLonLatLayer> out;
  const auto folder = find_ne("natural_earth_10m", "natural_earth_110m", folders);
  if (folder) {
    auto [coast, lakes, countries, states] = lines_side_by_side<4>(
        {ne_file(folder->path, folder->scale, "coastline"), ne_file(folder->path, folder->scale, "lakes"),
         ne_file(folder->path, folder->scale, "admin_0_boundary_lines_land"),
         ne_file(folder->path, folder->scale, "admin_1_states_provinces_lines")});
    push_layer(out, std::move(lakes), LineOverlayRole::Lake,
               {{124, 138, 152, 255}, {118, 136, 154, 220}, 1, 1}, white);
    push_layer(out, std::move(states), LineOverlayRole::State, {{20, 24, 30, 255}, {20, 24, 30, 255}, 2, 1},
               white);
    push_layer(out, std::move(countries), LineOverlayRole::International,
               {{44, 50, 62, 255}, {74, 82, 96, 255}, 2, 1}, white);
    push_layer(out, std::move(coast), LineOverlayRole::Coast, {{24, 30, 40, 255}, {32, 40, 50, 255}, 2, 2},
               white);
  }
  // The cartopy coastlines stand in only when the folders give no line at all, counties included
  // (read here only in that rare case: a Natural Earth folder none of whose layers could be read).
  if (out.empty() && (!folder || build_us_county_features(white, folders).empty())) {
    out.push_back(StyledLonLatLayer{load_default_conus_features(folders),
                                    white ? Rgba{24, 30, 40, 255} : Rgba{32, 40, 50, 255}, 2,
                                    LineOverlayRole::Coast});
  }
  return out;
}

std::vector<StyledLonLatLayer> build_conus_features(bool white, const BasemapFolders& folders) {
  auto out = build_us_county_features(white, folders);
  for (auto& layer : build_conus_features_without_counties(white, folders)) out.push_back(std::move(layer));
  return out;
}

std::vector<StyledLonLatLayer> build_broad_features(bool white, const BasemapFolders& folders) {
  std::vector<StyledLonLatLayer> out;
  if (auto folder = find_ne("natural_earth_110m", "natural_earth_10m", folders)) {
    auto [coast, lakes, countries, states] = lines_side_by_side<4>(
        {ne_file(folder->path, folder->scale, "coastline"), ne_file(folder->path, folder->scale, "lakes"),
         ne_file(folder->path, folder->scale, "admin_0_boundary_lines_land"),
         ne_file(folder->path, folder->scale, "admin_1_states_provinces_lines")});
    push_layer(out, std::move(lakes), LineOverlayRole::Lake, {{124, 138, 152, 70}, {118, 136, 154, 70}, 1, 1},
               white);
    push_layer(out, std::move(states), LineOverlayRole::State, {{20, 24, 30, 210}, {20, 24, 30, 210}, 2, 2},
               white);
    push_layer(out, std::move(countries), LineOverlayRole::International,
               {{44, 50, 62, 155}, {74, 82, 96, 155}, 2, 2}, white);
    push_layer(out, std::move(coast), LineOverlayRole::Coast, {{24, 30, 40, 180}, {32, 40, 50, 180}, 2, 2},
               white);
    return out;
  }
  for (auto& layer : build_conus_features_without_counties(white, folders)) {
    if (layer.role == LineOverlayRole::State) continue;
    layer.width = 1;
    out.push_back(std::move(layer));
  }
  return out;
}

std::vector<StyledLonLatLayer> build_global_features(bool white, const BasemapFolders& folders) {
  std::vector<StyledLonLatLayer> out;
  if (auto folder = find_ne("natural_earth_110m", "natural_earth_10m", folders)) {
    auto [coast, lakes, countries] = lines_side_by_side<3>(
        {ne_file(folder->path, folder->scale, "coastline"), ne_file(folder->path, folder->scale, "lakes"),
         ne_file(folder->path, folder->scale, "admin_0_boundary_lines_land")});
    push_layer(out, std::move(lakes), LineOverlayRole::Lake, {{124, 138, 152, 42}, {118, 136, 154, 42}, 1, 1},
               white);
    push_layer(out, std::move(countries), LineOverlayRole::International,
               {{44, 50, 62, 90}, {74, 82, 96, 90}, 2, 2}, white);
    push_layer(out, std::move(coast), LineOverlayRole::Coast, {{24, 30, 40, 115}, {32, 40, 50, 115}, 2, 2},
               white);
    return out;
  }
  for (auto& layer : build_broad_features(white, folders)) {
    if (layer.role == LineOverlayRole::State || layer.role == LineOverlayRole::County) continue;
    out.push_back(std::move(layer));
  }
  return out;
}

std::vector<StyledLonLatPolygonLayer> build_conus_polygons(bool white, const BasemapFolders& folders) {
  std::vector<FoundFolder> candidates;
  if (auto p = workspace_basemap_subdir("natural_earth_10m", folders)) candidates.push_back({*p, "10m"});
  if (auto p = workspace_basemap_subdir("natural_earth_110m", folders)) candidates.push_back({*p, "110m"});
  if (auto root = cartopy_natural_earth_root(folders)) candidates.push_back({*root / "physical", "110m"});
  for (const auto& c : candidates) {
    // The lakes are read beside the ocean and land, and go unused when neither of those is found.
    auto [ocean, land, lakes] =
        polygons_side_by_side<3>({ne_file(c.path, c.scale, "ocean"), ne_file(c.path, c.scale, "land"),
                                  ne_file(c.path, c.scale, "lakes")});
    if (ocean.empty() && land.empty()) continue;
    std::vector<StyledLonLatPolygonLayer> out;
    push_polygons(out, std::move(ocean), PolygonFillRole::Ocean, white);
    push_polygons(out, std::move(land), PolygonFillRole::Land, white);
    push_polygons(out, std::move(lakes), PolygonFillRole::Lake, white);
    return out;
  }
  return {};
}

std::vector<StyledLonLatPolygonLayer> build_broad_polygons(bool white, const BasemapFolders& folders) {
  if (auto p = workspace_basemap_subdir("natural_earth_10m", folders)) {
    auto [ocean, land, lakes] =
        polygons_side_by_side<3>({*p / "ne_10m_ocean.shp", *p / "ne_10m_land.shp", *p / "ne_10m_lakes.shp"});
    if (!ocean.empty() || !land.empty()) {
      std::vector<StyledLonLatPolygonLayer> out;
      push_polygons(out, std::move(ocean), PolygonFillRole::Ocean, white);
      push_polygons(out, std::move(land), PolygonFillRole::Land, white);
      push_polygons(out, std::move(lakes), PolygonFillRole::Lake, white);
      return out;
    }
  }
  if (auto p = workspace_basemap_subdir("natural_earth_110m", folders)) {
    auto countries = polygons_or_empty(*p / "ne_110m_admin_0_countries.shp");
    if (!countries.empty()) {
      std::vector<StyledLonLatPolygonLayer> out;
      push_polygons(out, std::move(countries), PolygonFillRole::Land, white);
      return out;
    }
  }
  std::vector<StyledLonLatPolygonLayer> out;
  for (auto& layer : build_conus_polygons(white, folders)) {
    if (layer.role != PolygonFillRole::Lake) out.push_back(std::move(layer));
  }
  if (out.empty())
    out.push_back(StyledLonLatPolygonLayer{{}, white ? kOceanWhite : kOceanFilled, PolygonFillRole::Ocean});
  return out;
}

std::vector<StyledLonLatPolygonLayer> build_global_polygons(bool white, const BasemapFolders& folders) {
  if (auto p = workspace_basemap_subdir("natural_earth_110m", folders)) {
    auto countries = polygons_or_empty(*p / "ne_110m_admin_0_countries.shp");
    if (!countries.empty()) {
      std::vector<StyledLonLatPolygonLayer> out;
      push_polygons(out, std::move(countries), PolygonFillRole::Land, white);
      return out;
    }
  }
  return build_broad_polygons(white, folders);
}

namespace {

// What the holds (BasemapSetsHeld) keep: every set read while one lives, let go with the last hold.
struct KeptSets {
  std::mutex mutex;
  std::size_t holds = 0;
  std::vector<std::shared_ptr<const void>> sets;
};

KeptSets& kept_sets() {
  static KeptSets kept;
  return kept;
}

// Keeps `set` while a hold lives.
void keep_while_held(std::shared_ptr<const void> set) {
  auto& kept = kept_sets();
  const std::lock_guard lock(kept.mutex);
  if (kept.holds == 0) return;
  if (std::ranges::find(kept.sets, set) == kept.sets.end()) kept.sets.push_back(std::move(set));
}

// A basemap set in longitude/latitude per style and set of folders, kept while something holds it
// and read again after: the frames built from it keep only their projected, clipped geometry (the
// 10 m layers are some 25 MB before projection). Callers that want it at once share one read, and
// while they wait those in the reader's task arena take part in its reads of the set's files
// (SharedOnceFlag: the frames of several domains read a set from inside their own shared builds); no
// lock is held over a read, so a read may itself wait for work on the pool.
template <class T>
class HeldWhileUsed {
 public:
  template <class Build>
  std::shared_ptr<const std::vector<T>> get(bool white, const BasemapFolders& folders, Build build) {
    // A read a Ctrl-C cut short for another call is read again by this one.
    for (;;) {
      std::shared_ptr<Read> read;
      {
        const std::lock_guard lock(mutex_);
        Entry* entry = nullptr;
        for (auto& e : entries_) {
          if (e.white == white && e.folders == folders) {
            entry = &e;
            break;
          }
        }
        if (entry == nullptr) entry = &entries_.emplace_back(Entry{white, folders, {}, {}});
        if (auto held = entry->held.lock()) return held;
        if (!entry->reading) entry->reading = std::make_shared<Read>();
        read = entry->reading;
      }
      shared_call_once(read->once, [&] {
        try {
          read->set = std::make_shared<const std::vector<T>>(build(white, folders));
        } catch (...) {
          read->error = std::current_exception();
        }
      });
      {
        // The first caller back from the read files it as the held set (a failed read is dropped, so
        // a later call reads again).
        const std::lock_guard lock(mutex_);
        for (auto& e : entries_) {
          if (e.reading != read) continue;
          if (read->set) e.held = read->set;
          e.reading.reset();
        }
      }
      if (read->error) {
        if (cut_by_another_call(read->error)) continue;
        std::rethrow_exception(read->error);
      }
      keep_while_held(read->set);
      return read->set;
    }
  }

 private:
  // One read of a set: the callers that want it meanwhile share it.
  struct Read {
    SharedOnceFlag once;
    std::shared_ptr<const std::vector<T>> set;  // written once, by the read
    std::exception_ptr error;                   // likewise, when the read failed
  };
  struct Entry {
    bool white;
    BasemapFolders folders;
    std::weak_ptr<const std::vector<T>> held;
    std::shared_ptr<Read> reading;  // the read under way, if any
  };
  std::mutex mutex_;
  std::deque<Entry> entries_;
};

}  // namespace

BasemapSetsHeld::BasemapSetsHeld() {
  auto& kept = kept_sets();
  const std::lock_guard lock(kept.mutex);
  ++kept.holds;
}

BasemapSetsHeld::~BasemapSetsHeld() {
  std::vector<std::shared_ptr<const void>> sets;
  {
    auto& kept = kept_sets();
    const std::lock_guard lock(kept.mutex);
    if (--kept.holds == 0) sets.swap(kept.sets);
  }
  // Let go outside the lock: tens of megabytes are freed here.
}

#define CORVANE_CACHED_SET(fn, type, builder)                                                       \
  std::shared_ptr<const std::vector<type>> fn(BasemapStyle style, const BasemapFolders& folders) { \
    static HeldWhileUsed<type> cache;                                                              \
    return cache.get(style == BasemapStyle::White, folders,                                        \
                     [](bool white, const BasemapFolders& f) { return builder(white, f); });       \
  }

CORVANE_CACHED_SET(load_styled_conus_features_for, StyledLonLatLayer, build_conus_features)
CORVANE_CACHED_SET(load_styled_conus_features_without_counties_for, StyledLonLatLayer,
                   build_conus_features_without_counties)
CORVANE_CACHED_SET(load_styled_us_county_features_for, StyledLonLatLayer, build_us_county_features)
CORVANE_CACHED_SET(load_styled_broad_features_for, StyledLonLatLayer, build_broad_features)
CORVANE_CACHED_SET(load_styled_global_features_for, StyledLonLatLayer, build_global_features)
CORVANE_CACHED_SET(load_styled_conus_polygons_for, StyledLonLatPolygonLayer, build_conus_polygons)
CORVANE_CACHED_SET(load_styled_broad_polygons_for, StyledLonLatPolygonLayer, build_broad_polygons)
CORVANE_CACHED_SET(load_styled_global_polygons_for, StyledLonLatPolygonLayer, build_global_polygons)

#undef CORVANE_CACHED_SET

}  // namespace corvane_render
