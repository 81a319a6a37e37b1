#include "products/windowed/windowed_decode.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include "core/interrupt.hpp"
#include "grib/message.hpp"
#include "grib/unpack.hpp"
#include "products/runtime/bundle_messages.hpp"

namespace corvane_products::windowed {
namespace {

using fieldcodec::grib2::parser::Grib2File;
using fieldcodec::grib2::parser::Grib2Message;

constexpr std::uint8_t kUnitHour = 1;
constexpr std::uint32_t kWindowLimit = 65536;  // window lengths are u16

bool near(double value, double target) {
  return std::fabs(value - target) < 0.25;
}

// The unit a message states its time range in: the statistical range's own unit when the
// template has one, else the forecast-time unit.
std::uint8_t hour_unit(const Grib2Message& message) {
  return message.product.statistical_time_unit.value_or(message.product.time_unit);
}

// The statistical range length in whole hours when it is stated in hours and fits a window.
std::optional<std::uint16_t> hourly_window(const Grib2Message& message) {
  const auto& length = message.product.statistical_time_length;
  if (hour_unit(message) != kUnitHour || !length || *length >= kWindowLimit) return std::nullopt;
  return static_cast<std::uint16_t>(*length);
}

// An accumulation length in hours, converting the other time units of code table 4.4 when that
// gives whole hours; none when it does not (or the unit is not a time unit).
std::optional<std::uint16_t> accumulation_hours(std::uint8_t unit, std::uint32_t length) {
  std::uint64_t hours = 0;
  switch (unit) {
    case 0:  // minute
      if (length % 60 != 0) return std::nullopt;
      hours = length / 60;
      break;
    case 1:
      hours = length;
      break;
    case 2:  // day
      hours = std::uint64_t{length} * 24;
      break;
    case 10:  // 3 hours
      hours = std::uint64_t{length} * 3;
      break;
    case 11:  // 6 hours
      hours = std::uint64_t{length} * 6;
      break;
    case 12:  // 12 hours
      hours = std::uint64_t{length} * 12;
      break;
    case 13:  // second
      if (length % 3600 != 0) return std::nullopt;
      hours = length / 3600;
      break;
    default:
      return std::nullopt;
  }
  if (hours >= kWindowLimit) return std::nullopt;
  return static_cast<std::uint16_t>(hours);
}

// The row rotations of the grids met, kept for the process: every hour of a run repeats its grid, and
// placing a large projected grid costs more than unpacking one of its fields.
RowAligner& aligner() {
  static RowAligner shared;
  return shared;
}

// Values north-up, each row from the grid's wrap point, as the lanes' grids (the batch geometry
// among them) are laid out: a global grid stored from 0 degrees east is drawn from the date line.
std::expected<std::vector<double>, std::string> unpack(const Grib2Message& message) {
  auto values = aligner().unpack(message);
  if (!values) return std::unexpected(values.error().message());
  return std::move(*values);
}

// The outcomes of `count` unpacks, each on the pool: an hour's fields are independent messages.
template <class Unpack>
std::vector<std::expected<std::vector<double>, std::string>> unpack_all(std::size_t count, Unpack unpack_one) {
  std::vector<std::expected<std::vector<double>, std::string>> out(count);
  tbb::parallel_for(std::size_t{0}, count, [&](std::size_t i) {
    corvane_core::stop_if_interrupted();
    out[i] = unpack_one(i);
  });
  return out;
}

WindowedGrid grid_of(const Grib2Message& message, std::size_t points) {
  const auto& g = message.grid;
  WindowedGrid out;
  out.template_number = g.template_number;
  out.ni = g.ni;
  out.nj = g.nj;
  out.scanning_mode = g.scanning_mode;
  out.points = points;
  out.la1 = g.la1;
  out.lo1 = g.lo1;
  out.la2 = g.la2;
  out.lo2 = g.lo2;
  out.dx = g.dx;
  out.dy = g.dy;
  out.lad = g.lad;
  out.lov = g.lov;
  out.latin1 = g.latin1;
  out.latin2 = g.latin2;
  return out;
}

// Holds the fields of one hour to the grid of the first taken: a record has one grid.
class GridOfHour {
 public:
  std::optional<std::string> take(const Grib2Message& message, std::size_t points) {
    WindowedGrid grid = grid_of(message, points);
    if (!grid_) {
      grid_ = std::move(grid);
      return std::nullopt;
    }
    if (grid == *grid_) return std::nullopt;
    return fmt::format("fields of one subset lie on different grids ({} and {})", describe_grid(*grid_),
                       describe_grid(grid));
  }
  WindowedGrid grid() const { return grid_.value_or(WindowedGrid{}); }

