/*
 * Turns the bytes of a GRIB2 surface file, or of an archive, into one SurfaceFields record, going
 * through a disk cache when asked. The three load entry points at the end differ only in what they
 * pass to load_or_decode, which tries the cache, picks the archive or GRIB path, decodes, and
 * stores the result if it is small enough. The GRIB path parses the messages once, then unpacks
 * field after field through one shared RowAligner. Archive decoding goes through a process-wide
 * set of callbacks that a ScopedArchiveReader can replace for its lifetime.
 */
#include "products/runtime/surface_decode.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <type_traits>

#include <fmt/format.h>

#include "core/text.hpp"
#include "io/earth2_decode.hpp"
#include "products/runtime/decoded_cache.hpp"

namespace corvane_products {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Turns geopotential into metres of height: 9806.65 m2/s2 becomes 1000 m.
constexpr double kInvGravity = 0.10197162129779283;  // 1 / 9.80665

// Holds the one reader of the process. The static takes the default reader on the first call, and
// the returned reference lets ScopedArchiveReader replace it in place.
ArchiveReader& reader_slot() {
  static ArchiveReader reader = earth2_archive_reader();
  return reader;
}

// Takes the fields by value so that the lists are moved, not copied. The braces fill
// ArchiveSurface by position, so this order must follow its declaration: two swapped lists of
// doubles would still compile and put one quantity under another's name.
ArchiveSurface archive_surface(corvane_io::earth2_archive::Earth2SurfaceFields f) {
  return ArchiveSurface{std::move(f.lat),
                        std::move(f.lon),
                        f.nx,
                        f.ny,
                        std::move(f.surface_pressure_pa),
                        std::move(f.orography_m),
                        std::move(f.temperature_2m_k),
                        std::move(f.specific_humidity_2m),
                        std::move(f.u_10m_ms),
                        std::move(f.v_10m_ms)};
}

PressureFields archive_pressure(corvane_io::earth2_archive::Earth2PressureFields f) {
  PressureFields p;
  // The levels are copied element by element, which lets the two lists differ in element type; the
  // 3-D lists are moved.
  p.pressure_levels_hpa.assign(f.levels_hpa.begin(), f.levels_hpa.end());
  p.temperature_c_3d = std::move(f.temperature_c);
  p.qvapor_kgkg_3d = std::move(f.specific_humidity);
  p.u_ms_3d = std::move(f.u_ms);
  p.v_ms_3d = std::move(f.v_ms);
  p.gh_m_3d = std::move(f.geopotential_height_m);
  p.omega_pa_s_3d = std::move(f.vertical_velocity);
  return p;
}

// Keeps only the message text of an I/O failure, so users of the reader callbacks see a single
// error type. The converter runs only when there is a value, which it receives by move.
template <typename T, typename Convert>
std::expected<std::invoke_result_t<Convert, T>, RuntimeError> converted(
    std::expected<T, corvane_io::IoError> r, Convert convert) {
  if (!r) return std::unexpected(RuntimeError::text(r.error().message()));
  return convert(std::move(*r));
}
std::mutex& reader_mutex() {
  static std::mutex m;
  return m;
}

// Puts 0 in the selector's first member, as the kCape table does by hand, so callers give only
// category, number, surface and value.
MessageSelector sel(std::uint8_t category, std::uint8_t number, std::uint8_t surface,
                    std::optional<double> value) {
  return {0, category, number, surface, value};
}

using Window = std::optional<std::pair<std::uint64_t, GridCropWindow>>;

// Unpacks and, for a cropped decode, crops right away.
std::expected<std::vector<double>, RuntimeError> unpack_cropped(const Grib2Message& m, RowAligner& aligner,
                                                                const Window& crop) {
  // crop->first is the row length of the whole grid, needed to find the window's rows in the flat
  // list; crop->second is the window itself. Without a crop, or after a failed unpack, the
  // aligner's result is passed on unchanged. Cropping field by field keeps whole-grid lists from
  // piling up while a small window is decoded.
  auto values = aligner.unpack(m);
  if (!values || !crop) return values;
  return crop_2d_values(*values, crop->first, crop->second);
}

std::expected<std::vector<double>, RuntimeError> required(std::span<const Grib2Message> messages,
                                                          const MessageSelector& s, bool value_then_any,
                                                          RowAligner& aligner, const Window& crop) {
  const Grib2Message* m = nullptr;
  // The flag picks the lookup: surface pressure goes through find_message_value_then_any, the 2 m
  // temperature and 10 m winds through find_message. Either way a lookup that finds nothing leaves
  // m null, which becomes the error below.
  if (value_then_any) {
    m = find_message_value_then_any(messages, s);
  } else if (auto found = find_message(messages, s)) {
    m = *found;
  }
  if (m == nullptr)
    return std::unexpected(RuntimeError::text("missing GRIB message for requested candidates"));
  return unpack_cropped(*m, aligner, crop);
}

// Has three outcomes: no message gives a successful result holding an empty optional, a good
// message gives its values, and a message that is present but cannot be unpacked gives the error.
// An optional field may thus be absent, but an unreadable one fails the whole decode.
std::expected<std::optional<std::vector<double>>, RuntimeError> optional_field(const Grib2Message* m,
                                                                               RowAligner& aligner,
                                                                               const Window& crop) {
  if (m == nullptr) return std::optional<std::vector<double>>{};
  auto values = unpack_cropped(*m, aligner, crop);
  if (!values) return std::unexpected(values.error());
  return std::optional<std::vector<double>>(std::move(*values));
}

// Magnus-type formula for saturation vapour pressure over water: 0 °C gives 6.112 hPa, 20 °C about
// 23.4 hPa. Fed a dewpoint it yields the actual vapour pressure, fed the air temperature the
// saturation value, and the two callers rely on that difference.
double vapour_pressure_hpa(double t_c) {
  return 6.112 * std::exp(17.67 * t_c / (t_c + 243.5));
}

// Holds e between 0 and p_hpa - 1, so the divisor cannot shrink to nothing as e nears the
// pressure, and raises results below 1e-10 to that floor. With e = 10 and p_hpa = 1000 the ratio
// is 0.622 * 10 / 990, about 0.00628. With p_hpa = 0.5 the upper bound becomes 0, so e is 0 and
// the floor is returned.
double mixing_ratio_from_vapour_pressure(double e, double p_hpa) {
  e = std::max(e, 0.0);
  e = std::min(e, std::max(p_hpa - 1.0, 0.0));
  return std::max(0.622 * e / std::max(p_hpa - e, 1e-6), 1e-10);
}

std::expected<std::optional<std::vector<double>>, RuntimeError> native_cape(
    std::span<const Grib2Message> messages, int index, RowAligner& aligner, const Window& crop) {
  // The row order is a contract: decode_surface_fields stores rows 0, 1 and 2 in the sbcape,
  // mlcape and mucape lists, so this table and the pointer array there must change together.
  static constexpr MessageSelector kCape[] = {
      {0, 7, 6, 1, 0.0}, {0, 7, 6, 108, 9000.0}, {0, 7, 6, 108, 25500.0}};
  // An index without a row counts as an absent field, not as an error; the test also keeps the
  // table access in bounds.
  if (index < 0 || index > 2) return std::optional<std::vector<double>>{};
  return optional_field(find_message_value_then_any(messages, kCape[index]), aligner, crop);
}

std::expected<std::optional<std::vector<double>>, RuntimeError> native_pblh(
    std::span<const Grib2Message> messages, RowAligner& aligner, const Window& crop) {
  const Grib2Message* m = find_message_value_then_any(messages, sel(3, 18, 1, 0.0));
  // The second selector is tried only when the first finds nothing. If both find nothing, the null
  // pointer makes optional_field return an empty optional.
  if (m == nullptr) m = find_message_value_then_any(messages, sel(3, 196, 1, 0.0));
  return optional_field(m, aligner, crop);
}

std::expected<std::vector<double>, RuntimeError> orography(std::span<const Grib2Message> messages,
                                                           RowAligner& aligner, const Window& crop) {
  // A height message takes precedence even when it cannot be unpacked: its error is returned and
  // geopotential is not tried.
  if (const auto* m = find_message_value_then_any(messages, sel(3, 5, 1, 0.0))) {
    return unpack_cropped(*m, aligner, crop);
  }
  if (const auto* m = find_message_value_then_any(messages, sel(3, 4, 1, 0.0))) {
    auto values = unpack_cropped(*m, aligner, crop);
    if (values) {
      for (double& v : *values) v *= kInvGravity;
    }
    return values;
  }
  return std::unexpected(RuntimeError::text("missing surface orography/geopotential-height field"));
}

std::uint64_t store_estimate(const SurfaceFields& s) {
  // Eight lists are in every record: two coordinates, pressure, orography, temperature, humidity
  // and two wind components. Each native field present adds one. At 8 bytes per double, 1,000,000
  // points with two native fields give 1,000,000 * 10 * 8 = 80,000,000 bytes.
  std::uint64_t k = 8;
  for (const auto* list :
       {&s.native_sbcape_jkg, &s.native_mlcape_jkg, &s.native_mucape_jkg, &s.native_pblh_m})
    k += list->has_value() ? 1 : 0;
  return static_cast<std::uint64_t>(s.lat_deg.size()) * k * 8;
}

// Archive grids are recorded as plain latitude-longitude. The native CAPE and boundary-layer lists
// stay empty, since ArchiveSurface has no counterpart for them.
SurfaceFields from_archive(ArchiveSurface a) {
  SurfaceFields s;
  s.lat_deg = std::move(a.lat_deg);
  s.lon_deg = std::move(a.lon_deg);
  s.nx = a.nx;
  s.ny = a.ny;
  s.projection = GridProjection{GridProjection::LatLon{}};
  s.psfc_pa = std::move(a.psfc_pa);
  s.orog_m = std::move(a.orog_m);
  s.orog_is_proxy = true;
  s.t2_k = std::move(a.t2_k);
  s.q2_kgkg = std::move(a.q2_kgkg);
  s.u10_ms = std::move(a.u10_ms);
  s.v10_ms = std::move(a.v10_ms);
  return s;
}

// Equals kDecodedCacheStoreLimit for a record without native fields: 8,388,608 points * 8 lists *
// 8 bytes = 536,870,912.
constexpr std::uint64_t kArchiveStorePointLimit = 8'388'608;

// Whether a record has every list as long as its grid, and (with a window) the window's shape.
bool fits_shape(const SurfaceFields& s, const std::optional<GridCropWindow>& window) {
  const std::uint64_t n = s.nx * s.ny;
  const auto fits = [n](const std::vector<double>& list) { return list.size() == n; };
  const auto fits_optional = [&fits](const std::optional<std::vector<double>>& list) { return !list || fits(*list); };
  // The window test is needed beside the list lengths: a 4 by 3 record has 12 points per list, and
  // so has a 3 by 4 window, so lengths alone would accept it. Absent native lists pass.
  return (!window || (s.nx == window->width() && s.ny == window->height())) && fits(s.lat_deg) &&
         fits(s.lon_deg) && fits(s.psfc_pa) && fits(s.orog_m) && fits(s.t2_k) && fits(s.q2_kgkg) &&
         fits(s.u10_ms) && fits(s.v10_ms) && fits_optional(s.native_sbcape_jkg) &&
         fits_optional(s.native_mlcape_jkg) && fits_optional(s.native_mucape_jkg) && fits_optional(s.native_pblh_m);
}

// Nothing when a cropped record's grid is the window's cut of the whole grid, else the first thing
// that differs: its shape, its projection, or a coordinate ("latitude at 856 nan against 35.25").
// Coordinates agree within a millionth of a degree (a NaN with a NaN); a grid that does not hold the
// window leaves them unjudged.
std::optional<std::string> cropped_grid_difference(const SurfaceFields& s, const GridCropWindow& window,
                                                   const SurfaceGrid& whole) {
  // Shape is compared before coordinates because the loop below walks the record's cells as if
  // they were the window's.
  if (s.nx != window.width()) return fmt::format("nx {} against {}", s.nx, window.width());
  if (s.ny != window.height()) return fmt::format("ny {} against {}", s.ny, window.height());
  if (s.projection != whole.projection) return std::string("projection differs");
  const std::uint64_t n = s.nx * s.ny;
  // Guards the indexing below against running past any of the four lists. A record whose own lists
  // have the wrong length yields no difference here, but fits_shape, which load_or_decode applies
  // next, still turns it down.
  if (s.lat_deg.size() != n || s.lon_deg.size() != n || window.x_end > whole.nx || window.y_end > whole.ny ||
      whole.lat_deg.size() != whole.nx * whole.ny || whole.lon_deg.size() != whole.nx * whole.ny)
    return std::nullopt;
  // A label and a pointer to member let one loop handle both coordinates; `wholes` must name the
  // whole grid's lists in the same order.
  const std::pair<std::string_view, const std::vector<double> SurfaceFields::*> kinds[] = {
      {"latitude", &SurfaceFields::lat_deg}, {"longitude", &SurfaceFields::lon_deg}};
  const std::vector<double>* wholes[] = {&whole.lat_deg, &whole.lon_deg};
  for (std::size_t k = 0; k < 2; ++k) {
    const std::vector<double>& mine = s.*kinds[k].second;
    const std::vector<double>& theirs = *wholes[k];
    for (std::uint64_t y = 0; y < s.ny; ++y) {
      for (std::uint64_t x = 0; x < s.nx; ++x) {
        const double a = mine[y * s.nx + x];
        // Maps a window cell to its row-major place in the whole grid: with x_start 10, y_start 5
        // and whole rows of 100, cell x = 2, y = 1 is (5 + 1) * 100 + 10 + 2 = 612.
        const double b = theirs[(window.y_start + y) * whole.nx + window.x_start + x];
        // Comparisons with NaN are false, so a pair of NaNs needs its own test; a NaN against a
        // number falls through and is reported.
        if (std::fabs(a - b) <= 1e-6 || (std::isnan(a) && std::isnan(b))) continue;
        return fmt::format("{} at {} {} against {}", kinds[k].first, y * s.nx + x, a, b);
      }
    }
  }
  return std::nullopt;
}

// With the source's digest, the record is bound to it (see load_source_bound_record). Without one,
// a cropped decode is not cached, and a whole one (an archive run's: no fetch entry took a digest)
// keeps the record that names no source. A cropped record is also held to the window's cut of
// `whole`, when given; one set aside for it is told to `notices` as well.
std::expected<CachedDecode<SurfaceFields>, RuntimeError> load_or_decode(
    const std::filesystem::path& cache_path, std::span<const std::uint8_t> bytes, bool use_cache,
    std::optional<GridCropWindow> window, bool archive_run = false,
    const std::optional<std::filesystem::path>& archive_path = std::nullopt,
    std::string_view source_sha256 = {}, const SurfaceGrid* whole = nullptr,
    const fetchcore::NoticeSink* notices = nullptr) {
  CachedDecode<SurfaceFields> out;
  out.cache_path = cache_path;
  if (use_cache && window && source_sha256.empty()) {
    // Clearing the flag skips both the load and the store further down.
    use_cache = false;
    out.cache_note = std::string(kNoSourceDigestNote);
  }
  const bool bound = !source_sha256.empty();
  if (use_cache) {
    // A record whose grid is not the window's (its coordinates another window's, or not numbers)
    // would draw the domain wrongly or not at all on every run: it is set aside, once, since the
    // decode that replaces it is cut from that grid.
    std::optional<std::string> grid_differs;
    // Sets grid_differs as a side effect, which is how the code after the load tells a wrong grid
    // from any other reason for a miss. The grid test comes first so that this reason is recorded.
    // Only the bound load is given this check; a record that names no source is taken without it.
    const auto belongs = [&](const SurfaceFields& s) {
      if (window && whole != nullptr) grid_differs = cropped_grid_difference(s, *window, *whole);
      return !grid_differs && fits_shape(s, window);
    };
    auto hit = bound ? load_source_bound_record<SurfaceFields>(cache_path, source_sha256, belongs)
                     : load_cache_record<SurfaceFields>(cache_path);
    // The result has two layers: the outer tells whether the load itself failed, the inner whether
    // it produced a record. Only when both hold does the call end here; otherwise the bytes are
    // decoded.
    if (hit && *hit) {
      out.value = std::move(**hit);
      out.cache_hit = true;
      return out;
    }
    // An unreadable cache file is a miss: the file image is in hand, so decode it.
    if (!hit) out.cache_note = hit.error().message();
    if (hit && grid_differs) {
      // Said on the terminal too: the note reaches no report, and a decoder that wrote such records
      // is worth knowing of.
      out.cache_note = fmt::format("{} set aside: its grid is not the window's ({})",
                                   corvane_core::debug_quote(cache_path.native()), *grid_differs);
      // Both the pointer and the sink behind it may be empty. Only the cropped entry point passes
      // one.
      if (notices != nullptr && *notices) (*notices)(fetchcore::cache_warning(*out.cache_note));
    }
  }
  std::expected<SurfaceFields, RuntimeError> decoded;
  // An archive run is taken at its word. Other bytes are examined, but only without a window, so a
  // cropped decode goes down the GRIB path whatever its bytes look like.
  const bool archive = archive_run || (!window && is_archive_image(bytes));
  if (archive && !archive_reader().decode_surface) {
    return std::unexpected(RuntimeError::text("earth2 archive reader is not available in this build"));
  }
  // The path is used only when no bytes came along and the reader has a path decoder. In any other
  // archive case the bytes, even empty ones, go to decode_surface.
  if (archive && bytes.empty() && archive_path && archive_reader().decode_surface_path) {
    auto archive = archive_reader().decode_surface_path(*archive_path);
    if (!archive) return std::unexpected(archive.error());
    decoded = from_archive(std::move(*archive));
  } else if (archive) {
    auto archive = archive_reader().decode_surface(bytes);
    if (!archive) return std::unexpected(archive.error());
    decoded = from_archive(std::move(*archive));
  } else {
    decoded = decode_surface_fields(bytes, window);
  }
  if (!decoded) return std::unexpected(decoded.error());
  out.value = std::move(*decoded);
  // Archive runs are limited by points, the rest by estimated bytes. With all four native lists a
  // point takes 12 * 8 = 96 bytes, so 5,592,405 points are stored and one more is not.
  const bool storable = archive_run ? out.value.lat_deg.size() < kArchiveStorePointLimit
                                    : store_estimate(out.value) < kDecodedCacheStoreLimit;
  // The flag is still set after a record was set aside or unreadable, so the fresh decode is
  // written to the same path.
  if (use_cache && storable) {
    // A record that cannot be stored is still a good decode.
    auto stored = bound ? store_source_bound_record(cache_path, source_sha256, out.value)
                        : store_cache_record(cache_path, out.value);
    // Replaces any note left by the load, so when both steps fail the caller sees the store's
    // error.
    if (!stored) out.cache_note = stored.error().message();
  }
  return out;
}

}  // namespace

