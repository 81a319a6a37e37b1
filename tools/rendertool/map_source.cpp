/*
 * Builds map render requests from a GRIB2 field or from a JSON description with raw arrays beside
 * it, and writes the renderer's timings as JSON. Both builders load the values, join them with a
 * grid and a colour scale, and pass the request to finish, which builds the projected map and
 * attaches it; a JSON request without a projection skips that step. The GRIB path first tries to
 * place a Lambert grid as a regular lattice from its edge, and otherwise computes the coordinates
 * of every point. Failures travel as text, which finish hands back through a string its callers
 * must check.
 */
#include "map_source.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>

#include "grib/grid.hpp"
#include "grib/message.hpp"
#include "grib/tables.hpp"
#include "grib/unpack.hpp"
#include "render/colormaps.hpp"
#include "render/layout.hpp"
#include "render/render.hpp"
#include "render/settings.hpp"

namespace rendertool {
namespace cr = corvane_render;
namespace ps = corvane_render::projection_spec;

// The size is checked against the limit before anything is allocated, so an oversized file costs
// no memory.
std::expected<std::vector<std::uint8_t>, std::string> read_bytes(const std::filesystem::path& path,
                                                                 std::uintmax_t limit) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", path.string(), ec.message()));
  if (size > limit) return std::unexpected(fmt::format("{}: file too large", path.string()));
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> bytes(size);
  // This also catches a file that could not be opened, since read fails on a stream already in
  // error, and one that became shorter after its size was taken.
  if (!in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(size))) {
    return std::unexpected(fmt::format("{}: read failed", path.string()));
  }
  return bytes;
}

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Brings longitudes counted from 0 to 360 into the range up to 180: 190 becomes -170, while 180
// itself and anything lower stay as they are. One turn at most is taken off.
double fold(double lon) {
  return lon > 180.0 ? lon - 360.0 : lon;
}

// An empty tick leaves the colorbar without a fixed step, and empty units make the title say
// "native units".
struct Scale {
  cr::ColorScale scale;
  std::optional<double> tick;
  std::string units;
};

// Each level is computed from its index, so rounding errors do not add up, and the small margin
// keeps the last level when it lands a hair above b. steps(0, 60, 2.5) gives 25 levels, both ends
// included. s must be positive, or the loop would not end properly.
std::vector<double> steps(double a, double b, double s) {
  std::vector<double> v;
  for (int i = 0; a + i * s <= b + 1e-9; ++i) v.push_back(a + i * s);
  return v;
}

// A colour scale for the parameter; temperatures are shown in degrees Fahrenheit.
Scale scale_for(std::uint8_t discipline, std::uint8_t category, std::uint8_t number,
                std::vector<float>& values) {
  using P = cr::WeatherPalette;
  auto make = [](P palette, std::vector<double> levels, cr::ExtendMode extend) {
    return cr::ColorScale{cr::palette_scale(palette, levels, extend, std::nullopt)};
  };
  if (discipline == 0 && category == 0 && (number == 0 || number == 6 || number == 17)) {
    // Changes the caller's values in place, so that they match levels given in Fahrenheit: 300 K
    // becomes about 80.3. The values must therefore go through here once, before they are moved
    // into the field.
    for (auto& v : values) v = (v - 273.15f) * 1.8f + 32.0f;
    return {make(P::Temperature, steps(-60, 120, 2), cr::ExtendMode::Both), 10.0, "F"};
  }
  if (discipline == 0 && category == 1 && number == 1) {
    return {make(P::Rh, steps(0, 100, 5), cr::ExtendMode::Neither), 10.0, "%"};
  }
  if (discipline == 0 && category == 16) {
    return {make(P::Reflectivity, steps(5, 75, 5), cr::ExtendMode::Max), 10.0, "dBZ"};
  }
  if (discipline == 0 && category == 2 && (number == 1 || number == 22)) {
    return {make(P::Winds, steps(0, 60, 2.5), cr::ExtendMode::Max), 10.0, "m/s"};
  }
  // Anything else: 20 even steps over the finite range.
  double lo = INFINITY, hi = -INFINITY;
  // NaN and infinite values are left out, as a single infinity would make the range, and with it
  // every level, useless.
  for (float v : values) {
    if (std::isfinite(v)) lo = std::min(lo, double(v)), hi = std::max(hi, double(v));
  }
  // True for a field with one constant value and for one with no finite value, where lo is still
  // above hi. The range 0 to 1 then keeps the 21 levels distinct and rising.
  if (!(lo < hi)) lo = 0, hi = 1;
  std::vector<double> levels;
  for (int i = 0; i <= 20; ++i) levels.push_back(lo + (hi - lo) * i / 20.0);
  return {make(P::GeopotAnomaly, levels, cr::ExtendMode::Both), std::nullopt, ""};
}

