/*
 * Checks the extraction of ready-made CAPE, CIN and lifted index fields from GRIB2 bytes, and the
 * row work that puts such a field into one order. The extraction result has two layers: an error
 * if the reader fails, otherwise an optional that is empty when no message fits. Small files from
 * the test data directory go in, and float32 lists made with ecCodes say which message should have
 * been picked and what it holds. The row work is also tested by hand on grids of a few points, and
 * damaged bytes are run through the extraction last.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "products/derived/native_thermo.hpp"

namespace corvane_products::derived {
namespace {

using corvane_core::ModelId;
using K = NativeThermoKind;

// Appended in place: g++ 12 reports a false out-of-bounds copy in the inlined concatenation.
std::string data_path(const std::string& name) {
  std::string path = CORVANE_SOURCE_ROOT;
  path += "/tests/data/products/";
  path += name;
  return path;
}

std::vector<std::uint8_t> read_bytes(const std::string& name) {
  std::ifstream in(data_path(name), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The ecCodes oracle: (lat, lon, value) float32 triples in the order the extraction returns.
std::vector<float> read_oracle(const std::string& name) {
  gzFile f = gzopen(data_path(name).c_str(), "rb");
  EXPECT_NE(f, nullptr) << name;
  std::vector<float> out;
  if (!f) return out;
  // gzread counts in bytes, so a full buffer of 4096 floats is 16384 bytes, and n / 4 floats are
  // taken from it. It returns 0 at the end and -1 on an error; both end the loop, and a list cut
  // short that way is caught by the caller's length check.
  std::vector<float> buf(4096);
  int n = 0;
  while ((n = gzread(f, buf.data(), static_cast<unsigned>(buf.size() * sizeof(float)))) > 0) {
    out.insert(out.end(), buf.begin(), buf.begin() + n / static_cast<int>(sizeof(float)));
  }
  gzclose(f);
  return out;
}

struct ExtractCase {
  std::string name;
  ModelId model;
  K kind;
  std::string file;
  std::string oracle;  // empty: no field expected
  std::size_t nx = 0, ny = 0;
};

TEST(DerivedNativeThermo, ExtractsTheCandidateMessageAgainstEcCodes) {
  const std::vector<ExtractCase> cases = {
      {"gfs surface CAPE", ModelId::Gfs, K::SurfaceCape, "derived_native_gfs.grib2", "derived_native_gfs_cape.f32.gz",
       144, 73},
      {"gfs surface CIN", ModelId::Gfs, K::SurfaceCin, "derived_native_gfs.grib2", "derived_native_gfs_cin.f32.gz",
       144, 73},
      {"gfs LI 0/7/192", ModelId::Gfs, K::SurfaceLiftedIndex, "derived_native_gfs.grib2",
       "derived_native_gfs_li.f32.gz", 144, 73},
      {"gfs CAPE at 25500 Pa", ModelId::Gfs, K::MostUnstableCape, "derived_native_gfs.grib2",
       "derived_native_gfs_cape255.f32.gz", 144, 73},
      // The file holds CAPE at 18000 and 25500 Pa only.
      {"gfs no 9000 Pa CAPE", ModelId::Gfs, K::MixedLayerCape, "derived_native_gfs.grib2", "", 0, 0},
      // The 18000 Pa CAPE comes first in the file and is skipped; rows scanned south to north.
      {"hrrr 90-0 mb CAPE from eta", ModelId::Hrrr, K::MixedLayerCape, "derived_native_eta.grib2",
       "derived_native_eta_cape90.f32.gz", 93, 65},
      // Relabelled copies: 9000.25 Pa (first, skipped), 9000.2 Pa (taken), level type 17 at 12345.
      {"9000.2 Pa is 9000, 9000.25 is not", ModelId::Gfs, K::MixedLayerCape, "derived_native_levels.grib2",
       "derived_native_gfs_cape255.f32.gz", 144, 73},
      {"ecmwf-open-data MUCAPE at any level value", ModelId::EcmwfOpenData, K::MostUnstableCape,
       "derived_native_levels.grib2", "derived_native_gfs_cape.f32.gz", 144, 73},
      {"hrrr LCL absent from eta", ModelId::Hrrr, K::SurfaceLclHeight, "derived_native_eta.grib2", "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = read_bytes(c.file);
    ASSERT_FALSE(bytes.empty());
    const auto field = extract_native_thermo_field(c.model, c.kind, bytes);
    ASSERT_TRUE(field.has_value()) << field.error().message();
    if (c.oracle.empty()) {
      EXPECT_FALSE(field->has_value());
      continue;
    }
    ASSERT_TRUE(field->has_value());
    const NativeThermoField& got = **field;
    ASSERT_EQ(got.grid.nx(), c.nx);
    ASSERT_EQ(got.grid.ny(), c.ny);
    const auto oracle = read_oracle(c.oracle);
    // The list holds three floats a point, so 144 x 73 points need 31536 of them. Asserting this
    // first keeps the index 3 * k + 2 below in range.
    ASSERT_EQ(oracle.size(), 3 * c.nx * c.ny);
    std::size_t bad = 0;
    for (std::size_t k = 0; k < c.nx * c.ny; ++k) {
      const float lat = oracle[3 * k], lon = oracle[3 * k + 1], value = oracle[3 * k + 2];
      const double v = got.values[k];
      // The tolerance grows with the value: 0.001 at 0 and about 2 at 2000 J/kg. A NaN in the
      // oracle matches only a NaN, and a NaN against a number fails because the comparison with it
      // is false.
      const bool same_value = std::isnan(value) ? std::isnan(v) : std::abs(v - value) <= 1e-3 * (1.0 + std::abs(value));
      if (std::abs(got.grid.lat_deg()[k] - lat) > 1e-3 || std::abs(got.grid.lon_deg()[k] - lon) > 1e-3 || !same_value) {
        if (++bad < 5) ADD_FAILURE() << "point " << k << ": got (" << got.grid.lat_deg()[k] << ", " << got.grid.lon_deg()[k]
                                     << ", " << v << ") oracle (" << lat << ", " << lon << ", " << value << ")";
      }
    }
    EXPECT_EQ(bad, 0u);
    // Northernmost row first, each row rising in longitude.
    EXPECT_GT(got.grid.lat_deg().front(), got.grid.lat_deg().back());
  }
}

TEST(DerivedNativeThermo, GlobalRowsRunFromTheDateline) {
  const auto bytes = read_bytes("derived_native_gfs.grib2");
  const auto field = extract_native_thermo_field(ModelId::Gfs, K::SurfaceCape, bytes);
  ASSERT_TRUE(field.has_value() && field->has_value());
  const auto& grid = (*field)->grid;
  for (std::size_t row = 0; row < grid.ny(); ++row) {
    EXPECT_FLOAT_EQ(grid.lon_deg()[row * grid.nx()], -177.5f) << row;
    EXPECT_FLOAT_EQ(grid.lon_deg()[row * grid.nx() + grid.nx() - 1], 180.0f) << row;
  }
}

// In the first case 0, 90, 180, 270 folds to 0, 90, 180, -90. The first decrease is at the fourth
// column, so the row starts there and the values 1, 2, 3, 4 become 4, 1, 2, 3. The regional case
// folds to -130, -95, -60, which already rises and stays as it is.
TEST(DerivedNativeThermo, RowWorkTable) {
  struct RowCase {
    std::string name;
    std::size_t nx, ny;
    bool south_to_north;
    std::vector<double> lat, lon, values;
    std::vector<float> want_lat, want_lon;
    std::vector<double> want_values;
  };
  const std::vector<RowCase> cases = {
      {"global row from 0 rotates at the first decrease", 4, 1, false, {0, 0, 0, 0}, {0, 90, 180, 270}, {1, 2, 3, 4},
       {0, 0, 0, 0}, {-90, 0, 90, 180}, {4, 1, 2, 3}},
      {"regional longitudes fold without rotation", 3, 1, false, {5, 5, 5}, {230, 265, 300}, {1, 2, 3}, {5, 5, 5},
       {-130, -95, -60}, {1, 2, 3}},
      {"south-to-north rows are reversed", 2, 2, true, {10, 10, 20, 20}, {1, 2, 1, 2}, {1, 2, 3, 4},
       {20, 20, 10, 10}, {1, 2, 1, 2}, {3, 4, 1, 2}},
      {"single column", 1, 2, false, {1, 2}, {359, 10}, {7, 8}, {1, 2}, {-1, 10}, {7, 8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = arrange_native_rows(c.nx, c.ny, c.south_to_north, c.lat, c.lon, c.values);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->grid.lat_deg(), c.want_lat);
    EXPECT_EQ(got->grid.lon_deg(), c.want_lon);
    EXPECT_EQ(got->values, c.want_values);
  }
  // Lists of another length than nx * ny never reach the row work.
  const std::vector<double> three = {1, 2, 3}, four = {1, 2, 3, 4};
  for (const auto& [lat, lon, values] : {std::tuple(three, four, four), std::tuple(four, three, four),
                                         std::tuple(four, four, three), std::tuple(four, four, std::vector<double>{})}) {
    const auto got = arrange_native_rows(2, 2, true, lat, lon, values);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "invalid grid shape: nx=2, ny=2");
  }
  // Here the empty lists do agree with nx * ny = 0, so it is the zero side itself that has to be
  // refused.
  const auto empty = arrange_native_rows(0, 3, false, {}, {}, {});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "invalid grid shape: nx=0, ny=3");
}

TEST(DerivedNativeThermo, BadBytes) {
  const std::vector<std::uint8_t> garbage = {'G', 'R', 'I', 'B', 0xff, 0x00, 0x02, 0x02, 1, 2, 3};
  // No candidate: absent without reading the bytes.
  for (const auto& [model, kind] : {std::pair(ModelId::Nam, K::SurfaceCape), std::pair(ModelId::Gfs, K::SurfaceLclHeight),
                                    std::pair(ModelId::WrfGdex, K::SurfaceCape)}) {
    const auto got = extract_native_thermo_field(model, kind, garbage);
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->has_value());
  }
  // A candidate: the reader's error, never a crash, for garbled and truncated files.
  auto bytes = read_bytes("derived_native_gfs.grib2");
  std::vector<std::uint8_t> header_then_junk(bytes.begin(), bytes.begin() + 16);
  header_then_junk.resize(64, 0xff);
  const auto garbled = extract_native_thermo_field(ModelId::Gfs, K::SurfaceCape, header_then_junk);
  ASSERT_FALSE(garbled.has_value());
  EXPECT_EQ(garbled.error().kind(), NativeExtractError::Kind::Grib);
  // A GRIB2 message closes with the four octets 7777, so losing 7 bytes already damages the last
  // message. The cuts are copied before the bytes are garbled further down, so they differ from
  // the good file only in length.
  for (const std::size_t keep : {bytes.size() / 3, bytes.size() - 7, std::size_t{20}}) {
    const std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(keep));
    const auto got = extract_native_thermo_field(ModelId::Gfs, K::SurfaceLiftedIndex, cut);
    EXPECT_FALSE(got.has_value()) << keep;
  }
  // Garbled data octets of every message: an error or a field, never a crash.
  for (std::size_t at = 200; at < bytes.size(); at += 997) bytes[at] ^= 0x5a;
  // The numbers 0 to 7 are cast to kinds, so some may have no candidate for this model. An error,
  // an absent field and a field are all accepted, but a field must still have one value per grid
  // point.
  for (int k = 0; k < 8; ++k) {
    const auto got = extract_native_thermo_field(ModelId::Gfs, static_cast<K>(k), bytes);
    if (got && got->has_value()) {
      EXPECT_EQ((*got)->values.size(), (*got)->grid.len());
    }
  }
}

}  // namespace
}  // namespace corvane_products::derived