ArchiveReader earth2_archive_reader() {
  namespace e2 = corvane_io::earth2_archive;
  ArchiveReader reader;
  // The callbacks capture nothing, so the reader can be copied and can outlive this call. The four
  // decoding ones pass their results through `converted`, which keeps corvane_io types out of the
  // reader's interface.
  reader.looks_like_archive = [](std::span<const std::uint8_t> bytes) {
    return e2::looks_like_earth2_archive(bytes);
  };
  reader.decode_surface = [](std::span<const std::uint8_t> bytes) {
    return converted(e2::decode_surface_from_bytes(bytes), archive_surface);
  };
  reader.decode_pressure = [](std::span<const std::uint8_t> bytes) {
    return converted(e2::decode_pressure_from_bytes(bytes), archive_pressure);
  };
  reader.decode_surface_path = [](const std::filesystem::path& path) {
    return converted(e2::decode_surface_from_path(path), archive_surface);
  };
  reader.decode_pressure_path = [](const std::filesystem::path& path) {
    return converted(e2::decode_pressure_from_path(path), archive_pressure);
  };
  return reader;
}

const ArchiveReader& archive_reader() {
  return reader_slot();
}

ScopedArchiveReader::ScopedArchiveReader(ArchiveReader reader) {
  std::lock_guard lock(reader_mutex());
  // Puts the new reader in and keeps the old one for the destructor to restore. Nested guards must
  // therefore end in the reverse order of their start, or a reader already replaced would come
  // back.
  previous_ = std::exchange(reader_slot(), std::move(reader));
}
ScopedArchiveReader::~ScopedArchiveReader() {
  std::lock_guard lock(reader_mutex());
  reader_slot() = std::move(previous_);
}

