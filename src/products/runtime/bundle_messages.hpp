#pragma once
// Message search and north-up unpacking shared by the surface and pressure bundle decodes.
//
// Every grid leaves here with rows from north to south (rows scanning south to north are
// reversed) and each row starting at its longitude wrap point: longitudes above 180 are folded
// down by 360 and a row is rotated left past its first decreasing step, so a 0..360 global row
// starts at -180 (a value at exactly 180 stays 180). Rows without such a step, such as those of
// projected regional grids, keep their order.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "grib/message.hpp"
#include "products/runtime/field_records.hpp"
#include "products/runtime/grid_crop.hpp"
#include "products/runtime/runtime_error.hpp"

namespace corvane_products {

using fieldcodec::grib2::parser::Grib2Message;

// A message matches when the four numbers are equal and, with a value, its first fixed surface
// value lies within 0.25 of it (level units of the message: m for type 103, Pa for 100 and 108).
struct MessageSelector {
  std::uint8_t discipline = 0;
  std::uint8_t category = 0;
  std::uint8_t number = 0;
  std::uint8_t surface_type = 0;
  std::optional<double> value;

  bool matches(const Grib2Message& message) const;
};

// The first matching message in file order, or "missing GRIB message for requested candidates".
std::expected<const Grib2Message*, RuntimeError> find_message(std::span<const Grib2Message> messages,
                                                              const MessageSelector& selector);
// The selector with its value first, then with any value.
const Grib2Message* find_message_value_then_any(std::span<const Grib2Message> messages,
                                                MessageSelector selector);

// The row rotations of each distinct grid, computed once per decode; safe to share between the
// threads of one decode.
class RowAligner {
 public:
  // Values of one message in north-up, wrap-point-first order.
  std::expected<std::vector<double>, RuntimeError> unpack(const Grib2Message& message);

  // Records the rotations of a grid already placed elsewhere.
  void remember(const fieldcodec::grib2::grid::GridDefinition& grid, std::vector<std::uint32_t> shifts);

  // The same values written north-up straight into `out`, cut to the window when one is given
  // (with the message's own nx), in one pass. Returns the number of values the aligned (and cut)
  // field has; when that differs from out.size() nothing useful was written.
  std::expected<std::size_t, RuntimeError> unpack_into(const Grib2Message& message, std::span<double> out,
                                                       const std::optional<GridCropWindow>& window);

 private:
  struct Entry {
    fieldcodec::grib2::grid::GridDefinition grid;
    std::shared_ptr<const std::vector<std::uint32_t>> shifts;  // per row; empty: leave rows alone
  };
  std::shared_ptr<const std::vector<std::uint32_t>> shifts_for(
      const fieldcodec::grib2::grid::GridDefinition& grid);

  std::mutex mutex_;
  std::vector<Entry> entries_;
};

std::expected<std::vector<double>, RuntimeError> unpack_message_normalized(const Grib2Message& message);

// The grid part of a surface decode.
struct SurfaceGrid {
  std::vector<double> lat_deg;
  std::vector<double> lon_deg;
  std::optional<GridProjection> projection;
  std::uint64_t nx = 0;
  std::uint64_t ny = 0;
};

SurfaceGrid decode_surface_grid_from_sample(const Grib2Message& message);
// The same, leaving the grid's row rotations with `aligner` so that the decode's unpacking does
// not place the grid a second time.
SurfaceGrid decode_surface_grid_from_sample(const Grib2Message& message, RowAligner& aligner);

// u and v decoded from a grid whose components run along its own axes (Lambert and
// polar-stereographic grids that say so) turned in place to east and north, with the longitudes
// of the same points in the same order; u and v of every other grid are left alone. Returns
// whether they were turned.
bool turn_winds_to_earth(const fieldcodec::grib2::grid::GridDefinition& grid, std::span<const double> lon_deg,
                         std::span<double> u, std::span<double> v);

// The file's messages, or the decoder's parse error unchanged.
std::expected<fieldcodec::grib2::parser::Grib2File, RuntimeError> parse_grib2(
    std::span<const std::uint8_t> bytes);

}  // namespace corvane_products
