// The windowed kind rules over real GRIB2 subsets and ecCodes-written fixtures
// (tests/data/products/windowed/make_windowed_fixtures.sh); values against grib_get_data samples.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "grib/message.hpp"
#include "grib/unpack.hpp"
#include "products/runtime/bundle_messages.hpp"
#include "products/windowed/windowed_decode.hpp"

namespace corvane_products::windowed {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

fs::path fixture(const std::string& name) {
  return fs::path(CORVANE_SOURCE_ROOT) / "tests/data/products/windowed" / name;
}
Bytes read_bytes(const std::string& name) {
  std::ifstream in(fixture(name), std::ios::binary);
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Sample {
  int field;
  std::size_t index;
  double value;
};
std::vector<Sample> oracle(const std::string& name) {
  std::ifstream in(fixture(name));
  std::vector<Sample> out;
  Sample s{};
  while (in >> s.field >> s.index >> s.value) out.push_back(s);
  EXPECT_FALSE(out.empty()) << name;
  return out;
}

void expect_samples(const std::vector<double>& values, const std::vector<Sample>& samples, int field) {
  int seen = 0;
  for (const auto& s : samples) {
    if (s.field != field) continue;
    ASSERT_LT(s.index, values.size());
    EXPECT_NEAR(values[s.index], s.value, 1e-6 * std::max(1.0, std::fabs(s.value)))
        << "field " << field << " @ " << s.index;
    ++seen;
  }
  EXPECT_GT(seen, 0);
}

constexpr std::size_t kHrrrPoints = 1799 * 1059;

TEST(WindowedDecode, EtaSubsetGivesApcpAndSnapshotAgainstEccodes) {
  const Bytes bytes = read_bytes("eta_apcp_t_rh.grib2");
  const auto samples = oracle("eta_apcp_t_rh.oracle");
  // The 0/1/8 message covers 12-24 h: window 12 whatever hour the file is decoded for. The file
  // scans south to north, so the samples also check the row reversal.
  const auto apcp = decode_apcp_hour(bytes, 24);
  ASSERT_TRUE(apcp) << apcp.error();
  ASSERT_EQ(apcp->fields.size(), 1u);
  EXPECT_EQ(apcp->fields[0].window_hours, 12);
  ASSERT_EQ(apcp->fields[0].values.size(), 93u * 65u);
  expect_samples(apcp->fields[0].values, samples, 3);

  const auto snapshot = decode_surface_snapshot_hour(bytes);
  ASSERT_TRUE(snapshot) << snapshot.error();
  ASSERT_TRUE(snapshot->temperature_2m);
  ASSERT_TRUE(snapshot->relative_humidity_2m);
  EXPECT_FALSE(snapshot->dewpoint_2m);
  expect_samples(*snapshot->temperature_2m, samples, 1);
  expect_samples(*snapshot->relative_humidity_2m, samples, 2);

  EXPECT_EQ(decode_uh_hour(bytes).error(), kNoUhFields);
  EXPECT_EQ(decode_wind10m_hour(bytes).error(), kNoWindFields);

  // Each record carries the grid its messages state (grib_ls: 3.30, 93 x 65, first point
  // 12.19 N 226.541 E, scanning 64).
  for (const WindowedGrid* grid : {&apcp->identity.grid, &snapshot->identity.grid}) {
    EXPECT_EQ(grid->template_number, 30);
    EXPECT_EQ(grid->ni, 93u);
    EXPECT_EQ(grid->nj, 65u);
    EXPECT_EQ(grid->points, 93u * 65u);
    EXPECT_EQ(grid->scanning_mode, 64);
    EXPECT_NEAR(grid->la1, 12.19, 1e-6);
    EXPECT_NEAR(grid->lo1, 226.541, 1e-6);
  }
  EXPECT_EQ(describe_grid(apcp->identity.grid), "93x65 from 12.1900,226.5410");
}

TEST(WindowedDecode, FieldsOfOneSubsetOnTwoGridsFailTheHour) {
  // The 2 m temperature message as it is, and again with its first point moved 5 degrees north
  // (section 3 octets 39-42, La1 in micro-degrees): a record holds one grid.
  const Bytes bytes = read_bytes("eta_apcp_t_rh.grib2");
  std::size_t first_length = 0;
  for (int k = 8; k < 16; ++k) first_length = first_length << 8 | bytes[static_cast<std::size_t>(k)];
  Bytes moved(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(first_length));
  std::size_t at = 16;
  while (moved[at + 4] != 3)
    at +=
        static_cast<std::size_t>(moved[at]) << 24 | moved[at + 1] << 16 | moved[at + 2] << 8 | moved[at + 3];
  std::uint32_t la1 = static_cast<std::uint32_t>(moved[at + 38]) << 24 | moved[at + 39] << 16 |
                      moved[at + 40] << 8 | moved[at + 41];
  la1 += 5'000'000;
  for (int k = 0; k < 4; ++k) moved[at + 38 + k] = static_cast<std::uint8_t>(la1 >> (24 - 8 * k));
  Bytes both(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(first_length));
  both.insert(both.end(), moved.begin(), moved.end());
  both.insert(both.end(), bytes.begin() + static_cast<std::ptrdiff_t>(first_length), bytes.end());
  // The moved copy is the last temperature and wins; the relative humidity stays on the first grid.
  const auto snapshot = decode_surface_snapshot_hour(both);
  ASSERT_FALSE(snapshot);
  EXPECT_EQ(snapshot.error(),
            "fields of one subset lie on different grids (93x65 from 17.1900,226.5410 and 93x65 from "
            "12.1900,226.5410)");
}

TEST(WindowedDecode, HrrrDewpointOnlySnapshot) {
  const auto snapshot = decode_surface_snapshot_hour(read_bytes("hrrr_dpt2m.grib2"));
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_FALSE(snapshot->temperature_2m);
  EXPECT_FALSE(snapshot->relative_humidity_2m);
  ASSERT_TRUE(snapshot->dewpoint_2m);
  ASSERT_EQ(snapshot->dewpoint_2m->size(), kHrrrPoints);
  expect_samples(*snapshot->dewpoint_2m, oracle("hrrr_dpt2m.oracle"), 1);
}

TEST(WindowedDecode, TenMetreWindComponentsAreNoWindMaximum) {
  // Real 10 m u and v messages (2/2, 2/3 at 103 @ 10 m): not the 2/1 hourly maximum.
  const Bytes bytes = [] {
    std::ifstream in(fs::path(CORVANE_SOURCE_ROOT) / "tests/data/grib/nam_eta_multifield.grib2",
                     std::ios::binary);
    return Bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }();
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(decode_wind10m_hour(bytes).error(), "no native 10 m wind max fields were found in subset");
}

TEST(WindowedDecode, UpdraftHelicityLevelsAndMetadata) {
  const auto real = decode_uh_hour(read_bytes("hrrr_uh_103_5000.grib2"));
  ASSERT_TRUE(real) << real.error();
  ASSERT_EQ(real->fields.size(), 1u);
  EXPECT_EQ(real->fields[0].window_hours, 1);
  ASSERT_EQ(real->fields[0].values.size(), kHrrrPoints);
  expect_samples(real->fields[0].values, oracle("hrrr_uh_103_5000.oracle"), 1);

  const auto at118 = decode_uh_hour(read_bytes("uh_118_5000.grib2"));
  ASSERT_TRUE(at118) << at118.error();
  EXPECT_EQ(at118->fields[0].values.front(), 11.0);

  EXPECT_EQ(decode_uh_hour(read_bytes("uh_5000_25.grib2")).error(),
            "no native 2-5 km UH max fields were found in subset");
  EXPECT_EQ(decode_uh_hour(read_bytes("uh_without_window.grib2")).error(),
            "native UH message missing hourly max-window metadata");
}

TEST(WindowedDecode, ApcpWindowsFirstOfALengthAndUnits) {
  // 0-6 h, 5-6 h, then another 5-6 h: records [1, 6], the first 5-6 h message kept.
  const auto apcp = decode_apcp_hour(read_bytes("apcp_f6_windows.grib2"), 6);
  ASSERT_TRUE(apcp) << apcp.error();
  ASSERT_EQ(apcp->fields.size(), 2u);
  EXPECT_EQ(apcp->fields[0].window_hours, 1);
  EXPECT_EQ(apcp->fields[0].values.front(), 1.5);
  EXPECT_EQ(apcp->fields[1].window_hours, 6);
  EXPECT_EQ(apcp->fields[1].values.back(), 6.0);

  // A range stated in days is converted; one of 15 minutes is no whole hour and is not taken
  // (labelling it with the decoded hour would pass it off as a 0-24 h total).
  const auto day = decode_apcp_hour(read_bytes("eta_apcp_1day.grib2"), 24);
  ASSERT_TRUE(day) << day.error();
  EXPECT_EQ(day->fields[0].window_hours, 24);
  EXPECT_EQ(decode_apcp_hour(read_bytes("eta_apcp_15min.grib2"), 24).error(),
            "no APCP surface accumulation fields were found in subset");
}

TEST(WindowedDecode, WindMaximumNeedsItsWindow) {
  const auto wind = decode_wind10m_hour(read_bytes("wind10m_instant_then_max.grib2"));
  ASSERT_TRUE(wind) << wind.error();
  ASSERT_EQ(wind->fields.size(), 1u);
  EXPECT_EQ(wind->fields[0].window_hours, 1);
  EXPECT_EQ(wind->fields[0].values.front(), 25.0);
  EXPECT_EQ(decode_wind10m_hour(read_bytes("wind10m_instant_only.grib2")).error(), kNoWindFields);
}

TEST(WindowedDecode, SnapshotLastMessageWinsAndNoneFails) {
  const auto snapshot = decode_surface_snapshot_hour(read_bytes("snapshot_t_twice.grib2"));
  ASSERT_TRUE(snapshot) << snapshot.error();
  ASSERT_TRUE(snapshot->temperature_2m);
  EXPECT_EQ(snapshot->temperature_2m->front(), 290.0);
  EXPECT_FALSE(snapshot->relative_humidity_2m);
  EXPECT_FALSE(snapshot->dewpoint_2m);
  EXPECT_EQ(decode_surface_snapshot_hour(read_bytes("snapshot_none.grib2")).error(),
            "no native 2 m temperature/RH/dewpoint fields were found in subset");
}

// A global grid stored from 0 degrees east: each value must lie at the point the lanes' grid (the
// surface decode's, rows from the wrap point) puts there, the file's value at that longitude.
TEST(WindowedDecode, GlobalGridValuesLieOnTheLanesLongitudes) {
  std::ifstream in(fs::path(CORVANE_SOURCE_ROOT) / "tests/data/products/gfs_hour_f001.grib2", std::ios::binary);
  const Bytes bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto file = fieldcodec::grib2::parser::Grib2File::from_bytes(bytes);
  ASSERT_TRUE(file);
  const auto& t2m = file->messages.at(0);
  ASSERT_EQ(t2m.product.parameter_number, 0);
  ASSERT_EQ(t2m.grid.lo1, 0.0);
  const std::size_t nx = t2m.grid.ni, ny = t2m.grid.nj;
  ASSERT_EQ(nx, 144u);
  const auto stored = fieldcodec::grib2::unpack::unpack_message(t2m);  // file order, north first
  ASSERT_TRUE(stored);
  const auto grid = decode_surface_grid_from_sample(t2m);
  ASSERT_EQ(grid.lon_deg.size(), nx * ny);

  const auto snapshot = decode_surface_snapshot_hour(bytes);
  ASSERT_TRUE(snapshot) << snapshot.error();
  const auto& values = snapshot->temperature_2m.value();
  ASSERT_EQ(values.size(), nx * ny);
  for (std::size_t k = 0; k < values.size(); ++k) {
    const double east = std::fmod(grid.lon_deg[k] + 360.0, 360.0);
    const auto column = static_cast<std::size_t>(std::lround(east / 2.5)) % nx;
    ASSERT_EQ(values[k], (*stored)[(k / nx) * nx + column]) << "point " << k << " at " << grid.lon_deg[k];
  }
  // The first column is the date line's neighbour, not Greenwich.
  EXPECT_LT(grid.lon_deg[0], -170.0);
}

TEST(WindowedDecode, DamagedSubsetsFailTheHour) {
  Bytes eta = read_bytes("eta_apcp_t_rh.grib2");
  // Cut inside the last message, garble a section length, and a file of no GRIB2 at all.
  const Bytes truncated(eta.begin(), eta.end() - 1000);
  Bytes garbled = eta;
  for (std::size_t i = 16; i < 40; ++i) garbled[i] = 0xff;
  const Bytes none = {'n', 'o', 't', ' ', 'g', 'r', 'i', 'b'};
  for (const Bytes* bytes : std::initializer_list<const Bytes*>{&truncated, &garbled, &none}) {
    EXPECT_FALSE(decode_apcp_hour(*bytes, 24));
    EXPECT_FALSE(decode_uh_hour(*bytes));
    EXPECT_FALSE(decode_wind10m_hour(*bytes));
    EXPECT_FALSE(decode_surface_snapshot_hour(*bytes));
  }
  EXPECT_EQ(decode_apcp_hour(none, 1).error(), kNoApcpFields);

  // Cuts all through the subset: each decoder answers with a record or a failure text.
  for (std::size_t cut = 0; cut < eta.size(); cut += 397) {
    const std::span<const std::uint8_t> part(eta.data(), cut);
    const auto apcp = decode_apcp_hour(part, 24);
    if (!apcp) {
      EXPECT_FALSE(apcp.error().empty());
    }
    const auto snapshot = decode_surface_snapshot_hour(part);
    if (!snapshot) {
      EXPECT_FALSE(snapshot.error().empty());
    }
  }
}

}  // namespace
}  // namespace corvane_products::windowed
