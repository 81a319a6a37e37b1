// Message parsing: section walk, multi-field messages, product and data-representation records,
// exact error texts and hostile input.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include <fmt/format.h>

#include "grib/message.hpp"
#include "grib_builder.hpp"

using namespace gribtest;
using fieldcodec::GribError;
using fieldcodec::grib2::parser::DateTime;
using fieldcodec::grib2::parser::Grib2File;

namespace {

// The failed expectation does not stop the caller, which gets a file without messages. Tests must
// therefore assert the count before indexing, or use `at(0)`, which throws.
Grib2File parse_ok(const Octets& bytes) {
  auto r = Grib2File::from_bytes(bytes);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? std::move(*r) : Grib2File{};
}

// Success comes back as a text of its own, so a table of expected errors can also hold a case that
// must parse.
std::string parse_err(const Octets& bytes) {
  auto r = Grib2File::from_bytes(bytes);
  if (r) return "<no error>";
  EXPECT_TRUE(r.error().is<GribError::Parse>());
  return r.error().message();
}

// A complete one-field message on a 2x2 grid.
Octets simple_message(std::uint8_t category = 0, std::uint8_t discipline = 0) {
  // Category and discipline are the parts that vary, so that tests can tell one message from
  // another. Four values of 8 bits match the four data octets, and indicator 255 means no bitmap.
  return message({sec1(2024, 5, 6, 12), sec3_latlon(2, 2, 10, 0, 9, 1), sec4(0, 34, category, 0),
                  sec5_simple(4, 1.0f, 0, 0, 8), sec6(255), sec7({1, 2, 3, 4})},
                 discipline);
}

}  // namespace

TEST(GribParse, BuffersWithoutMessagesAreEmpty) {
  // Two of these hold a full marker but have fewer than the 16 octets of an indicator section,
  // which counts as no message. In longer buffers a marker too near the end is an error, as
  // `ErrorTexts` shows. The run of 0x47 repeats the marker's first letter.
  const Octets cases[] = {
      {}, text("GRIB"), text("short GRIB buf"), Octets(4096, 0x47), text("no marker in this buffer at all")};
  for (const auto& c : cases) EXPECT_TRUE(parse_ok(c).messages.empty());
}

TEST(GribParse, GarbageBetweenAndAfterMessagesIsSkipped) {
  // The junk ends in parts of the marker, so the first message is found in "GRIGRIB". A search
  // that drops the partial match together with the next G would miss it.
  const auto bytes = concat({text("leading junk GRI"), simple_message(1), text("GRIGRI-B-not-here"),
                             simple_message(2), text("tail<16")});
  const auto file = parse_ok(bytes);
  ASSERT_EQ(file.messages.size(), 2u);
  EXPECT_EQ(file.messages[0].product.parameter_category, 1);
  EXPECT_EQ(file.messages[1].product.parameter_category, 2);
  EXPECT_EQ(file.messages[0].reference_time, (DateTime{2024, 5, 6, 12, 0, 0}));
  EXPECT_EQ(file.messages[1].raw_data, (Octets{1, 2, 3, 4}));
}

TEST(GribParse, FieldRecordFromSections) {
  // Discipline and category are passed in. Earth shape, generating process, time unit and forecast
  // time are not, so the values expected for them are the ones the section builders fill in.
  const auto file = parse_ok(simple_message(3, 10));
  ASSERT_EQ(file.messages.size(), 1u);
  const auto& m = file.messages[0];
  EXPECT_EQ(m.discipline, 10);
  EXPECT_EQ(m.grid.template_number, 0);
  EXPECT_EQ(m.grid.ni, 2u);
  EXPECT_EQ(m.grid.num_data_points, 4u);
  EXPECT_EQ(m.grid.shape_of_earth, 6);
  EXPECT_EQ(m.product.parameter_category, 3);
  EXPECT_EQ(m.product.generating_process, 2);
  EXPECT_EQ(m.product.time_unit, 1);
  EXPECT_EQ(m.product.forecast_time, 6u);
  EXPECT_EQ(m.data_representation.num_packed_values, 4u);
  EXPECT_EQ(m.data_representation.bits_per_value, 8);
  EXPECT_EQ(m.data_representation.reference_value, 1.0f);
  EXPECT_EQ(m.bitmap, nullptr);
}