// Takes the request by value and gives it back with the map attached. On failure it fills error
// and returns the request without a map, so callers have to test error before using the result.
// lat and lon must not refer to the arrays inside the request passed in, because moving it into
// the parameter empties them.
cr::MapRenderRequest finish(cr::MapRenderRequest req, const std::vector<float>& lat,
                            const std::vector<float>& lon, const cr::ProjectionSpec& spec, bool inverse,
                            cr::BasemapScope scope, std::uint32_t width, std::uint32_t height,
                            const cr::RenderSettings& settings, std::string* error,
                            std::optional<cr::GridLattice> lattice = std::nullopt,
                            std::optional<double> origin_latitude = std::nullopt) {
  req.width = width;
  req.height = height;
  cr::ProjectedMapOptions o;
  o.origin_latitude = origin_latitude;
  o.projection = spec;
  o.basemap_scope = scope;
  o.basemap_style = cr::BasemapStyle::Filled;
  o.lattice = lattice;
  const bool has_text = req.title || req.subtitle_left || req.subtitle_right;
  // The frame's shape depends on the image size, the colorbar, the titles and the visual mode, so
  // all of these must be set on the request before finish is called. A title added later would not
  // be allowed for in the projected map.
  o.frame_aspect_ratio = cr::map_frame_aspect_ratio_for_mode_with_chrome_scale(
      req.visual_mode, width, height, req.show_colorbar, has_text, req.chrome_scale, settings.plot_style);
  o.graticule = settings.basemap_graticule;
  o.basemap_folders = settings.basemap_folders;
  o.county_lines = cr::map_shows_county_lines(req, settings);
  auto map = cr::build_projected_map_with_options(lat, lon, o);
  if (!map) {
    *error = std::string(map.error());
    return req;
  }
  // The inverse path needs the projection itself with the map, and it has to be set before the map
  // is moved into the request below.
  if (inverse) map->projection = cr::ProjectionFrame{std::nullopt, std::nullopt, std::nullopt, spec};
  cr::apply_projected_map(req, std::move(*map));
  return req;
}

// A grid drawn in its own projection is a regular lattice on the map: its points are placed from
// their row and column rather than by projecting millions of latitudes and longitudes. The lattice is
// measured from the grid's first point and the far ends of its first row and column, and taken only
// where the far corner and the middle land where it says (a file whose scanning or spacing does not
// make a lattice is projected point by point). `at(i, j)` gives the latitude and (folded) longitude
// of point i of row j; the projector is the map's.
// The points a lattice is read and checked at: its first point, the far ends of its first row and
// column, then the far corner, the middle, the middle of the last column and a third along the last
// row. One list, so a caller that computes only these points computes the ones the lattice asks for.
std::array<std::pair<std::size_t, std::size_t>, 7> lattice_probes(std::size_t nx, std::size_t ny) {
  // The order matters: native_lattice measures the lattice from the first three entries and checks
  // it with the rest. For 10 by 7 points they are (0,0), (9,0), (0,6), (9,6), (5,3), (9,3) and
  // (3,6). Both counts must be at least 1, or the subtraction wraps around.
  return {{{0, 0}, {nx - 1, 0}, {0, ny - 1}, {nx - 1, ny - 1}, {nx / 2, ny / 2}, {nx - 1, ny / 2}, {nx / 3, ny - 1}}};
}

