#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <fstream>
#include <string>
#include <vector>

#include "corvane_test/files.hpp"
#include "products/runtime/decoded_cache.hpp"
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

// An identity on a grid of `points` values.
WindowedRecordIdentity identity(std::uint64_t points, std::uint16_t hour = 20) {
  WindowedRecordIdentity id;
  id.model = "hrrr";
  id.run_date = "20240501";
  id.cycle_hour = 6;
  id.forecast_hour = hour;
  id.field = "windowed_apcp";
  id.source_sha256 = std::string(64, 'a');
  id.grid.template_number = 30;
  id.grid.ni = static_cast<std::uint32_t>(points);
  id.grid.nj = 1;
  id.grid.points = points;
  id.grid.la1 = 21.138;
  id.grid.lo1 = 237.28;
  return id;
}

// The identity's bytes: "CVWH", layout 3, three texts, the cycle and forecast hours, the source
// digest and the grid.
constexpr std::size_t kIdentityBytes =
    4 + 2 + (8 + 4) + (8 + 8) + 1 + 2 + (8 + 13) + (8 + 64) + (2 + 4 + 4 + 1 + 8 + 80);

// The payload with its identity taken off, after checking the identity's leading bytes.
Bytes body_of(const Bytes& payload) {
  EXPECT_GE(payload.size(), kIdentityBytes);
  EXPECT_EQ(Bytes(payload.begin(), payload.begin() + 6), (Bytes{'C', 'V', 'W', 'H', 3, 0}));
  return Bytes(payload.begin() + static_cast<std::ptrdiff_t>(kIdentityBytes), payload.end());
}

TEST(WindowedRecords, SnapshotPayloadBytes) {
  HrrrSurfaceSnapshotDecode record;
  record.temperature_2m = std::vector<double>{1.0, 2.0};
  record.identity = identity(2);
  Bytes expected = {1};
  put_u64(expected, 2);
  put_f64(expected, 1.0);
  put_f64(expected, 2.0);
  expected.push_back(0);
  expected.push_back(0);
  const Bytes payload = encode_payload(record);
  ASSERT_EQ(payload.size(), kIdentityBytes + 27u);
  EXPECT_EQ(body_of(payload), expected);
  EXPECT_EQ(decode_snapshot_payload(payload).value(), record);
}

TEST(WindowedRecords, FieldPayloadBytes) {
  HrrrApcpDecode record;
  record.fields.push_back({1, {0.25}});
  record.identity = identity(1);
  Bytes expected;
  put_u64(expected, 1);
  expected.push_back(1);
  expected.push_back(0);
  put_u64(expected, 1);
  put_f64(expected, 0.25);
  const Bytes payload = encode_payload(record);
  ASSERT_EQ(payload.size(), kIdentityBytes + 26u);
  EXPECT_EQ(body_of(payload), expected);
  EXPECT_EQ(decode_apcp_payload(payload).value(), record);

  // The same layout serves the UH and wind records; NaN and signed zero survive bit for bit.
  HrrrWind10mMaxDecode wind;
  wind.identity = identity(3);
  wind.fields.push_back({1, {std::numeric_limits<double>::quiet_NaN(), -0.0, 3.5}});
  wind.fields.push_back({300, {7.0, 8.0, 9.0}});
  const auto back = decode_wind10m_payload(encode_payload(wind)).value();
  ASSERT_EQ(back.fields.size(), 2u);
  EXPECT_TRUE(std::isnan(back.fields[0].values[0]));
  EXPECT_TRUE(std::signbit(back.fields[0].values[1]));
  EXPECT_EQ(back.fields[1].window_hours, 300);
  EXPECT_EQ(back.identity, wind.identity);
  HrrrUhDecode empty;
  empty.identity = identity(0);
  EXPECT_EQ(encode_payload(empty).size(), kIdentityBytes + 8u);
}