TEST(GribParse, MultiFieldMessageCarriesGridAndResetsPerField) {
  // The second product brings a section 7 but no section 5 or 6. It shares the grid, while
  // representation and bitmap must return to their defaults and not carry over from the first
  // field.
  const auto bytes = message({sec3_latlon(2, 2, 10, 0, 9, 1), sec4(0, 34, 1), sec5_simple(4, 5.0f, 1, 2, 8),
                              sec6(0, {0xA0}), sec7({9, 9}), sec4(0, 34, 2), sec7({7})});
  const auto file = parse_ok(bytes);
  ASSERT_EQ(file.messages.size(), 2u);
  const auto& a = file.messages[0];
  const auto& b = file.messages[1];
  EXPECT_EQ(a.grid, b.grid);
  EXPECT_EQ(a.reference_time, (DateTime{2000, 1, 1, 0, 0, 0}));  // no section 1
  ASSERT_NE(a.bitmap, nullptr);
  // One bitmap octet gives eight entries, though the grid has four points: the size follows the
  // section, not the grid.
  EXPECT_EQ(a.bitmap->size(), 8u);
  EXPECT_EQ(a.raw_data, (Octets{9, 9}));
  EXPECT_EQ(a.data_representation.decimal_scale, 2);
  EXPECT_EQ(b.bitmap, nullptr);
  EXPECT_EQ(b.data_representation, fieldcodec::grib2::DataRepresentation{});
  EXPECT_EQ(b.raw_data, (Octets{7}));
}