bool is_archive_image(std::span<const std::uint8_t> bytes) {
  const auto& reader = archive_reader();
  // Calling an empty std::function throws, so the callback is tested first. Asking for
  // decode_surface as well means bytes count as an archive only when there is something to decode
  // them with.
  return reader.looks_like_archive && reader.decode_surface && reader.looks_like_archive(bytes);
}

double mixing_ratio_from_specific_humidity(double q) {
  if (std::isnan(q) || q >= 1.0) return kNaN;
  // Specific humidity is vapour per total mass, hence q / (1 - q): 0.01 gives about 0.0101. The
  // divisor's own floor matters only for q just below 1, and a negative q ends at 1e-10.
  return std::max(q / std::max(1.0 - q, 1e-12), 1e-10);
}

double mixing_ratio_from_dewpoint(double td_k, double p_hpa) {
  if (std::isnan(td_k) || std::isnan(p_hpa)) return kNaN;
  // The vapour pressure formula takes Celsius, hence the shift. A dewpoint of 283.15 K at 1000 hPa
  // gives about 12.3 hPa and a ratio near 0.0077.
  return mixing_ratio_from_vapour_pressure(vapour_pressure_hpa(td_k - 273.15), p_hpa);
}

double mixing_ratio_from_relative_humidity(double rh_pct, double t_k, double p_hpa) {
  if (std::isnan(rh_pct) || std::isnan(t_k) || std::isnan(p_hpa)) return kNaN;
  // Values up to 150 percent are kept, so supersaturated air is not cut back to 100. At 60
  // percent, 293.15 K and 1000 hPa the vapour pressure is about 14.0 hPa and the ratio about
  // 0.0088.
  const double r = std::clamp(rh_pct / 100.0, 0.0, 1.5);
  return mixing_ratio_from_vapour_pressure(r * vapour_pressure_hpa(t_k - 273.15), p_hpa);
}

