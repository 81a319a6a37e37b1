/*
 * Reads every GLM file of a folder into one list of lightning flashes with position, time and,
 * where present, energy and area. Files are taken in path order; each has its packed variables
 * unpacked to doubles, its start time found from the name or else from an attribute, and its flash
 * offsets added to that start. A file without a flash time variable is noted as skipped, while a
 * file that cannot be opened, read or dated ends the whole collection with an error. A requested
 * stop also ends it with an error, and the flashes gathered so far are dropped.
 */
#include "products/goes/glm_collect.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "core/interrupt.hpp"
#include "core/json.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "products/goes/packed_read.hpp"

namespace corvane_products::lightning {

namespace fs = std::filesystem;
using satellite::goes::UtcTime;

namespace {

// Bits of a signed integer variable flagged `_Unsigned = "true"`, else 0: the satellite reads' rule.
int unsigned_bits_of(const arrayfile::Variable& variable) {
  // The type sets the width and the flag decides whether it applies: a Short flagged " True "
  // gives 16, and the same Short without the flag gives 0. Types outside the four signed integers
  // give 0 whatever their flag says.
  int bits = 0;
  switch (variable.dtype) {
    case varfile::NcType::Kind::Byte:
      bits = 8;
      break;
    case varfile::NcType::Kind::Short:
      bits = 16;
      break;
    case varfile::NcType::Kind::Int:
      bits = 32;
      break;
    case varfile::NcType::Kind::Int64:
      bits = 64;
      break;
    default:
      return 0;
  }
  const arrayfile::Attribute* flag = variable.attribute("_Unsigned");
  if (flag == nullptr) return 0;
  const auto text = flag->as_string();
  if (!text) return 0;
  return corvane_core::ascii_lowercase(corvane_core::trim_unicode_whitespace(*text)) == "true" ? bits : 0;
}

// An absent attribute gives nothing, not a number, so the caller chooses the default: 1 for a
// scale, 0 for an offset, no test at all for a fill value.
std::optional<double> numeric_attr(const arrayfile::Variable& variable, std::string_view name) {
  const arrayfile::Attribute* a = variable.attribute(name);
  if (a == nullptr) return std::nullopt;
  return a->value.as_f64();
}

// A signed decimal integer filling the whole text (a leading sign allowed), else nothing.
std::optional<int> parse_field(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  // Empty text and a lone sign both end here, so neither is read as 0.
  if (i == text.size()) return std::nullopt;
  int value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');  // at most four digits: no overflow
  }
  return negative ? -value : value;
}

// Whether whole seconds since the epoch fit the nanosecond clock (about 1678 to 2262).
bool representable(std::int64_t unix_s) {
  // The limit comes to 9223372035 seconds, one less than the clock's whole-second range, which
  // leaves room to add a fraction of a second without overflow.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  return unix_s > -kLimit && unix_s < kLimit;
}

// The fallback for a file whose name gives no start. A missing, non-text, unparsable or
// out-of-range value gives nothing, and the caller turns that into an error.
std::optional<UtcTime> start_from_attribute(const arrayfile::File& file) {
  const auto attribute = file.attribute("time_coverage_start");
  if (!attribute) return std::nullopt;
  const auto text = attribute->as_string();
  if (!text) return std::nullopt;
  auto parsed = corvane_core::parse_rfc3339_utc(corvane_core::trim_unicode_whitespace(*text));
  if (!parsed || !representable(parsed->unix_seconds)) return std::nullopt;
  return UtcTime(std::chrono::seconds(parsed->unix_seconds)) + std::chrono::nanoseconds(parsed->nanoseconds);
}

// A name that is not valid UTF-8 becomes empty. No start can be read from an empty name, so such a
// file depends on its start attribute, and its flashes carry an empty source name.
std::string file_name_text(const fs::path& path) {
  std::string name = path.filename().string();
  return corvane_core::is_valid_utf8(name) ? name : std::string();
}

// start + offset seconds, rounded half away from zero to whole nanoseconds, saturating.
UtcTime flash_time(UtcTime start, double offset_s) {
  // A flash whose offset is NaN or infinite is kept and takes the start time of its file.
  if (!std::isfinite(offset_s)) return start;
  const double ns = std::round(offset_s * 1e9);
  constexpr double kLimit = 9223372036854775807.0;  // 2^63 as a double
  std::int64_t d = 0;
  // The comparison includes the limit itself, because 2^63 does not fit a signed 64-bit integer
  // and casting it would be undefined.
  if (ns >= kLimit) {
    d = std::numeric_limits<std::int64_t>::max();
  } else if (ns <= -kLimit) {
    d = std::numeric_limits<std::int64_t>::min();
  } else {
    d = static_cast<std::int64_t>(ns);
  }
  std::int64_t sum = 0;
  // A sum overflows only when both terms have the same sign, so the sign of `d` tells which end to
  // clamp to.
  if (__builtin_add_overflow(start.time_since_epoch().count(), d, &sum)) {
    sum = d > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return UtcTime(std::chrono::nanoseconds(sum));
}

// The last dot decides and case is ignored: "a.NC" passes, "a.nc.tmp" does not, and a file named
// just ".nc" counts as having no extension.
bool has_nc_extension(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string_view ext = std::string_view(name).substr(dot + 1);
  return ext.size() == 2 && (ext[0] == 'n' || ext[0] == 'N') && (ext[1] == 'c' || ext[1] == 'C');
}

// The flashes' first-event offsets in seconds: the frame-time variable, else the one files written
// before it existed (2018 and early 2019) carry, whose units may be milliseconds; nothing when a file
// has neither.
LightningResult<std::optional<std::vector<double>>> read_flash_offsets_s(const arrayfile::File& file) {
  // The first variable that exists decides. If it cannot be read, the error is returned and the
  // older name is not tried.
  for (const std::string_view name :
       {std::string_view("flash_frame_time_offset_of_first_event"), std::string_view("flash_time_offset_of_first_event")}) {
    const auto variable = file.variable(name);
    if (!variable) continue;
    auto values = read_scaled_f64(file, name);
    if (!values) return std::unexpected(values.error());
    const arrayfile::Attribute* units = variable->attribute("units");
    const auto text = units == nullptr ? std::nullopt : units->as_string();
    // The division comes after scale and offset are applied, so 1500 becomes 1.5. Missing units,
    // or any other text, leave the values as seconds.
    if (text && corvane_core::ascii_lowercase(corvane_core::trim_unicode_whitespace(*text)).starts_with("milliseconds")) {
      for (double& v : *values) v /= 1000.0;
    }
    return std::optional<std::vector<double>>(std::move(*values));
  }
  return std::optional<std::vector<double>>();
}

}  // namespace

// The number is looked up in the system category, so code 2 on Linux reads "No such file or
// directory (os error 2)".
LightningError os_error(const std::error_code& code) {
  return LightningError(fmt::format("{} (os error {})", std::system_category().message(code.value()),
                                    code.value()));
}

// The result lies in (-180, 180]. For 190, fmod(370, 360) is 10, giving -170. For -190 the
// remainder is -10, raised to 350, giving 170. For 180 the remainder is 0, giving -180, which the
// last line turns into 180.
double wrap_lon(double x) {
  double r = std::fmod(x + 180.0, 360.0);
  if (r < 0) r += 360.0;
  r -= 180.0;
  return r == -180.0 ? 180.0 : r;
}

// The first setting found wins: the two directory settings are used as they are, while a home
// folder gets a fixed subfolder. With none of them the result is a relative path, which depends on
// the working directory.
fs::path default_glm_data_dir(const corvane_core::SettingLookup& lookup) {
  if (const auto v = lookup("CORVANE_GLM_DIR")) return fs::path(*v);
  if (const auto v = lookup("QVN_GLM_DIR")) return fs::path(*v);
  auto home = lookup("USERPROFILE");
  if (!home) home = lookup("HOME");
  if (home) return fs::path(*home) / "lightning-test" / "data" / "glm";
  return fs::path("glm");
}

// Works in a fixed order: undo the signed storage, compare with the fill value, then scale. The
// fill value is in stored units, so testing it after scaling would miss it. Filled and NaN entries
// come back as NaN, and the vector keeps its length.
LightningResult<std::vector<double>> read_scaled_f64(const arrayfile::File& file, std::string_view name) {
  const auto variable = file.variable(name);
  // `read_optional_f64` recognises this case by the words "variable not found", so the two texts
  // must change together.
  if (!variable) return std::unexpected(LightningError(fmt::format("variable not found: {}", name)));
  const double scale = numeric_attr(*variable, "scale_factor").value_or(1.0);
  const double offset = numeric_attr(*variable, "add_offset").value_or(0.0);
  const int unsigned_bits = unsigned_bits_of(*variable);
  // The satellite reads' rule gives the wrap of an unsigned view; the scaling stays in 64 bits here.
  const satellite::netcdf::ScaleRule rule(unsigned_bits, scale, offset, std::nullopt, std::nullopt);
  std::optional<double> fill = numeric_attr(*variable, "_FillValue");
  // The fill value gets the same shift as the data. With a wrap of 65536, a stored -1 and a fill
  // of -1 both become 65535 and still match.
  if (fill && *fill < 0) *fill += rule.wrap;
  auto values = variable->values_f64();
  if (!values) return std::unexpected(LightningError(values.error().message()));
  for (double& r : *values) {
    if (r < 0) r += rule.wrap;
    // Stored integers lie at least 1 apart, so the tolerance of 0.5 matches the fill value and not
    // its neighbours.
    if (std::isnan(r) || (fill && std::fabs(r - *fill) < 0.5)) {
      r = std::numeric_limits<double>::quiet_NaN();
    } else {
      r = r * scale + offset;
    }
  }
  return std::move(*values);
}

// Only a missing variable is replaced by NaN; any other read error is passed on. The result holds
// at least `count` values, padded with NaN when short but not cut when longer, so the caller can
// index up to `count`.
LightningResult<std::vector<double>> read_optional_f64(const arrayfile::File& file, std::string_view name,
                                                       std::size_t count) {
  auto values = read_scaled_f64(file, name);
  if (!values) {
    if (values.error().message().find("variable not found") == std::string::npos) {
      return std::unexpected(values.error());
    }
    return std::vector<double>(count, std::numeric_limits<double>::quiet_NaN());
  }
  if (values->size() < count) values->resize(count, std::numeric_limits<double>::quiet_NaN());
  return std::move(*values);
}

// Splits the name at underscores and reads the first part that starts with "s" and is long enough.
// "s20240601230450" gives year 2024, day 060, 12:30:45, and the last digit is ignored. Day 60 of a
// leap year is 1 January plus 59 days, so the result is 2024-02-29 12:30:45.
std::optional<UtcTime> glm_start_time_from_name(std::string_view name) {
  std::size_t begin = 0;
  while (begin <= name.size()) {
    std::size_t end = name.find('_', begin);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(begin, end - begin);
    // Fourteen characters cover the "s" and the thirteen digits read below, so each substr stays
    // inside the part.
    if (part.size() >= 14 && part[0] == 's') {
      const auto year = parse_field(part.substr(1, 4));
      const auto doy = parse_field(part.substr(5, 3));
      const auto hour = parse_field(part.substr(8, 2));
      const auto minute = parse_field(part.substr(10, 2));
      const auto second = parse_field(part.substr(12, 2));
      // A part of the right shape with bad digits ends the search; later parts are not tried.
      if (!year || !doy || !hour || !minute || !second) return std::nullopt;
      if (*hour < 0 || *hour > 23 || *minute < 0 || *minute > 59 || *second < 0 || *second > 59) {
        return std::nullopt;
      }
      using namespace std::chrono;
      const year_month_day jan1{std::chrono::year(*year), January, day(1)};
      if (!jan1.ok()) return std::nullopt;
      const int days_in_year = std::chrono::year(*year).is_leap() ? 366 : 365;
      // Day 366 is accepted in leap years only; otherwise it would slide into the next January.
      if (*doy < 1 || *doy > days_in_year) return std::nullopt;
      const sys_days date = sys_days(jan1) + days(*doy - 1);
      const std::int64_t unix_s = date.time_since_epoch().count() * 86'400 + *hour * 3600 + *minute * 60 + *second;
      // Checked in seconds, before the conversion to nanoseconds: a year such as 9999 is a valid
      // date but would overflow the clock.
      if (!representable(unix_s)) return std::nullopt;
      return UtcTime(std::chrono::seconds(unix_s));
    }
    if (end == name.size()) break;
    begin = end + 1;
  }
  return std::nullopt;
}

LightningResult<CollectedGlmFlashes> collect_glm_flashes(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(os_error(ec));
  std::vector<fs::path> paths;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;  // an entry that cannot be read ends nothing but the listing
    const fs::path path = folder / it->path().filename();
    if (!has_nc_extension(path)) continue;
    // A folder (or other non-file) named like a GLM file is no GLM file; passing it over keeps one
    // stray entry from ending the whole map.
    std::error_code type_ec;
    if (!fs::is_regular_file(path, type_ec)) continue;
    paths.push_back(path);
  }
  if (paths.empty()) {
    return std::unexpected(LightningError(fmt::format("no .nc GLM files found in {}", folder.string())));
  }
  // Directory order is unspecified, so sorting makes the order of flashes and skipped files
  // repeatable.
  std::stable_sort(paths.begin(), paths.end());