template <class At>
std::optional<cr::GridLattice> native_lattice(const cr::ProjectionProjector& p, std::size_t nx, std::size_t ny,
                                              At&& at_ll) {
  // With a single row or column there is no spacing to measure, and the division by nx - 1 or ny -
  // 1 below would be by zero.
  if (nx < 2 || ny < 2) return std::nullopt;
  auto at = [&](std::size_t i, std::size_t j) {
    const auto [la, lo] = at_ll(i, j);
    return p.project(la, lo);
  };
  const auto probes = lattice_probes(nx, ny);
  const auto [x0, y0] = at(probes[0].first, probes[0].second);
  const auto [xi, yi] = at(probes[1].first, probes[1].second);
  const auto [xj, yj] = at(probes[2].first, probes[2].second);
  // The spacing is the whole first row or column divided by its number of gaps, so an error in one
  // end point is spread over all the cells. Either spacing may be negative, depending on which way
  // the grid is scanned.
  cr::GridLattice l{nx, ny, x0, y0, (xi - x0) / double(nx - 1), (yj - y0) / double(ny - 1)};
  if (!std::isfinite(l.dx) || !std::isfinite(l.dy) || l.dx == 0.0 || l.dy == 0.0) return std::nullopt;
  // One thousandth of the smaller spacing: cells of 3000 by 3000 map units may be off by 3 units.
  const double tolerance = 1e-3 * std::min(std::fabs(l.dx), std::fabs(l.dy));
  for (std::size_t k = 3; k < probes.size(); ++k) {
    const auto [i, j] = probes[k];
    const auto [x, y] = at(i, j);
    // Written as a negated "within tolerance" so that a NaN from the projection fails the check;
    // testing for "greater than" would let it through.
    if (!(std::fabs(x - (l.x0 + double(i) * l.dx)) <= tolerance &&
          std::fabs(y - (l.y0 + double(j) * l.dy)) <= tolerance))
      return std::nullopt;
  }
  // The first row must keep its y and the first column its x. The lattice has no term for rotation
  // or shear, so a tilted grid cannot be described by it.
  if (std::fabs(yi - y0) > tolerance || std::fabs(xj - x0) > tolerance) return std::nullopt;
  return l;
}

// A Lambert grid on its own projection placed from its edge alone: the lattice, the latitude range
// (which sets the cone's origin and the basemap's scope) and no coordinate of any inner point. The
// latitude of a Lambert point falls with its distance from the cone's apex, so over a grid that does
// not hold the pole its extremes lie on the grid's edge (a pole inside shows as an edge whose
// longitudes wind once round; such a grid, or one whose edge is not finite, is placed point by point).
struct NativeEdge {
  cr::GridLattice lattice;
  cr::ProjectionProjector projector;
  float lat_lo, lat_hi;
};