TEST(GribParse, BitmapIndicators) {
  struct Case {
    const char* name;
    Octets bytes;
    std::vector<int> sizes;  // bitmap size per field, -1 = none
  };
  // Indicator 0 carries its own bitmap, 254 refers to one defined earlier in the same message, and
  // other values give none. Sizes are eight times the bitmap octets, so two octets give 16.
  const Case cases[] = {
      {"254 reuses the first field's bitmap",
       message(
           {sec3_latlon(2, 2, 0, 0, 1, 1), sec4(0, 34), sec6(0, {0xF0}), sec7({}), sec4(0, 34), sec6(254)}),
       {8, 8}},
      {"254 without an earlier bitmap gives none",
       message({sec4(0, 34), sec6(254), sec4(0, 34), sec6(0, {1, 2})}),
       {-1, 16}},
      {"254 does not reach into the next message",
       concat({message({sec4(0, 34), sec6(0, {1})}), message({sec4(0, 34), sec6(254)})}),
       {8, -1}},
      {"predefined and absent bitmaps",
       message({sec4(0, 34), sec6(7, {1, 2, 3}), sec4(0, 34), sec6(255)}),
       {-1, -1}},
      {"10-octet section gives 32 entries whatever the grid",
       message({sec3_latlon(2, 2, 0, 0, 1, 1), sec4(0, 34), sec6(0, {0x80, 0, 0, 1})}),
       {32}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = parse_ok(c.bytes);
    // This must stop the test on a mismatch, because the loop below indexes the messages by the
    // number of expected sizes.
    ASSERT_EQ(file.messages.size(), c.sizes.size());
    for (std::size_t k = 0; k < c.sizes.size(); ++k) {
      const auto& bm = file.messages[k].bitmap;
      if (c.sizes[k] < 0) {
        EXPECT_EQ(bm, nullptr);
      } else {
        ASSERT_NE(bm, nullptr);
        EXPECT_EQ(bm->size(), static_cast<std::size_t>(c.sizes[k]));
      }
    }
  }
  // Bit order: most significant first.
  const auto file = parse_ok(message({sec4(0, 34), sec6(0, {0x80, 0, 0, 1})}));
  // The reference points into `file`, which has to stay alive while it is used. 0x80 in the first
  // octet sets entry 0, and 0x01 in the fourth sets entry 31.
  const auto& bm = *file.messages[0].bitmap;
  EXPECT_TRUE(bm[0]);
  EXPECT_FALSE(bm[1]);
  EXPECT_TRUE(bm[31]);
}

TEST(GribParse, SectionsWithoutProductDefinitionGiveNoField) {
  // Section 4 is what opens a field, so grid, representation and data without it leave nothing
  // behind.
  EXPECT_TRUE(parse_ok(message({sec3_latlon(2, 2, 0, 0, 1, 1), sec5_simple(4, 0, 0, 0, 8), sec7({1})}))
                  .messages.empty());
  // A field without section 7 carries empty data; unknown section numbers and section 2 are skipped.
  const auto file = parse_ok(message({Section(2, 9), sec4(0, 34), Section(9, 12)}));
  // One section 4 gives one field, even when it is the only section the parser makes use of.
  ASSERT_EQ(file.messages.size(), 1u);
  EXPECT_TRUE(file.messages[0].raw_data.empty());
}

TEST(GribParse, NewGridClosesTheOpenField) {
  // 3,4,5,7 then a second 3,4,5,7: each field keeps the grid its data belongs to.
  const auto bytes =
      message({sec3_latlon(2, 2, 0, 0, 1, 1), sec4(0, 34, 1), sec5_simple(4, 0, 0, 0, 8), sec7({1}),
               sec3_latlon(3, 1, 0, 0, 0, 2), sec4(0, 34, 2), sec5_simple(3, 0, 0, 0, 8), sec7({2})});
  const auto file = parse_ok(bytes);
  // The second section 3 arrives while the first field is still open. That field has to be stored
  // before the current grid is replaced, or both fields would report `ni` 3.
  ASSERT_EQ(file.messages.size(), 2u);
  EXPECT_EQ(file.messages[0].grid.ni, 2u);
  EXPECT_EQ(file.messages[0].raw_data, Octets{1});
  EXPECT_EQ(file.messages[1].grid.ni, 3u);
  EXPECT_EQ(file.messages[1].raw_data, Octets{2});
}

TEST(GribParse, FirstSurfaceValue) {
  struct Case {
    std::uint8_t scale;
    std::uint32_t value;
    double expected;
  };
  // The result is the value times ten to the power of minus the scale: 85000 with scale 2 gives
  // 850. Producers write negative scales in two ways and both are accepted. 0xFE is read as -2, so
  // 5 becomes 500, and 0x82 is also read as -2, not -126, so 975 becomes 97500.
  const Case cases[] = {
      {2, 85000, 850.0},
      {0, 500, 500.0},
      {255, 3, 30.0},                     // two's complement -1
      {0xFE, 5, 500.0},                   // two's complement -2
      {0x82, 975, 97500.0},               // sign-and-magnitude -2 (JMA, CMC)
      {0x81, 1, 10.0},                    // sign-and-magnitude -1
      {255, 0xffffffffu, 42949672950.0},  // no missing-value test
  };
  for (const auto& c : cases) {
    const auto file = parse_ok(message({sec4(0, 34, 0, 0, 100, c.scale, c.value)}));
    EXPECT_DOUBLE_EQ(file.messages.at(0).product.first_surface_value, c.expected) << int(c.scale);
    EXPECT_EQ(file.messages.at(0).product.first_surface_type, 100);
  }
}

TEST(GribParse, ProductTemplateExtras) {
  // Ensemble (4.1): 37 octets read, 36 octets skipped silently.
  auto ens = sec4(1, 37);
  // The builder takes octet numbers counted from 1, as the format's tables do. The octet readers
  // tested further down take offsets from 0.
  ens.u8(35, 3).u8(36, 7).u8(37, 21);
  auto p = parse_ok(message({ens})).messages.at(0).product;
  EXPECT_EQ(p.ensemble_type, 3);
  EXPECT_EQ(p.perturbation_number, 7);
  EXPECT_EQ(p.ensemble_size, 21);
  // One octet short of the ensemble size, the group is dropped as a whole: type and number are
  // present in octets 35 and 36 but stay unset. The category is still read, which shows that the
  // section itself was accepted.
  auto short_ens = sec4(1, 36, 5, 6);
  short_ens.u8(35, 3).u8(36, 7);
  p = parse_ok(message({short_ens})).messages.at(0).product;
  EXPECT_EQ(p.parameter_category, 5);
  EXPECT_FALSE(p.ensemble_type || p.perturbation_number || p.ensemble_size);

  // Derived (4.2) and percentile (4.6).
  auto derived = sec4(2, 36);
  // Template 4.2 puts the derived forecast type where 4.1 has the ensemble type, and the ensemble
  // size one octet earlier.
  derived.u8(35, 1).u8(36, 30);
  p = parse_ok(message({derived})).messages.at(0).product;
  EXPECT_EQ(p.derived_forecast, 1);
  EXPECT_EQ(p.ensemble_size, 30);
  // The percentile is octet 35, so this section has just the length needed.
  auto pct = sec4(6, 35);
  pct.u8(35, 90);
  EXPECT_EQ(parse_ok(message({pct})).messages.at(0).product.percentile, 90);

  // Common fields need 28 octets; a shorter section 4 keeps them zero.
  auto tiny = sec4(0, 20);
  // Octet 10 holds a category of 9 that must not come through, since the common fields are read
  // together or not at all.
  tiny.u8(10, 9);
  p = parse_ok(message({tiny})).messages.at(0).product;
  EXPECT_EQ(p.parameter_category, 0);
}

TEST(GribParse, ProbabilityFields) {
  // 47 octets is the shortest section that holds both limits, the upper value being octets 44 to
  // 47.
  auto prob = sec4(5, 47, 1, 8);
  // Scale 3 and value 254 make the lower limit 0.254. For the upper limit a scale of 255 means
  // missing, unlike the first surface, where 255 is read as -1.
  prob.u8(35, 1).u8(36, 2).u8(37, 1).u8(38, 3).u32(39, 254).u8(43, 255).u32(44, 0);
  auto p = parse_ok(message({prob})).messages.at(0).product;
  EXPECT_EQ(p.probability_number, 1);
  EXPECT_EQ(p.probability_count, 2);
  EXPECT_EQ(p.probability_type, 1);
  ASSERT_TRUE(p.lower_limit);
  EXPECT_DOUBLE_EQ(*p.lower_limit, 0.254);
  EXPECT_FALSE(p.upper_limit);  // scale factor 255

  // The same section is patched again, so octets 35 to 37 keep their values. Now the lower limit
  // is missing by its value and the upper one is 50 with scale 0.
  prob.u8(38, 0).u32(39, 0xffffffffu).u8(43, 0).u32(44, 50);
  p = parse_ok(message({prob})).messages.at(0).product;
  EXPECT_FALSE(p.lower_limit);  // all-ones value
  EXPECT_EQ(p.upper_limit, 50.0);

  // One octet too few drops the probability fields altogether, without an error.
  EXPECT_FALSE(parse_ok(message({sec4(5, 46)})).messages.at(0).product.probability_type);
}

TEST(GribParse, StatisticalBlock) {
  // The block starts at a different octet in each template but has the same layout inside: the end
  // time in its first seven octets, and the first time range ending 23 octets after the start.
  struct Case {
    const char* name;
    std::uint16_t tmpl;
    std::size_t block;   // octet where the block starts
    std::size_t length;  // section length
    std::uint8_t hour;
    bool end_time, ranges;
  };
  // The complete lengths are start plus 23: 35 + 23 = 58 for 4.8 and 48 + 23 = 71 for 4.9. At 57
  // the range is incomplete but the end time remains; at 40 the seconds in octet 41 are missing,
  // so both are absent.
  const Case cases[] = {
      {"4.8 complete", 8, 35, 58, 18, true, true},
      {"4.8 ends inside the first time range", 8, 35, 57, 18, true, false},
      {"4.8 ends before the end time is complete", 8, 35, 40, 18, false, false},
      {"4.8 end time 24:00:00 is absent, no error", 8, 35, 58, 24, false, true},
      {"4.9", 9, 48, 71, 6, true, true},
      {"4.10", 10, 36, 59, 6, true, true},
      {"4.11", 11, 38, 61, 6, true, true},
      {"4.12", 12, 37, 60, 6, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = sec4(c.tmpl, c.length);
    const std::size_t b = c.block;
    // Octets are written only where the section has room for them: the seconds are at `b + 6` and
    // the range ends at `b + 23`.
    if (c.length >= b + 6)
      s.u16(b, 2024).u8(b + 2, 2).u8(b + 3, 29).u8(b + 4, c.hour).u8(b + 5, 0).u8(b + 6, 0);
    // Process type 1, time unit 1 and a length of 6 units. The octets in between are not checked
    // by this test.
    if (c.length >= b + 23) s.u8(b + 12, 1).u8(b + 14, 1).u32(b + 15, 6);
    const auto p = parse_ok(message({s})).messages.at(0).product;
    // An hour of 24 leaves the end time empty and the range is still read, whereas the same hour
    // in the reference time fails the whole parse.
    EXPECT_EQ(p.end_time.has_value(), c.end_time);
    if (c.end_time) {
      EXPECT_EQ(*p.end_time, (DateTime{2024, 2, 29, c.hour, 0, 0}));
    }
    // The members of the range are present or absent together.
    EXPECT_EQ(p.statistical_process.has_value(), c.ranges);
    EXPECT_EQ(p.statistical_time_unit.has_value(), c.ranges);
    if (c.ranges) {
      EXPECT_EQ(p.statistical_process, 1);
      EXPECT_EQ(p.statistical_time_length, 6u);
    }
  }
}

TEST(GribParse, DataRepresentationTemplates) {
  // Nearly every field gets a value of its own, so that reading a neighbouring octet would show.
  // 49 octets is the least that template 5.3 accepts.
  auto complex = sec5_simple(100, -1.5f, -3, 2, 12, 3, 49);
  complex.u8(21, 0).u8(22, 1).u8(23, 1).u32(24, 0x7fc00000u).u32(28, 7).u32(32, 77).u8(36, 4).u8(37, 5);
  complex.u32(38, 10).u8(42, 2).u32(43, 13).u8(47, 6).u8(48, 2).u8(49, 3);
  auto d = parse_ok(message({sec4(0, 34), complex})).messages.at(0).data_representation;
  EXPECT_EQ(d.template_number, 3);
  EXPECT_EQ(d.num_packed_values, 100u);
  EXPECT_EQ(d.reference_value, -1.5f);
  EXPECT_EQ(d.binary_scale, -3);
  EXPECT_EQ(d.decimal_scale, 2);
  EXPECT_EQ(d.bits_per_value, 12);
  EXPECT_EQ(d.group_splitting_method, 1);
  EXPECT_EQ(d.missing_value_management, 1);
  // The substitute is kept as the raw 32 bits. This pattern is a NaN as a float, so comparing
  // floats would fail even on a correct read.
  EXPECT_EQ(d.primary_missing_substitute, 0x7fc00000u);
  EXPECT_EQ(d.secondary_missing_substitute, 7u);
  EXPECT_EQ(d.num_groups, 77u);
  EXPECT_EQ(d.group_width_reference, 4);
  EXPECT_EQ(d.group_width_bits, 5);
  EXPECT_EQ(d.group_length_reference, 10u);
  EXPECT_EQ(d.group_length_increment, 2);
  EXPECT_EQ(d.last_group_length, 13u);
  EXPECT_EQ(d.group_length_bits, 6);
  EXPECT_EQ(d.spatial_order, 2);
  EXPECT_EQ(d.extra_descriptor_octets, 3);

  // 25 octets is the shortest section accepted for CCSDS, with the interval in octets 24 and 25.
  auto ccsds = sec5_simple(10, 0, 0, 0, 16, 42, 25);
  ccsds.u8(22, 14).u8(23, 32).u16(24, 128);
  d = parse_ok(message({sec4(0, 34), ccsds})).messages.at(0).data_representation;
  EXPECT_EQ(d.ccsds_flags, 14);
  EXPECT_EQ(d.ccsds_block_size, 32);
  EXPECT_EQ(d.ccsds_rsi, 128);

  // IEEE floats: the 20-octet layout gives the width in octet 20; the standard 12-octet layout
  // gives a precision code in octet 12.
  d = parse_ok(message({sec4(0, 34), sec5_simple(4, 0, 0, 0, 64, 4, 20)})).messages.at(0).data_representation;
  EXPECT_EQ(d.bits_per_value, 64);
  for (auto [precision, bits] : {std::pair{1, 32}, {2, 64}, {3, 128}}) {
    Section ieee(5, 12);
    // Octets 6 to 9 hold the number of values, 10 and 11 the template number, and 12 the precision
    // code. Codes 1, 2 and 3 stand for 32, 64 and 128 bits.
    ieee.u32(6, 4).u16(10, 4).u8(12, static_cast<std::uint8_t>(precision));
    d = parse_ok(message({sec4(0, 34), ieee})).messages.at(0).data_representation;
    EXPECT_EQ(d.bits_per_value, bits);
    // The short layout has no reference value, so the default of zero must remain.
    EXPECT_EQ(d.reference_value, 0.0f);
  }

  // Run-length packing with level values, as in JMA's nowcasts: 8-bit codes, MV 3, three levels.
  Section rle(5, 23);
  // The fixed part ends at octet 17 and three levels of two octets bring the section to 23. Scale
  // and levels are sign and magnitude: 0x81 is -1 and 0x8003 is -3.
  rle.u32(6, 86016).u16(10, 200).u8(12, 8).u16(13, 3).u16(15, 3).u8(17, 0x81).u16(18, 1).u16(20, 2).u16(
      22, 0x8003);
  d = parse_ok(message({sec4(0, 34), rle})).messages.at(0).data_representation;
  EXPECT_EQ(d.run_length_bits, 8);
  EXPECT_EQ(d.run_length_max_value, 3);
  EXPECT_EQ(d.run_length_level_count, 3);
  EXPECT_EQ(d.run_length_decimal_scale, -1);
  EXPECT_EQ(d.run_length_levels, (std::vector<std::int16_t>{1, 2, -3}));
  // Six octets remain after the fixed part, so three levels are read. The list must be sized by
  // the section, as the announced count would need 120000 octets.
  rle.u16(15, 60000);  // more levels announced than the section holds
  d = parse_ok(message({sec4(0, 34), rle})).messages.at(0).data_representation;
  EXPECT_EQ(d.run_length_levels.size(), 3u);

  // Unknown templates read the simple fields when present, nothing otherwise.
  d = parse_ok(message({sec4(0, 34), sec5_simple(4, 2.0f, 0, 0, 8, 99, 20)}))
          .messages.at(0)
          .data_representation;
  EXPECT_EQ(d.template_number, 99);
  EXPECT_EQ(d.reference_value, 2.0f);
  Section unknown(5, 12);
  // Octet 12 would be the first octet of a reference value, and 0x40 followed by zeros is 2.0. The
  // expected 0.0 shows that the short section is not read that far.
  unknown.u16(10, 99).u8(12, 0x40);
  d = parse_ok(message({sec4(0, 34), unknown})).messages.at(0).data_representation;
  EXPECT_EQ(d.reference_value, 0.0f);
}

TEST(GribParse, ErrorTexts) {
  // The total message length is a big-endian 64-bit number at offsets 8 to 15. The message is
  // taken by value, so the original stays usable for other cases.
  auto with_len = [](Octets m, std::uint64_t len) {
    for (int k = 0; k < 8; ++k) m[8 + k] = static_cast<std::uint8_t>(len >> (56 - 8 * k));
    return m;
  };
  const auto good = simple_message();
  auto truncated_header = message({sec4(0, 34), Section(7, 5)});
  // Three zero octets take the place of the end marker, too few for a section header of five. The
  // total length is then rewritten, so that the message ends there and the check on its end still
  // passes.
  truncated_header.erase(truncated_header.end() - 4, truncated_header.end());  // drop "7777"
  truncated_header.insert(truncated_header.end(), {0, 0, 0});
  truncated_header = with_len(truncated_header, truncated_header.size());

  struct Case {
    const char* name;
    Octets bytes;
    std::string text;
  };
  // The texts are compared in full, offsets included. The first section starts at offset 16,
  // behind the indicator section. A marker at offset 20 has its discipline at 26 and its total
  // length at 28, where eight octets no longer fit into 32. The edition case shows that a late
  // error discards the valid messages before it.
  const Case cases[] = {
      {"edition 1 after valid messages", concat({good, good, message({}, 0, 1)}),
       "Parse error: Unsupported GRIB edition: 1"},
      {"message beyond the buffer", Octets(good.begin(), good.end() - 1),
       fmt::format("Parse error: Message extends beyond file: msg_end={}, file_len={}", good.size(),
                   good.size() - 1)},
      {"total length wraps", with_len(good, 0xffffffffffffffffull),
       fmt::format("Parse error: Message extends beyond file: msg_end=18446744073709551615, file_len={}",
                   good.size())},
      {"total length below the indicator section", with_len(good, 8),
       "Parse error: Invalid section 0 length: 8 at offset 0"},
      {"marker in the last 15 octets", concat({Octets(20, 0), text("GRIB"), {0, 0, 0, 2}, Octets(4, 0)}),
       "Parse error: read_u64: offset 28 out of range (len=32)"},
      {"marker without discipline octet", concat({Octets(20, 0), text("GRIB"), {0, 0}}),
       "Parse error: read_u8: offset 26 out of range (len=26)"},
      {"truncated section header", truncated_header, "Parse error: Truncated section header"},
      {"section length below 5", message({Octets{0, 0, 0, 4, 3, 0, 0, 0}}),
       "Parse error: Invalid section 3 length: 4 at offset 16"},
      {"section past the message end", message({Octets{0, 0, 1, 0, 4, 0, 0, 0}}),
       "Parse error: Invalid section 4 length: 256 at offset 16"},
      {"section 1 too short", message({Section(1, 18)}), "Parse error: Section 1 too short"},
      {"invalid date", message({sec1(2023, 2, 29)}), "Parse error: Invalid date: 2023-2-29"},
      {"month 13", message({sec1(2023, 13, 1)}), "Parse error: Invalid date: 2023-13-1"},
      {"reference time 24:00:00", message({sec1(2024, 1, 1, 24)}), "Parse error: Invalid time: 24:0:0"},
      {"second 60", message({sec1(2024, 1, 1, 23, 59, 60)}), "Parse error: Invalid time: 23:59:60"},
      {"section 3 too short", message({Section(3, 13)}), "Parse error: Section 3 too short"},
      {"section 4 too short", message({Section(4, 10)}), "Parse error: Section 4 too short"},
      {"section 5 too short", message({Section(5, 11)}), "Parse error: Section 5 too short"},
      {"simple packing too short", message({sec5_simple(1, 0, 0, 0, 8, 0, 19)}),
       "Parse error: Section 5 simple packing too short"},
      {"spectral too short", message({sec5_simple(1, 0, 0, 0, 8, 50, 19)}),
       "Parse error: Section 5 simple packing too short"},
      {"complex too short (simple part)", message({sec5_simple(1, 0, 0, 0, 8, 2, 19)}),
       "Parse error: Section 5 simple packing too short"},
      {"complex too short", message({sec5_simple(1, 0, 0, 0, 8, 2, 46)}),
       "Parse error: Section 5 complex packing too short"},
      {"spatial too short", message({sec5_simple(1, 0, 0, 0, 8, 3, 48)}),
       "Parse error: Section 5 complex+spatial too short"},
      {"spatial too short (complex part)", message({sec5_simple(1, 0, 0, 0, 8, 3, 40)}),
       "Parse error: Section 5 complex packing too short"},
      {"CCSDS too short", message({sec5_simple(1, 0, 0, 0, 8, 42, 24)}),
       "Parse error: Section 5 CCSDS packing too short"},
      {"IEEE section of 13 octets", message({Section(5, 13).u16(10, 4).u8(12, 1)}), "<no error>"},
      {"section 6 too short", message({Section(6, 5)}), "Parse error: Section 6 too short"},
  };
  // An expectation and not an assertion, so one wrong text does not hide the others. The IEEE case
  // with 13 octets is the one that must parse.
  for (const auto& c : cases) EXPECT_EQ(parse_err(c.bytes), c.text) << c.name;
}

TEST(GribParse, OctetReaders) {
  using namespace fieldcodec::grib2::parser;
  // The first four octets are sign and magnitude: the top bit of 0x80000005 is the sign, giving -5
  // where two's complement would give a large negative number.
  const Octets buf = {0x80, 0x00, 0x00, 0x05, 0x01, 0x02, 0x03, 0x04, 0x05};
  EXPECT_EQ(read_u8(buf, 8).value(), 5);
  EXPECT_EQ(read_u16(buf, 4).value(), 0x0102);
  EXPECT_EQ(read_u32(buf, 4).value(), 0x01020304u);
  // Eight octets from offset 1 end exactly at the last one, so this is the highest offset that a
  // 64-bit read may have here.
  EXPECT_EQ(read_u64(buf, 1).value(), 0x0000050102030405ull);
  EXPECT_EQ(read_signed_u32(buf, 0).value(), -5);
  EXPECT_EQ(read_u8(buf, 9).error().message(), "Parse error: read_u8: offset 9 out of range (len=9)");
  EXPECT_EQ(read_u16(buf, 8).error().message(), "Parse error: read_u16: offset 8 out of range (len=9)");
  EXPECT_EQ(read_u32(buf, 6).error().message(), "Parse error: read_u32: offset 6 out of range (len=9)");
  EXPECT_EQ(read_u64(buf, 2).error().message(), "Parse error: read_u64: offset 2 out of range (len=9)");
  // The signed reader reports the name of the unsigned one.
  EXPECT_EQ(read_signed_u32(buf, 7).error().message(),
            "Parse error: read_u32: offset 7 out of range (len=9)");
  // `offset + 4` would wrap round to 3 and look valid, so the range check must not rely on that
  // sum. The expected number assumes a 64-bit `size_t`.
  const auto huge = std::numeric_limits<std::size_t>::max();
  EXPECT_EQ(read_u32(buf, huge).error().message(),
            "Parse error: read_u32: offset 18446744073709551615 out of range (len=9)");
}

TEST(GribError, DisplayAndDebugForms) {
  EXPECT_EQ(GribError(GribError::Parse{"x"}).message(), "Parse error: x");
  EXPECT_EQ(GribError(GribError::Unpack{"y"}).message(), "Unpack error: y");
  // The message puts the word "template" after the detail text, so a detail that ends in the same
  // word shows it twice. The expected text pins this.
  const GribError t = GribError::UnsupportedTemplate{99, "data representation template"};
  EXPECT_EQ(t.kind(), GribError::Kind::UnsupportedTemplate);
  EXPECT_EQ(t.message(), "Unsupported data representation template template: 99");
  EXPECT_EQ(t.debug(), "UnsupportedTemplate { template: 99, detail: \"data representation template\" }");
  // The debug form quotes its text and escapes the quotes inside it, while `message()` gives the
  // text as it is.
  EXPECT_EQ(GribError(GribError::Parse{"a\"b"}).debug(), "Parse(\"a\\\"b\")");
  const GribError io = GribError::Io{std::make_error_code(std::errc::no_such_file_or_directory)};
  // The wording after the prefix comes from the standard library's error category and so depends
  // on the platform.
  EXPECT_EQ(io.message(), "I/O error: No such file or directory");
  // Asserted, because the next line dereferences the pointer.
  ASSERT_NE(io.get_if<GribError::Io>(), nullptr);
  EXPECT_EQ(io.get_if<GribError::Io>()->error, std::make_error_code(std::errc::no_such_file_or_directory));
  // A parse error carries no I/O cause to read by mistake.
  EXPECT_EQ(GribError(GribError::Parse{"x"}).get_if<GribError::Io>(), nullptr);
}

// Truncations and byte corruptions of valid messages must end in a result or an error, never a
// crash, an out-of-bounds read (checked by the sanitizer build) or a huge allocation.
TEST(GribParse, HostileInputIsRejectedSafely) {
  // A reduced grid needs a point count for each row. With `Nj` at its maximum, an 80-octet section
  // cannot hold them, so the list must not be sized by `Nj`.
  auto reduced = Section(3, 80);
  reduced.u32(7, 0xffffffffu)
      .u32(31, 0xffffffffu)
      .u32(35, 0xffffffffu)
      .u16(13, 40);  // Nj huge, section short
  // A normal latitude-longitude section whose point count and both dimensions are raised to the
  // 32-bit maximum.
  auto huge_grid = sec3_latlon(1, 1, 0, 0, 0, 0);
  huge_grid.u32(7, 0xffffffffu).u32(31, 0xffffffffu).u32(35, 0xffffffffu);
  // Both grids come before any section 4, so no field is open when the second one takes over. The
  // message then gives two fields, the last of which refers back to the first one's bitmap.
  const auto base =
      concat({simple_message(),
              message({reduced, huge_grid, sec4(8, 58), sec5_simple(0xffffffffu, 0, 0, 0, 3, 2, 49),
                       sec6(0, {0xff}), sec7({1, 2, 3}), sec4(9, 71), sec6(254)})});
  // The base must parse as it is, so that the damage below starts from input that gets through all
  // its sections.
  const auto file = parse_ok(base);
  ASSERT_EQ(file.messages.size(), 3u);
  EXPECT_TRUE(file.messages[1].grid.is_reduced == false);  // replaced by the huge template 3.0 grid
  EXPECT_EQ(file.messages[1].grid.ni, 0xffffffffu);

  // Each shorter length is tried, from an empty buffer to one octet missing. Nothing is asserted
  // about the result, as a cut may leave valid messages before it.
  for (std::size_t cut = 0; cut < base.size(); ++cut) {
    Octets part(base.begin(), base.begin() + static_cast<std::ptrdiff_t>(cut));
    (void)Grib2File::from_bytes(part);
  }
  std::mt19937 rng(12345);
  for (int round = 0; round < 4000; ++round) {
    Octets bytes = base;
    const int flips = 1 + static_cast<int>(rng() % 4);
    // Whole octets are replaced, so lengths and counts can jump to large values. A draw may repeat
    // a position or the octet already there.
    for (int f = 0; f < flips; ++f) bytes[rng() % bytes.size()] = static_cast<std::uint8_t>(rng());
    auto r = Grib2File::from_bytes(bytes);
    // An error is as good as a result here. For a result, the bounds below tie the size of each
    // buffer to the input, not to a declared count.
    if (r) {
      for (const auto& m : r->messages) {
        EXPECT_LE(m.raw_data.size(), bytes.size());
        if (m.bitmap) {
          // Each octet of a bitmap section yields eight entries, so the input's length in bits is
          // the ceiling.
          EXPECT_LE(m.bitmap->size(), bytes.size() * 8);
        }
        if (m.grid.points_per_row) {
          EXPECT_LE(m.grid.points_per_row->size(), bytes.size());
        }
        // Coordinates of whatever grid the corruption produced (kept small here).
        if (!m.grid.is_reduced && std::uint64_t{m.grid.ni} * m.grid.nj <= 4096) {
          // The guard widens the product to 64 bits: with 32 bits, 65536 x 65536 would wrap to 0
          // and let a huge grid through.
          const auto c = fieldcodec::grib2::grid::grid_latlon(m.grid);
          EXPECT_EQ(c.lat.size(), c.lon.size());
        }
      }
    }
  }
}
