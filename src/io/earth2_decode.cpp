/*
 * Decodes surface and pressure-level fields of an archive into plain vectors on the file's own
 * grid. The path and byte entry points differ only in how they open the data: each builds an
 * Earth2DataFile, derives the Earth2Grid from it and hands both to the same decoder. The surface
 * decoder needs all its variables, whereas the pressure decoder drops incomplete levels and fails
 * only when none is left. Units are converted during decoding, to Celsius, metres and specific
 * humidity. A failure at any step returns its error with no partial result.
 */
#include "io/earth2_decode.hpp"

#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "io/earth2_reads.hpp"

namespace corvane_io::earth2_archive {

namespace {

// Searches the raw bytes in place, without copying or parsing, so a needle also matches inside a
// longer word, as "lat" does in "latitude".
bool contains(std::span<const std::uint8_t> bytes, std::string_view needle) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return text.find(needle) != std::string_view::npos;
}

// On the HDF5 route the surface reads name a missing or misshapen variable as not found; read_2d
// already does exactly that, on both routes.
std::expected<std::vector<double>, IoError> required(const Earth2DataFile& file, const Earth2Grid& grid,
                                                     std::string_view name) {
  return read_2d(file, grid, name);
}

// The trailing return type is whatever the decoder returns, so one template serves both field sets
// and passes open and grid errors through the same expected type.
template <typename Decode>
auto decode_path(const std::filesystem::path& path, Decode decode)
    -> decltype(decode(std::declval<Earth2DataFile>(), std::declval<Earth2Grid>())) {
  auto hdf5 = open_hdf5_mmap(path);
  // Once a file opens as HDF5 the choice is final: a grid or decode error from here on is
  // returned, not retried through the array-file layer.
  if (hdf5) {
    const Earth2DataFile file(*hdf5);
    auto grid = Earth2Grid::from_data_file(file);
    if (!grid) return std::unexpected(std::move(grid.error()));
    return decode(file, *grid);
  }
  std::error_code ec;
  // For a path that is no regular file a second open has no point, so the first error is reported.
  if (!std::filesystem::is_regular_file(path, ec)) return std::unexpected(std::move(hdf5.error()));
  // Not HDF5: a NetCDF classic archive still reads through the array-file layer, as the extraction does.
  auto array = open_file({}, path);
  if (!array) return std::unexpected(std::move(array.error()));
  const Earth2DataFile file(*array);
  auto grid = Earth2Grid::from_data_file(file);
  if (!grid) return std::unexpected(std::move(grid.error()));
  return decode(file, *grid);
}

template <typename Decode>
auto decode_bytes(std::span<const std::uint8_t> bytes, Decode decode)
    -> decltype(decode(std::declval<Earth2DataFile>(), std::declval<Earth2Grid>())) {
  auto array = open_file(bytes, std::nullopt);
  if (!array) return std::unexpected(std::move(array.error()));
  const Earth2DataFile file(*array);
  auto grid = Earth2Grid::from_data_file(file);
  if (!grid) return std::unexpected(std::move(grid.error()));
  return decode(file, *grid);
}

}  // namespace

bool looks_like_earth2_archive(std::span<const std::uint8_t> bytes) {
  static constexpr std::uint8_t kHdf5[] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};
  // The size test comes first, so a short or empty image is never read past its end.
  const bool hdf5 = bytes.size() >= 8 && std::memcmp(bytes.data(), kHdf5, 8) == 0;
  const bool cdf = bytes.size() >= 4 && bytes[0] == 'C' && bytes[1] == 'D' && bytes[2] == 'F' &&
                   (bytes[3] == 1 || bytes[3] == 2 || bytes[3] == 5);
  if (!hdf5 && !cdf) return false;
  return contains(bytes, "lat") && contains(bytes, "lon") &&
         (contains(bytes, "t2m") || contains(bytes, "t1000") || contains(bytes, "member"));
}

double specific_humidity_from_dewpoint(double p, double dewpoint_k) {
  const double td = dewpoint_k - 273.15;
  double e = 611.2 * std::exp(17.67 * td / (td + 243.5));
  // The cap keeps the denominator below positive for a positive p: at e = 0.99 p it is about 0.626
  // p. It also replaces a NaN vapour pressure.
  if (e > 0.99 * p || std::isnan(e)) e = 0.99 * p;
  // With p = 100000 Pa and a dewpoint of 273.15 K, td is 0, e is 611.2 Pa and q is about 0.00381.
  // At the cap the ratio would be near 0.98, which the upper clamp cuts to 0.1.
  double q = 0.622 * e / (p - 0.378 * e);
  if (q < 0) q = 0;
  if (q > 0.1) q = 0.1;
  return q;
}