std::expected<SurfaceGrid, RuntimeError> decode_surface_grid(std::span<const std::uint8_t> bytes) {
  auto file = parse_grib2(bytes);
  if (!file) return std::unexpected(file.error());
  // A file can parse and still hold no message; front() on an empty list would be undefined.
  if (file->messages.empty())
    return std::unexpected(RuntimeError::text("surface family GRIB had no messages"));
  return decode_surface_grid_from_sample(file->messages.front());
}

std::expected<std::vector<double>, RuntimeError> decode_orography(std::span<const Grib2Message> messages,
                                                                  RowAligner& aligner) {
  return orography(messages, aligner, std::nullopt);
}

std::expected<std::vector<double>, RuntimeError> decode_surface_mixing_ratio(
    std::span<const Grib2Message> messages, std::span<const double> p, std::span<const double> t,
    RowAligner& aligner, Window crop) {
  // Gives null when the lookup finds nothing, so the three tries below form a chain. The first
  // variable found decides: if it cannot be unpacked, its error is returned and the next one is
  // not tried.
  auto source = [&](std::uint8_t category, std::uint8_t number) -> const Grib2Message* {
    auto found = find_message(messages, sel(category, number, 103, 2.0));
    return found ? *found : nullptr;
  };
  if (const auto* m = source(1, 0)) {
    auto q = unpack_cropped(*m, aligner, crop);
    if (!q) return q;
    for (double& v : *q) v = mixing_ratio_from_specific_humidity(v);
    return q;
  }
  if (const auto* m = source(0, 6)) {
    auto td = unpack_cropped(*m, aligner, crop);
    if (!td) return td;
    // Point i must be the same place in every list, so p (and t in the next branch) has to be
    // cropped like the field itself. The shortest length bounds the loop. Pressure arrives in Pa
    // and is divided by 100 for the hPa formulas.
    const std::size_t n = std::min(td->size(), p.size());
    std::vector<double> w(n);
    for (std::size_t i = 0; i < n; ++i) w[i] = mixing_ratio_from_dewpoint((*td)[i], p[i] / 100.0);
    return w;
  }
  if (const auto* m = source(1, 1)) {
    auto rh = unpack_cropped(*m, aligner, crop);
    if (!rh) return rh;
    const std::size_t n = std::min({rh->size(), t.size(), p.size()});
    std::vector<double> w(n);
    for (std::size_t i = 0; i < n; ++i)
      w[i] = mixing_ratio_from_relative_humidity((*rh)[i], t[i], p[i] / 100.0);
    return w;
  }
  return std::unexpected(
      RuntimeError::text("missing 2m specific humidity/dewpoint/RH field for surface thermodynamics"));
}

