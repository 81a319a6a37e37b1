#pragma once
// A fetched surface-family model file to `SurfaceFields`: grid and native projection, surface
// pressure, orography, 2 m temperature and mixing ratio, 10 m wind and the optional native CAPE
// and boundary-layer height; read through the decoded-field cache first and stored after.
//
// The cache never costs a decode: an unreadable cache file counts as a miss, and a record that
// cannot be stored is still returned (with `cache_hit` false and the store's error noted).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fetch/notice.hpp"
#include "products/runtime/bundle_messages.hpp"
#include "products/runtime/field_records.hpp"
#include "products/runtime/grid_crop.hpp"
#include "products/runtime/runtime_error.hpp"

namespace corvane_products {

template <class T>
struct CachedDecode {
  T value;
  std::filesystem::path cache_path;  // the path asked for, whether or not anything was stored
  bool cache_hit = false;
  // Decoded shape (nx, ny) when decoded now (pressure decodes); absent for a cache hit.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> shape;
  // Why the cache could not be read or written, when it could not; the decode stands regardless.
  std::optional<std::string> cache_note;
};

// The cache note of a cropped decode whose source digest is unknown.
inline constexpr std::string_view kNoSourceDigestNote = "source digest unknown: the cropped decode is not cached";

// Decodes larger than this estimate are not stored.
inline constexpr std::uint64_t kDecodedCacheStoreLimit = 536'870'912;

// ---------------------------------------------------------------------------------------------
// AIFS archive files. The archive reader plugs in here; without one no file is an archive.

struct ArchiveSurface {
  std::vector<double> lat_deg;
  std::vector<double> lon_deg;
  std::uint64_t nx = 0;
  std::uint64_t ny = 0;
  std::vector<double> psfc_pa;
  std::vector<double> orog_m;
  std::vector<double> t2_k;
  std::vector<double> q2_kgkg;
  std::vector<double> u10_ms;
  std::vector<double> v10_ms;
};

struct ArchiveReader {
  std::function<bool(std::span<const std::uint8_t>)> looks_like_archive;
  std::function<std::expected<ArchiveSurface, RuntimeError>(std::span<const std::uint8_t>)> decode_surface;
  std::function<std::expected<PressureFields, RuntimeError>(std::span<const std::uint8_t>)> decode_pressure;
  // Archive runs fetched from a local archive carry no image, only the archive file's path.
  std::function<std::expected<ArchiveSurface, RuntimeError>(const std::filesystem::path&)>
      decode_surface_path;
  std::function<std::expected<PressureFields, RuntimeError>(const std::filesystem::path&)>
      decode_pressure_path;
};

// The AIFS archive reader of corvane_io, the reader in force unless a test installs another.
ArchiveReader earth2_archive_reader();

// The reader in force.
const ArchiveReader& archive_reader();
// Installs a reader for the life of the guard (tests and the archive subsystem's registration).
class ScopedArchiveReader {
 public:
  explicit ScopedArchiveReader(ArchiveReader reader);
  ~ScopedArchiveReader();
  ScopedArchiveReader(const ScopedArchiveReader&) = delete;
  ScopedArchiveReader& operator=(const ScopedArchiveReader&) = delete;

 private:
  ArchiveReader previous_;
};

bool is_archive_image(std::span<const std::uint8_t> bytes);

// ---------------------------------------------------------------------------------------------

// Grid of the file's first message; the parse error, or "surface family GRIB had no messages".
std::expected<SurfaceGrid, RuntimeError> decode_surface_grid(std::span<const std::uint8_t> bytes);

// Height at the surface (m), else geopotential / 9.80665; else
// "missing surface orography/geopotential-height field".
std::expected<std::vector<double>, RuntimeError> decode_orography(std::span<const Grib2Message> messages,
                                                                  RowAligner& aligner);

// 2 m mixing ratio (kg/kg) from specific humidity, dewpoint or relative humidity, in that order.
// A missing input point gives NaN; a specific humidity of 1 or more (no water-vapour mixing ratio
// exists for it) gives NaN; finite inputs keep the 1e-10 floor.
std::expected<std::vector<double>, RuntimeError> decode_surface_mixing_ratio(
    std::span<const Grib2Message> messages, std::span<const double> psfc_pa, std::span<const double> t2_k,
    RowAligner& aligner, std::optional<std::pair<std::uint64_t, GridCropWindow>> crop = std::nullopt);

// Mixing-ratio formulas, shared with the pressure decode (pressure in hPa).
double mixing_ratio_from_specific_humidity(double q);
double mixing_ratio_from_dewpoint(double td_k, double p_hpa);
double mixing_ratio_from_relative_humidity(double rh_pct, double t_k, double p_hpa);

// Index 0 surface CAPE, 1 the 90-0 hPa layer (9000 Pa), 2 the 255-0 hPa layer (25500 Pa).
std::expected<std::optional<std::vector<double>>, RuntimeError> decode_optional_native_cape(
    std::span<const Grib2Message> messages, int index, RowAligner& aligner);
std::expected<std::optional<std::vector<double>>, RuntimeError> decode_optional_native_pblh(
    std::span<const Grib2Message> messages, RowAligner& aligner);

// The decode without the cache; with a window every list is cropped right after unpacking.
std::expected<SurfaceFields, RuntimeError> decode_surface_fields(std::span<const std::uint8_t> bytes,
                                                                 std::optional<GridCropWindow> window = {});

// With `source_sha256` (the fetch entry's bytes_sha256 of the file the bytes come from), the record
// is bound to it: a record of other bytes, or of the older layout without a digest, is set aside as
// identity_mismatch and decoded again. Without one the record names no source (as before).
std::expected<CachedDecode<SurfaceFields>, RuntimeError> load_or_decode_surface(
    const std::filesystem::path& cache_path, std::span<const std::uint8_t> bytes, bool use_cache,
    std::string_view source_sha256 = {});
// An archive run's surface file: always the archive reader; grids of 8,388,608 points or more are
// not stored.
// With `archive_path` and no image, the archive file is decoded by its path.
std::expected<CachedDecode<SurfaceFields>, RuntimeError> load_or_decode_surface_archive(
    const std::filesystem::path& cache_path, std::span<const std::uint8_t> bytes, bool use_cache,
    const std::optional<std::filesystem::path>& archive_path = std::nullopt);
// The decode cropped to the window. Its record carries `source_sha256`, the digest of the fetched
// file the bytes come from (the fetch entry's bytes_sha256): a record of other bytes, of the older
// layout without a digest, of another shape than the window, or whose coordinates or projection are
// not the window's cut of `whole` (the bytes' whole grid, decode_surface_grid) is set aside and
// decoded again; a grid that differs is named in the cache note, which also goes to `notices` as a
// cache warning. With no digest the crop is decoded and not cached.
std::expected<CachedDecode<SurfaceFields>, RuntimeError> load_or_decode_surface_cropped(
    const std::filesystem::path& cache_path, std::span<const std::uint8_t> bytes,
    std::string_view source_sha256, bool use_cache, const GridCropWindow& window, const SurfaceGrid& whole,
    const fetchcore::NoticeSink& notices = fetchcore::stderr_notices());

}  // namespace corvane_products