std::expected<Earth2SurfaceFields, IoError> decode_surface_from_file(const Earth2DataFile& file,
                                                                     const Earth2Grid& grid) {
  Earth2SurfaceFields out;
  auto sp = required(file, grid, "sp");
  if (!sp) return std::unexpected(std::move(sp.error()));
  auto d2m = required(file, grid, "d2m");
  if (!d2m) return std::unexpected(std::move(d2m.error()));
  const std::size_t n = std::min(sp->size(), d2m->size());
  out.specific_humidity_2m.resize(n);
  // Has to run before sp is moved into the result below. The dewpoint is used only here and is not
  // part of the output.
  for (std::size_t i = 0; i < n; ++i)
    out.specific_humidity_2m[i] = specific_humidity_from_dewpoint((*sp)[i], (*d2m)[i]);
  out.surface_pressure_pa = std::move(*sp);
  out.lat = grid.lat;
  out.lon = grid.lon;
  out.orography_m.assign(grid.count(), 0.0);
  for (auto [name, target] : {std::pair{"t2m", &out.temperature_2m_k}, std::pair{"u10m", &out.u_10m_ms},
                              std::pair{"v10m", &out.v_10m_ms}}) {
    auto values = required(file, grid, name);
    if (!values) return std::unexpected(std::move(values.error()));
    *target = std::move(*values);
  }
  out.nx = grid.nx;
  out.ny = grid.ny;
  return out;
}

std::expected<Earth2PressureFields, IoError> decode_pressure_from_file(const Earth2DataFile& file,
                                                                       const Earth2Grid& grid) {
  Earth2PressureFields out;
  std::vector<double> w_volume;
  bool w_complete = true;
  // Which levels are complete first, so that every volume is sized once.
  std::size_t kept = 0;
  for (const std::uint16_t level : kArchiveLevelsHpa) {
    // The test must match the one in the second loop, or the reservation would not fit what is
    // appended. Vertical velocity is left out because a level is kept without it.
    bool complete = true;
    for (const char letter : {'t', 'q', 'u', 'v', 'z'})
      complete = complete && file.has_variable(fmt::format("{}{}", letter, level));
    kept += complete ? 1 : 0;
  }
  for (auto* v : {&out.temperature_c, &out.specific_humidity, &out.u_ms, &out.v_ms,
                  &out.geopotential_height_m, &w_volume})
    v->reserve(kept * grid.count());
  for (const std::uint16_t level : kArchiveLevelsHpa) {
    const std::string names[5] = {fmt::format("t{}", level), fmt::format("q{}", level),
                                  fmt::format("u{}", level), fmt::format("v{}", level),
                                  fmt::format("z{}", level)};
    bool complete = true;
    for (const auto& name : names) complete = complete && file.has_variable(name);
    // One missing variable drops the whole level: without q925 the list starts 1000, 850, and the
    // five volumes stay aligned with levels_hpa.
    if (!complete) continue;
    out.levels_hpa.push_back(level);
    std::vector<double>* targets[5] = {&out.temperature_c, &out.specific_humidity, &out.u_ms, &out.v_ms,
                                       &out.geopotential_height_m};
    for (int k = 0; k < 5; ++k) {
      auto values = read_2d(file, grid, names[k]);
      if (!values) return std::unexpected(std::move(values.error()));
      if (k == 0) {
        // The file's temperatures are taken as kelvin, so 273.15 becomes 0.
        for (double& v : *values) v -= 273.15;
      } else if (k == 4) {
        // Geopotential over standard gravity gives height: 98066.5 m^2/s^2 becomes 10000 m.
        for (double& v : *values) v *= kInverseGravity;
      }
      // Appending whole levels makes the volumes level-major: point i of kept level k sits at k *
      // grid.count() + i.
      targets[k]->insert(targets[k]->end(), values->begin(), values->end());
    }
    const std::string w = fmt::format("w{}", level);
    if (file.has_variable(w)) {
      auto values = read_2d(file, grid, w);
      if (!values) return std::unexpected(std::move(values.error()));
      w_volume.insert(w_volume.end(), values->begin(), values->end());
    } else {
      // A single kept level without w discards the vertical velocity of all levels, since a
      // shorter volume could not be indexed by levels_hpa. A w that is present but unreadable is
      // still an error.
      w_complete = false;
    }
  }
  if (out.levels_hpa.empty()) {
    return std::unexpected(
        IoError::earth2_archive("no complete pressure levels found in Earth2 archive file"));
  }
  const std::size_t volume = out.levels_hpa.size() * grid.count();
  for (const auto* v :
       {&out.temperature_c, &out.specific_humidity, &out.u_ms, &out.v_ms, &out.geopotential_height_m}) {
    // Indexing by level and point relies on this exact size, so a mismatch in any of the five
    // volumes fails the decode.
    if (v->size() != volume)
      return std::unexpected(IoError::earth2_archive("decoded pressure volume had inconsistent sizes"));
  }
  // A w volume of the wrong size is left out rather than reported, because the field is optional
  // to callers.
  if (w_complete && w_volume.size() == volume) out.vertical_velocity = std::move(w_volume);
  out.nx = grid.nx;
  out.ny = grid.ny;
  return out;
}

std::expected<Earth2SurfaceFields, IoError> decode_surface_from_path(const std::filesystem::path& path) {
  return decode_path(path, decode_surface_from_file);
}

std::expected<Earth2PressureFields, IoError> decode_pressure_from_path(const std::filesystem::path& path) {
  return decode_path(path, decode_pressure_from_file);
}

std::expected<Earth2SurfaceFields, IoError> decode_surface_from_bytes(std::span<const std::uint8_t> bytes) {
  return decode_bytes(bytes, decode_surface_from_file);
}

std::expected<Earth2PressureFields, IoError> decode_pressure_from_bytes(std::span<const std::uint8_t> bytes) {
  return decode_bytes(bytes, decode_pressure_from_file);
}

}  // namespace corvane_io::earth2_archive