std::expected<std::optional<std::vector<double>>, RuntimeError> decode_optional_native_cape(
    std::span<const Grib2Message> messages, int index, RowAligner& aligner) {
  return native_cape(messages, index, aligner, std::nullopt);
}

std::expected<std::optional<std::vector<double>>, RuntimeError> decode_optional_native_pblh(
    std::span<const Grib2Message> messages, RowAligner& aligner) {
  return native_pblh(messages, aligner, std::nullopt);
}

std::expected<SurfaceFields, RuntimeError> decode_surface_fields(std::span<const std::uint8_t> bytes,
                                                                 std::optional<GridCropWindow> window) {
  auto file = parse_grib2(bytes);
  if (!file) return std::unexpected(file.error());
  const std::span<const Grib2Message> messages(file->messages);
  if (messages.empty()) return std::unexpected(RuntimeError::text("surface family GRIB had no messages"));

  RowAligner aligner;
  Window crop;
  // The first message's row length is used to crop every field, so the messages are expected to
  // share it.
  if (window) crop = std::make_pair(std::uint64_t{messages.front().grid.ni}, *window);

  SurfaceFields s;
  // A file that lacks one of the fields below fails at it whatever its grid: the grid's coordinates,
  // the costliest part of decoding a file of a few fields, are then not computed. The fields found
  // before the missing one are unpacked as always, so the failure is the one it always was.
  const auto has = [&](const MessageSelector& selector) {
    return find_message(messages, selector).has_value();
  };
  // Mirrors the required lookups made below and must be kept in step with them. If a field were
  // required here but not there, a file lacking it would come back as a record without coordinates
  // and with nx and ny at 0.
  const bool complete = find_message_value_then_any(messages, sel(3, 0, 1, 0.0)) != nullptr &&
                        has(sel(0, 0, 103, 2.0)) &&
                        (has(sel(1, 0, 103, 2.0)) || has(sel(0, 6, 103, 2.0)) || has(sel(1, 1, 103, 2.0))) &&
                        has(sel(2, 2, 103, 10.0)) && has(sel(2, 3, 103, 10.0));
  if (complete) {
    SurfaceGrid grid = decode_surface_grid_from_sample(messages.front(), aligner);
    s.projection = grid.projection;
    if (window) {
      s.lat_deg = crop_2d_values(grid.lat_deg, grid.nx, *window);
      s.lon_deg = crop_2d_values(grid.lon_deg, grid.nx, *window);
      s.nx = window->width();
      s.ny = window->height();
    } else {
      s.lat_deg = std::move(grid.lat_deg);
      s.lon_deg = std::move(grid.lon_deg);
      s.nx = grid.nx;
      s.ny = grid.ny;
    }
  }

  // Pressure, and temperature after it, must be stored before the humidity step, whose dewpoint
  // and relative humidity conversions read them.
  auto psfc = required(messages, sel(3, 0, 1, 0.0), true, aligner, crop);
  if (!psfc) return std::unexpected(psfc.error());
  s.psfc_pa = std::move(*psfc);

  if (auto orog = orography(messages, aligner, crop)) {
    s.orog_m = std::move(*orog);
  } else {
    // Either failure, a missing field or one that cannot be unpacked, ends here instead of failing
    // the decode. The flag tells these zeros from real heights. The length comes from nx and ny,
    // so the grid step has to run first: 3 by 2 gives six zeros.
    s.orog_m.assign(static_cast<std::size_t>(s.nx * s.ny), 0.0);
    s.orog_is_proxy = true;
  }

  auto t2 = required(messages, sel(0, 0, 103, 2.0), false, aligner, crop);
  if (!t2) return std::unexpected(t2.error());
  s.t2_k = std::move(*t2);

  auto q2 = decode_surface_mixing_ratio(messages, s.psfc_pa, s.t2_k, aligner, crop);
  if (!q2) return std::unexpected(q2.error());
  s.q2_kgkg = std::move(*q2);

  auto u10 = required(messages, sel(2, 2, 103, 10.0), false, aligner, crop);
  if (!u10) return std::unexpected(u10.error());
  s.u10_ms = std::move(*u10);
  auto v10 = required(messages, sel(2, 3, 103, 10.0), false, aligner, crop);
  if (!v10) return std::unexpected(v10.error());
  s.v10_ms = std::move(*v10);
  // Both components found above, so both lookups succeed; the pair is turned only when both come
  // from the same kind of grid.
  const Grib2Message* u10_message = *find_message(messages, sel(2, 2, 103, 10.0));
  const Grib2Message* v10_message = *find_message(messages, sel(2, 3, 103, 10.0));
  // Has to follow the grid step and both wind decodes: the longitudes and the two components are
  // then cut alike, so index i is one point in all three.
  if (u10_message->grid == v10_message->grid)
    turn_winds_to_earth(u10_message->grid, s.lon_deg, s.u10_ms, s.v10_ms);

  std::optional<std::vector<double>>* natives[] = {&s.native_sbcape_jkg, &s.native_mlcape_jkg,
                                                   &s.native_mucape_jkg};
  for (int index = 0; index < 3; ++index) {
    auto cape = native_cape(messages, index, aligner, crop);
    if (!cape) return std::unexpected(cape.error());
    *natives[index] = std::move(*cape);
  }
  auto pblh = native_pblh(messages, aligner, crop);
  if (!pblh) return std::unexpected(pblh.error());
  s.native_pblh_m = std::move(*pblh);
  return s;
}