std::optional<NativeEdge> native_edge(const fieldcodec::grib2::grid::GridDefinition& g,
                                      const cr::ProjectionSpec& spec, std::size_t nx, std::size_t ny) {
  namespace grid = fieldcodec::grib2::grid;
  if (nx < 2 || ny < 2) return std::nullopt;
  // The edge as a ring: first row, last column, last row backwards, first column upwards.
  std::vector<std::uint64_t> ring;
  ring.reserve(2 * (nx + ny));
  // The four runs share no corner, so each edge point appears once, 2 * (nx + ny) - 4 in all. A
  // grid of 4 by 3 gives 0, 1, 2, 3, 7, 11, 10, 9, 8, 4. The order has to follow the edge, because
  // the winding below adds up the steps between neighbours.
  for (std::size_t i = 0; i < nx; ++i) ring.push_back(i);
  for (std::size_t j = 1; j < ny; ++j) ring.push_back(j * nx + nx - 1);
  for (std::size_t i = nx - 1; i-- > 0;) ring.push_back((ny - 1) * nx + i);
  for (std::size_t j = ny - 1; j-- > 1;) ring.push_back(j * nx);
  const auto edge = grid::grid_latlon_at(g, ring);
  if (edge.lat.size() != ring.size()) return std::nullopt;
  std::vector<float> lat(ring.size()), lon(ring.size());
  double winding = 0.0;
  for (std::size_t k = 0; k < ring.size(); ++k) {
    if (!std::isfinite(edge.lat[k]) || !std::isfinite(edge.lon[k])) return std::nullopt;
    lat[k] = float(edge.lat[k]);
    lon[k] = float(fold(edge.lon[k]));
    // The modulo joins the last point to the first. Taking off whole turns gives the short way
    // round, so going from 359 to 1 counts as 2 degrees and not as -358.
    double step = edge.lon[(k + 1) % ring.size()] - edge.lon[k];
    step -= 360.0 * std::round(step / 360.0);
    winding += step;
  }
  // Round a closed ring the steps add up to about 0, or to about 360 either way when the pole is
  // inside, so 180 separates the two cases with room for rounding.
  if (std::fabs(winding) > 180.0) return std::nullopt;
  // The edge can stand in for the whole grid here because it holds the extreme latitudes, which
  // the winding test above has just made sure of.
  auto p = spec.build_projector(std::nullopt, std::nullopt, lat, lon);
  if (!p) return std::nullopt;
  const auto probes = lattice_probes(nx, ny);
  std::array<std::uint64_t, probes.size()> checks;
  std::ranges::transform(probes, checks.begin(), [&](const auto& q) { return q.second * nx + q.first; });
  const auto points = grid::grid_latlon_at(g, checks);
  if (points.lat.size() != checks.size()) return std::nullopt;
  auto lattice = native_lattice(*p, nx, ny, [&](std::size_t i, std::size_t j) {
    // native_lattice asks only for points from the same probe list, so the search finds its entry.
    // On a very small grid some probes coincide; the first match then serves, with the same
    // coordinates.
    const std::size_t k = std::ranges::find(probes, std::pair{i, j}) - probes.begin();
    return std::pair{points.lat[k], fold(points.lon[k])};
  });
  if (!lattice) return std::nullopt;
  const auto [lo, hi] = std::minmax_element(lat.begin(), lat.end());
  return NativeEdge{*lattice, *p, *lo, *hi};
}

}  // namespace