  CollectedGlmFlashes out;
  const varfile::NcOpenOptions options{67'108'864, 521, varfile::NcMetadataMode::Lossy};
  for (const fs::path& path : paths) {
    // A folder may hold hours of files: each is read only while no stop is asked for.
    if (corvane_core::interrupt_requested())
      return std::unexpected(LightningError(std::string(corvane_core::kInterruptedReason)));
    auto file = arrayfile::File::open_with_options(path.string(), options);
    if (!file) return std::unexpected(LightningError(file.error().message()));
    auto lat = read_scaled_f64(*file, "flash_lat");
    if (!lat) return std::unexpected(lat.error());
    auto lon = read_scaled_f64(*file, "flash_lon");
    if (!lon) return std::unexpected(lon.error());
    auto offset = read_flash_offsets_s(*file);
    if (!offset) return std::unexpected(offset.error());
    if (!*offset) {
      out.skipped.push_back(SkippedGlmFile{file_name_text(path), "no flash time variable"});
      continue;
    }
    // The arrays may differ in length: with 100 latitudes, 100 longitudes and 98 offsets, the
    // first 98 flashes are used.
    const std::size_t n = std::min({lat->size(), lon->size(), (*offset)->size()});
    // A file without flashes is passed over before its start is needed, so it cannot fail for lack
    // of one. It is not listed as skipped.
    if (n == 0) continue;
    auto energy = read_optional_f64(*file, "flash_energy", n);
    if (!energy) return std::unexpected(energy.error());
    auto area = read_optional_f64(*file, "flash_area", n);
    if (!area) return std::unexpected(area.error());
    const std::string name = file_name_text(path);
    std::optional<UtcTime> start = glm_start_time_from_name(name);
    if (!start) start = start_from_attribute(*file);
    if (!start) {
      return std::unexpected(
          LightningError(fmt::format("could not resolve GLM file start time from {}", path.string())));
    }
    const std::size_t before = out.flashes.size();
    for (std::size_t i = 0; i < n; ++i) {
      // Filled positions arrive as NaN, and a flash without a position is dropped.
      if (!std::isfinite((*lat)[i]) || !std::isfinite((*lon)[i])) continue;
      GlmFlash flash;
      flash.lat = (*lat)[i];
      flash.lon = wrap_lon((*lon)[i]);
      // A missing energy or area leaves its field unset and does not cost the flash.
      if (std::isfinite((*energy)[i])) flash.energy_j = (*energy)[i];
      if (std::isfinite((*area)[i])) flash.area_m2 = (*area)[i];
      flash.time_utc = flash_time(*start, (**offset)[i]);
      flash.source_file = name;
      // The flashes are not sorted by time, so the earliest and latest are tracked across all
      // files.
      if (!out.first_time || flash.time_utc < *out.first_time) out.first_time = flash.time_utc;
      if (!out.last_time || flash.time_utc > *out.last_time) out.last_time = flash.time_utc;
      out.flashes.push_back(std::move(flash));
    }
    // Counts only files that gave at least one flash, not every file opened.
    if (out.flashes.size() > before) ++out.file_count;
  }
  // An empty result is an error, so the list of skipped files reaches the caller only when some
  // flash was found.
  if (out.flashes.empty()) {
    return std::unexpected(LightningError(fmt::format("no GLM flashes parsed from {}", folder.string())));
  }
  return out;
}

LightningResult<CollectedGlmFlashes> collect_glm_lightning_flashes(const fs::path& folder) {
  return collect_glm_flashes(folder);
}

}  // namespace corvane_products::lightning