std::expected<CachedDecode<SurfaceFields>, RuntimeError> load_or_decode_surface(
    const std::filesystem::path& cache_path, std::span<const std::uint8_t> bytes, bool use_cache,
    std::string_view source_sha256) {
  // With no window the bytes may still turn out to be an archive image. An empty digest selects
  // the record that names no source.
  return load_or_decode(cache_path, bytes, use_cache, std::nullopt, false, std::nullopt, source_sha256);
}

std::expected<CachedDecode<SurfaceFields>, RuntimeError> load_or_decode_surface_archive(
    const std::filesystem::path& cache_path, std::span<const std::uint8_t> bytes, bool use_cache,
    const std::optional<std::filesystem::path>& archive_path) {
  // Passing true skips the look at the bytes and applies the point limit when storing.
  return load_or_decode(cache_path, bytes, use_cache, std::nullopt, true, archive_path);
}

std::expected<CachedDecode<SurfaceFields>, RuntimeError> load_or_decode_surface_cropped(
    const std::filesystem::path& cache_path, std::span<const std::uint8_t> bytes,
    std::string_view source_sha256, bool use_cache, const GridCropWindow& window, const SurfaceGrid& whole,
    const fetchcore::NoticeSink& notices) {
  // Passing `whole` is what switches on the coordinate comparison in `belongs`; a null pointer
  // would leave only the shape test.
  return load_or_decode(cache_path, bytes, use_cache, window, false, std::nullopt, source_sha256, &whole,
                        &notices);
}

}  // namespace corvane_products
