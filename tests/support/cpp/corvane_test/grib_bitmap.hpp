#pragma once
// GRIB2 files with points taken away: a copy of a real file in which chosen messages have no value over
// chosen points, marked by a section-6 bitmap as a producer marks the points it has nothing for. The
// values kept are written again as 64-bit IEEE floats, so every other point decodes to the very value
// the original gave it; the other messages are copied octet for octet. The tests of inputs without
// values make their fixtures with it at run time from the committed files.

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "grib/grid.hpp"
#include "grib/message.hpp"
#include "grib/unpack.hpp"

namespace corvane_test {

struct GribPointsMissing {
  // The messages that lose the points, by their parsed field.
  std::function<bool(const fieldcodec::grib2::Grib2Message&)> message;
  // The points, by latitude and longitude in degrees (longitude as the grid gives it).
  std::function<bool(double lat, double lon)> point;
};

namespace grib_bitmap_detail {

inline std::uint64_t be(std::span<const std::uint8_t> b, std::size_t at, int octets) {
  std::uint64_t v = 0;
  for (int k = 0; k < octets; ++k) v = (v << 8) | b[at + k];
  return v;
}

inline void put(std::vector<std::uint8_t>& out, std::uint64_t v, int octets) {
  for (int k = octets - 1; k >= 0; --k) out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
}

// One message whose points `missing` selects (and those it already lacked) are absent.
inline std::vector<std::uint8_t> with_bitmap(std::span<const std::uint8_t> message,
                                             const std::vector<double>& values,
                                             const std::vector<bool>& missing) {
  std::vector<double> kept;
  std::vector<std::uint8_t> bits((values.size() + 7) / 8, 0);
  for (std::size_t k = 0; k < values.size(); ++k) {
    if (missing[k] || std::isnan(values[k])) continue;
    kept.push_back(values[k]);
    bits[k / 8] |= static_cast<std::uint8_t>(0x80U >> (k % 8));
  }
  std::vector<std::uint8_t> out(message.begin(), message.begin() + 16);
  // Sections 1 to 4 as they are; 5, 6 and 7 written anew.
  std::size_t at = 16;
  while (at + 4 <= message.size() && be(message, at, 4) != 0x37373737) {
    const auto length = static_cast<std::size_t>(be(message, at, 4));
    if (length < 5 || at + length > message.size())
      throw std::runtime_error("GRIB2 section overruns its message");
    if (message[at + 4] < 5) out.insert(out.end(), message.begin() + at, message.begin() + at + length);
    at += length;
  }
  put(out, 12, 4);
  out.push_back(5);
  put(out, kept.size(), 4);
  put(out, 4, 2);    // IEEE floating point
  out.push_back(2);  // 64 bits
  put(out, 6 + bits.size(), 4);
  out.push_back(6);
  out.push_back(0);  // a bitmap follows
  out.insert(out.end(), bits.begin(), bits.end());
  put(out, 5 + 8 * kept.size(), 4);
  out.push_back(7);
  for (const double v : kept) put(out, std::bit_cast<std::uint64_t>(v), 8);
  out.insert(out.end(), {'7', '7', '7', '7'});
  for (int k = 0; k < 8; ++k)
    out[8 + k] = static_cast<std::uint8_t>(std::uint64_t(out.size()) >> (56 - 8 * k));
  return out;
}

}  // namespace grib_bitmap_detail

// `bytes` (GRIB2 messages back to back) with the points `missing.point` selects absent from every
// message `missing.message` selects. `blanked`, when given, counts the points taken away over all
// messages. Throws std::runtime_error for a selected message it cannot read.
inline std::vector<std::uint8_t> grib_with_points_missing(std::span<const std::uint8_t> bytes,
                                                          const GribPointsMissing& missing,
                                                          std::size_t* blanked = nullptr) {
  namespace g = fieldcodec::grib2;
  std::vector<std::uint8_t> out;
  std::size_t at = 0;
  if (blanked) *blanked = 0;
  while (at + 16 <= bytes.size()) {
    if (grib_bitmap_detail::be(bytes, at, 4) != 0x47524942 || bytes[at + 7] != 2)
      throw std::runtime_error("not a GRIB2 message at octet " + std::to_string(at));
    const auto length = static_cast<std::size_t>(grib_bitmap_detail::be(bytes, at + 8, 8));
    if (length < 16 || at + length > bytes.size())
      throw std::runtime_error("GRIB2 message overruns the file");
    const auto message = bytes.subspan(at, length);
    at += length;
    auto parsed = g::Grib2File::from_bytes(message);
    if (!parsed || parsed->messages.size() != 1 || !missing.message(parsed->messages.front())) {
      out.insert(out.end(), message.begin(), message.end());
      continue;
    }
    const g::Grib2Message& field = parsed->messages.front();
    auto values = g::unpack::unpack_message(field);
    if (!values) throw std::runtime_error("cannot unpack a GRIB2 message to take points from");
    const auto where = g::grid::grid_latlon(field.grid);
    if (where.lat.size() != values->size()) throw std::runtime_error("GRIB2 message without coordinates");
    std::vector<bool> absent(values->size());
    for (std::size_t k = 0; k < values->size(); ++k) {
      absent[k] = missing.point(where.lat[k], where.lon[k]);
      if (blanked && absent[k] && !std::isnan((*values)[k])) ++*blanked;
    }
    const auto copy = grib_bitmap_detail::with_bitmap(message, *values, absent);
    out.insert(out.end(), copy.begin(), copy.end());
  }
  return out;
}

}  // namespace corvane_test