std::expected<cr::MapRenderRequest, std::string> grib_map_request(std::span<const std::uint8_t> bytes,
                                                                  std::size_t index,
                                                                  const GribMapOptions& options) {
  using namespace fieldcodec::grib2;
  GribSourceTiming unused;
  // Callers that want no timing pass a null pointer, and the stages below then write into a local
  // record instead of testing the pointer each time.
  GribSourceTiming& timing = options.timing ? *options.timing : unused;
  auto t = Clock::now();
  auto file = parser::Grib2File::from_bytes(bytes);
  if (!file) return std::unexpected(file.error().message());
  if (index >= file->messages.size()) {
    return std::unexpected(fmt::format("field {} out of range ({} fields)", index, file->messages.size()));
  }
  const auto& m = file->messages[index];
  timing.parse_ms = ms_since(t);
  t = Clock::now();
  auto decoded = unpack::unpack_message(m);
  if (!decoded) return std::unexpected(decoded.error().message());
  timing.decode_ms = ms_since(t);
  t = Clock::now();
  const std::size_t nx = m.grid.ni, ny = m.grid.nj;
  const bool latlon_grid = m.grid.template_number == 0;
  // Auto fills latitude-longitude grids by the inverse path and all other grids by triangles; an
  // explicit choice wins over both.
  const bool inverse = options.path == FillPath::Inverse || (options.path == FillPath::Auto && latlon_grid);
  cr::ProjectionSpec spec{ps::PlateCarree{}};
  switch (m.grid.template_number) {
    case 30:
      spec = cr::ProjectionSpec{ps::LambertConformal{m.grid.latin1, m.grid.latin2, fold(m.grid.lov)}};
      break;
    case 20:
      spec = cr::ProjectionSpec{
          ps::PolarStereographic{(m.grid.projection_centre & 0x80) != 0, m.grid.lad, fold(m.grid.lov)}};
      break;
    case 10:
      spec = cr::ProjectionSpec{ps::Mercator{m.grid.lad, fold((m.grid.lo1 + m.grid.lo2) / 2.0)}};
      break;
    default:
      break;
  }
  if (options.projection) spec = *options.projection;
  // Only a Lambert grid on the projection from its own definition is tried as a lattice. With a
  // projection chosen in the options, its rows and columns need not be straight on the map.
  const bool native = m.grid.template_number == 30 && !options.projection;
  // A Lambert grid filled on its own projection needs no latitude or longitude beyond its edge.
  std::optional<NativeEdge> edge;
  // The size of the decoded values is tested here because this way skips the check in the branch
  // below, and the copy into values relies on one of the two.
  if (native && !inverse && !options.coordinates && decoded->size() >= nx * ny)
    edge = native_edge(m.grid, spec, nx, ny);
  std::vector<float> lat, lon;
  std::optional<cr::GridLattice> lattice;
  double lat_lo = INFINITY, lat_hi = -INFINITY;
  if (edge) {
    lattice = edge->lattice;
    lat_lo = edge->lat_lo;
    lat_hi = edge->lat_hi;
  } else {
    auto ll = grid::grid_latlon(m.grid);
    if (nx * ny == 0 || ll.lat.size() != nx * ny || decoded->size() < nx * ny) {
      return std::unexpected("field has no coordinates on a structured grid");
    }
    lat.assign(ll.lat.begin(), ll.lat.end());
    lon.resize(ll.lon.size());
    // Latitude-longitude grids keep their longitudes unfolded: a row running 179, 180, 181 would
    // otherwise become 179, 180, -179 and jump back across the map.
    for (std::size_t i = 0; i < lon.size(); ++i) lon[i] = float(latlon_grid ? ll.lon[i] : fold(ll.lon[i]));
    if (native) {
      // Without a projector or a fitting lattice, lattice stays empty and finish works from the
      // latitudes and longitudes of the points.
      if (auto p = spec.build_projector(std::nullopt, std::nullopt, lat, lon)) {
        lattice = native_lattice(*p, nx, ny, [&](std::size_t i, std::size_t j) {
          return std::pair{ll.lat[j * nx + i], fold(ll.lon[j * nx + i])};
        });
      }
    }
    // A NaN latitude leaves both limits unchanged, as the comparisons inside min and max are false
    // for it. This must run before lat is moved into the grid.
    for (float v : lat) lat_lo = std::min(lat_lo, double(v)), lat_hi = std::max(lat_hi, double(v));
  }
  timing.coordinates_ms = ms_since(t);
  std::vector<float> values(nx * ny);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = float((*decoded)[i]);
  // Frees the decoded values once they are copied to float, so that both arrays are not held while
  // the map is built.
  decoded = {};
  const auto& pd = m.product;
  // Has to come before values is moved into the field, as it may convert them and reads their
  // range.
  auto scale = scale_for(m.discipline, pd.parameter_category, pd.parameter_number, values);
  const std::string name(tables::parameter_name(m.discipline, pd.parameter_category, pd.parameter_number));
  // A grid placed by its edge carries its size but no coordinates; the lattice passed to finish
  // gives the positions instead.
  auto grid = edge ? cr::LatLonGrid::placed(nx, ny) : cr::LatLonGrid::make(nx, ny, std::move(lat), std::move(lon));
  if (!grid) return std::unexpected(grid.error().message());
  auto field = cr::Field2D::make(name, scale.units, std::move(*grid), std::move(values));
  if (!field) return std::unexpected(field.error().message());
  auto req = cr::MapRenderRequest::base(std::move(*field), scale.scale);
  req.colorbar_tick_step = scale.tick;
  req.title = fmt::format("{} ({})", name, scale.units.empty() ? "native units" : scale.units);
  req.subtitle_left = std::string(tables::level_name(pd.first_surface_type));
  req.subtitle_right = fmt::format("F{:03}", pd.forecast_time);

  const bool global = lat_hi - lat_lo > 100.0;
  // The scope follows the latitude range. A Lambert grid from 21 to 53 spans 32 degrees and gets
  // Conus, one spanning 60 to 100 gets Broad, and above 100 any grid gets Global. Other grid types
  // never get Conus.
  const auto scope = global                                                     ? cr::BasemapScope::Global
                     : (m.grid.template_number == 30 && lat_hi - lat_lo < 60.0) ? cr::BasemapScope::Conus
                                                                                : cr::BasemapScope::Broad;
  std::string error;
  t = Clock::now();
  // The request keeps the grid; the map is built from it (moved out and back: no copy).
  auto grid_lat = std::move(req.field.grid.lat), grid_lon = std::move(req.field.grid.lon);
  // Without coordinates the cone's origin is the middle of the edge's latitudes, as it is of all of them.
  std::optional<double> origin;
  if (edge) origin = (lat_lo + lat_hi) / 2.0;
  auto out = finish(std::move(req), grid_lat, grid_lon, spec, inverse, scope, options.width, options.height,
                    options.settings, &error, lattice, origin);
  // finish returned a request whose coordinate arrays are empty, since they were moved out for the
  // call; without these two lines the result would lack them.
  out.field.grid.lat = std::move(grid_lat);
  out.field.grid.lon = std::move(grid_lon);
  timing.map_ms = ms_since(t);
  if (!error.empty()) return std::unexpected(error);
  return out;
}