 private:
  std::optional<WindowedGrid> grid_;
};

std::expected<Grib2File, std::string> parse(std::span<const std::uint8_t> bytes) {
  // The messages borrow their data octets from `bytes`, which outlives every use here.
  auto file = Grib2File::from_bytes_borrowed(bytes);
  if (!file) return std::unexpected(file.error().message());
  return std::move(*file);
}

// The messages the three field kinds take from a file, in file order: `window` answers a message's
// window length, nothing to skip it, or the hour's failure text.
struct Taken {
  const Grib2Message* message;
  std::uint16_t length;
};
struct Walk {
  std::vector<Taken> taken;
  std::optional<std::string> window_failure;  // after every message taken before it
};

template <class Select, class Window>
Walk walk_fields(const Grib2File& file, Select select, Window window) {
  Walk out;
  std::set<std::uint16_t> lengths;
  for (const auto& message : file.messages) {
    if (!select(message)) continue;
    std::expected<std::optional<std::uint16_t>, std::string> length = window(message);
    if (!length) {
      out.window_failure = std::move(length.error());
      break;
    }
    if (!*length || !lengths.insert(**length).second) continue;
    out.taken.push_back({&message, **length});
  }
  return out;
}

// The grid a decode records for `message`: its grid definition with the count of values its
// unpacking gives, told from the headers without unpacking. That count, not section 3's, is what
// the record holds: a damaged file whose data section holds fewer values than section 3 states
// decodes to those, and a record written from it must match it on the next run. Where only
// unpacking could tell the count (image packing without a bitmap) it is left to the record (0).
// Nothing when the grid has no point count: the decode fails.
std::optional<WindowedGrid> stated_grid_of(const Grib2Message& message) {
  if (!fieldcodec::grib2::unpack::point_count(message.grid)) return std::nullopt;
  const auto values = fieldcodec::grib2::unpack::unpacked_count(message);
  return grid_of(message, static_cast<std::size_t>(values.value_or(0)));
}

// The grid a decode by the walk would record: that of the first message taken; nothing when the
// bytes are no file or the decode would take no field.
template <class Select, class Window>
std::optional<WindowedGrid> fields_grid(std::span<const std::uint8_t> bytes, Select select, Window window) {
  auto file = parse(bytes);
  if (!file) return std::nullopt;
  const Walk walk = walk_fields(*file, select, window);
  if (walk.taken.empty()) return std::nullopt;
  return stated_grid_of(*walk.taken.front().message);
}

// The decode shared by the three field kinds. The messages taken are unpacked side by side; their
// outcomes are then judged in file order, so the hour fails with the text the first failing message
// gives.
template <class Record, class Select, class Window>
std::expected<Record, std::string> decode_fields(std::span<const std::uint8_t> bytes, Select select,
                                                 Window window, std::string_view no_fields) {
  auto file = parse(bytes);
  if (!file) return std::unexpected(std::move(file.error()));
  auto [taken, window_failure] = walk_fields(*file, select, window);
  const auto values = unpack_all(taken.size(), [&](std::size_t i) { return unpack(*taken[i].message); });
  Record record;
  GridOfHour grid;
  for (std::size_t i = 0; i < taken.size(); ++i) {
    if (!values[i]) return std::unexpected(std::move(values[i].error()));
    if (auto other = grid.take(*taken[i].message, values[i]->size())) return std::unexpected(std::move(*other));
    record.fields.push_back({taken[i].length, std::move(*values[i])});
  }
  if (window_failure) return std::unexpected(std::move(*window_failure));
  if (record.fields.empty()) return std::unexpected(std::string(no_fields));
  record.identity.grid = grid.grid();
  std::stable_sort(record.fields.begin(), record.fields.end(),
                   [](const auto& a, const auto& b) { return a.window_hours < b.window_hours; });
  return record;
}

using WindowAnswer = std::expected<std::optional<std::uint16_t>, std::string>;

// The kind rules: which messages each kind selects, and the window length it gives each.
bool selects_apcp(const Grib2Message& m) {
  return m.discipline == 0 && m.product.parameter_category == 1 && m.product.parameter_number == 8 &&
         m.product.first_surface_type == 1;
}
auto apcp_window(std::uint16_t hour) {
  return [hour](const Grib2Message& m) -> WindowAnswer {
    const auto& length = m.product.statistical_time_length;
    if (!length) return std::optional<std::uint16_t>(hour);
    return accumulation_hours(hour_unit(m), *length);
  };
}
bool selects_uh(const Grib2Message& m) {
  const auto& p = m.product;
  return p.parameter_category == 7 && (p.parameter_number == 15 || p.parameter_number == 199) &&
         (p.first_surface_type == 103 || p.first_surface_type == 118) && near(p.first_surface_value, 5000.0);
}
WindowAnswer uh_window(const Grib2Message& m) {
  auto length = hourly_window(m);
  if (!length) return std::unexpected(std::string(kUhMissingWindow));
  return length;
}
bool selects_wind10m(const Grib2Message& m) {
  const auto& p = m.product;
  return m.discipline == 0 && p.parameter_category == 2 && p.parameter_number == 1 &&
         p.first_surface_type == 103 && near(p.first_surface_value, 10.0);
}
WindowAnswer wind10m_window(const Grib2Message& m) {
  return hourly_window(m);
}

// The last message of each 2 m quantity (temperature, relative humidity, dewpoint): the one that wins.
std::array<const Grib2Message*, 3> last_snapshot_messages(const Grib2File& file) {
  std::array<const Grib2Message*, 3> last{};
  for (const auto& message : file.messages) {
    const auto& p = message.product;
    if (message.discipline != 0 || p.first_surface_type != 103 || !near(p.first_surface_value, 2.0)) continue;
    if (p.parameter_category == 0 && p.parameter_number == 0) last[0] = &message;
    if (p.parameter_category == 1 && p.parameter_number == 1) last[1] = &message;
    if (p.parameter_category == 0 && p.parameter_number == 6) last[2] = &message;
  }
  return last;
}

}  // namespace

std::expected<HrrrApcpDecode, std::string> decode_apcp_hour(std::span<const std::uint8_t> bytes,
                                                            std::uint16_t hour) {
  return decode_fields<HrrrApcpDecode>(bytes, selects_apcp, apcp_window(hour), kNoApcpFields);
}

std::expected<HrrrUhDecode, std::string> decode_uh_hour(std::span<const std::uint8_t> bytes) {
  return decode_fields<HrrrUhDecode>(bytes, selects_uh, uh_window, kNoUhFields);
}

std::expected<HrrrWind10mMaxDecode, std::string> decode_wind10m_hour(std::span<const std::uint8_t> bytes) {
  return decode_fields<HrrrWind10mMaxDecode>(bytes, selects_wind10m, wind10m_window, kNoWindFields);
}

std::expected<HrrrSurfaceSnapshotDecode, std::string> decode_surface_snapshot_hour(
    std::span<const std::uint8_t> bytes) {
  auto file = parse(bytes);
  if (!file) return std::unexpected(std::move(file.error()));
  // The last message of each quantity wins, so only that one is unpacked.
  const std::array<const Grib2Message*, 3> last = last_snapshot_messages(*file);
  if (std::ranges::all_of(last, [](const Grib2Message* m) { return m == nullptr; })) {
    return std::unexpected(std::string(kNoSnapshotFields));
  }
  HrrrSurfaceSnapshotDecode record;
  GridOfHour grid;
  std::optional<std::vector<double>>* slots[] = {&record.temperature_2m, &record.relative_humidity_2m,
                                                 &record.dewpoint_2m};
  auto values = unpack_all(last.size(), [&](std::size_t i) -> std::expected<std::vector<double>, std::string> {
    if (last[i] == nullptr) return std::vector<double>{};
    return unpack(*last[i]);
  });
  for (std::size_t i = 0; i < last.size(); ++i) {
    if (last[i] == nullptr) continue;
    if (!values[i]) return std::unexpected(std::move(values[i].error()));
    if (auto other = grid.take(*last[i], values[i]->size())) return std::unexpected(std::move(*other));
    *slots[i] = std::move(*values[i]);
  }
  record.identity.grid = grid.grid();
  return record;
}

std::optional<WindowedGrid> apcp_hour_grid(std::span<const std::uint8_t> bytes, std::uint16_t hour) {
  return fields_grid(bytes, selects_apcp, apcp_window(hour));
}

std::optional<WindowedGrid> uh_hour_grid(std::span<const std::uint8_t> bytes) {
  return fields_grid(bytes, selects_uh, uh_window);
}

std::optional<WindowedGrid> wind10m_hour_grid(std::span<const std::uint8_t> bytes) {
  return fields_grid(bytes, selects_wind10m, wind10m_window);
}

std::optional<WindowedGrid> surface_snapshot_hour_grid(std::span<const std::uint8_t> bytes) {
  auto file = parse(bytes);
  if (!file) return std::nullopt;
  for (const Grib2Message* message : last_snapshot_messages(*file)) {
    if (message != nullptr) return stated_grid_of(*message);
  }
  return std::nullopt;
}

}  // namespace corvane_products::windowed
