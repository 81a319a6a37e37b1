/*
 * Walks a buffer of GRIB2 messages and collects one Grib2Message for each product definition
 * found. parse_buffer locates a message, checks its indicator section and passes each section to
 * its handler, which fills a MessageState. A field opens at section 4 and is closed by the next
 * section 4, the next section 3 or the end of the message, so sections 5 to 7 attach to the field
 * opened before them. Grid, discipline and reference time carry over from field to field, while
 * packing, bitmap and data start afresh. An error from a handler ends the whole parse, and fields
 * already gathered are not returned.
 */
#include "grib/message.hpp"

#include <algorithm>
#include <cassert>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "grib/unpack_detail.hpp"

namespace fieldcodec::grib2::parser {

namespace {

std::unexpected<GribError> parse_error(std::string text) {
  return std::unexpected<GribError>(GribError::Parse{std::move(text)});
}

bool is_leap(unsigned y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

bool valid_date(unsigned y, unsigned m, unsigned d) {
  static constexpr unsigned days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked before it indexes the table. 2024-02-29 passes with a limit of 29, while
  // 1900-02-29 fails because 1900 is not a leap year.
  if (m < 1 || m > 12 || d < 1) return false;
  unsigned limit = days[m - 1] + ((m == 2 && is_leap(y)) ? 1u : 0u);
  return d <= limit;
}

bool valid_time(unsigned h, unsigned mi, unsigned s) {
  // A second of 60 is refused, so a leap second does not count as a valid time.
  return h <= 23 && mi <= 59 && s <= 59;
}

// Scale-factor octet of a fixed surface or probability limit. Producers write negative factors
// both as two's complement (0xFF = -1) and, as the WMO tables define them, as sign-and-magnitude
// (0x82 = -2: JMA, CMC). Each reading gives the other's small factors absurd magnitudes (10^126),
// so the octet is read in the form that gives the small magnitude: 0xC0-0xFF as two's complement
// (-64..-1), 0x80-0xBF as sign-and-magnitude (-0..-63).
int scale_factor(std::uint8_t octet) {
  if (octet < 0x80) return octet;
  if (octet >= 0xC0) return static_cast<int>(octet) - 256;
  return -static_cast<int>(octet & 0x7f);
}

// v / 10^s for s >= 0, v * 10^-s otherwise.
double unscale(std::uint8_t scale_octet, std::uint32_t value) {
  const int s = scale_factor(scale_octet);
  const double v = static_cast<double>(value);
  // Both branches raise ten to a non-negative power, which a double holds exactly for small
  // exponents, where 10^-2 would already be rounded. Octet 2 with value 8500 gives 85, and octet
  // 0xFE with value 850 gives 85000.
  return s >= 0 ? v / std::pow(10.0, s) : v * std::pow(10.0, -s);
}

// The state of one message while its sections are walked.
struct MessageState {
  std::uint8_t discipline = 0;
  DateTime reference_time{};
  GridDefinition grid{};
  // Holds a value exactly while a field is open, that is, from its section 4 until emit.
  std::optional<ProductDefinition> pending;
  DataRepresentation drs{};
  std::shared_ptr<const Bitmap> bitmap;
  // The last bitmap stored in this message. It outlives emit so that a later section 6 can refer
  // back to it.
  std::shared_ptr<const Bitmap> recent_bitmap;
  std::vector<std::uint8_t> data;
  // Used in place of `data` when `borrow` is set: a view of the caller's buffer rather than a
  // copy.
  Bytes borrowed_data;
  bool borrow = false;
  std::vector<Grib2Message> fields;

  // Requires an open field, since `pending` is dereferenced unchecked. Discipline, time and grid
  // are copied because later fields of the message may reuse them. The rest is moved out or reset,
  // so a field that lacks a section 5, 6 or 7 of its own cannot pick up the previous field's.
  void emit() {
    Grib2Message m;
    m.discipline = discipline;
    m.reference_time = reference_time;
    m.grid = grid;
    m.product = std::move(*pending);
    m.data_representation = std::move(drs);
    m.bitmap = bitmap;
    m.raw_data = std::move(data);
    m.borrowed_data = borrowed_data;
    fields.push_back(std::move(m));
    pending.reset();
    data = {};
    borrowed_data = {};
    bitmap.reset();
    drs = DataRepresentation{};
  }
};

std::expected<void, GribError> handle_section1(Bytes s, MessageState& st) {
  // Nineteen octets reach index 18, the second, which is the last one read here. Octet n of a
  // section sits at index n - 1 throughout.
  if (s.size() < 19) return parse_error("Section 1 too short");
  const unsigned year = be16(s.data() + 12);
  const unsigned month = s[14], day = s[15], hour = s[16], minute = s[17], second = s[18];
  if (!valid_date(year, month, day))
    return parse_error(fmt::format("Invalid date: {}-{}-{}", year, month, day));
  if (!valid_time(hour, minute, second))
    return parse_error(fmt::format("Invalid time: {}:{}:{}", hour, minute, second));
  st.reference_time = DateTime{static_cast<std::uint16_t>(year),  static_cast<std::uint8_t>(month),
                               static_cast<std::uint8_t>(day),    static_cast<std::uint8_t>(hour),
                               static_cast<std::uint8_t>(minute), static_cast<std::uint8_t>(second)};
  return {};
}

std::expected<void, GribError> handle_section3(Bytes s, MessageState& st) {
  const std::size_t len = s.size();
  if (len < 14) return parse_error("Section 3 too short");
  // A new grid closes the field still open under the old one, so that field keeps the grid its
  // data was packed on.
  if (st.pending) st.emit();
  // Filled locally and stored in the state only after the template parser succeeds.
  GridDefinition g;
  g.num_data_points = be32(s.data() + 6);
  g.template_number = be16(s.data() + 12);
  if (len > 14) g.shape_of_earth = s[14];
  std::expected<void, GribError> r{};
  switch (g.template_number) {
    case 0:
      r = parse_grid_template_0(s, len, g);
      break;
    case 1:
      r = parse_grid_template_1(s, len, g);
      break;
    case 10:
      r = parse_grid_template_10(s, len, g);
      break;
    case 20:
      r = parse_grid_template_20(s, len, g);
      break;
    case 30:
      r = parse_grid_template_30(s, len, g);
      break;
    case 40:
      r = parse_grid_template_40(s, len, g);
      break;
    case 90:
      r = parse_grid_template_90(s, len, g);
      break;
    default:
      // A template without a parser is not an error. The two counts are taken from the same fixed
      // place if the section reaches that far, and everything else keeps its default.
      if (len >= 38) {
        g.ni = be32(s.data() + 30);
        g.nj = be32(s.data() + 34);
      }
      break;
  }
  if (!r) return r;
  st.grid = std::move(g);
  return {};
}

void read_ensemble(Bytes s, ProductDefinition& p) {
  // A section too short for these octets leaves the fields at their defaults instead of failing;
  // the two readers below do the same.
  if (s.size() >= 37) {
    p.ensemble_type = s[34];
    p.perturbation_number = s[35];
    p.ensemble_size = s[36];
  }
}

void read_derived(Bytes s, ProductDefinition& p) {
  if (s.size() >= 36) {
    p.derived_forecast = s[34];
    p.ensemble_size = s[35];
  }
}

void read_percentile(Bytes s, ProductDefinition& p) {
  if (s.size() >= 35) p.percentile = s[34];
}

std::expected<void, GribError> handle_section4(Bytes s, MessageState& st) {
  const std::size_t len = s.size();
  if (len < 11) return parse_error("Section 4 too short");
  // The previous field ends here, because its sections 5 to 7 have all been seen by the time
  // another product begins.
  if (st.pending) st.emit();
  ProductDefinition p;
  p.template_number = be16(s.data() + 7);
  // Index 27 is the last octet read in this block. A shorter section still opens a field, with
  // only its template number set.
  if (len >= 28) {
    p.parameter_category = s[9];
    p.parameter_number = s[10];
    p.generating_process = s[11];
    p.time_unit = s[17];
    p.forecast_time = be32(s.data() + 18);
    p.first_surface_type = s[22];
    p.first_surface_value = unscale(s[23], be32(s.data() + 24));
  }
  std::expected<void, GribError> r{};
  // The last argument of parse_pdt_statistical_fields is the octet, counted from 1, where the end
  // time starts. The common part fills 34 octets, so template 8 starts at 35. One percentile octet
  // moves that to 36, two derived-forecast octets to 37 and three ensemble octets to 38, while the
  // probability block, which runs to octet 47, moves it to 48.
  switch (p.template_number) {
    case 1:
      read_ensemble(s, p);
      break;
    case 2:
      read_derived(s, p);
      break;
    case 5:
      r = parse_pdt_probability_fields(s, len, p);
      break;
    case 6:
      read_percentile(s, p);
      break;
    case 8:
      r = parse_pdt_statistical_fields(s, len, p, 35);
      break;
    case 9:
      r = parse_pdt_probability_fields(s, len, p);
      if (r) r = parse_pdt_statistical_fields(s, len, p, 48);
      break;
    case 10:
      read_percentile(s, p);
      r = parse_pdt_statistical_fields(s, len, p, 36);
      break;
    case 11:
      read_ensemble(s, p);
      r = parse_pdt_statistical_fields(s, len, p, 38);
      break;
    case 12:
      read_derived(s, p);
      r = parse_pdt_statistical_fields(s, len, p, 37);
      break;
    default:
      break;
  }
  if (!r) return r;
  // Opening the field comes last, so a section that fails to parse never leaves one half filled.
  st.pending = std::move(p);
  return {};
}

// Template 5.4 in the standard's own layout carries only a precision octet (octet 12:
// 1 = 32-bit, 2 = 64-bit, 3 = 128-bit floats) and no reference value or scale factors.
void read_ieee_precision(Bytes s, DataRepresentation& d) {
  // Index 11 is readable because handle_section5 has already required 12 octets.
  switch (s[11]) {
    case 1:
      d.bits_per_value = 32;
      break;
    case 2:
      d.bits_per_value = 64;
      break;
    case 3:
      d.bits_per_value = 128;
      break;
    // A code outside the table is taken as the bit count itself, so an octet of 32 gives 32 bits.
    default:
      d.bits_per_value = s[11];
      break;
  }
}

// Template 5.200's own layout (level values for run-length codes); the level list is bounded by
// the octets present.
void read_run_length_levels(Bytes s, DataRepresentation& d) {
  if (s.size() < 17) return;
  d.run_length_bits = s[11];
  d.run_length_max_value = be16(s.data() + 12);
  d.run_length_level_count = be16(s.data() + 14);
  const std::uint8_t scale = s[16];
  // Sign-and-magnitude: 0x82 gives -2 and 0x02 gives 2.
  d.run_length_decimal_scale = static_cast<std::int8_t>((scale & 0x80) ? -(scale & 0x7f) : scale);
  // The declared count is kept in run_length_level_count, but the list may be shorter, so loops
  // must go by its size. A section of 25 octets declaring 10 levels yields (25 - 17) / 2 = 4.
  const std::size_t n = std::min<std::size_t>(d.run_length_level_count, (s.size() - 17) / 2);
  d.run_length_levels.resize(n);
  for (std::size_t k = 0; k < n; ++k) d.run_length_levels[k] = sm16(be16(s.data() + 17 + 2 * k));
}

std::expected<void, GribError> handle_section5(Bytes s, MessageState& st) {
  const std::size_t len = s.size();
  if (len < 12) return parse_error("Section 5 too short");
  DataRepresentation d;
  d.num_packed_values = be32(s.data() + 5);
  d.template_number = be16(s.data() + 9);
  std::expected<void, GribError> r{};
  switch (d.template_number) {
    case 4:
      // The section length tells the two layouts of template 5.4 apart: under 20 octets it is the
      // short standard one, otherwise it is read like simple packing, with reference value and
      // scale factors.
      if (len < 20) {
        read_ieee_precision(s, d);
        break;
      }
      r = parse_drtemplate_simple(s, len, d);
      break;
    case 0:
    case 40:
    case 41:
    case 61:
    case 200:
    case 50:
    case 51:
      r = parse_drtemplate_simple(s, len, d);
      break;
    case 2:
      r = parse_drtemplate_complex(s, len, d);
      break;
    case 3:
      r = parse_drtemplate_complex_spatial(s, len, d);
      break;
    case 42:
      r = parse_drtemplate_ccsds(s, len, d);
      break;
    default:
      // An unknown template is kept rather than refused. Below 20 octets only its number and the
      // count of packed values are known.
      if (len >= 20) r = parse_drtemplate_simple(s, len, d);
      break;
  }
  if (!r) return r;
  if (d.template_number == 200) read_run_length_levels(s, d);
  st.drs = std::move(d);
  return {};
}

std::expected<void, GribError> handle_section6(Bytes s, MessageState& st) {
  const std::size_t len = s.size();
  // The section walk passes no section under 5 octets, so a length of exactly 5 is the one case
  // where the indicator at index 5 is absent.
  if (len == 5) return parse_error("Section 6 too short");
  switch (s[5]) {
    case 0: {
      // Kept as stored: one octet copy, no per-point work.
      auto bits = std::make_shared<const Bitmap>(std::vector<std::uint8_t>(s.begin() + 6, s.end()));
      // The state and the emitted fields share one immutable bitmap, so reusing it for many fields
      // copies a pointer and not the octets.
      st.bitmap = std::move(bits);
      st.recent_bitmap = st.bitmap;
      break;
    }
    case 254:
      // Stays null when no bitmap came earlier in the same message.
      st.bitmap = st.recent_bitmap;
      break;
    default:
      // Only the current field loses its bitmap; recent_bitmap is kept, so a later 254 can still
      // refer to it.
      st.bitmap.reset();
      break;
  }
  return {};
}

void handle_section7(Bytes s, MessageState& st) {
  // Both forms are cleared first, so a repeated section 7 replaces the earlier data. The first 5
  // octets, section length and number, are not part of the data.
  st.data = {};
  st.borrowed_data = {};
  if (st.borrow) {
    st.borrowed_data = s.subspan(5);
    return;
  }
  // Has to come before the assign, which then fills the storage prepared here.
  unpack::detail::reserve_huge_pages(st.data, s.size() - 5);
  st.data.assign(s.begin() + 5, s.end());
}

}  // namespace

std::expected<void, GribError> parse_pdt_probability_fields(Bytes section, std::size_t len,
                                                            ProductDefinition& p) {
  // A short section is accepted and leaves the probability fields unset; the caller sees no error.
  if (len < 47 || section.size() < 47) return {};
  const std::uint8_t* s = section.data();
  p.probability_number = s[34];
  p.probability_count = s[35];
  p.probability_type = s[36];
  auto limit = [](std::uint8_t scale, std::uint32_t value) -> std::optional<double> {
    // All ones in either part marks the limit as missing. The test comes before unscale, which
    // would otherwise read a scale octet of 255 as -1. Scale 1 with value 254 gives 25.4.
    if (scale == 255 || value == 0xffffffffu) return std::nullopt;
    return unscale(scale, value);
  };
  // Each limit takes 5 octets, a scale and a 32-bit value: indexes 37 to 41, then 42 to 46, hence
  // the minimum of 47.
  p.lower_limit = limit(s[37], be32(s + 38));
  p.upper_limit = limit(s[42], be32(s + 43));
  return {};
}

std::expected<void, GribError> parse_pdt_statistical_fields(Bytes section, std::size_t len,
                                                            ProductDefinition& p, std::size_t b) {
  // Clamping to the octets really present lets the length tests below stand for both bounds.
  len = std::min(len, section.size());
  // Octets count from 1, so a start of 0 would turn into index -1.
  if (b == 0) return {};
  // Octets are numbered from 1 as in the templates; every read below is inside [1, len].
  const auto octet = [&](std::size_t n) {
    assert(n >= 1 && n <= len);
    return section[n - 1];
  };
  const auto octets16 = [&](std::size_t n) {
    assert(n >= 1 && n + 1 <= len);
    return be16(section.data() + (n - 1));
  };
  const auto octets32 = [&](std::size_t n) {
    assert(n >= 1 && n + 3 <= len);
    return be32(section.data() + (n - 1));
  };
  // The end time takes the 7 octets b to b + 6; for template 8 these are octets 35 to 41.
  if (len >= b + 6) {
    const unsigned year = octets16(b), month = octet(b + 2), day = octet(b + 3);
    const unsigned hour = octet(b + 4), minute = octet(b + 5), second = octet(b + 6);
    // An impossible end time is left unset and the field is kept, unlike the reference time in
    // section 1, where it is an error.
    if (valid_date(year, month, day) && valid_time(hour, minute, second))
      p.end_time = DateTime{static_cast<std::uint16_t>(year),  static_cast<std::uint8_t>(month),
                            static_cast<std::uint8_t>(day),    static_cast<std::uint8_t>(hour),
                            static_cast<std::uint8_t>(minute), static_cast<std::uint8_t>(second)};
  }
  // Asks for the full 12 octets of the first time range, b + 12 to b + 23, though the last one
  // read is b + 18. With b = 35 the process is octet 47, the unit 49 and the length 50 to 53.
  // Further ranges are not read.
  if (len >= b + 23) {
    p.statistical_process = octet(b + 12);
    p.statistical_time_unit = octet(b + 14);
    p.statistical_time_length = octets32(b + 15);
  }
  return {};
}

std::expected<void, GribError> parse_drtemplate_simple(Bytes section, std::size_t len,
                                                       DataRepresentation& d) {
  // The other section 5 template parsers call this one first, so the 20-octet minimum and the
  // fields set here hold for them as well.
  if (len < 20 || section.size() < 20) return parse_error("Section 5 simple packing too short");
  const std::uint8_t* s = section.data();
  // The four octets are the bit pattern of an IEEE 32-bit float and are reinterpreted, not
  // converted as an integer.
  d.reference_value = std::bit_cast<float>(be32(s + 11));
  d.binary_scale = sm16(be16(s + 15));
  d.decimal_scale = sm16(be16(s + 17));
  d.bits_per_value = s[19];
  return {};
}

std::expected<void, GribError> parse_drtemplate_complex(Bytes section, std::size_t len,
                                                        DataRepresentation& d) {
  // The parsers build on one another: spatial differencing calls this one, which calls simple
  // packing, and each then checks its own longer minimum. On failure `d` may be partly filled;
  // handle_section5 discards it.
  if (auto r = parse_drtemplate_simple(section, len, d); !r) return r;
  if (len < 47 || section.size() < 47) return parse_error("Section 5 complex packing too short");
  const std::uint8_t* s = section.data();
  d.original_field_type = s[20];
  d.group_splitting_method = s[21];
  d.missing_value_management = s[22];
  d.primary_missing_substitute = be32(s + 23);
  d.secondary_missing_substitute = be32(s + 27);
  d.num_groups = be32(s + 31);
  d.group_width_reference = s[35];
  d.group_width_bits = s[36];
  d.group_length_reference = be32(s + 37);
  d.group_length_increment = s[41];
  d.last_group_length = be32(s + 42);
  d.group_length_bits = s[46];
  return {};
}

std::expected<void, GribError> parse_drtemplate_complex_spatial(Bytes section, std::size_t len,
                                                                DataRepresentation& d) {
  if (auto r = parse_drtemplate_complex(section, len, d); !r) return r;
  if (len < 49 || section.size() < 49) return parse_error("Section 5 complex+spatial too short");
  d.spatial_order = section[47];
  d.extra_descriptor_octets = section[48];
  return {};
}

std::expected<void, GribError> parse_drtemplate_ccsds(Bytes section, std::size_t len, DataRepresentation& d) {
  if (auto r = parse_drtemplate_simple(section, len, d); !r) return r;
  if (len < 25 || section.size() < 25) return parse_error("Section 5 CCSDS packing too short");
  // The octet at index 20 is passed over; the fields read here start at index 21.
  d.ccsds_flags = section[21];
  d.ccsds_block_size = section[22];
  d.ccsds_rsi = be16(section.data() + 23);
  return {};
}

namespace {

std::expected<Grib2File, GribError> parse_buffer(Bytes buf, const Limits& limits, bool borrow) {
  Grib2File file;
  const std::size_t n = buf.size();
  // The indicator section alone takes 16 octets, so a smaller buffer holds no message and gives an
  // empty file, not an error.
  if (n < 16) return file;
  std::size_t p = 0;
  while (p + 4 <= n) {
    const void* hit = nullptr;
    {
      // Find the next "GRIB" marker at or after p.
      const std::uint8_t* base = buf.data();
      std::size_t q = p;
      while (q + 4 <= n) {
        // The search length stops at the last position with three octets after it, so the memcmp
        // below stays inside the buffer. With n = 20 and q = 0 it covers 17 positions, 0 to 16.
        const void* c = std::memchr(base + q, 'G', n - 3 - q);
        if (!c) break;
        q = static_cast<std::size_t>(static_cast<const std::uint8_t*>(c) - base);
        if (std::memcmp(base + q, "GRIB", 4) == 0) {
          hit = c;
          break;
        }
        ++q;
      }
      // Running out of markers ends the parse normally, so octets between or after messages are
      // skipped without complaint.
      if (!hit) break;
      p = q;
    }

    auto discipline = read_u8(buf, p + 6);
    if (!discipline) return std::unexpected(discipline.error());
    auto edition = read_u8(buf, p + 7);
    if (!edition) return std::unexpected(edition.error());
    if (*edition != 2) return parse_error(fmt::format("Unsupported GRIB edition: {}", *edition));
    auto total = read_u64(buf, p + 8);
    if (!total) return std::unexpected(total.error());
    // A total length shorter than the indicator section cannot be walked and would send the
    // scan backwards.
    if (*total < 16) return parse_error(fmt::format("Invalid section 0 length: {} at offset {}", *total, p));
    // Compared with the room left, because p + *total could wrap for a huge declared length. The
    // saturated sum serves only the error text.
    if (*total > n - p) {
      const std::uint64_t end = *total > std::numeric_limits<std::uint64_t>::max() - p
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : p + *total;
      return parse_error(fmt::format("Message extends beyond file: msg_end={}, file_len={}", end, n));
    }
    const std::size_t msg_end = p + static_cast<std::size_t>(*total);

    // A fresh state for each message: no grid, bitmap or reference time passes from one message to
    // the next.
    MessageState st;
    st.borrow = borrow;
    st.discipline = *discipline;
    std::size_t pos = p + 16;
    while (pos < msg_end) {
      const std::size_t left = msg_end - pos;
      // The end marker is only 4 octets and carries no length, so it has to be recognised before
      // the 5-octet section header is required.
      if (left >= 4 && std::memcmp(buf.data() + pos, "7777", 4) == 0) break;
      if (left < 5) return parse_error("Truncated section header");
      const std::uint32_t sec_len = be32(buf.data() + pos);
      const std::uint8_t sec_num = buf[pos + 4];
      // The lower bound makes every step advance and guarantees the handlers their 5 header
      // octets; the upper bound keeps the section inside its message.
      if (sec_len < 5 || sec_len > left)
        return parse_error(fmt::format("Invalid section {} length: {} at offset {}", sec_num, sec_len, pos));
      const Bytes s = buf.subspan(pos, sec_len);
      std::expected<void, GribError> r{};
      switch (sec_num) {
        case 1:
          r = handle_section1(s, st);
          break;
        case 3:
          r = handle_section3(s, st);
          break;
        case 4:
          r = handle_section4(s, st);
          break;
        case 5:
          r = handle_section5(s, st);
          break;
        case 6:
          r = handle_section6(s, st);
          break;
        case 7:
          handle_section7(s, st);
          break;
        default:
          break;  // 0, 2 (local use) and unknown numbers
      }
      if (!r) return std::unexpected(r.error());
      // A section emits at most one field, so checking after each one stops a crowded message
      // early. The check is repeated below because the last field is emitted after the loop.
      if (file.messages.size() + st.fields.size() > limits.max_fields)
        return parse_error(fmt::format("more than {} fields in the buffer", limits.max_fields));
      pos += sec_len;
    }
    if (st.pending) st.emit();
    if (file.messages.size() + st.fields.size() > limits.max_fields)
      return parse_error(fmt::format("more than {} fields in the buffer", limits.max_fields));
    if (file.messages.empty()) {
      file.messages = std::move(st.fields);
    } else {
      for (auto& f : st.fields) file.messages.push_back(std::move(f));
    }

    if (msg_end > n || n - msg_end < 16) break;
    // The search resumes past the declared end, so the letters GRIB inside a message's packed data
    // are not mistaken for a new message.
    p = msg_end;
  }
  return file;
}

}  // namespace

std::expected<Grib2File, GribError> Grib2File::from_bytes(Bytes buf, const Limits& limits) {
  return without_exceptions([&] { return parse_buffer(buf, limits, false); },
                            [] { return GribError::Parse{"out of memory while parsing the buffer"}; });
}

std::expected<Grib2File, GribError> Grib2File::from_bytes_borrowed(Bytes buf, const Limits& limits) {
  // The messages hold views into `buf` for their packed data, so the buffer must outlive them and
  // stay unchanged. Bitmaps are still copied.
  return without_exceptions([&] { return parse_buffer(buf, limits, true); },
                            [] { return GribError::Parse{"out of memory while parsing the buffer"}; });
}

}  // namespace fieldcodec::grib2::parser