std::expected<cr::MapRenderRequest, std::string> json_map_request(const std::filesystem::path& path,
                                                                  const cr::RenderSettings& settings) {
  auto bytes = read_bytes(path, 1 << 24);
  if (!bytes) return std::unexpected(bytes.error());
  // Parsing with exceptions off marks bad text as discarded, so it is reported here with its own
  // message rather than by the catch below.
  nlohmann::json j = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::unexpected("request is not a JSON object");
  try {
    const std::size_t nx = j.at("nx").get<std::size_t>(), ny = j.at("ny").get<std::size_t>();
    // Checked before the sizes are used: at these limits nx * ny * 4 is 40,000,000,000, which fits
    // in 64 bits. A negative number in the JSON wraps to a huge one and is refused here as well.
    if (nx == 0 || ny == 0 || nx > 100000 || ny > 100000)
      return std::unexpected("nx and ny must be 1..100000");
    const auto dir = path.parent_path();
    // Reads one file named relative to the request's folder. The limit passed on is the exact size
    // wanted, so a longer file is refused before it is read and a shorter one by the size test: 3
    // by 2 points need 24 bytes. The bytes are copied unchanged, so the floats must be in the
    // host's byte order.
    auto array = [&](const char* key) -> std::expected<std::vector<float>, std::string> {
      auto raw = read_bytes(dir / j.at(key).get<std::string>(), std::uintmax_t(nx) * ny * 4);
      if (!raw) return std::unexpected(raw.error());
      if (raw->size() != nx * ny * 4) {
        return std::unexpected(fmt::format("{} holds {} bytes, expected {}", key, raw->size(), nx * ny * 4));
      }
      std::vector<float> v(nx * ny);
      std::memcpy(v.data(), raw->data(), raw->size());
      return v;
    };
    auto values = array("values");
    if (!values) return std::unexpected(values.error());
    // Without "lat" in the request the coordinates stay zero. With it, "lon" is required too, and
    // a missing one throws and ends in the catch below.
    std::vector<float> lat(nx * ny), lon(nx * ny);
    if (j.contains("lat")) {
      auto a = array("lat"), b = array("lon");
      if (!a) return std::unexpected(a.error());
      if (!b) return std::unexpected(b.error());
      lat = std::move(*a), lon = std::move(*b);
    }
    cr::DiscreteColorScale scale;
    scale.levels = j.at("levels").get<std::vector<double>>();
    // A palette takes precedence, and "colors" is then not read at all; without a palette it is
    // required.
    if (j.contains("palette")) {
      auto p = cr::weather_palette_from_json_name(j["palette"].get<std::string>());
      if (!p) return std::unexpected("unknown palette");
      scale.colors = cr::weather_palette(*p);
    } else {
      for (const auto& c : j.at("colors")) scale.colors.push_back(cr::Rgba::from_hex(c.get<std::string>()));
    }
    if (j.contains("extend")) {
      auto e = cr::parse_extend_mode(j["extend"].get<std::string>());
      if (!e) return std::unexpected(e.error());
      scale.extend = *e;
    }
    if (j.contains("mask_below")) scale.mask_below = j["mask_below"].get<double>();
    auto grid = cr::LatLonGrid::make(nx, ny, lat, lon);
    if (!grid) return std::unexpected(grid.error().message());
    auto field = cr::Field2D::make(j.value("name", std::string("field")), j.value("units", std::string()),
                                   std::move(*grid), std::move(*values));
    if (!field) return std::unexpected(field.error().message());
    auto req = cr::MapRenderRequest::base(std::move(*field), cr::ColorScale{scale});
    if (j.contains("title")) req.title = j["title"].get<std::string>();
    req.width = j.value("width", 1100u);
    req.height = j.value("height", 850u);
    req.show_colorbar = j.value("show_colorbar", true);
    req.nearest_sampling = j.value("nearest_sampling", false);
    req.supersample_factor = j.value("supersample_factor", 1u);
    const std::string projection = j.value("projection", std::string("none"));
    // The request goes back without a map, so the "basemap", "path" and "central_longitude" keys
    // have no effect here.
    if (projection == "none") return req;
    std::optional<cr::ProjectionSpec> spec;
    if (projection == "plate_carree") spec = cr::ProjectionSpec{ps::PlateCarree{}};
    if (projection == "robinson") spec = cr::ProjectionSpec{ps::Robinson{j.value("central_longitude", 0.0)}};
    if (projection == "infer")
      spec = cr::ProjectionSpec::infer_from_latlon_grid(req.field.grid.lat, req.field.grid.lon);
    if (!spec) return std::unexpected("unknown projection (none, plate_carree, robinson, infer)");
    // Any name other than "global" or "broad" selects Conus, and in the call below any path other
    // than "inverse" means triangles.
    const std::string basemap = j.value("basemap", std::string("conus"));
    const auto scope = basemap == "global"  ? cr::BasemapScope::Global
                       : basemap == "broad" ? cr::BasemapScope::Broad
                                            : cr::BasemapScope::Conus;
    std::string error;
    // finish needs arrays that outlive the move of req into its parameter, and the returned
    // request has to keep its own, hence copies.
    const auto lat_copy = req.field.grid.lat, lon_copy = req.field.grid.lon;
    req = finish(std::move(req), lat_copy, lon_copy, *spec,
                 j.value("path", std::string("triangle")) == "inverse", scope, req.width, req.height, settings,
                 &error);
    if (!error.empty()) return std::unexpected(error);
    return req;
  } catch (const std::exception& e) {
    // Missing keys and values of the wrong type throw from the JSON library; turning them into
    // text here keeps the same way of reporting as the other failures.
    return std::unexpected(std::string("invalid request: ") + e.what());
  }
}