TEST(WindowedRecords, ARecordHoldsItsGridAndLayout) {
  // Each list must hold the grid's point count: one value short (or over) is no record, even when
  // every count in the payload agrees with the bytes that follow it.
  for (const std::size_t n : {2u, 4u}) {
    HrrrApcpDecode apcp;
    apcp.identity = identity(3);
    apcp.fields.push_back({1, std::vector<double>(n, 1.0)});
    EXPECT_FALSE(decode_apcp_payload(encode_payload(apcp))) << n;
    HrrrSurfaceSnapshotDecode snapshot;
    snapshot.identity = identity(3);
    snapshot.dewpoint_2m = std::vector<double>(n, 280.0);
    EXPECT_FALSE(decode_snapshot_payload(encode_payload(snapshot))) << n;
  }
  // A payload of the first layout (the bare body, no identity) does not decode as a record.
  Bytes first_layout;
  put_u64(first_layout, 1);
  first_layout.push_back(1);
  first_layout.push_back(0);
  put_u64(first_layout, 1);
  put_f64(first_layout, 0.25);
  EXPECT_FALSE(decode_apcp_payload(first_layout));
  EXPECT_FALSE(decode_snapshot_payload(Bytes{0, 0, 0}));
  // Nor does one of the second layout (a global grid's rows in file order, no source digest), in
  // the bytes it was written with, nor one of a later layout.
  HrrrApcpDecode apcp;
  apcp.identity = identity(1);
  apcp.fields.push_back({1, {1.0}});
  const Bytes current = encode_payload(apcp);
  Bytes second_layout(current.begin(), current.end());
  second_layout[4] = 2;
  const auto digest_at = second_layout.begin() + 4 + 2 + (8 + 4) + (8 + 8) + 1 + 2 + (8 + 13);
  second_layout.erase(digest_at, digest_at + 8 + 64);
  EXPECT_FALSE(decode_apcp_payload(second_layout));
  second_layout[4] = 3;  // nor read as the current layout
  EXPECT_FALSE(decode_apcp_payload(second_layout));
  Bytes later = current;
  later[4] = 4;
  EXPECT_FALSE(decode_apcp_payload(later));
  // Identities compare by hour, field and fetched file; the grid is the record's own.
  auto other_grid = identity(1);
  other_grid.grid.la1 += 5.0;
  EXPECT_TRUE(same_source_hour_and_field(identity(1), other_grid));
  EXPECT_FALSE(same_source_hour_and_field(identity(1, 20), identity(1, 19)));
  auto other_field = identity(1);
  other_field.field = "windowed_uh25";
  EXPECT_FALSE(same_source_hour_and_field(identity(1), other_field));
  auto other_source = identity(1);
  other_source.source_sha256 = std::string(64, 'b');
  EXPECT_FALSE(same_source_hour_and_field(identity(1), other_source));
  EXPECT_EQ(describe_grid(identity(3).grid), "3x1 from 21.1380,237.2800");
}

