#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "products/windowed/windowed_records.hpp"

namespace corvane_products::windowed {
namespace {

using Bytes = std::vector<std::uint8_t>;

void put_u64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_f64(Bytes& out, double v) {
  std::uint8_t b[8];
  std::memcpy(b, &v, 8);
  out.insert(out.end(), b, b + 8);
}

TEST(WindowedRecords, SnapshotPayloadBytes) {
  HrrrSurfaceSnapshotDecode record;
  record.temperature_2m = std::vector<double>{1.0, 2.0};
  Bytes expected = {1};
  put_u64(expected, 2);
  put_f64(expected, 1.0);
  put_f64(expected, 2.0);
  expected.push_back(0);
  expected.push_back(0);
  const Bytes payload = encode_payload(record);
  ASSERT_EQ(payload.size(), 27u);
  EXPECT_EQ(payload, expected);
  EXPECT_EQ(decode_snapshot_payload(payload).value(), record);
}

TEST(WindowedRecords, FieldPayloadBytes) {
  HrrrApcpDecode record;
  record.fields.push_back({1, {0.25}});
  Bytes expected;
  put_u64(expected, 1);
  expected.push_back(1);
  expected.push_back(0);
  put_u64(expected, 1);
  put_f64(expected, 0.25);
  const Bytes payload = encode_payload(record);
  ASSERT_EQ(payload.size(), 26u);
  EXPECT_EQ(payload, expected);
  EXPECT_EQ(decode_apcp_payload(payload).value(), record);

  // The same layout serves the UH and wind records; NaN and signed zero survive bit for bit.
  HrrrWind10mMaxDecode wind;
  wind.fields.push_back({1, {std::numeric_limits<double>::quiet_NaN(), -0.0, 3.5}});
  wind.fields.push_back({300, {}});
  const auto back = decode_wind10m_payload(encode_payload(wind)).value();
  ASSERT_EQ(back.fields.size(), 2u);
  EXPECT_TRUE(std::isnan(back.fields[0].values[0]));
  EXPECT_TRUE(std::signbit(back.fields[0].values[1]));
  EXPECT_EQ(back.fields[1].window_hours, 300);
  EXPECT_EQ(encode_payload(HrrrUhDecode{}).size(), 8u);
}

TEST(WindowedRecords, HostilePayloadsFailWithoutAllocating) {
  Bytes huge_count;
  put_u64(huge_count, std::numeric_limits<std::uint64_t>::max());
  Bytes huge_values;
  put_u64(huge_values, 1);
  huge_values.push_back(1);
  huge_values.push_back(0);
  put_u64(huge_values, std::uint64_t{1} << 60);
  Bytes snapshot_huge = {1};
  put_u64(snapshot_huge, std::uint64_t{1} << 61);
  Bytes trailing = encode_payload(HrrrApcpDecode{{{1, {1.0}}}});
  trailing.push_back(0);
  Bytes truncated = encode_payload(HrrrApcpDecode{{{1, {1.0, 2.0}}}});
  truncated.pop_back();
  Bytes bad_tag = {2, 0, 0};
  Bytes snapshot_trailing = {0, 0, 0, 0};

  for (const Bytes* bytes : {&huge_count, &huge_values, &trailing, &truncated}) {
    EXPECT_FALSE(decode_apcp_payload(*bytes));
    EXPECT_FALSE(decode_uh_payload(*bytes));
    EXPECT_FALSE(decode_wind10m_payload(*bytes));
  }
  for (const Bytes* bytes : {&snapshot_huge, &bad_tag, &snapshot_trailing, &truncated}) {
    EXPECT_FALSE(decode_snapshot_payload(*bytes));
  }
  EXPECT_FALSE(decode_apcp_payload({}));
  // Three absent quantities are a well-formed (if empty) payload.
  EXPECT_TRUE(decode_snapshot_payload(Bytes{0, 0, 0}));
}

TEST(WindowedRecords, EveryCutAndFlippedByteOfAPayload) {
  HrrrSurfaceSnapshotDecode snapshot;
  snapshot.temperature_2m = std::vector<double>{280.0, 281.5, 279.25};
  snapshot.dewpoint_2m = std::vector<double>{270.0};
  const HrrrUhDecode uh{{{1, {1.0, 2.0}}, {3, {4.0}}}};
  const Bytes snapshot_bytes = encode_payload(snapshot);
  const Bytes uh_bytes = encode_payload(uh);
  // Every strict prefix fails: the payload is consumed exactly or not at all.
  for (std::size_t cut = 0; cut < snapshot_bytes.size(); ++cut) {
    EXPECT_FALSE(decode_snapshot_payload(std::span(snapshot_bytes).first(cut))) << cut;
  }
  for (std::size_t cut = 0; cut < uh_bytes.size(); ++cut) {
    EXPECT_FALSE(decode_uh_payload(std::span(uh_bytes).first(cut))) << cut;
  }
  // A flipped byte either still decodes (a value or window byte) or fails; it never reads past
  // the payload (the sanitizer build watches).
  for (std::size_t i = 0; i < uh_bytes.size(); ++i) {
    for (std::uint8_t mask : {0x01, 0x80, 0xff}) {
      Bytes changed = uh_bytes;
      changed[i] ^= mask;
      if (auto back = decode_uh_payload(changed)) {
        EXPECT_EQ(encode_payload(*back), changed);
      }
      Bytes changed_snapshot = snapshot_bytes;
      changed_snapshot[i % snapshot_bytes.size()] ^= mask;
      if (auto back = decode_snapshot_payload(changed_snapshot)) {
        EXPECT_EQ(encode_payload(*back), changed_snapshot);
      }
    }
  }
}

TEST(WindowedRecords, PointCountsAgainstTheGrid) {
  HrrrApcpDecode apcp{{{1, {1, 2, 3}}, {6, {1, 2}}}};
  EXPECT_EQ(check_point_count(apcp, 3), "6 h field holds 2 values, grid has 3");
  apcp.fields.pop_back();
  EXPECT_EQ(check_point_count(apcp, 3), std::nullopt);
  HrrrSurfaceSnapshotDecode snapshot;
  snapshot.temperature_2m = std::vector<double>(4);
  snapshot.dewpoint_2m = std::vector<double>(5);
  EXPECT_EQ(check_point_count(snapshot, 4), "2 m dewpoint holds 5 values, grid has 4");
}

}  // namespace
}  // namespace corvane_products::windowed