// Extends the plain record instead of repeating it: the one-argument overload's text is parsed
// again and the GRIB stages and process time are added at its end. The ordered JSON type keeps the
// keys in that order.
std::string timing_json(const cr::RenderPngTiming& t, double read_ms, const GribSourceTiming& source,
                        double process_ms) {
  auto j = nlohmann::ordered_json::parse(timing_json(t));
  nlohmann::ordered_json g;
  // Rounds to a tenth of a millisecond, so 12.34 becomes 12.3. Only the fields added here are
  // rounded; those of the plain record pass through unchanged.
  auto round = [](double ms) { return std::round(ms * 10.0) / 10.0; };
  g["read_ms"] = round(read_ms);
  g["parse_ms"] = round(source.parse_ms);
  g["decode_ms"] = round(source.decode_ms);
  g["coordinates_ms"] = round(source.coordinates_ms);
  g["map_ms"] = round(source.map_ms);
  j["grib_timing"] = g;
  j["process_ms"] = round(process_ms);
  return j.dump();
}

// The stage timings go into two nested objects and the totals stay at the top level, in the order
// they are assigned.
std::string timing_json(const cr::RenderPngTiming& t) {
  nlohmann::ordered_json s, i, j;
  const auto& st = t.state_timing;
  s["validate_ms"] = st.validate_ms;
  s["data_buffer_ms"] = st.data_buffer_ms;
  s["projected_grid_ms"] = st.projected_grid_ms;
  s["projected_lines_ms"] = st.projected_lines_ms;
  s["projected_polygons_ms"] = st.projected_polygons_ms;
  s["contour_prep_ms"] = st.contour_prep_ms;
  s["barb_prep_ms"] = st.barb_prep_ms;
  s["state_prep_ms"] = st.state_prep_ms;
  const auto& it = t.image_timing;
  i["layout_ms"] = it.layout_ms;
  i["background_ms"] = it.background_ms;
  i["polygon_fill_ms"] = it.polygon_fill_ms;
  i["projected_pixel_ms"] = it.projected_pixel_ms;
  i["rasterize_ms"] = it.rasterize_ms;
  i["raster_blit_ms"] = it.raster_blit_ms;
  i["linework_ms"] = it.linework_ms;
  i["contour_ms"] = it.contour_ms;
  i["barb_ms"] = it.barb_ms;
  i["outside_frame_clear_ms"] = it.outside_frame_clear_ms;
  i["chrome_ms"] = it.chrome_ms;
  i["colorbar_ms"] = it.colorbar_ms;
  i["downsample_ms"] = it.downsample_ms;
  i["postprocess_ms"] = it.postprocess_ms;
  i["total_ms"] = it.total_ms;
  i["map_w"] = it.map_w;
  i["map_h"] = it.map_h;
  // The key is written even when there is no rectangle, as null, so readers can rely on it. The
  // order is both x limits, then both y limits.
  if (it.domain_clip_rect) {
    const auto& r = *it.domain_clip_rect;
    i["domain_clip_rect"] = {r.x0, r.x1, r.y0, r.y1};
  } else {
    i["domain_clip_rect"] = nullptr;
  }
  i["has_projected_grid"] = it.has_projected_grid;
  i["has_inverse_raster"] = it.has_inverse_raster;
  i["projection_clip_mask_present"] = it.projection_clip_mask_present;
  j["state_timing"] = s;
  j["image_timing"] = i;
  j["render_to_image_ms"] = t.render_to_image_ms;
  j["png_encode_ms"] = t.png_encode_ms;
  j["file_write_ms"] = t.file_write_ms;
  j["png_output_ms"] = t.png_output_ms;
  j["total_ms"] = t.total_ms;
  return j.dump();
}

}  // namespace rendertool
