/*
 * Turns the isobaric messages of one GRIB2 image into volumes stacked level by level on one grid,
 * and keeps the result in a decoded-field cache. The load_or_decode entry points meet in
 * load_or_decode_levels, which tries the cache record, then an archive reader or decode, then
 * stores what it got if the size allows. decode settles variables, fallbacks and common levels
 * from the message headers alone, so a file that cannot be used fails before any plane is
 * unpacked. After that the order counts: temperature stays in kelvin until humidity has been
 * converted, and winds are turned only once both components exist. collect_levels and the
 * functions built on it do similar work with one separate array per level.
 */
#include "products/runtime/pressure_decode.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include "core/huge_pages.hpp"
#include "core/interrupt.hpp"
#include "core/text.hpp"
#include "io/extract.hpp"
#include "products/runtime/decoded_cache.hpp"
#include "products/runtime/fetch_patterns.hpp"

namespace corvane_products {
namespace {

// The GRIB2 surface type for an isobaric level. Its level values are in pascals, which is why they
// are divided by 100 wherever hPa is needed.
constexpr std::uint8_t kIsobaric = 100;
// In pascals, and compared with a strict less-than: 50000 and 50000.2 count as one level, 50000
// and 50000.25 do not.
constexpr double kLevelTolerance = 0.25;
// One over standard gravity (9.80665 m/s²), turning geopotential in m²/s² into height in metres:
// 53936.575 becomes 5500.
constexpr double kPressureInvGravity = 0.10197162129779283;

// Takes the first entry within the tolerance, in list order, and null when there is none. The
// pointer leads into the list, so it holds only while the list is neither changed nor destroyed.
const std::vector<double>* level_values(const LevelList& list, double level) {
  for (const auto& [value, values] : list) {
    if (std::abs(value - level) < kLevelTolerance) return &values;
  }
  return nullptr;
}

bool has_level(const LevelList& list, double level) {
  return level_values(list, level) != nullptr;
}

// Messages of one variable on isobaric surfaces, highest pressure first (file order among equal
// levels). Levels are read from the messages before anything is unpacked, so that each plane is
// unpacked straight into its volume.
using MessageLevels = std::vector<std::pair<double, const Grib2Message*>>;

// The result holds pointers into `messages`, so the parsed file must outlive it. Nothing matching
// gives an empty list, which callers read as "variable absent" and use to choose a fallback.
MessageLevels message_levels(std::span<const Grib2Message> messages, std::uint8_t category,
                             std::uint8_t number) {
  const MessageSelector selector{0, category, number, kIsobaric, std::nullopt};
  MessageLevels out;
  for (const auto& m : messages) {
    if (selector.matches(m)) out.emplace_back(m.product.first_surface_value, &m);
  }
  // The stable sort matters for repeated levels: message_at takes the first match, so the message
  // that came first in the file is the one used.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  return out;
}

// A zeroed volume of n values. Volumes run to hundreds of megabytes, and first-touching them page
// by page costs more than unpacking into them: the kernel is asked to back them with huge pages
// where it offers them on request.
std::vector<double> new_volume(std::size_t n) { return corvane_core::huge_page_vector<double>(n); }

// Uses the same tolerance as level_values, so variables whose encoded levels differ by a rounding
// error still pair up. Null means the variable has no message at that level.
const Grib2Message* message_at(const MessageLevels& list, double level) {
  for (const auto& [value, message] : list) {
    if (std::abs(value - level) < kLevelTolerance) return message;
  }
  return nullptr;
}

// Plane k of the volume from the message at levels[k], unpacked (and cropped) on the pool, then
// converted in place by `convert(k, plane)`. Fails on a missing level, an unpack failure or a
// plane of the wrong size.
std::expected<std::vector<double>, RuntimeError> build_volume(
    const MessageLevels& list, std::span<const double> levels, std::size_t plane, RowAligner& aligner,
    const LevelCrop& crop, const std::function<void(std::size_t, std::span<double>)>& convert = {}) {
  // Every level is resolved before the volume is allocated, so a missing one is reported without
  // paying for the memory.
  std::vector<const Grib2Message*> sources(levels.size());
  for (std::size_t k = 0; k < levels.size(); ++k) {
    sources[k] = message_at(list, levels[k]);
    if (sources[k] == nullptr) {
      return std::unexpected(RuntimeError::text(
          fmt::format("missing aligned pressure level {}", corvane_core::format_f64_plain(levels[k]))));
    }
  }
  // Plane k starts at k * plane: with 3 levels of 4 values the volume has 12, and plane 2 fills
  // indexes 8 to 11. Each task writes only its own plane and its own failure slot, so the loop
  // needs no lock.
  std::vector<double> volume = new_volume(levels.size() * plane);
  std::vector<std::optional<std::string>> failures(levels.size());
  // Only a hint that lets tasks not yet started give up early, so relaxed ordering is enough. The
  // failure texts are read after parallel_for has returned, when all tasks are finished.
  std::atomic<bool> failed{false};
  tbb::parallel_for(std::size_t{0}, levels.size(), [&](std::size_t k) {
    if (failed.load(std::memory_order_relaxed)) return;
    corvane_core::stop_if_interrupted();
    const std::span<double> out(volume.data() + k * plane, plane);
    std::optional<GridCropWindow> window;
    // Only the window goes to the aligner; the full row width in crop->first is needed where an
    // already unpacked plane is cropped, as in collect_levels.
    if (crop) window = crop->second;
    auto written = aligner.unpack_into(*sources[k], out, window);
    // The count is checked because the volume starts zeroed: a short write would leave zeros at
    // the end of the plane that look like real values.
    if (!written || *written != plane) {
      failures[k] = !written ? written.error().message()
                             : std::string(crop ? "decoded cropped pressure field had unexpected grid size"
                                                : "decoded pressure field had unexpected grid size");
      failed.store(true, std::memory_order_relaxed);
      return;
    }
    // Runs in the same task once the plane is complete, so `convert` sees finished values but must
    // not rely on other planes of this volume, which may still be in progress.
    if (convert) convert(k, out);
  });
  if (failed.load()) {
    // Reports the recorded failure with the lowest level index. As later tasks may have been
    // skipped, not every bad level need have left a text.
    for (auto& f : failures) {
      if (f) return std::unexpected(RuntimeError::text(std::move(*f)));
    }
  }
  return volume;
}

// Winds resolved along the axes of a Lambert or polar-stereographic grid, turned level by level to
// east and north with the longitudes of the (cropped) grid, so the volumes mean the same whatever
// the model's grid. A level whose two components sit on different grids is left as it is.
void turn_level_winds_to_earth(const MessageLevels& u, const MessageLevels& v, std::span<const double> levels,
                               std::size_t plane, const std::optional<GridCropWindow>& window,
                               std::vector<double>& u_volume, std::vector<double>& v_volume) {
  // A source left null marks a level whose winds stay untouched; the parallel loop below skips it.
  std::vector<const Grib2Message*> sources(levels.size(), nullptr);
  // One longitude array per distinct grid, not per level: 40 levels on the same grid share a
  // single entry, and the grid is decoded once.
  std::vector<std::pair<const Grib2Message*, std::vector<double>>> longitudes;
  // Positions rather than pointers, because `longitudes` may reallocate while it grows.
  std::vector<std::size_t> longitude_of(levels.size(), 0);
  for (std::size_t k = 0; k < levels.size(); ++k) {
    const Grib2Message* um = message_at(u, levels[k]);
    const Grib2Message* vm = message_at(v, levels[k]);
    // Turning mixes the two components cell by cell, so both must lie on the same grid. A grid for
    // which grid_relative_wind_cone gives nothing needs no turning here.
    if (um == nullptr || vm == nullptr || !(um->grid == vm->grid) ||
        !corvane_io::grid_relative_wind_cone(um->grid))
      continue;
    auto it = std::find_if(longitudes.begin(), longitudes.end(),
                           [&](const auto& entry) { return entry.first->grid == um->grid; });
    if (it == longitudes.end()) {
      SurfaceGrid grid = decode_surface_grid_from_sample(*um);
      // The decoded grid covers the full domain, while the volumes hold only the window. The
      // longitudes need the same crop, or each cell would be turned by the angle of another place.
      std::vector<double> lon =
          window ? crop_2d_values(grid.lon_deg, grid.nx, *window) : std::move(grid.lon_deg);
      longitudes.emplace_back(um, std::move(lon));
      it = longitudes.end() - 1;
    }
    sources[k] = um;
    longitude_of[k] = static_cast<std::size_t>(it - longitudes.begin());
  }
  // No level qualified, so both volumes are left as they were unpacked.
  if (longitudes.empty()) return;
  tbb::parallel_for(std::size_t{0}, levels.size(), [&](std::size_t k) {
    if (sources[k] == nullptr) return;
    turn_winds_to_earth(sources[k]->grid, longitudes[longitude_of[k]].second,
                        std::span<double>(u_volume.data() + k * plane, plane),
                        std::span<double>(v_volume.data() + k * plane, plane));
  });
}

// The message lists built here all point into `file`, which lives to the end of the function; the
// returned volumes own their values and do not depend on `bytes`.
std::expected<DecodedPressure, RuntimeError> decode(std::span<const std::uint8_t> bytes,
                                                    std::optional<GridCropWindow> window, bool optional_fields) {
  auto file = parse_grib2(bytes);
  if (!file) return std::unexpected(file.error());
  const std::span<const Grib2Message> messages(file->messages);

  const Grib2Message* first = nullptr;
  for (const auto& m : messages) {
    if (m.product.first_surface_type != kIsobaric) continue;
    if (first == nullptr) {
      first = &m;
    } else if (m.grid.ni != first->grid.ni || m.grid.nj != first->grid.nj) {
      // Dimensions are compared, not point counts: a 4x3 message after a 3x4 one fails although
      // both have 12 points. The check covers every isobaric message, even of variables that are
      // never unpacked.
      return std::unexpected(RuntimeError::text("pressure family contained inconsistent grid shapes"));
    }
  }
  if (first == nullptr)
    return std::unexpected(RuntimeError::text("pressure family had no isobaric GRIB messages"));
  const std::uint64_t nx = window ? window->width() : first->grid.ni;
  const std::uint64_t ny = window ? window->height() : first->grid.nj;
  LevelCrop crop;
  // The crop carries the row width of the full grid, since a window alone does not tell where each
  // row of an uncropped plane begins.
  if (window) crop = std::make_pair(static_cast<std::uint64_t>(first->grid.ni), *window);

  const auto missing = [](int category, int number) {
    return RuntimeError::text(
        fmt::format("missing GRIB records for discipline=0 category={} number={} level_type={}", category,
                    number, kIsobaric));
  };
  // Temperature (0/0), u wind (2/2) and v wind (2/3) have no substitute, so the absence of one
  // ends the decode with its category and number in the message.
  const MessageLevels t = message_levels(messages, 0, 0);
  if (t.empty()) return std::unexpected(missing(0, 0));
  const MessageLevels u = message_levels(messages, 2, 2);
  if (u.empty()) return std::unexpected(missing(2, 2));
  const MessageLevels v = message_levels(messages, 2, 3);
  if (v.empty()) return std::unexpected(missing(2, 3));
  MessageLevels gh = message_levels(messages, 3, 5);
  bool geopotential = false;
  // The choice between height (3/5) and geopotential (3/4) is made once for the file. A single
  // height message rules out geopotential for all levels, so one scaling rule holds for the whole
  // volume.
  if (gh.empty()) {
    gh = message_levels(messages, 3, 4);
    geopotential = true;
  }
  if (gh.empty())
    return std::unexpected(RuntimeError::text("missing pressure-level height/geopotential field"));

  // Tried in this order: specific humidity, dewpoint, relative humidity. The next is considered
  // only when the one before has no message at all, and the choice then fixes the conversion for
  // every level.
  enum class Moisture { Specific, Dewpoint, Relative };
  Moisture moisture = Moisture::Specific;
  MessageLevels q = message_levels(messages, 1, 0);
  if (q.empty()) {
    q = message_levels(messages, 0, 6);
    moisture = Moisture::Dewpoint;
  }
  if (q.empty()) {
    q = message_levels(messages, 1, 1);
    moisture = Moisture::Relative;
    for (const auto& [level, message] : q) {
      // Relative humidity cannot be converted without the temperature of its level. Such a level
      // fails the whole decode here, instead of being dropped by the intersection below.
      if (message_at(t, level) == nullptr) {
        return std::unexpected(RuntimeError::text(fmt::format("missing temperature level {} for RH fallback",
                                                              corvane_core::format_f64_plain(level))));
      }
    }
  }
  if (q.empty()) {
    return std::unexpected(
        RuntimeError::text("missing pressure-level specific humidity/dewpoint/RH field for thermodynamics"));
  }

  // Only levels present in all five variables are kept, in the descending order of `t`. With
  // temperature at 1000, 850 and 700 hPa but v wind only at 1000 and 700, the volumes get two
  // planes, 1000 first.
  std::vector<double> levels;
  for (const auto& [level, message] : t) {
    if (message_at(q, level) && message_at(u, level) && message_at(v, level) && message_at(gh, level)) {
      levels.push_back(level);
    }
  }
  if (levels.empty())
    return std::unexpected(RuntimeError::text("pressure family had no common thermodynamic levels"));

  const std::size_t plane = static_cast<std::size_t>(nx * ny);
  RowAligner aligner;
  DecodedPressure out;
  out.nx = nx;
  out.ny = ny;
  PressureFields& p = out.fields;

  // Built first and left in kelvin, because the relative humidity conversion reads it while the
  // moisture planes are being unpacked.
  auto temperature = build_volume(t, levels, plane, aligner, crop);
  if (!temperature) return std::unexpected(temperature.error());
  // A reference to the finished volume, good until it is moved into the output further down; the
  // moisture conversion has to be done by then.
  const std::vector<double>& t_k = *temperature;
  auto qv = build_volume(q, levels, plane, aligner, crop, [&](std::size_t k, std::span<double> values) {
    const double p_hpa = levels[k] / 100.0;
    for (std::size_t i = 0; i < values.size(); ++i) {
      double& value = values[i];
      switch (moisture) {
        case Moisture::Specific:
          value = mixing_ratio_from_specific_humidity(value);
          break;
        case Moisture::Dewpoint:
          value = mixing_ratio_from_dewpoint(value, p_hpa);
          break;
        case Moisture::Relative:
          // The same cell in the temperature volume, as values.size() is the plane size: with
          // planes of 12, level 2 and cell 5 read index 29. It works because both volumes are laid
          // out from the same `levels`.
          value = mixing_ratio_from_relative_humidity(value, t_k[k * values.size() + i], p_hpa);
          break;
      }
    }
  });
  if (!qv) return std::unexpected(qv.error());
  auto uv = build_volume(u, levels, plane, aligner, crop);
  if (!uv) return std::unexpected(uv.error());
  auto vv = build_volume(v, levels, plane, aligner, crop);
  if (!vv) return std::unexpected(vv.error());
  // Needs both wind volumes complete, since each turned component depends on the two original
  // ones, and changes them in place before they are moved to the output.
  turn_level_winds_to_earth(u, v, levels, plane, window, *uv, *vv);
  auto hv = build_volume(gh, levels, plane, aligner, crop, [&](std::size_t, std::span<double> values) {
    if (geopotential) {
      for (double& value : values) value *= kPressureInvGravity;
    }
  });
  if (!hv) return std::unexpected(hv.error());
  p.temperature_c_3d = std::move(*temperature);
  // Celsius only from here on, with every reader of the kelvin values finished: 300 K becomes
  // 26.85.
  for (double& value : p.temperature_c_3d) value += -273.15;
  p.qvapor_kgkg_3d = std::move(*qv);
  p.u_ms_3d = std::move(*uv);
  p.v_ms_3d = std::move(*vv);
  p.gh_m_3d = std::move(*hv);

  if (optional_fields) {
    using Candidates = std::vector<std::pair<std::uint8_t, std::uint8_t>>;
    // Pairs of GRIB2 category and number per target, the preferred one first. Cloud ice and
    // graupel have a second choice for files that encode them differently.
    const std::pair<std::optional<std::vector<double>>*, Candidates> optional[] = {
        {&p.omega_pa_s_3d, {{2, 8}}},
        {&p.absolute_vorticity_s_3d, {{2, 10}}},
        {&p.cloud_liquid_kgkg_3d, {{1, 22}}},
        {&p.cloud_ice_kgkg_3d, {{1, 82}, {1, 23}}},
        {&p.rain_kgkg_3d, {{1, 24}}},
        {&p.snow_kgkg_3d, {{1, 25}}},
        {&p.graupel_kgkg_3d, {{1, 32}, {1, 74}}}};
    for (const auto& [target, candidates] : optional) {
      // The first candidate with messages that unpack; a level it lacks leaves the volume absent.
      for (const auto& [category, number] : candidates) {
        const MessageLevels list = message_levels(messages, category, number);
        if (list.empty()) continue;
        bool all_levels = true;
        for (double level : levels) all_levels = all_levels && message_at(list, level) != nullptr;
        // Leaves the candidate loop, so the next pair is not tried: a file with 1/82 on some of
        // the levels gets no cloud ice even if 1/23 is complete.
        if (!all_levels) break;
        // An unpack failure, unlike a missing level, moves on to the next candidate. Its error is
        // dropped, so an optional field never fails the decode.
        if (auto volume = build_volume(list, levels, plane, aligner, crop)) {
          *target = std::move(*volume);
          break;
        }
      }
    }
  }
  p.pressure_levels_hpa.reserve(levels.size());
  for (double level : levels) p.pressure_levels_hpa.push_back(level / 100.0);
  return out;
}

// With the source's digest, the record is bound to it (see load_source_bound_record), and a cropped
// record serves only its window's shape. Without one, a cropped decode is not cached, and a whole
// one (an archive run's) keeps the record that names no source.
std::expected<CachedDecode<PressureFields>, RuntimeError> load_or_decode_levels(
    const std::filesystem::path& cache_path, std::span<const std::uint8_t> bytes, bool use_cache,
    std::optional<GridCropWindow> window, bool optional_fields,
    const std::optional<std::filesystem::path>& archive_path = std::nullopt, std::string_view source_sha256 = {}) {
  CachedDecode<PressureFields> out;
  out.cache_path = cache_path;
  if (use_cache && window && source_sha256.empty()) {
    // Clearing the parameter switches off both the lookup and the store below; the note tells the
    // caller why nothing was cached.
    use_cache = false;
    out.cache_note = std::string(kNoSourceDigestNote);
  }
  const bool bound = !source_sha256.empty();
  if (use_cache) {
    // The record of a cropped decode is accepted only if its volumes have the window's width times
    // height values per level. Without a window the check lets every record through.
    auto hit = bound ? load_source_bound_record<PressureFields>(
                           cache_path, source_sha256,
                           [&window](const PressureFields& p) {
                             return !window || validate_pressure_decode_against_surface(
                                                   p, std::nullopt, window->width(), window->height())
                                                   .has_value();
                           })
                     : load_cache_record<PressureFields>(cache_path);
    // Three outcomes: a record ends the call here, an empty result is a plain miss, and an error
    // becomes a note before decoding goes on. A bad cache record therefore costs time but does not
    // fail the load.
    if (hit && *hit) {
      out.value = std::move(**hit);
      out.cache_hit = true;
      return out;
    }
    if (!hit) out.cache_note = hit.error().message();
  }
  std::expected<DecodedPressure, RuntimeError> decoded;
  // Reading by path is for archives that were not brought into memory, hence the test for empty
  // bytes. It also needs a reader that provides the function; otherwise the choice falls through
  // to the branches below.
  if (!window && bytes.empty() && archive_path && archive_reader().decode_pressure_path) {
    auto archive = archive_reader().decode_pressure_path(*archive_path);
    if (!archive) return std::unexpected(archive.error());
    // Zero by zero stands for "shape not known", because the archive readers return fields only.
    // The shape of the result then stays unset, and validation falls back on value counts.
    decoded = DecodedPressure{std::move(*archive), 0, 0};
  } else if (!window && is_archive_image(bytes) && archive_reader().decode_pressure) {
    auto archive = archive_reader().decode_pressure(bytes);
    if (!archive) return std::unexpected(archive.error());
    decoded = DecodedPressure{std::move(*archive), 0, 0};
  } else {
    decoded = decode(bytes, window, optional_fields);
  }
  if (!decoded) return std::unexpected(decoded.error());
  out.value = std::move(decoded->fields);
  if (decoded->nx != 0 || decoded->ny != 0) out.shape = std::make_pair(decoded->nx, decoded->ny);
  // A decode over the limit is still returned, just not stored. A failed store likewise leaves
  // only a note, as the fields themselves are good.
  if (use_cache && pressure_store_estimate(out.value) <= kDecodedCacheStoreLimit) {
    auto stored = bound ? store_source_bound_record(cache_path, source_sha256, out.value)
                        : store_cache_record(cache_path, out.value);
    if (!stored) out.cache_note = stored.error().message();
  }
  return out;
}

}  // namespace

// Unpacks every message of one variable, whether or not other variables have its level, and
// returns the planes highest pressure first. No match is an error here, not an empty list, and one
// failed plane fails the whole collection.
std::expected<LevelList, RuntimeError> collect_levels(std::span<const Grib2Message> messages,
                                                      std::uint8_t discipline, std::uint8_t category,
                                                      std::uint8_t number, RowAligner& aligner,
                                                      const LevelCrop& crop) {
  const MessageSelector selector{discipline, category, number, kIsobaric, std::nullopt};
  std::vector<const Grib2Message*> matching;
  for (const auto& m : messages) {
    if (selector.matches(m)) matching.push_back(&m);
  }
  if (matching.empty()) {
    return std::unexpected(RuntimeError::text(
        fmt::format("missing GRIB records for discipline={} category={} number={} level_type={}", discipline,
                    category, number, kIsobaric)));
  }
  std::vector<std::vector<double>> planes(matching.size());
  std::vector<std::optional<std::string>> failures(matching.size());
  std::atomic<bool> failed{false};
  tbb::parallel_for(std::size_t{0}, matching.size(), [&](std::size_t i) {
    if (failed.load(std::memory_order_relaxed)) return;  // one failure ends the collection
    corvane_core::stop_if_interrupted();
    auto values = aligner.unpack(*matching[i]);
    if (!values) {
      failures[i] = values.error().message();
      failed.store(true, std::memory_order_relaxed);
      return;
    }
    // unpack delivers the full grid, so the crop comes afterwards and needs the full row width.
    // Each task fills the slot of its own message, which keeps planes and level values paired when
    // the list is put together below.
    planes[i] = crop ? crop_2d_values(*values, crop->first, crop->second) : std::move(*values);
  });
  if (failed.load()) {
    for (auto& f : failures) {
      if (f) return std::unexpected(RuntimeError::text(std::move(*f)));
    }
  }
  LevelList out;
  out.reserve(matching.size());
  for (std::size_t i = 0; i < matching.size(); ++i)
    out.emplace_back(matching[i]->product.first_surface_value, std::move(planes[i]));
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  return out;
}

// Any failure of the height field, an unpack error as well as its absence, leads to geopotential.
// If that fails too, the caller gets one general message and neither of the underlying errors.
std::expected<LevelList, RuntimeError> decode_height_levels(std::span<const Grib2Message> messages,
                                                            RowAligner& aligner, const LevelCrop& crop) {
  if (auto hgt = collect_levels(messages, 0, 3, 5, aligner, crop)) return hgt;
  if (auto gp = collect_levels(messages, 0, 3, 4, aligner, crop)) {
    for (auto& [level, values] : *gp) {
      for (double& value : values) value *= kPressureInvGravity;
    }
    return gp;
  }
  return std::unexpected(RuntimeError::text("missing pressure-level height/geopotential field"));
}

// The list counterpart of the moisture choice in decode, with one difference: a field that is
// present but fails to unpack also gives way to the next. `temperature` must still be in kelvin
// and is read only for relative humidity.
std::expected<LevelList, RuntimeError> decode_pressure_mixing_ratio_levels(
    std::span<const Grib2Message> messages, const LevelList& temperature, RowAligner& aligner,
    const LevelCrop& crop) {
  if (auto q = collect_levels(messages, 0, 1, 0, aligner, crop)) {
    for (auto& [level, values] : *q) {
      for (double& value : values) value = mixing_ratio_from_specific_humidity(value);
    }
    return q;
  }
  if (auto td = collect_levels(messages, 0, 0, 6, aligner, crop)) {
    for (auto& [level, values] : *td) {
      const double p_hpa = level / 100.0;
      for (double& value : values) value = mixing_ratio_from_dewpoint(value, p_hpa);
    }
    return td;
  }
  if (auto rh = collect_levels(messages, 0, 1, 1, aligner, crop)) {
    for (auto& [level, values] : *rh) {
      const auto* t = level_values(temperature, level);
      if (t == nullptr) {
        return std::unexpected(RuntimeError::text(fmt::format("missing temperature level {} for RH fallback",
                                                              corvane_core::format_f64_plain(level))));
      }
      const double p_hpa = level / 100.0;
      // The loop indexes both arrays, so the plane is cut to the shorter one: 12 humidity values
      // against 10 temperatures leave 10.
      values.resize(std::min(values.size(), t->size()));
      for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = mixing_ratio_from_relative_humidity(values[i], (*t)[i], p_hpa);
    }
    return rh;
  }
  return std::unexpected(
      RuntimeError::text("missing pressure-level specific humidity/dewpoint/RH field for thermodynamics"));
}

// The result follows the order and the exact level values of `temperature`; the other lists only
// decide whether a level stays.
std::vector<double> common_isobaric_levels(const LevelList& temperature, const LevelList& moisture,
                                           const LevelList& u, const LevelList& v, const LevelList& height) {
  std::vector<double> out;
  for (const auto& [level, values] : temperature) {
    if (has_level(moisture, level) && has_level(u, level) && has_level(v, level) && has_level(height, level))
      out.push_back(level);
  }
  return out;
}

std::expected<DecodedPressure, RuntimeError> decode_pressure_with_shape(std::span<const std::uint8_t> bytes,
                                                                        bool optional_fields) {
  return decode(bytes, std::nullopt, optional_fields);
}

std::expected<DecodedPressure, RuntimeError> decode_pressure_cropped_with_shape(
    std::span<const std::uint8_t> bytes, const GridCropWindow& window, bool optional_fields) {
  return decode(bytes, window, optional_fields);
}

// Bytes of the values alone, at 8 per double, taken before anything is written. The five required
// volumes are counted as five times the temperature size: 2 levels of 100 cells give 2 + 5 * 200 =
// 1002 values, or 8016 bytes, and the optional volumes present are added.
std::uint64_t pressure_store_estimate(const PressureFields& p) {
  std::uint64_t values = p.pressure_levels_hpa.size() + 5 * p.temperature_c_3d.size();
  for (const auto* list :
       {&p.pressure_3d_pa, &p.omega_pa_s_3d, &p.absolute_vorticity_s_3d, &p.cloud_liquid_kgkg_3d,
        &p.cloud_ice_kgkg_3d, &p.rain_kgkg_3d, &p.snow_kgkg_3d, &p.graupel_kgkg_3d}) {
    if (*list) values += (*list)->size();
  }
  return 8 * values;
}

// Whole grid. With a digest the cache record is bound to that source; with an empty one the record
// names no source.
std::expected<CachedDecode<PressureFields>, RuntimeError> load_or_decode_pressure_with_shape(
    const std::filesystem::path& cache_path, std::span<const std::uint8_t> bytes, bool use_cache,
    bool optional_fields, std::string_view source_sha256) {
  return load_or_decode_levels(cache_path, bytes, use_cache, std::nullopt, optional_fields, std::nullopt,
                               source_sha256);
}

// Passes no digest, so its record is unbound. Optional fields are always asked for, which matters
// only when the input turns out to be decoded as GRIB2.
std::expected<CachedDecode<PressureFields>, RuntimeError> load_or_decode_pressure_archive(
    const std::filesystem::path& cache_path, std::span<const std::uint8_t> bytes,
    const std::optional<std::filesystem::path>& archive_path, bool use_cache) {
  return load_or_decode_levels(cache_path, bytes, use_cache, std::nullopt, true, archive_path);
}

// An empty digest here means no caching at all, since a cropped record has to be bound to its
// source.
std::expected<CachedDecode<PressureFields>, RuntimeError> load_or_decode_pressure_cropped_with_shape(
    const std::filesystem::path& cache_path, std::span<const std::uint8_t> bytes, std::string_view source_sha256,
    bool use_cache, const GridCropWindow& window, bool optional_fields) {
  return load_or_decode_levels(cache_path, bytes, use_cache, window, optional_fields, std::nullopt, source_sha256);
}

// Used on fresh decodes and, without a shape, to accept cached cropped records. The shape catches
// what counts cannot: a 3x4 decode has as many values as a 4x3 surface.
std::expected<void, RuntimeError> validate_pressure_decode_against_surface(
    const PressureFields& p, std::optional<std::pair<std::uint64_t, std::uint64_t>> decoded_shape,
    std::uint64_t surface_nx, std::uint64_t surface_ny) {
  if (decoded_shape && (decoded_shape->first != surface_nx || decoded_shape->second != surface_ny)) {
    return std::unexpected(
        RuntimeError::text(fmt::format("pressure decode shape {}x{} did not match surface shape {}x{}",
                                       decoded_shape->first, decoded_shape->second, surface_nx, surface_ny)));
  }
  // The size each volume must have: a 4x3 surface with 5 levels asks for 60 values. With no levels
  // it is 0, and only empty volumes pass.
  const std::uint64_t n = surface_nx * surface_ny * p.pressure_levels_hpa.size();
  for (const auto* list : {&p.temperature_c_3d, &p.qvapor_kgkg_3d, &p.u_ms_3d, &p.v_ms_3d, &p.gh_m_3d}) {
    if (list->size() != n)
      return std::unexpected(
          RuntimeError::text("pressure decode fields did not match the surface grid shape"));
  }
  const std::pair<const std::optional<std::vector<double>>*, const char*> optional[] = {
      {&p.omega_pa_s_3d, "omega_pa_s_3d"},
      {&p.absolute_vorticity_s_3d, "absolute_vorticity_s_3d"},
      {&p.cloud_liquid_kgkg_3d, "cloud_liquid_kgkg_3d"},
      {&p.cloud_ice_kgkg_3d, "cloud_ice_kgkg_3d"},
      {&p.rain_kgkg_3d, "rain_kgkg_3d"},
      {&p.snow_kgkg_3d, "snow_kgkg_3d"},
      {&p.graupel_kgkg_3d, "graupel_kgkg_3d"}};
  for (const auto& [list, name] : optional) {
    // An absent optional field is fine; one that is present must be complete, and its name goes
    // into the message.
    if (*list && (*list)->size() != n) {
      return std::unexpected(RuntimeError::text(
          fmt::format("pressure decode optional field {} did not match the surface grid shape", name)));
    }
  }
  return {};
}

}  // namespace corvane_products
