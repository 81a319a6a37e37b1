/*
 * Finds nearest grid cells, works out valid times and loads the hours of a run as decoded fields
 * through the caches. Loading has two halves: the fetch gets a file's bytes and can run on a
 * prefetch thread, while the extraction decodes them on the calling thread, in hour order. The
 * in-order loader joins the two and hands successes and ordinary failures alike to the caller's
 * callback. A separate check tells in advance whether the cache files could be written; it builds
 * its requests with the same function as the fetches, so both work from the same paths.
 */
#include "products/point_timeseries/sampling.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "core/atomic_file.hpp"
#include "core/calendar.hpp"
#include "core/interrupt.hpp"
#include "io/cached_fetch.hpp"
#include "io/extract.hpp"
#include "io/fetch_cache.hpp"
#include "io/field_cache.hpp"
#include "models/catalogue.hpp"
#include "products/point_timeseries/hour_prefetch.hpp"
#include "products/point_timeseries/variables.hpp"

namespace corvane_products::point_timeseries {
namespace {

using corvane_core::ModelId;

constexpr double kDegToRad = 0.017453292519943295;
// In squared degrees: a later cell must beat the best one by more than this, so cells equally far
// away but for rounding resolve to the lowest index.
constexpr double kTie = 1e-12;

// Indexed by the numeric value of ModelId, so the order must follow that enumeration. Too few
// entries would still compile and leave empty names at the end.
constexpr std::array<std::string_view, corvane_core::kModelCount> kSurfaceProducts = {
    "sfc",
    "sfc",
    "pgrb2.0p25",
    "pgrb2.0p25",
    "pgrb2ap5/gec00",
    "sfc",
    "sfc/avg",
    "sfc/avg",
    "oper",
    "oper",
    "awp130pgrb",
    "awip3d",
    "arw_2p5km/conus",
    "ensprod/conus/sprd",
    "ensprod/pgrb212/mean_3hrly",
    "2dvaranl_ndfd",
    "2dvaranl_ndfd",
    "core/co",
    "nat-na",
    "2dfld-conus",
    "mean-conus",
    "2dfld-firewx",
    "d612005-hist2d"};

// Brings a longitude difference into (-180, 180]: 359.5 - 0.5 = 359 becomes -1, so cells across
// the seam count as near.
double wrap(double dlon) {
  // Taking 360 from infinity leaves infinity, so the loops below would not end.
  if (!std::isfinite(dlon)) return dlon;
  // Near 1e20 a double does not change when 360 is taken away, so stepping alone would hang. fmod
  // keeps the sign: 1000 becomes 280, and the loop then makes it -80.
  if (std::fabs(dlon) >= 720.0) dlon = std::fmod(dlon, 360.0);  // bounded stepping below
  while (dlon <= -180.0) dlon += 360.0;
  while (dlon > 180.0) dlon -= 360.0;
  return dlon;
}

PointTimeseriesError io_error(corvane_io::IoError e) {
  return PointTimeseriesError(Io{std::move(e)});
}

}  // namespace

// The index is not checked, so the model must be a real enumerator.
std::string_view surface_product_for_model(ModelId model) {
  return kSurfaceProducts[static_cast<std::size_t>(model)];
}

// A degree of longitude shrinks with the cosine of latitude: the factor is 0.5 at 60 degrees. The
// floor of 0.2, reached beyond about 78.5 degrees, keeps longitude differences counting near the
// poles.
double longitude_scale(double lat_deg) {
  return std::max(std::fabs(std::cos(lat_deg * kDegToRad)), 0.2);
}

// Scans every cell and compares squared distances in degrees, with longitude scaled. At scale 0.5,
// a cell 0.3 degrees east and 0.2 north scores 0.15² + 0.2² = 0.0625, so the stored distance is a
// score, not a length.
std::optional<NearestCell> nearest_grid_point(const corvane_core::LatLonGrid& grid, double lat_deg,
                                              double lon_deg, double scale) {
  const std::size_t n = grid.len();
  if (n == 0) return std::nullopt;
  const float* lat = grid.lat_deg().data();
  const float* lon = grid.lon_deg().data();
  NearestCell best{0, 0.0};
  for (std::size_t k = 0; k < n; ++k) {
    const double dlon = wrap(static_cast<double>(lon[k]) - lon_deg) * scale;
    const double dlat = static_cast<double>(lat[k]) - lat_deg;
    const double d = dlon * dlon + dlat * dlat;
    // The first cell is taken even when its distance is NaN, so a grid with cells always gives a
    // result.
    if (k == 0) {
      best.distance = d;
      continue;
    }
    // NaN never wins; a NaN first cell gives way to any real distance.
    if ((d < best.distance && best.distance - d > kTie) || (std::isnan(best.distance) && !std::isnan(d)))
      best = NearestCell{k, d};
  }
  return best;
}

std::expected<std::string, PointTimeseriesError> valid_time_parts(std::string_view date,
                                                                  std::uint8_t cycle_utc,
                                                                  std::uint16_t forecast_hour) {
  const auto bad_date = [&] {
    return PointTimeseriesError(InvalidValidTime{fmt::format("invalid date '{}', expected %Y%m%d", date)});
  };
  // Checking the digits first keeps std::stoi from throwing, and from accepting a sign or leading
  // space as part of a number.
  if (date.size() != 8 || !std::all_of(date.begin(), date.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::unexpected(bad_date());
  int y = std::stoi(std::string(date.substr(0, 4)));
  unsigned m = static_cast<unsigned>(std::stoi(std::string(date.substr(4, 2))));
  unsigned d = static_cast<unsigned>(std::stoi(std::string(date.substr(6, 2))));
  // The date must exist in the calendar: 20230229 is refused.
  if (m < 1 || m > 12 || d < 1 || d > corvane_core::days_in_month(static_cast<unsigned>(y), m))
    return std::unexpected(bad_date());
  if (cycle_utc >= 24) return std::unexpected(PointTimeseriesError(InvalidValidTime{"invalid cycle hour"}));
  // Hours since midnight of the run's date: cycle 18 with forecast hour 30 gives 48, so two days
  // on at 00. The largest sum, 65535 + 23, fits easily.
  const unsigned t = static_cast<unsigned>(forecast_hour) + cycle_utc;
  // Steps one day at a time so that month and year carry over: one day after 2023-12-31 is
  // 2024-01-01. The loop runs at most 2731 times.
  for (unsigned days = t / 24; days > 0; --days) {
    if (++d > corvane_core::days_in_month(static_cast<unsigned>(y), m)) {
      d = 1;
      if (++m > 12) {
        m = 1;
        ++y;
      }
    }
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:00:00Z", y, m, d, t % 24);
}

unsigned __int128 elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto now = std::chrono::steady_clock::now();
  // A negative duration would turn into a huge number in the unsigned result.
  if (now < start) return 0;
  return static_cast<unsigned __int128>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

std::expected<corvane_io::FetchRequest, PointTimeseriesError> hour_fetch_request(const PointTimeseriesRun& run,
                                                                                std::uint16_t forecast_hour,
                                                                                std::string_view product) {
  auto run_request = corvane_core::ModelRunRequest::create(
      run.model, corvane_core::CycleSpec{run.date_yyyymmdd, run.cycle_utc}, forecast_hour,
      std::string(product));
  if (!run_request) return std::unexpected(PointTimeseriesError(Core{run_request.error()}));
  corvane_io::FetchRequest request{std::move(*run_request), run.source, {}, std::nullopt};
  // Only this model and product get patterns; other requests leave the list empty.
  if (run.model == ModelId::Hrrr && product == "sfc")
    for (std::string_view p : hrrr_surface_patterns()) request.variable_patterns.emplace_back(p);
  return request;
}

// Returns the text of the first obstacle to writing the cache, or nothing. Nothing also covers
// input that cannot be judged here, such as an unknown variable or a bad date, which the sampling
// itself reports as an error.
std::optional<std::string> cache_write_refusal(ModelId model, const std::string& date_yyyymmdd,
                                               std::optional<std::uint8_t> cycle_utc, corvane_core::SourceId source,
                                               std::span<const std::uint16_t> forecast_hours,
                                               std::span<const std::string> variables,
                                               const std::filesystem::path& cache_dir, bool use_cache) {
  namespace fs = std::filesystem;
  namespace cache = corvane_io::cache;
  if (!use_cache || forecast_hours.empty()) return std::nullopt;
  auto resolved = resolve_variables(variables);
  if (!resolved) return std::nullopt;
  std::uint8_t cycle = 0;
  if (cycle_utc) {
    cycle = *cycle_utc;
  } else {
    // The latest run is not known yet, so the largest cycle hour of the model takes its place when
    // the paths are built.
    for (const std::uint8_t hour : corvane_models::model_catalog_entry(model).cycle_hours_utc)
      cycle = std::max(cycle, hour);
  }
  if (!corvane_core::CycleSpec::create(date_yyyymmdd, cycle)) return std::nullopt;
  if (const std::error_code seen = corvane_core::folder_refusal(cache_dir))
    return corvane_core::cannot_create_folder_text("cache folder", cache_dir, seen);

  // The largest hour the model takes has the widest forecast component; an hour it refuses is a
  // blocker that writes nothing.
  const PointTimeseriesRun run{model, date_yyyymmdd, cycle, source, std::string(surface_product_for_model(model))};
  const std::vector<std::uint16_t> hours = fetch_hours_for_variables(forecast_hours, *resolved);
  std::optional<corvane_io::FetchRequest> widest;
  // Walks back from the last hour until one makes a valid request; if none does, there is no path
  // to judge.
  for (auto h = hours.rbegin(); h != hours.rend() && !widest; ++h) {
    if (auto request = hour_fetch_request(run, *h, run.surface_product)) widest = std::move(*request);
  }
  if (!widest) return std::nullopt;

  // The files of an entry, each written through a hidden temporary beside it: the fetched file and its
  // metadata, the selected-field records and their grid record.
  const auto [bytes_path, meta_path] = cache::fetch_cache_paths(cache_dir, *widest);
  // No grid has been decoded yet, so its path is built with text of the key's length instead of a
  // real key.
  std::vector<fs::path> written{bytes_path, meta_path,
                                cache::grid_cache_path(cache_dir, *widest, std::string(cache::kGridCacheKeyLength, '0'))};
  for (const corvane_core::FieldSelector& selector : selectors_for_variables(*resolved))
    written.push_back(cache::field_cache_path(cache_dir, *widest, selector));
  // Longest first, so that when several paths are refused the message names the longest.
  std::ranges::sort(written, std::ranges::greater{}, [](const fs::path& p) { return p.native().size(); });
  for (const fs::path& path : written) {
    if (const std::error_code seen = corvane_core::file_name_refusal(path))
      return corvane_core::path_error_text("cannot write cache file", path, seen);
  }
  // The lock is made in place under a name of fixed length: its whole path is all there is to judge.
  const fs::path lock_path = bytes_path.parent_path() / cache::kFetchLockName;
  // PATH_MAX includes the terminating null, so a path of exactly that many bytes is already too
  // long.
  if (lock_path.native().size() >= PATH_MAX)
    return corvane_core::path_error_text("cannot create fetch cache lock", lock_path,
                                         std::make_error_code(std::errc::filename_too_long));
  return std::nullopt;
}

// Several of these run at once under load_hours_in_order, so it works on its arguments and locals
// and writes no shared variable of its own.
std::expected<FetchedHour, PointTimeseriesError> fetch_hour(const PointTimeseriesRun& run,
                                                            std::uint16_t forecast_hour, std::string_view product,
                                                            const std::filesystem::path& cache_dir, bool use_cache) {
  auto request = hour_fetch_request(run, forecast_hour, product);
  if (!request) return std::unexpected(std::move(request.error()));

  // The request moves into the result before the fetch and is used from there, so extract_hour
  // later addresses the field cache with the same request.
  FetchedHour out{std::move(*request), {}, {}};
  auto& info = out.info;
  info.forecast_hour = forecast_hour;
  info.product = std::string(product);
  const auto fetch_start = std::chrono::steady_clock::now();
  auto fetched = corvane_io::fetch_bytes_with_cache(corvane_io::FetchContext::make_default(), out.request,
                                                    cache_dir, use_cache);
  if (!fetched) return std::unexpected(io_error(fetched.error()));
  info.fetch_ms = elapsed_ms(fetch_start);
  info.resolved_source = fetched->result.resolved_source;
  info.resolved_url = fetched->result.resolved_url;
  info.fetch_cache_hit = fetched->cache_hit;
  info.bytes_len = fetched->result.bytes.size();
  // Moved last, because the lines above still read the fetched result.
  out.fetched = std::move(*fetched);
  return out;
}

std::expected<LoadedHourFields, PointTimeseriesError> extract_hour(
    const PointTimeseriesRun& run, FetchedHour fetched_hour,
    std::span<const corvane_core::FieldSelector> selectors, const std::filesystem::path& cache_dir,
    bool use_cache) {
  // These references point into the by-value parameter, which keeps the bytes alive throughout.
  // Only `info` is moved out of it, so they stay usable.
  const auto& request = fetched_hour.request;
  const auto& fetched = fetched_hour.fetched;
  LoadedHourFields out;
  out.fetch = std::move(fetched_hour.info);
  auto& info = out.fetch;
  const std::uint16_t forecast_hour = info.forecast_hour;

  const auto extract_start = std::chrono::steady_clock::now();
  std::vector<corvane_core::FieldSelector> to_extract;
  for (const auto& s : selectors) {
    if (use_cache) {
      // The hash of the fetched bytes goes with the lookup, which ties a cached field to the file
      // it was decoded from.
      if (auto hit = corvane_io::cache::load_cached_selected_field(cache_dir, request, s, fetched.bytes_sha256)) {
        out.fields.push_back(std::move(hit->field));
        ++info.selected_field_cache_hits;
        continue;
      }
    }
    // Cached fields enter `out.fields` before extracted ones, so their order need not follow
    // `selectors`, and the first field can differ between runs.
    to_extract.push_back(s);
  }
  // With the cache off, every selector counts as a miss.
  info.selected_field_cache_misses = to_extract.size();
  if (!to_extract.empty()) {
    // Decoding a whole file's worth of fields on a fine grid is the longest step of an hour.
    corvane_core::stop_if_interrupted();
    const std::string path = fetched.bytes_path.string();
    auto extracted =
        corvane_io::extract_fields_partial_from_model_bytes_with_earth2_selector_at_forecast_hour(
            run.model, fetched.result.bytes, std::string_view(path), to_extract, std::nullopt, std::nullopt);
    if (!extracted) return std::unexpected(io_error(extracted.error()));
    for (auto& f : extracted->fields) {
      if (use_cache) {
        // Each entry is written whole or not at all; a stop between two leaves the hour's others to
        // be extracted again.
        corvane_core::stop_if_interrupted();
        auto stored = corvane_io::cache::store_cached_selected_field(cache_dir, request, f, fetched.bytes_sha256);
        // A failed store fails the whole hour, even though its fields were decoded.
        if (!stored) return std::unexpected(io_error(stored.error()));
      }
      out.fields.push_back(std::move(f));
    }
    // A selector without a message becomes a blocker while the fields that were found are still
    // returned.
    for (const auto& s : extracted->missing)
      out.blockers.push_back(
          {forecast_hour, std::nullopt, fmt::format("missing GRIB message for selector {}", s.key())});
  }
  info.extract_ms = elapsed_ms(extract_start);
  return out;
}

// Does both halves for a single hour on the calling thread, without prefetching.
std::expected<LoadedHourFields, PointTimeseriesError> load_hour_fields(
    const PointTimeseriesRun& run, std::uint16_t forecast_hour, std::string_view product,
    std::span<const corvane_core::FieldSelector> selectors, const std::filesystem::path& cache_dir,
    bool use_cache) {
  auto fetched = fetch_hour(run, forecast_hour, product, cache_dir, use_cache);
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  return extract_hour(run, std::move(*fetched), selectors, cache_dir, use_cache);
}

void load_hours_in_order(const PointTimeseriesRun& run, std::span<const std::uint16_t> forecast_hours,
                         std::string_view product, std::span<const corvane_core::FieldSelector> selectors,
                         const std::filesystem::path& cache_dir, bool use_cache, const HourUse& use) {
  using Fetched = std::expected<FetchedHour, PointTimeseriesError>;
  // The fetch result is itself an expected, so an ordinary failure travels as a value and reaches
  // `use` in its hour's turn; an exception would end the walk. The lambdas capture by reference,
  // which holds because every fetch thread is joined before this call ends.
  fetch_in_order<Fetched>(
      forecast_hours.size(), kHourFetchWidth,
      [&](std::size_t i) { return fetch_hour(run, forecast_hours[i], product, cache_dir, use_cache); },
      [&](std::size_t i, Fetched& fetched) {
        if (!fetched) return use(forecast_hours[i], std::unexpected(std::move(fetched.error())));
        // Decoding happens here rather than in the fetch, so one hour is decoded at a time while
        // later files download. The file's bytes move into extract_hour and are released once its
        // fields are out.
        return use(forecast_hours[i], extract_hour(run, std::move(*fetched), selectors, cache_dir, use_cache));
      });
}

}  // namespace corvane_products::point_timeseries