// The member a grid differs in from the grid its file states, named as the note says it.
TEST(WindowedRecords, GridDifferencesNameTheFirstMember) {
  const WindowedGrid stated = identity(3).grid;
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  const struct {
    void (*change)(WindowedGrid&);
    std::optional<std::string> differs;
  } cases[] = {
      {[](WindowedGrid&) {}, std::nullopt},
      {[](WindowedGrid& g) { g.template_number = 0; }, "grid template 0 against 30"},
      {[](WindowedGrid& g) { g.ni = 4; }, "nx 4 against 3"},
      {[](WindowedGrid& g) { g.nj = 2; }, "ny 2 against 1"},
      {[](WindowedGrid& g) { g.scanning_mode = 64; }, "scanning mode 64 against 0"},
      {[](WindowedGrid& g) { g.points = 2; }, "points 2 against 3"},
      {[](WindowedGrid& g) { g.la1 = 21.13801; }, "la1 21.13801 against 21.138"},
      {[](WindowedGrid& g) { g.latin2 = kNaN; }, "latin2 nan against 0"},
      {[](WindowedGrid& g) { g.dx = -1.0, g.lo2 = 3.0; }, "lo2 3 against 0"},
  };
  for (const auto& c : cases) {
    WindowedGrid grid = stated;
    c.change(grid);
    EXPECT_EQ(grid_difference(grid, stated), c.differs);
  }
  // A NaN stated and held agrees; a stated point count of 0 (a reduced grid's) is not judged.
  WindowedGrid nan_both = stated;
  nan_both.lad = kNaN;
  EXPECT_EQ(grid_difference(nan_both, nan_both), std::nullopt);
  WindowedGrid unknown_points = stated;
  unknown_points.points = 0;
  EXPECT_EQ(grid_difference(stated, unknown_points), std::nullopt);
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
  Bytes trailing = encode_payload(HrrrApcpDecode{{{1, {1.0}}}, identity(1)});
  trailing.push_back(0);
  Bytes truncated = encode_payload(HrrrApcpDecode{{{1, {1.0, 2.0}}}, identity(2)});
  truncated.pop_back();
  HrrrSurfaceSnapshotDecode none;
  none.identity = identity(0);
  const Bytes none_payload = encode_payload(none);
  const Bytes header(none_payload.begin(), none_payload.end() - 3);
  const auto behind_header = [&](Bytes body) {
    Bytes out = header;
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  huge_count = behind_header(huge_count);
  huge_values = behind_header(huge_values);
  snapshot_huge = behind_header(snapshot_huge);
  Bytes bad_tag = behind_header({2, 0, 0});
  Bytes snapshot_trailing = behind_header({0, 0, 0, 0});
  // A text of an identity that claims more than the payload holds.
  Bytes huge_text = {'C', 'V', 'W', 'H', 3, 0};
  put_u64(huge_text, std::uint64_t{1} << 62);

  for (const Bytes* bytes : {&huge_count, &huge_values, &trailing, &truncated, &huge_text}) {
    EXPECT_FALSE(decode_apcp_payload(*bytes));
    EXPECT_FALSE(decode_uh_payload(*bytes));
    EXPECT_FALSE(decode_wind10m_payload(*bytes));
  }
  for (const Bytes* bytes : {&snapshot_huge, &bad_tag, &snapshot_trailing, &truncated, &huge_text}) {
    EXPECT_FALSE(decode_snapshot_payload(*bytes));
  }
  EXPECT_FALSE(decode_apcp_payload({}));
  // Three absent quantities are a well-formed (if empty) payload.
  EXPECT_TRUE(decode_snapshot_payload(behind_header({0, 0, 0})));
}

TEST(WindowedRecords, EveryCutAndFlippedByteOfAPayload) {
  HrrrSurfaceSnapshotDecode snapshot;
  snapshot.identity = identity(3);
  snapshot.temperature_2m = std::vector<double>{280.0, 281.5, 279.25};
  snapshot.dewpoint_2m = std::vector<double>{270.0, 271.0, 272.0};
  const HrrrUhDecode uh{{{1, {1.0, 2.0}}, {3, {4.0, 5.0}}}, identity(2)};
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

// A payload read from its file: small parts through the stream's buffer, long lists straight into
// their memory (a spare list's when one is given), with the outcome of the decoder given the bytes whole.
TEST(WindowedRecords, PayloadsReadFromTheirFile) {
  corvane_test::TempDir folder;
  // 700 values: a list longer than the stream's buffer, read past the buffer's end.
  std::vector<double> long_list(700);
  for (std::size_t k = 0; k < long_list.size(); ++k) long_list[k] = 250.0 + 0.125 * static_cast<double>(k);
  HrrrSurfaceSnapshotDecode snapshot;
  snapshot.identity = identity(700);
  snapshot.temperature_2m = long_list;
  snapshot.dewpoint_2m = std::vector<double>(long_list.rbegin(), long_list.rend());
  const HrrrUhDecode uh{{{1, {1.0, 2.0}}, {3, {4.0, 5.0}}}, identity(2)};
  const Bytes snapshot_bytes = encode_payload(snapshot);
  const Bytes uh_bytes = encode_payload(uh);
  struct Fd {
    int fd;
    ~Fd() { ::close(fd); }
  };
  const auto open_file = [&](const char* name, const Bytes& bytes) {
    const auto path = folder / name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return Fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  };
  const Fd snapshot_file = open_file("snapshot.bin", snapshot_bytes);
  // The UH payload lies behind three other bytes, as a payload lies behind its envelope's header.
  Bytes behind = {9, 9, 9};
  behind.insert(behind.end(), uh_bytes.begin(), uh_bytes.end());
  const Fd uh_file = open_file("uh.bin", behind);

  struct Spare {
    std::string name;
    std::vector<double> list;  // given to the spares before the read; none when empty
  };
  const Spare spares_cases[] = {
      {"fresh memory", {}},
      {"a spare of the grid's length", std::vector<double>(700, -1.0)},
      {"a longer spare", std::vector<double>(1000, -1.0)},
      {"a shorter spare", std::vector<double>(10, -1.0)},
  };
  for (const auto& c : spares_cases) {
    SCOPED_TRACE(c.name);
    ValueListSpares spares(2);
    if (!c.list.empty()) spares.give(std::vector<double>(c.list));
    CachePayloadStream stream(snapshot_file.fd, 0, snapshot_bytes.size());
    stream.spares = &spares;
    const auto back = decode_snapshot_payload(stream);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, snapshot);
    EXPECT_FALSE(stream.cut_short());
  }
  // Every strict prefix fails as the bytes whole do, without the file being short.
  for (std::size_t cut = 0; cut < snapshot_bytes.size(); cut += 7) {
    CachePayloadStream stream(snapshot_file.fd, 0, cut);
    EXPECT_FALSE(decode_snapshot_payload(stream)) << cut;
    EXPECT_FALSE(stream.cut_short()) << cut;
  }
  for (std::size_t cut = 0; cut <= uh_bytes.size(); ++cut) {
    CachePayloadStream stream(uh_file.fd, 3, cut);
    EXPECT_EQ(decode_uh_payload(stream).has_value(), cut == uh_bytes.size()) << cut;
  }
  // A file shorter than the payload it was taken to hold (cut since): the read says so.
  CachePayloadStream past_end(snapshot_file.fd, 0, snapshot_bytes.size() + 100);
  EXPECT_FALSE(decode_snapshot_payload(past_end));
  EXPECT_TRUE(past_end.cut_short());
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
