// Assembles small GRIB2 messages section by section for tests. Octet numbers are 1-based within
// a section, as the WMO tables count them.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace gribtest {

using Octets = std::vector<std::uint8_t>;

// One section of a given total length, zero filled, with its length and number in octets 1-5.
class Section {
 public:
  // The length counts the five header octets too; anything shorter than 5 throws from `at()` while
  // the header is written.
  Section(std::uint8_t number, std::size_t length) : b_(length, 0) {
    u32(1, static_cast<std::uint32_t>(length));
    u8(5, number);
  }
  Section& u8(std::size_t octet, std::uint8_t v) {
    // The setters all end up here, so a field that runs past the section throws instead of growing
    // it. Octet 0 wraps to a huge index and throws as well.
    b_.at(octet - 1) = v;
    return *this;
  }
  Section& u16(std::size_t octet, std::uint16_t v) {
    u8(octet, v >> 8);
    return u8(octet + 1, v & 0xff);
  }
  Section& u32(std::size_t octet, std::uint32_t v) {
    // Most significant byte first: the shifts are 24, 16, 8 and 0, so 0x01020304 is stored as 01
    // 02 03 04.
    for (int k = 0; k < 4; ++k) u8(octet + k, static_cast<std::uint8_t>(v >> (24 - 8 * k)));
    return *this;
  }
  Section& u64(std::size_t octet, std::uint64_t v) {
    u32(octet, static_cast<std::uint32_t>(v >> 32));
    return u32(octet + 4, static_cast<std::uint32_t>(v));
  }
  // 32-bit sign-and-magnitude.
  Section& sm32(std::size_t octet, std::int32_t v) {
    // Widened to 64 bits before negating, since the lowest 32-bit value has no positive
    // counterpart. -5 has magnitude 5 and is stored as 0x80000005, not as two's complement.
    const std::uint32_t mag = static_cast<std::uint32_t>(v < 0 ? -static_cast<std::int64_t>(v) : v);
    return u32(octet, (v < 0 ? 0x80000000u : 0u) | mag);
  }
  // 16-bit sign-and-magnitude.
  Section& sm16(std::size_t octet, std::int16_t v) {
    const auto mag = static_cast<std::uint16_t>(v < 0 ? -v : v);
    return u16(octet, static_cast<std::uint16_t>((v < 0 ? 0x8000u : 0u) | mag));
  }
  Section& f32(std::size_t octet, float v) { return u32(octet, std::bit_cast<std::uint32_t>(v)); }
  Section& bytes(std::size_t octet, const Octets& v) {
    for (std::size_t k = 0; k < v.size(); ++k) u8(octet + k, v[k]);
    return *this;
  }
  const Octets& octets() const { return b_; }
  // Lets a `Section` stand directly in the lists given to `message` and `concat`, which take
  // `Octets`; the list holds copies, so later changes to the section do not reach the message.
  operator const Octets&() const { return b_; }

 private:
  Octets b_;
};

// A whole message: section 0, the given sections, "7777".
inline Octets message(std::initializer_list<Octets> sections, std::uint8_t discipline = 0,
                      std::uint8_t edition = 2) {
  // The last eight zeros hold the place of the total length, which is known only once the sections
  // and the end marker are in.
  Octets out = {'G', 'R', 'I', 'B', 0, 0, discipline, edition, 0, 0, 0, 0, 0, 0, 0, 0};
  for (const auto& s : sections) out.insert(out.end(), s.begin(), s.end());
  out.insert(out.end(), {'7', '7', '7', '7'});
  const std::uint64_t len = out.size();
  // The length covers the whole message, including section 0 and "7777". With no sections it is 16
  // + 4 = 20, so `out[15]` becomes 20 and the seven bytes before it stay zero.
  for (int k = 0; k < 8; ++k) out[8 + k] = static_cast<std::uint8_t>(len >> (56 - 8 * k));
  return out;
}

inline Octets concat(std::initializer_list<Octets> parts) {
  Octets out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Octets text(std::string_view s) {
  return Octets(s.begin(), s.end());
}

inline Section sec1(std::uint16_t year, std::uint8_t month, std::uint8_t day, std::uint8_t hour = 0,
                    std::uint8_t minute = 0, std::uint8_t second = 0) {
  Section s(1, 21);
  s.u16(13, year).u8(15, month).u8(16, day).u8(17, hour).u8(18, minute).u8(19, second);
  return s;
}

// Template 3.0 with angles in millionths of a degree (basic angle 0).
inline Section sec3_latlon(std::uint32_t ni, std::uint32_t nj, double la1, double lo1, double la2, double lo2,
                           std::uint8_t scanning = 0) {
  Section s(3, 72);
  s.u32(7, ni * nj).u16(13, 0).u8(15, 6).u32(31, ni).u32(35, nj);
  // Degrees are scaled to millionths and the rest is cut off by the cast: 40.5 becomes 40500000,
  // and -40.5 the same magnitude with the sign bit set.
  s.sm32(47, static_cast<std::int32_t>(la1 * 1e6)).sm32(51, static_cast<std::int32_t>(lo1 * 1e6));
  s.sm32(56, static_cast<std::int32_t>(la2 * 1e6)).sm32(60, static_cast<std::int32_t>(lo2 * 1e6));
  s.u8(72, scanning);
  return s;
}

// Section 4 of a template with the common fields of template 4.0 at their positions.
inline Section sec4(std::uint16_t tmpl, std::size_t length, std::uint8_t category = 0,
                    std::uint8_t number = 0, std::uint8_t surface = 1, std::uint8_t scale = 0,
                    std::uint32_t value = 0) {
  Section s(4, length);
  s.u16(8, tmpl);
  // The last field fills octets 25 to 28, so a shorter section would throw. Below 28 only the
  // template number is set, which lets a test build a truncated section.
  if (length >= 28)
    s.u8(10, category)
        .u8(11, number)
        .u8(12, 2)
        .u8(18, 1)
        .u32(19, 6)
        .u8(23, surface)
        .u8(24, scale)
        .u32(25, value);
  return s;
}

// Simple packing (template 5.0 by default).
inline Section sec5_simple(std::uint32_t count, float r, std::int16_t e, std::int16_t d, std::uint8_t bits,
                           std::uint16_t tmpl = 0, std::size_t length = 21) {
  Section s(5, length);
  s.u32(6, count).u16(10, tmpl);
  // These fields end at octet 20. A shorter section keeps just the count and template number, and
  // needs at least 11 octets for those; at the default length octet 21 stays zero.
  if (length >= 20) s.f32(12, r).sm16(16, e).sm16(18, d).u8(20, bits);
  return s;
}

inline Section sec6(std::uint8_t indicator, const Octets& bits = {}) {
  // The bitmap starts at octet 7, after the five header octets and the indicator. Without bits the
  // section is 6 octets long and `bytes` writes nothing.
  Section s(6, 6 + bits.size());
  s.u8(6, indicator).bytes(7, bits);
  return s;
}

inline Section sec7(const Octets& data) {
  // The data follows the header directly, from octet 6, so three data bytes make a section of 8
  // octets.
  Section s(7, 5 + data.size());
  s.bytes(6, data);
  return s;
}

}  // namespace gribtest
