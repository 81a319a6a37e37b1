/*
 * Checks how hourly forecast fields become windowed products: sums, maxima, minima and ranges,
 * with their metadata and failure texts. Tests fill a Maps with decoded or failed hours, build a
 * WindowedReduction for a list of products, fold the hours in ascending order and take products
 * and blockers from finish(). The first tests pin small hand-worked values. The later ones compare
 * whole sets of products with numpy results read from a file, with a plain second reduction
 * written here, and with the portable instruction path.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstring>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>
#include <tbb/task_arena.h>

#include "products/direct/plot_design.hpp"
#include "products/windowed/windowed_compute.hpp"
#include "products/windowed/windowed_hours.hpp"
#include "corvane_test/instruction_set.hpp"

namespace corvane_products::windowed {
namespace {

using P = HrrrWindowedProduct;
// Stands for a missing point. Maxima and minima skip it, while a sum that meets it becomes
// missing.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Points run along a row first: k / nx is the row and k % nx the column. With nx = 4, point 5 lies
// in row 1, column 1, at latitude 31 and longitude -99.
corvane_core::LatLonGrid grid_of(std::size_t nx, std::size_t ny) {
  std::vector<float> lat(nx * ny), lon(nx * ny);
  for (std::size_t k = 0; k < nx * ny; ++k) {
    lat[k] = 30.0f + static_cast<float>(k / nx);
    lon[k] = -100.0f + static_cast<float>(k % nx);
  }
  return *corvane_core::LatLonGrid::create(nx, ny, std::move(lat), std::move(lon));
}

WindowedFieldRecord rec(std::uint16_t window, std::vector<double> values) {
  return {window, std::move(values)};
}

// Decoded input keyed by forecast hour. The four kinds may cover different hours, and an entry may
// hold an error text instead of a decode, so an hour can be absent, failed or present but lacking
// a field. The pointers given out by at() point into these maps and hold only while the entries
// stay in place.
struct Maps {
  ApcpDecodeMap apcp;
  UhDecodeMap uh;
  Wind10mDecodeMap wind;
  SnapshotDecodeMap snapshot;
  // The hour's entries as the stream hands them over: null where a map lacks the hour.
  WindowedHourEntries at(std::uint16_t hour) const {
    // The contains() test keeps at() from throwing for an absent hour; absence travels on as a
    // null pointer.
    const auto entry = [hour](const auto& map) { return map.contains(hour) ? &map.at(hour) : nullptr; };
    return {entry(apcp), entry(uh), entry(wind), entry(snapshot)};
  }
};

// The products reduced as the lane reduces them: every hour some product reads folded in ascending
// order.
WindowedComputeResult reduce(std::span<const P> products, std::uint16_t fh, const corvane_core::LatLonGrid& grid,
                             const Maps& maps, WindowedReduction::FoldProbe probe = {}) {
  // The APCP map is also given at construction, before any hour is folded. Which hours a QPF
  // product reads depends on whether hour fh already carries a record for the whole window.
  WindowedReduction reduction(products, fh, grid, maps.apcp, std::move(probe));
  // An hour named by hours_read() is folded even if the maps lack it; its entries are then null.
  for (const std::uint16_t hour : reduction.hours_read()) reduction.fold(hour, maps.at(hour));
  return reduction.finish();
}

// One product: its field, or its blocker's reason.
std::expected<ComputedWindowedField, std::string> reduce_one(P product, std::uint16_t fh,
                                                             const corvane_core::LatLonGrid& grid, const Maps& maps) {
  // With a single product in the list the result is either one blocker or one product. The
  // blockers are looked at first, because front() on an empty product list would be undefined.
  const std::array<P, 1> one{product};
  auto out = reduce(one, fh, grid, maps);
  if (!out.blockers.empty()) return std::unexpected(std::move(out.blockers.front().reason));
  return std::move(out.products.front().computed);
}

// Works on a copy of the map, so a test can spoil its own map step by step between calls.
std::expected<ComputedWindowedField, std::string> reduce_apcp(P product, std::uint16_t fh, const ApcpDecodeMap& apcp,
                                                              const corvane_core::LatLonGrid& grid) {
  Maps maps;
  maps.apcp = apcp;
  return reduce_one(product, fh, grid, maps);
}

// Hourly APCP of `hours` (value h at every point of hour h), with extra records at `fh`.
ApcpDecodeMap hourly_apcp(int first, int last, std::size_t n) {
  // Since hour h holds the value h, a sum tells which hours went into it: hours 1 to 6 give 21 and
  // hours 4 to 9 give 39.
  ApcpDecodeMap map;
  for (int h = first; h <= last; ++h)
    map[static_cast<std::uint16_t>(h)] = HrrrApcpDecode{{rec(1, std::vector<double>(n, h))}};
  return map;
}

// A QPF product takes the record at fh whose window equals its own, and otherwise adds up one-hour
// records. The total's own window is fh. With the extra 50.8 mm record the result is 50.8 / 25.4 =
// 2 inches from one hour; without it, six hours at F006 give 21 / 25.4.
TEST(WindowedCompute, QpfDirectRecordOrSumOfHourlyIncrements) {
  const auto grid = grid_of(2, 1);
  struct Case {
    P product;
    std::uint16_t fh;
    std::optional<std::uint16_t> direct_window;  // extra record at fh
    std::string strategy;
    std::vector<std::uint16_t> hours;
    // Empty for the total in both ways of making it, even when a direct record of known length was
    // used.
    std::optional<std::uint16_t> window_hours;
    float value;  // inches at every point
  };
  const Case cases[] = {
      {P::Qpf6h, 6, 6, "direct APCP 6h accumulation", {6}, 6, 2.0f},
      {P::Qpf6h, 6, std::nullopt, "sum of 6 hourly APCP increments", {1, 2, 3, 4, 5, 6}, 6, 21 / 25.4f},
      {P::Qpf6h, 9, std::nullopt, "sum of 6 hourly APCP increments", {4, 5, 6, 7, 8, 9}, 6, 39 / 25.4f},
      {P::QpfTotal, 12, 12, "direct APCP 12h accumulation", {12}, std::nullopt, 2.0f},
      {P::QpfTotal, 12, std::nullopt, "sum of all available hourly APCP increments",
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, std::nullopt, 78 / 25.4f},
      {P::QpfTotal, 3, std::nullopt, "sum of all available hourly APCP increments", {1, 2, 3}, std::nullopt,
       6 / 25.4f},
      {P::Qpf1h, 5, std::nullopt, "direct APCP 1h accumulation", {5}, 1, 5 / 25.4f},
  };
  for (const auto& c : cases) {
    auto apcp = hourly_apcp(1, c.fh, 2);
    // The extra record goes behind the hourly one, so it is found by its window length and not by
    // being first.
    if (c.direct_window) apcp[c.fh]->fields.push_back(rec(*c.direct_window, {50.8, 50.8}));
    auto out = reduce_apcp(c.product, c.fh, apcp, grid);
    // The value is dereferenced below, so a failure must end the test here and show its reason.
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->metadata.strategy, c.strategy);
    EXPECT_EQ(out->metadata.contributing_forecast_hours, c.hours) << c.strategy;
    EXPECT_EQ(out->metadata.window_hours, c.window_hours);
    EXPECT_EQ(out->field.units, "in");
    EXPECT_EQ(out->field.name, slug(c.product));
    EXPECT_EQ(out->title, windowed_product_info(c.product).title);
    ASSERT_EQ(out->field.values.size(), 2u);
    EXPECT_FLOAT_EQ(out->field.values[1], c.value) << c.strategy;
  }
  // 25.4 mm is exactly one inch.
  ApcpDecodeMap one;
  one[1] = HrrrApcpDecode{{rec(1, {25.4, 0.0})}};
  EXPECT_EQ(reduce_apcp(P::Qpf1h, 1, one, grid)->field.values[0], 1.0f);
}

// When several hours are bad, the text names the first one met. Each step below changes one hour
// and asks again.
TEST(WindowedCompute, QpfFailuresNameTheHour) {
  const auto grid = grid_of(2, 1);
  auto apcp = hourly_apcp(1, 9, 2);
  // Qpf6h at F009 reads F004 to F009. This hour is present, but its only record spans nine hours,
  // and the sum needs a one-hour record.
  apcp[4] = HrrrApcpDecode{{rec(9, {1, 1})}};  // no hourly field at F004
  EXPECT_EQ(reduce_apcp(P::Qpf6h, 9, apcp, grid).error(), "APCP F004 missing 1-hour accumulation field");
  // F005 now fails too, yet F004 comes earlier and stays the reported hour.
  apcp[5] = std::unexpected(std::string("hour 5 fetch failed: 404"));
  EXPECT_EQ(reduce_apcp(P::Qpf6h, 9, apcp, grid).error(), "APCP F004 missing 1-hour accumulation field");
  apcp.erase(4);
  EXPECT_EQ(reduce_apcp(P::Qpf6h, 9, apcp, grid).error(), "missing APCP fetch for F004");
  // F010 and F011 are missing as well, but the hour fh is looked up first, in search of a direct
  // record, so F012 is named.
  EXPECT_EQ(reduce_apcp(P::Qpf6h, 12, apcp, grid).error(), "missing APCP fetch for F012");
  apcp = hourly_apcp(1, 9, 2);
  apcp[7] = std::unexpected(std::string("hour 7 fetch failed: 404"));
  // The error text stored in the entry is passed on unchanged.
  EXPECT_EQ(reduce_apcp(P::Qpf6h, 9, apcp, grid).error(), "hour 7 fetch failed: 404");
  apcp = hourly_apcp(1, 6, 3);  // 3 values on a 2-point grid
  EXPECT_EQ(reduce_apcp(P::Qpf6h, 6, apcp, grid).error(),
            "length mismatch for window_field: expected 2, got 3");
}

// The grid belongs to each decoded hour, so hours are compared by it and not just by the number of
// values. Here F003 lies elsewhere, and its value counts still match the target grid.
TEST(WindowedCompute, HoursOfOneWindowOnTwoGridsAreRefused) {
  // Same size, first point moved 5 degrees: the values line up by index but not on the ground.
  const auto grid = grid_of(2, 1);
  WindowedGrid home;
  home.template_number = 30;
  home.ni = 2;
  home.nj = 1;
  home.points = 2;
  home.la1 = 21.138;
  home.lo1 = 237.28;
  WindowedGrid moved = home;
  moved.la1 += 5.0;
  // The text names the window's first hour and the first hour that differs from it, with corners
  // to four decimals: 21.138 + 5 is printed as 26.1380.
  const std::string reason =
      "hours of the window lie on different grids: F001 on 2x1 from 21.1380,237.2800, F003 on 2x1 from "
      "26.1380,237.2800";
  Maps maps;
  maps.apcp = hourly_apcp(1, 6, 2);
  for (std::uint16_t h = 1; h <= 6; ++h) {
    maps.apcp[h]->identity.grid = h == 3 ? moved : home;
    HrrrUhDecode uh{{rec(1, {1, 2})}};
    uh.identity.grid = h == 3 ? moved : home;
    maps.uh[h] = uh;
    HrrrWind10mMaxDecode wind{{rec(1, {1, 2})}};
    wind.identity.grid = h == 3 ? moved : home;
    maps.wind[h] = wind;
  }
  // Sums and maxima alike, from three kinds of input, must refuse with the same text. All four
  // products read both F001 and F003 at fh 6.
  for (const P product : {P::Qpf6h, P::QpfTotal, P::Uh25kmRunMax, P::Wind10mRunMax}) {
    auto out = reduce_one(product, 6, grid, maps);
    ASSERT_FALSE(out) << slug(product);
    EXPECT_EQ(out.error(), reason) << slug(product);
  }
  // One hour alone, or a window that does not reach the odd hour, is made as before.
  EXPECT_TRUE(reduce_one(P::Qpf1h, 3, grid, maps));
  // At fh 6 this product reads F004 to F006, which share one grid.
  EXPECT_TRUE(reduce_one(P::Uh25km3h, 6, grid, maps));

  Maps snapshots;
  for (std::uint16_t h = 1; h <= 24; ++h) {
    HrrrSurfaceSnapshotDecode snapshot;
    snapshot.temperature_2m = std::vector<double>{280.0 + h, 281.0};
    snapshot.identity.grid = h == 3 ? moved : home;
    snapshots.snapshot[h] = snapshot;
  }
  // Snapshot products go through the same grid check with the same text.
  auto range = reduce_one(P::Temp2m0to24hRange, 24, grid, snapshots);
  ASSERT_FALSE(range);
  EXPECT_EQ(range.error(), reason);
}

TEST(WindowedCompute, MinimumKeepsMissingPointsMissing) {
  // Relative humidity in range passes unchanged, so the minimum is of the values themselves.
  const auto grid = grid_of(3, 1);
  const std::vector<double> a{3, kNaN, 7}, b{5, kNaN, 2};
  Maps maps;
  for (std::uint16_t h = 1; h <= 24; ++h) {
    HrrrSurfaceSnapshotDecode s;
    // Point 0 sees 3 and then 5, so its minimum is 3. Point 1 is missing in all 24 hours and stays
    // missing. Point 2 sees 7 and then 2, giving 2.
    s.relative_humidity_2m = h == 1 ? a : b;
    maps.snapshot[h] = s;
  }
  auto out = reduce_one(P::Rh2m0to24hMin, 24, grid, maps);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->field.values[0], 3.0f);
  EXPECT_TRUE(std::isnan(out->field.values[1]));
  EXPECT_EQ(out->field.values[2], 2.0f);
  maps.snapshot[2]->relative_humidity_2m = std::vector<double>{1};
  // Minima word a length mismatch differently from maxima and sums, which say "length mismatch for
  // window_field".
  EXPECT_EQ(reduce_one(P::Rh2m0to24hMin, 24, grid, maps).error(), "window_field length mismatch: expected 3, got 1");
}

// An hour may carry records of several window lengths, and only the one-hour record may enter a
// maximum over hours.
TEST(WindowedCompute, ReductionsTakeTheHourlyRecord) {
  const auto grid = grid_of(1, 1);
  Maps maps;
  maps.uh[1] = HrrrUhDecode{{rec(1, {0})}};
  maps.uh[2] = HrrrUhDecode{{rec(1, {2}), rec(2, {9})}};
  // The two-hour record stands first here, so taking the first record regardless of its length
  // would give 50.
  maps.uh[3] = HrrrUhDecode{{rec(2, {50}), rec(1, {1})}};
  auto run = reduce_one(P::Uh25kmRunMax, 3, grid, maps);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->field.values[0], 2.0f);  // not the 2-hour records' 9 or 50
  EXPECT_EQ(run->metadata.contributing_forecast_hours, (std::vector<std::uint16_t>{1, 2, 3}));
  EXPECT_EQ(reduce_one(P::Uh25km3h, 4, grid, maps).error(), "missing native UH fetch for F004");
  // The hour is now present but holds just a three-hour record, which is a different failure from
  // an absent entry.
  maps.uh[4] = HrrrUhDecode{{rec(3, {1})}};
  EXPECT_EQ(reduce_one(P::Uh25km3h, 4, grid, maps).error(), "native UH F004 missing 1-hour max field");
  EXPECT_EQ(reduce_one(P::Wind10m1hMax, 7, grid, maps).error(), "missing native 10 m wind max fetch for F007");
  // A default decode has no records at all and is reported as lacking the field, not as a missing
  // fetch.
  maps.wind[7] = HrrrWind10mMaxDecode{};
  EXPECT_EQ(reduce_one(P::Wind10m1hMax, 7, grid, maps).error(), "native 10 m wind F007 missing 1-hour max field");
}

// Pins the shape of each scale: number of levels and colours, open ends, and first and last level.
// Range and vapor pressure deficit rows are open only at the top, since neither quantity goes
// below zero.
TEST(WindowedCompute, ColourScalesOfEveryFamily) {
  using corvane_render::ExtendMode;
  struct Row {
    P product;
    std::size_t levels;
    // Zero leaves the number of colours unchecked for that row.
    std::size_t colors;
    ExtendMode extend;
    double first;
    double last;
  };
  const Row rows[] = {
      {P::Temp2m0to24hRange, 82, 81, ExtendMode::Max, 0.0, 40.5},
      {P::Dewpoint2m0to48hRange, 82, 81, ExtendMode::Max, 0.0, 40.5},
      {P::Wind10mRunMax, 61, 60, ExtendMode::Both, 10, 70},
      {P::Temp2m0to24hMax, 202, 201, ExtendMode::Both, -50, 50.5},
      {P::Temp2m24to48hMin, 202, 201, ExtendMode::Both, -50, 50.5},
      {P::Rh2m0to24hMin, 102, 0, ExtendMode::Both, 0, 101},
      {P::Rh2m0to48hRange, 102, 0, ExtendMode::Max, 0, 101},
      {P::Dewpoint2m0to24hMax, 72, 140, ExtendMode::Both, -40, 31},
      {P::Vpd2m0to24hMax, 22, 15, ExtendMode::Max, 0, 42},
      {P::Vpd2m0to48hRange, 17, 15, ExtendMode::Max, 0, 32},
  };
  for (const auto& row : rows) {
    const auto scale = windowed_color_scale(row.product);
    // Null when the scale is not a discrete one, so it must be checked before the members are
    // read.
    const auto* d = scale.discrete();
    ASSERT_NE(d, nullptr) << slug(row.product);
    EXPECT_EQ(d->levels.size(), row.levels) << slug(row.product);
    if (row.colors) {
      EXPECT_EQ(d->colors.size(), row.colors) << slug(row.product);
    }
    EXPECT_EQ(d->extend, row.extend) << slug(row.product);
    EXPECT_EQ(d->levels.front(), row.first);
    EXPECT_EQ(d->levels.back(), row.last);
    EXPECT_FALSE(d->mask_below);
  }
  const auto range = temp2m_range_scale();
  EXPECT_EQ(range.colors.front(), corvane_render::Rgba::from_hex("#0f5575"));
  EXPECT_EQ(range.colors.back(), corvane_render::Rgba::from_hex("#959391"));
  // The range levels go up in steps of 0.5: the fourth is 3 x 0.5 = 1.5 and the 82nd is 81 x 0.5 =
  // 40.5. The 82 levels bound 81 bins, one for each colour.
  EXPECT_EQ(range.levels[3], 1.5);
  // A range of 45 lies above the last level, in the open bin.
  EXPECT_GT(45.0, range.levels.back());
  // Updraft helicity uses a weather preset instead of a discrete scale, which keeps it out of the
  // table above.
  EXPECT_TRUE(std::holds_alternative<corvane_render::WeatherPreset>(windowed_color_scale(P::Uh25km3h).value));
  EXPECT_EQ(windowed_color_scale(P::Qpf6h).discrete()->levels, qpf::qpf_inches_scale().levels);
}

// Constant snapshots for the hours first to last. An argument left empty leaves that field out of
// each hour, which is how the failure cases below produce a missing field. With n different from
// the grid size the fields get a wrong length.
SnapshotDecodeMap snapshots(int first, int last, std::optional<double> t, std::optional<double> rh,
                            std::optional<double> td, std::size_t n = 1) {
  SnapshotDecodeMap map;
  for (int h = first; h <= last; ++h) {
    HrrrSurfaceSnapshotDecode r;
    if (t) r.temperature_2m = std::vector<double>(n, *t);
    if (rh) r.relative_humidity_2m = std::vector<double>(n, *rh);
    if (td) r.dewpoint_2m = std::vector<double>(n, *td);
    map[static_cast<std::uint16_t>(h)] = r;
  }
  return map;
}

// Covers unit conversion, clamping, the two ways to a vapor pressure deficit, and the failure text
// of each broken input.
TEST(WindowedCompute, TwoMetreProductsFromSnapshots) {
  const auto grid = grid_of(1, 1);
  struct Case {
    P product;
    SnapshotDecodeMap map;
    double expected;
  };
  // Humidity 104 is clamped to 100. Humidity 100 gives a deficit of zero, as does a dewpoint equal
  // to the temperature. A constant temperature has range zero, and a dewpoint of 273.15 K is 0
  // degC.
  const Case cases[] = {
      {P::Rh2m0to24hMax, snapshots(1, 24, 290, 104, 280), 100.0},
      {P::Vpd2m0to24hMax, snapshots(1, 24, 290, 100, std::nullopt), 0.0},
      {P::Vpd2m0to24hMin, snapshots(1, 24, 290, std::nullopt, 290), 0.0},
      {P::Temp2m0to24hRange, snapshots(1, 24, 283.15, std::nullopt, std::nullopt), 0.0},
      {P::Dewpoint2m24to48hMin, snapshots(25, 48, std::nullopt, std::nullopt, 273.15), 0.0},
  };
  Maps maps;
  for (const auto& c : cases) {
    maps.snapshot = c.map;
    // The forecast hour is 48 although most maps stop at F024; a fixed window reads its own hours
    // whatever fh is.
    auto out = reduce_one(c.product, 48, grid, maps);
    ASSERT_TRUE(out) << slug(c.product) << ": " << out.error();
    EXPECT_NEAR(out->field.values[0], c.expected, 1e-5) << slug(c.product);
  }
  maps.snapshot = snapshots(1, 24, 283.15, std::nullopt, std::nullopt);
  auto range = reduce_one(P::Temp2m0to24hRange, 24, grid, maps);
  ASSERT_TRUE(range);
  EXPECT_EQ(range->metadata.strategy,
            "pointwise max-min range of hourly 2 m temperature snapshots across F001-F024");
  EXPECT_EQ(range->metadata.contributing_forecast_hours.size(), 24u);
  EXPECT_EQ(range->metadata.window_hours, 24);
  EXPECT_EQ(range->field.units, "degC");
  maps.snapshot = snapshots(1, 48, 290, 50, std::nullopt);
  auto vpd = reduce_one(P::Vpd2m0to48hMax, 48, grid, maps);
  ASSERT_TRUE(vpd) << vpd.error();
  EXPECT_EQ(vpd->metadata.window_hours, 48);
  EXPECT_EQ(vpd->field.units, "hPa");
  // At 50 % humidity the deficit is half the saturation pressure at 290 - 273.15 = 16.85 degC.
  EXPECT_NEAR(vpd->field.values[0], saturation_vapor_pressure_hpa(290 - 273.15) * 0.5, 1e-5);

  struct Failure {
    P product;
    SnapshotDecodeMap map;
    std::string text;
  };
  auto gap = snapshots(1, 24, 290, 50, 280);
  gap.erase(7);
  auto rh_short = snapshots(1, 24, 290, 50, std::nullopt);
  // F003 now has two humidity values against one temperature. The two inputs of a deficit are
  // compared with each other, and that text comes out instead of the general length mismatch.
  rh_short[3]->relative_humidity_2m->push_back(1);
  auto td_short = snapshots(1, 24, 290, std::nullopt, 280);
  // The dewpoint is present but empty, so this hour fails on length (1 against 0) and not as a
  // missing field.
  td_short[2]->dewpoint_2m->clear();
  auto failed = snapshots(1, 24, 290, 50, 280);
  failed[9] = std::unexpected(std::string("hour 9 fetch failed: timeout"));
  // The deficit needs a temperature and then either humidity or dewpoint, so its texts differ from
  // those of the plain fields. The two-point snapshots on a one-point grid show the separate
  // wordings for maximum and minimum, and the last row fails at F025, the first hour of its
  // window.
  const Failure failures[] = {
      {P::Temp2m0to24hMax, gap, "missing native surface snapshot fetch for F007"},
      {P::Temp2m0to24hMax, failed, "hour 9 fetch failed: timeout"},
      {P::Temp2m0to24hMax, snapshots(1, 24, std::nullopt, 50, 280), "native F001 missing 2 m temperature field"},
      {P::Rh2m0to24hMax, snapshots(1, 24, 290, std::nullopt, 280),
       "native F001 missing 2 m relative humidity field"},
      {P::Dewpoint2m0to24hMax, snapshots(1, 24, 290, 50, std::nullopt), "native F001 missing 2 m dewpoint field"},
      {P::Vpd2m0to24hMax, snapshots(1, 24, std::nullopt, 50, 280),
       "native F001 missing 2 m temperature field for VPD"},
      {P::Vpd2m0to24hMax, snapshots(1, 24, 290, std::nullopt, std::nullopt),
       "native F001 missing 2 m RH/dewpoint field for VPD"},
      {P::Vpd2m0to24hMax, rh_short, "native F003 VPD length mismatch: temperature has 1, RH has 2"},
      {P::Vpd2m0to24hMax, td_short, "native F002 VPD length mismatch: temperature has 1, dewpoint has 0"},
      {P::Temp2m0to24hMax, snapshots(1, 24, 290, 50, 280, 2), "length mismatch for window_field: expected 1, got 2"},
      {P::Temp2m0to24hMin, snapshots(1, 24, 290, 50, 280, 2), "window_field length mismatch: expected 1, got 2"},
      {P::Temp2m24to48hMax, snapshots(1, 24, 290, 50, 280), "missing native surface snapshot fetch for F025"},
  };
  for (const auto& f : failures) {
    maps.snapshot = f.map;
    auto out = reduce_one(f.product, 48, grid, maps);
    ASSERT_FALSE(out) << slug(f.product);
    EXPECT_EQ(out.error(), f.text);
  }
}

// The memo must give the expression's bits for every input, also after a slot served another input.
TEST(WindowedCompute, SaturationPressureMemoGivesTheExpressionsBits) {
  const auto direct = [](double kelvin) { return saturation_vapor_pressure_hpa(kelvin - 273.15); };
  // Inputs for which comparing by value misleads: the two zeros compare equal, a NaN differs from
  // itself, and a NaN's payload can survive into the result.
  std::vector<double> inputs = {
      0.0,
      -0.0,
      std::numeric_limits<double>::infinity(),
      -std::numeric_limits<double>::infinity(),
      kNaN,
      -kNaN,
      std::bit_cast<double>(std::uint64_t{0x7ff8'0000'0000'1234}),  // NaN with a payload
      std::numeric_limits<double>::denorm_min(),
      std::numeric_limits<double>::max(),
      -243.5 + 273.15,  // the expression's pole
      273.15};
  // Four times the slots of GRIB-like steps: every slot is taken over by other inputs, twice over.
  for (std::size_t k = 0; k < (std::size_t{4} << SaturationPressureMemo::kSlotBits); ++k)
    inputs.push_back(230.0 + static_cast<double>(k) * 0.0125);
  // One memo serves both passes, so the second starts with slots already filled by the first.
  SaturationPressureMemo memo;
  for (int pass = 0; pass < 2; ++pass) {
    for (const double kelvin : inputs) {
      // Bit patterns are compared because two NaNs never compare equal as doubles, while zeros of
      // different sign do.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(memo.of_kelvin(kelvin)),
                std::bit_cast<std::uint64_t>(direct(kelvin)))
          << "input bits " << std::hex << std::bit_cast<std::uint64_t>(kelvin) << " pass " << pass;
    }
  }
}

// The peaks are placed so that each window gives away which hours it read: updraft helicity peaks
// at F011 and wind at F030.
TEST(WindowedCompute, UhAndWindProducts) {
  const auto grid = grid_of(1, 1);
  Maps maps;
  for (std::uint16_t h = 1; h <= 48; ++h) {
    maps.uh[h] = HrrrUhDecode{{rec(1, {h == 11 ? 80.0 : double(h)})}};
    maps.wind[h] = HrrrWind10mMaxDecode{{rec(1, {h == 30 ? 40.0 : 10.0})}};
  }
  struct Case {
    P product;
    std::string strategy;
    std::size_t hours;
    std::optional<std::uint16_t> window;
    double value;
  };
  // At fh 12 the one-hour product sees 12, and the trailing three hours (F010 to F012) and the run
  // reach the 80 at F011. The run's wind stays at 10 because F030 lies beyond fh, while the
  // windows ending at F048 include it and give 40. Wind is multiplied by 1.9438445 to become
  // knots.
  const Case cases[] = {
      {P::Uh25km1h, "direct native 1-hour UH max", 1, 1, 12},
      {P::Uh25km3h, "max of native hourly UH maxima across trailing 3 hours", 3, 3, 80},
      {P::Uh25kmRunMax, "run max of native hourly UH maxima", 12, std::nullopt, 80},
      {P::Wind10m1hMax, "direct native 1-hour 10 m wind max", 1, 1, 10 * 1.9438445},
      {P::Wind10mRunMax, "run max of native hourly 10 m wind maxima", 12, std::nullopt, 10 * 1.9438445},
      {P::Wind10m24to48hMax, "max of native hourly 10 m wind maxima across F025-F048", 24, 24, 40 * 1.9438445},
      {P::Wind10m0to48hMax, "max of native hourly 10 m wind maxima across F001-F048", 48, 48, 40 * 1.9438445},
  };
  for (const auto& c : cases) {
    // The fixed wind windows read hours up to F048 even though fh is 12.
    auto out = reduce_one(c.product, 12, grid, maps);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->metadata.strategy, c.strategy);
    EXPECT_EQ(out->metadata.contributing_forecast_hours.size(), c.hours) << c.strategy;
    EXPECT_EQ(out->metadata.window_hours, c.window) << c.strategy;
    EXPECT_FLOAT_EQ(out->field.values[0], static_cast<float>(c.value)) << c.strategy;
  }
  EXPECT_EQ(reduce_one(P::Uh25km3h, 12, grid, maps)->metadata.contributing_forecast_hours,
            (std::vector<std::uint16_t>{10, 11, 12}));
  EXPECT_EQ(reduce_one(P::Uh25km1h, 12, grid, maps)->field.units, "m^2/s^2");
  EXPECT_EQ(reduce_one(P::Wind10m1hMax, 12, grid, maps)->field.units, "kt");
  // An empty trailing window (fh below 2) fails in the reduction.
  EXPECT_EQ(reduce_one(P::Uh25km3h, 1, grid, maps).error(),
            "max requires at least one input field");
  // A direct product does no reduction, so its length is not caught by the maximum. It fails when
  // the field is laid on the grid, hence the text about the grid shape.
  maps.uh[12] = HrrrUhDecode{{rec(1, {1, 2})}};  // a direct record of another length
  EXPECT_EQ(reduce_one(P::Uh25km1h, 12, grid, maps).error(), "invalid grid shape: nx=1, ny=1");
  maps.wind.erase(12);
  EXPECT_EQ(reduce_one(P::Wind10m1hMax, 12, grid, maps).error(),
            "missing native 10 m wind max fetch for F012");
}

// An exception thrown while one product is folded must turn into that product's blocker and leave
// the others alone.
TEST(WindowedCompute, AnAbnormalFoldBlocksItsProductOnly) {
  const auto grid = grid_of(1, 1);
  Maps maps;
  maps.apcp[3] = HrrrApcpDecode{{rec(1, {25.4})}};
  maps.uh[3] = HrrrUhDecode{{rec(1, {1})}};
  maps.wind[3] = HrrrWind10mMaxDecode{{rec(1, {1})}};
  // The fourth product has no snapshots at all, so an ordinary failure stands next to the two
  // abnormal ones.
  const std::vector<P> products{P::Qpf1h, P::Uh25km1h, P::Wind10m1hMax, P::Temp2m0to24hMax};
  const WindowedReduction::FoldProbe probe = [](P product, std::uint16_t) {
    if (product == P::Uh25km1h) throw std::runtime_error("index out of range");
    // An int carries no message, so the blocker says "unknown panic"; the runtime_error above has
    // its text passed on.
    if (product == P::Wind10m1hMax) throw 42;
  };
  // Results and blockers must come out in the order of the product list, with one thread as with
  // three.
  for (const int threads : {1, 3}) {
    tbb::task_arena arena(threads);
    const auto out = arena.execute([&] { return reduce(products, 3, grid, maps, probe); });
    ASSERT_EQ(out.products.size(), 1u);
    EXPECT_EQ(out.products[0].product, P::Qpf1h);
    EXPECT_EQ(out.products[0].computed.field.values[0], 1.0f);
    ASSERT_EQ(out.blockers.size(), 3u);
    EXPECT_EQ(out.blockers[0].product, P::Uh25km1h);
    EXPECT_EQ(out.blockers[0].reason, "windowed worker panicked: index out of range");
    EXPECT_EQ(out.blockers[1].reason, "windowed worker panicked: unknown panic");
    EXPECT_EQ(out.blockers[2].reason, "missing native surface snapshot fetch for F001");
  }
  // An empty product list is allowed and gives an empty result.
  const auto none = reduce({}, 3, grid, maps);
  EXPECT_TRUE(none.products.empty() && none.blockers.empty());
}

// At F024 the run max and the 0-24 h max read the same hours of the same field, as the 24 h and
// the total QPF do: each product still gets its own field, its own abnormal end and its own name.
TEST(WindowedCompute, ProductsOverTheSameHoursShareOneFoldButEndOnTheirOwn) {
  const auto grid = grid_of(2, 1);
  Maps maps;
  maps.apcp = hourly_apcp(1, 24, 2);
  // The first point cycles through 0 to 6, so its maximum over 24 hours is 6. The second point
  // stays at 1.
  for (std::uint16_t h = 1; h <= 24; ++h) maps.wind[h] = HrrrWind10mMaxDecode{{rec(1, {double(h % 7), 1.0})}};
  const std::vector<P> products{P::Wind10mRunMax, P::Qpf24h, P::Wind10m0to24hMax, P::QpfTotal};
  const double wind = 6 * 1.9438445;
  // 1 + 2 + ... + 24 = 300 mm. There is no 24-hour record at F024, so both QPF products are sums.
  const double rain = 300 / 25.4;
  struct Case {
    std::optional<P> throws;  // the product whose fold ends abnormally at F012
    std::vector<std::pair<P, double>> made;
  };
  const std::vector<Case> cases{
      {std::nullopt, {{P::Wind10mRunMax, wind}, {P::Qpf24h, rain}, {P::Wind10m0to24hMax, wind}, {P::QpfTotal, rain}}},
      {P::Wind10mRunMax, {{P::Qpf24h, rain}, {P::Wind10m0to24hMax, wind}, {P::QpfTotal, rain}}},
      {P::QpfTotal, {{P::Wind10mRunMax, wind}, {P::Qpf24h, rain}, {P::Wind10m0to24hMax, wind}}},
  };
  for (const auto& c : cases) {
    const auto out = reduce(products, 24, grid, maps, [&c](P product, std::uint16_t hour) {
      // An empty optional equals no product, so nothing is thrown in the first case. Throwing at
      // F012, in the middle of the window, makes sure that hours were already folded.
      if (product == c.throws && hour == 12) throw std::runtime_error("boom");
    });
    ASSERT_EQ(out.products.size(), c.made.size());
    // The products that remain keep their order from the list, and each carries its own slug
    // though the values are the same.
    for (std::size_t k = 0; k < c.made.size(); ++k) {
      EXPECT_EQ(out.products[k].product, c.made[k].first);
      EXPECT_EQ(out.products[k].computed.field.name, slug(c.made[k].first));
      EXPECT_FLOAT_EQ(out.products[k].computed.field.values[0], static_cast<float>(c.made[k].second));
    }
    ASSERT_EQ(out.blockers.size(), c.throws ? 1u : 0u);
    if (c.throws) {
      EXPECT_EQ(out.blockers[0].reason, "windowed worker panicked: boom");
    }
  }
  // A failed hour fails every product that reads it.
  maps.wind.erase(5);
  const auto out = reduce(products, 24, grid, maps);
  // Both wind products read F005 and both are blocked; the two QPF products do not depend on wind.
  ASSERT_EQ(out.blockers.size(), 2u);
  for (const auto& blocker : out.blockers) EXPECT_EQ(blocker.reason, "missing native 10 m wind max fetch for F005");
}

TEST(WindowedCompute, AMissingHourBlocksOnlyItsProduct) {
  const auto grid = grid_of(2, 1);
  Maps maps;
  maps.apcp = hourly_apcp(1, 9, 2);
  maps.apcp.erase(5);
  for (std::uint16_t h = 1; h <= 9; ++h) maps.uh[h] = HrrrUhDecode{{rec(1, {1, 2})}};
  // At fh 9 Qpf6h reads F004 to F009 and the total F001 to F009, so both need the erased F005.
  // Qpf1h needs only F009, and the helicity run reads another map.
  const std::vector<P> products{P::Qpf6h, P::Qpf1h, P::Uh25kmRunMax, P::QpfTotal};
  const auto out = reduce(products, 9, grid, maps);
  ASSERT_EQ(out.products.size(), 2u);
  EXPECT_EQ(out.products[0].product, P::Qpf1h);
  EXPECT_EQ(out.products[1].product, P::Uh25kmRunMax);
  ASSERT_EQ(out.blockers.size(), 2u);
  EXPECT_EQ(out.blockers[0].product, P::Qpf6h);
  EXPECT_EQ(out.blockers[0].reason, "missing APCP fetch for F005");
  EXPECT_EQ(out.blockers[1].product, P::QpfTotal);
}

}  // namespace
}  // namespace corvane_products::windowed

namespace corvane_products::windowed {
namespace {

// 48 hourly arrays on 12 points with NaN sprinkled, and numpy's reductions of them (np.fmax /
// np.fmin reduce, clipped RH, both VPD formulas, sums / 25.4, maxima x 1.9438445); see
// make_reduction_oracle.py beside the file for its layout.
TEST(WindowedCompute, ReductionsEqualNumpy) {
  constexpr std::size_t kN = 12, kHours = 48;
  std::ifstream in(std::filesystem::path(CORVANE_SOURCE_ROOT) / "tests/data/products/windowed/reduction_oracle.bin",
                   std::ios::binary);
  // Five input variables of 48 hours by 12 points come first, then 36 + 9 + 3 + 3 = 51 expected
  // fields of 12 points: 2880 + 612 = 3492 doubles.
  std::vector<double> all(5 * kHours * kN + (36 + 9 + 3 + 3) * kN);
  in.read(reinterpret_cast<char*>(all.data()), static_cast<std::streamsize>(all.size() * sizeof(double)));
  // A missing or short file ends the test here, before zeros left in the buffer could pass for
  // data.
  ASSERT_EQ(static_cast<std::size_t>(in.gcount()), all.size() * sizeof(double));
  std::size_t at = 0;
  // Hands out the next count doubles and moves on. The file has no labels, so the calls must
  // follow its layout exactly: all inputs first, then the results in the order of the checks at
  // the end.
  auto take = [&](std::size_t count) {
    std::vector<double> out(all.begin() + static_cast<std::ptrdiff_t>(at),
                            all.begin() + static_cast<std::ptrdiff_t>(at + count));
    at += count;
    return out;
  };
  std::vector<std::vector<double>> inputs[5];
  for (auto& var : inputs)
    for (std::size_t h = 0; h < kHours; ++h) var.push_back(take(kN));
  const auto grid = grid_of(4, 3);
  Maps with_rh, without_rh;
  for (std::uint16_t h = 1; h <= kHours; ++h) {
    HrrrSurfaceSnapshotDecode s{inputs[0][h - 1], inputs[1][h - 1], inputs[2][h - 1]};
    with_rh.snapshot[h] = s;
    // Without humidity the deficit has to come from the dewpoint, so this second set of maps
    // exercises the other formula on the same temperatures.
    s.relative_humidity_2m.reset();
    without_rh.snapshot[h] = s;
    with_rh.apcp[h] = HrrrApcpDecode{{rec(1, inputs[3][h - 1])}};
    with_rh.wind[h] = HrrrWind10mMaxDecode{{rec(1, inputs[4][h - 1])}};
  }
  // Missing points must agree as missing. Other points may differ by one part in a million, or by
  // 1e-6 where the value is below 1, which leaves room for narrowing to float.
  auto check = [&](P product, std::uint16_t fh, const Maps& maps, const std::vector<double>& want) {
    auto out = reduce_one(product, fh, grid, maps);
    ASSERT_TRUE(out) << slug(product) << ": " << out.error();
    for (std::size_t k = 0; k < kN; ++k) {
      const float got = out->field.values[k];
      if (std::isnan(want[k])) {
        EXPECT_TRUE(std::isnan(got)) << slug(product) << " point " << k << " got " << got;
      } else {
        EXPECT_NEAR(got, want[k], 1e-6 * std::max(1.0, std::fabs(want[k]))) << slug(product) << " point " << k;
      }
    }
  };
  // Relies on the 36 two-metre products being consecutive in the enumeration, in the same order as
  // in the file. A reordered enumeration would compare fields with the wrong results.
  for (std::size_t i = 0; i < 36; ++i) check(static_cast<P>(static_cast<std::size_t>(P::Temp2m0to24hMax) + i), 48, with_rh, take(kN));
  // The nine deficit products are checked again, now made from dewpoint.
  for (std::size_t i = 0; i < 9; ++i) check(static_cast<P>(static_cast<std::size_t>(P::Vpd2m0to24hMax) + i), 48, without_rh, take(kN));
  check(P::Qpf6h, 24, with_rh, take(kN));
  check(P::Qpf24h, 24, with_rh, take(kN));
  check(P::QpfTotal, 48, with_rh, take(kN));
  check(P::Wind10mRunMax, 48, with_rh, take(kN));
  check(P::Wind10m0to24hMax, 48, with_rh, take(kN));
  check(P::Wind10m24to48hMax, 48, with_rh, take(kN));
  // Shows that the checks used up the file, so none of its results was passed over.
  EXPECT_EQ(at, all.size());
}

}  // namespace
}  // namespace corvane_products::windowed

namespace corvane_products::windowed {
namespace {

// What a product should be, worked out plainly and apart from the lane: the window's hours read
// one by one from the maps, the failures in the order a reader meets them (the first hour whose entry
// is missing, failed, on another grid than the window's first hour or without the field; then the
// first field of the wrong length), and the values summed, maximised or minimised in double in hour
// order, converted and narrowed to float.
struct Expected {
  std::vector<float> values;
  std::string units;
  std::string strategy;
  std::vector<std::uint16_t> hours;
  // Empty for products whose length follows the forecast hour: run maxima and total QPF.
  std::optional<std::uint16_t> window;
};

// Format strings that take the hour. The first is for an hour with no entry, the second for an
// entry that lacks a one-hour record.
struct KindTexts {
  std::string_view missing;
  std::string_view incomplete;
};

// Gives an empty list when first is negative or beyond last. The trailing three hours at fh 1
// start at -1 and so yield nothing, which the maximum then refuses; at fh 2 they start at 0 and
// give hours 0, 1 and 2.
std::vector<std::uint16_t> hours_from(int first, int last) {
  std::vector<std::uint16_t> out;
  for (int h = first; first >= 0 && h <= last; ++h) out.push_back(static_cast<std::uint16_t>(h));
  return out;
}

std::string grid_change_text(std::uint16_t first_hour, const WindowedGrid& first, std::uint16_t hour,
                       const WindowedGrid& grid) {
  return fmt::format("hours of the window lie on different grids: F{:03} on {}, F{:03} on {}", first_hour,
                     describe_grid(first), hour, describe_grid(grid));
}

// The hourly records of `hours`, or the failure of the first hour that has none.
template <class Map>
std::expected<std::vector<const std::vector<double>*>, std::string> hourly_records(
    const Map& map, const std::vector<std::uint16_t>& hours, const KindTexts& texts) {
  // The checks run hour by hour, and within an hour in the order entry, fetch error, grid, record.
  // The first that fails decides the text, so changing the order changes which failure is
  // expected. The pointers returned refer into the map.
  std::vector<const std::vector<double>*> out;
  for (const std::uint16_t h : hours) {
    const auto it = map.find(h);
    if (it == map.end()) return std::unexpected(fmt::format(fmt::runtime(texts.missing), h));
    if (!it->second) return std::unexpected(it->second.error());
    // This at() cannot throw: the first hour passed the two checks above in the first round, where
    // it is compared with itself.
    const auto& first = map.at(hours.front());
    if (!(it->second->identity.grid == first->identity.grid))
      return std::unexpected(grid_change_text(hours.front(), first->identity.grid, h, it->second->identity.grid));
    const WindowedFieldRecord* hourly = nullptr;
    for (const auto& r : it->second->fields) {
      // If an hour has two one-hour records, the first one counts.
      if (r.window_hours == 1) {
        hourly = &r;
        break;
      }
    }
    if (hourly == nullptr) return std::unexpected(fmt::format(fmt::runtime(texts.incomplete), h));
    out.push_back(&hourly->values);
  }
  return out;
}

std::expected<Expected, std::string> expected_product(P product, std::uint16_t fh,
                                                      const corvane_core::LatLonGrid& grid, const Maps& maps) {
  const std::size_t n = grid.nx() * grid.ny();
  // Last step for each kind of product: checks the length against the grid, then scales in double
  // and narrows to float once. For direct records this is the only length check, which is why they
  // fail with the grid text.
  const auto made = [&](const std::vector<double>& v, double scale, std::string units, std::string strategy,
                        std::vector<std::uint16_t> hours,
                        std::optional<std::uint16_t> window) -> std::expected<Expected, std::string> {
    if (v.size() != n) return std::unexpected(fmt::format("invalid grid shape: nx={}, ny={}", grid.nx(), grid.ny()));
    Expected e{{}, std::move(units), std::move(strategy), std::move(hours), window};
    for (const double x : v) e.values.push_back(static_cast<float>(x * scale));
    return e;
  };
  const auto first_wrong_length = [n](const std::vector<const std::vector<double>*>& fields) {
    std::optional<std::string> out;
    for (const auto* f : fields) {
      if (f->size() != n) {
        out = fmt::format("length mismatch for window_field: expected {}, got {}", n, f->size());
        break;
      }
    }
    return out;
  };
  // Starts from missing and skips missing inputs, so a point stays missing only if it is missing
  // in all hours. The strict comparison keeps the earlier value on a tie, which decides between
  // 0.0 and -0.0 when bits are compared.
  const auto max_of =
      [&](const std::vector<const std::vector<double>*>& fields) -> std::expected<std::vector<double>, std::string> {
    if (fields.empty()) return std::unexpected(std::string("max requires at least one input field"));
    if (auto wrong = first_wrong_length(fields)) return std::unexpected(*wrong);
    std::vector<double> acc(n, kNaN);
    for (const auto* f : fields) {
      for (std::size_t k = 0; k < n; ++k) {
        const double v = (*f)[k];
        if (!std::isnan(v) && (std::isnan(acc[k]) || v > acc[k])) acc[k] = v;
      }
    }
    return acc;
  };
  constexpr KindTexts kApcp{"missing APCP fetch for F{:03}", "APCP F{:03} missing 1-hour accumulation field"};
  constexpr KindTexts kUh{"missing native UH fetch for F{:03}", "native UH F{:03} missing 1-hour max field"};
  constexpr KindTexts kWind{"missing native 10 m wind max fetch for F{:03}",
                            "native 10 m wind F{:03} missing 1-hour max field"};
  constexpr double kKnots = 1.9438445;

  switch (windowed_product_info(product).family) {
    case WindowedFamily::Precipitation: {
      // For the total this is fh itself, so at F012 a 12-hour record is the direct one.
      const std::uint16_t w = qpf_window_hours(product, fh);
      std::optional<std::uint16_t> window;
      if (product != P::QpfTotal) window = w;
      // The entry at fh is examined before the rest of the window, because it may hold the direct
      // record. Its absence or failure is therefore reported ahead of earlier bad hours.
      const auto it = maps.apcp.find(fh);
      if (it == maps.apcp.end()) return std::unexpected(fmt::format("missing APCP fetch for F{:03}", fh));
      if (!it->second) return std::unexpected(it->second.error());
      for (const auto& r : it->second->fields) {
        if (r.window_hours != w) continue;
        std::vector<double> inches;
        // Divides here instead of passing 1 / 25.4 as the scale, since multiplying by a rounded
        // reciprocal can differ in the last bit.
        for (const double v : r.values) inches.push_back(v / 25.4);
        return made(inches, 1.0, "in", fmt::format("direct APCP {}h accumulation", w), {fh}, window);
      }
      // For fh 9 and a window of 6 this is F004 to F009; the total begins at F001.
      auto hours = product == P::QpfTotal ? hours_from(1, fh) : hours_from(fh - w + 1, fh);
      auto fields = hourly_records(maps.apcp, hours, kApcp);
      if (!fields) return std::unexpected(fields.error());
      if (fields->empty()) return std::unexpected(std::string("sum requires at least one input field"));
      if (auto wrong = first_wrong_length(*fields)) return std::unexpected(*wrong);
      // Starts from zero and adds missing values too, so one missing hour makes the point missing,
      // unlike in the maxima.
      std::vector<double> sum(n, 0.0);
      for (const auto* f : *fields)
        for (std::size_t k = 0; k < n; ++k) sum[k] += (*f)[k];
      // The division comes once, after the sum. Converting each hour first would round
      // differently.
      for (double& v : sum) v /= 25.4;
      return made(sum, 1.0, "in",
                  product == P::QpfTotal ? std::string("sum of all available hourly APCP increments")
                                         : fmt::format("sum of {} hourly APCP increments", w),
                  hours, window);
    }
    case WindowedFamily::UpdraftHelicity:
    case WindowedFamily::Wind10m: {
      const bool uh = windowed_product_info(product).family == WindowedFamily::UpdraftHelicity;
      const double scale = uh ? 1.0 : kKnots;
      const std::string units = uh ? "m^2/s^2" : "kt";
      const auto records = [&](const std::vector<std::uint16_t>& hours) {
        return uh ? hourly_records(maps.uh, hours, kUh) : hourly_records(maps.wind, hours, kWind);
      };
      // Direct products read only hour fh and go to made() without a maximum, so a wrong length is
      // reported there.
      if (product == P::Uh25km1h || product == P::Wind10m1hMax) {
        const std::vector<std::uint16_t> hours{fh};
        auto fields = records(hours);
        if (!fields) return std::unexpected(fields.error());
        return made(*fields->front(), scale, units,
                    uh ? "direct native 1-hour UH max" : "direct native 1-hour 10 m wind max", hours, 1);
      }
      struct Window {
        P product;
        int first, last;
        std::string strategy;
        std::optional<std::uint16_t> window;
      };
      // The hours are ints, so fh - 2 can go negative at small fh instead of wrapping round. The
      // three windows with fixed ends take no notice of fh.
      const Window windows[] = {
          {P::Uh25km3h, fh - 2, fh, "max of native hourly UH maxima across trailing 3 hours", 3},
          {P::Uh25kmRunMax, 1, fh, "run max of native hourly UH maxima", std::nullopt},
          {P::Wind10mRunMax, 1, fh, "run max of native hourly 10 m wind maxima", std::nullopt},
          {P::Wind10m0to24hMax, 1, 24, "max of native hourly 10 m wind maxima across F001-F024", 24},
          {P::Wind10m24to48hMax, 25, 48, "max of native hourly 10 m wind maxima across F025-F048", 24},
          {P::Wind10m0to48hMax, 1, 48, "max of native hourly 10 m wind maxima across F001-F048", 48},
      };
      // The search must succeed, as its result is dereferenced at once. The six rows and the two
      // direct products above cover both families; a new product there needs a row.
      const Window& w = *std::find_if(std::begin(windows), std::end(windows),
                                      [product](const Window& x) { return x.product == product; });
      const auto hours = hours_from(w.first, w.last);
      auto fields = records(hours);
      if (!fields) return std::unexpected(fields.error());
      auto max = max_of(*fields);
      if (!max) return std::unexpected(max.error());
      return made(*max, scale, units, w.strategy, hours, w.window);
    }
    case WindowedFamily::Surface2m:
      break;
  }

  // The 36 two-metre products: variable, then statistic, then window.
  const std::size_t k = static_cast<std::size_t>(product) - static_cast<std::size_t>(P::Temp2m0to24hMax);
  // Splits the position into base-3 digits with the variable on top. Product 29, the humidity
  // range for 24-48 h, has k = 29 - 13 = 16: variable 16 / 9 = 1, statistic (16 / 3) % 3 = 2,
  // window 16 % 3 = 1.
  const std::size_t var = k / 9, stat = (k / 3) % 3;
  constexpr std::array<std::string_view, 4> kVars{"2 m temperature", "2 m relative humidity", "2 m dewpoint",
                                                  "2 m vapor pressure deficit"};
  constexpr std::array<std::string_view, 4> kUnits{"degC", "%", "degC", "hPa"};
  constexpr std::array<std::string_view, 3> kStats{"max", "min", "max-min range"};
  constexpr std::array<std::string_view, 3> kLabels{"F001-F024", "F025-F048", "F001-F048"};
  constexpr std::array<std::array<int, 2>, 3> kWindows{{{1, 24}, {25, 48}, {1, 48}}};
  const auto hours = hours_from(kWindows[k % 3][0], kWindows[k % 3][1]);
  // Takes degC. It is written out here so that the expected deficit does not come from the
  // function under test; the order of operations matters, because results are compared bit for
  // bit.
  const auto svp = [](double c) { return 6.112 * std::exp(17.67 * c / (c + 243.5)); };
  std::vector<std::vector<double>> derived;  // each hour's values
  // A wrong length is only remembered at first. A missing, failed or incomplete hour later in the
  // window takes precedence, so the text is returned after all hours have been seen.
  std::optional<std::string> wrong_length;
  for (const std::uint16_t h : hours) {
    const auto it = maps.snapshot.find(h);
    if (it == maps.snapshot.end())
      return std::unexpected(fmt::format("missing native surface snapshot fetch for F{:03}", h));
    if (!it->second) return std::unexpected(it->second.error());
    const HrrrSurfaceSnapshotDecode& r = *it->second;
    const auto& t = r.temperature_2m;
    const auto& rh = r.relative_humidity_2m;
    const auto& td = r.dewpoint_2m;
    std::vector<double> v;
    if (var == 0) {
      if (!t) return std::unexpected(fmt::format("native F{:03} missing 2 m temperature field", h));
      for (const double x : *t) v.push_back(x - 273.15);
    } else if (var == 1) {
      if (!rh) return std::unexpected(fmt::format("native F{:03} missing 2 m relative humidity field", h));
      for (const double x : *rh) v.push_back(std::clamp(x, 0.0, 100.0));
    } else if (var == 2) {
      if (!td) return std::unexpected(fmt::format("native F{:03} missing 2 m dewpoint field", h));
      for (const double x : *td) v.push_back(x - 273.15);
    } else {
      if (!t) return std::unexpected(fmt::format("native F{:03} missing 2 m temperature field for VPD", h));
      // Humidity is preferred when both are present, and dewpoint serves only as a substitute. The
      // choice is made for each hour, so one window may mix the two.
      if (rh) {
        if (rh->size() != t->size())
          return std::unexpected(fmt::format("native F{:03} VPD length mismatch: temperature has {}, RH has {}", h,
                                             t->size(), rh->size()));
        for (std::size_t i = 0; i < t->size(); ++i)
          v.push_back(svp((*t)[i] - 273.15) * (1.0 - std::clamp((*rh)[i] / 100.0, 0.0, 1.0)));
      } else if (td) {
        if (td->size() != t->size())
          return std::unexpected(fmt::format("native F{:03} VPD length mismatch: temperature has {}, dewpoint has {}",
                                             h, t->size(), td->size()));
        for (std::size_t i = 0; i < t->size(); ++i) {
          const double deficit = svp((*t)[i] - 273.15) - svp((*td)[i] - 273.15);
          // A dewpoint above the temperature would give a negative deficit, which is raised to
          // zero; a missing input stays missing.
          v.push_back(std::isnan(deficit) ? kNaN : std::max(deficit, 0.0));
        }
      } else {
        return std::unexpected(fmt::format("native F{:03} missing 2 m RH/dewpoint field for VPD", h));
      }
    }
    const auto& first = maps.snapshot.at(hours.front());
    // For snapshots the grid is compared after the fields are looked up, so an hour that has both
    // faults is reported for its missing field. The hourly records above are checked the other way
    // round.
    if (!(r.identity.grid == first->identity.grid))
      return std::unexpected(grid_change_text(hours.front(), first->identity.grid, h, r.identity.grid));
    // Only the first wrong length is kept, and minima have their own wording.
    if (v.size() != n && !wrong_length) {
      wrong_length = stat == 1 ? fmt::format("window_field length mismatch: expected {}, got {}", n, v.size())
                               : fmt::format("length mismatch for window_field: expected {}, got {}", n, v.size());
    }
    derived.push_back(std::move(v));
  }
  if (wrong_length) return std::unexpected(*wrong_length);
  // Both extremes are tracked whatever the statistic, and the one needed is picked afterwards. A
  // point missing in all hours remains NaN in both.
  std::vector<double> hi(n, kNaN), lo(n, kNaN);
  for (const auto& v : derived) {
    for (std::size_t i = 0; i < n; ++i) {
      if (std::isnan(v[i])) continue;
      if (std::isnan(hi[i]) || v[i] > hi[i]) hi[i] = v[i];
      if (std::isnan(lo[i]) || v[i] < lo[i]) lo[i] = v[i];
    }
  }
  std::vector<double> out = stat == 0 ? hi : lo;
  if (stat == 2) {
    // A point seen in a single hour gets 0, and one never seen stays NaN, because NaN minus NaN is
    // NaN.
    for (std::size_t i = 0; i < n; ++i) out[i] = hi[i] - lo[i];
  }
  return made(out, 1.0, std::string(kUnits[var]),
              fmt::format("pointwise {} of hourly {} snapshots across {}", kStats[stat], kVars[var], kLabels[k % 3]),
              hours, static_cast<std::uint16_t>(hours.size()));
}

// Every product reduced hour by hour, every hour of the run passing by one at a time (those a
// product does not read as well), against the plain reduction above: the same bits, metadata and
// failure text, over clean hours with missing points and over hours that fail in each way a reader
// meets (in an order that makes precedence matter).
TEST(WindowedReduction, HourByHourGivesThePlainReduction) {
  const auto grid = grid_of(3, 2);
  constexpr std::size_t kN = 6;
  constexpr std::uint16_t kLast = 48;
  // A fixed seed and wrapping 64-bit arithmetic give the same data on each run, so a reported
  // mismatch can be reproduced.
  std::uint64_t state = 7;
  const auto next = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // Keeps the top 53 bits and divides by 2 to the 53rd, which gives a double from 0 up to but
    // not including 1.
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  };
  const auto values = [&](double lo, double hi) {
    std::vector<double> out(kN);
    // About one point in ten is missing.
    for (double& v : out) v = next() < 0.1 ? kNaN : lo + (hi - lo) * next();
    return out;
  };
  const auto clean = [&] {
    Maps m;
    for (std::uint16_t h = 1; h <= kLast; ++h) {
      m.apcp[h] = HrrrApcpDecode{{rec(1, values(0, 9))}};
      m.uh[h] = HrrrUhDecode{{rec(1, values(0, 300))}};
      m.wind[h] = HrrrWind10mMaxDecode{{rec(1, values(0, 40))}};
      // Humidity runs from -5 to 110 so that clamping works at both ends.
      m.snapshot[h] = HrrrSurfaceSnapshotDecode{values(250, 310), values(-5, 110), values(240, 300)};
    }
    return m;
  };
  std::vector<std::pair<std::string, Maps>> scenarios;
  scenarios.emplace_back("clean", clean());
  {
    Maps m = clean();
    for (std::uint16_t h = 1; h <= kLast; ++h) {
      m.apcp[h]->fields.push_back(rec(6, values(0, 50)));
      // Each hour gets a record spanning the whole run so far, so the total has a direct record at
      // each fh. At F006 this makes two six-hour records and at F001 two one-hour records, where
      // the first must win.
      m.apcp[h]->fields.push_back(rec(h, values(0, 90)));
      // Even hours lose humidity, so deficits alternate between the two formulas and humidity
      // products fail at their first even hour.
      if (h % 2 == 0) m.snapshot[h]->relative_humidity_2m.reset();
    }
    scenarios.emplace_back("direct windows, dewpoint VPD", std::move(m));
  }
  {
    Maps m = clean();
    for (std::uint16_t h : {2, 30}) {  // wrong length first, then the collectors' failures after it
      m.apcp[h]->fields[0].values.push_back(1);
      m.uh[h]->fields[0].values.push_back(1);
      m.wind[h]->fields[0].values.push_back(1);
      m.snapshot[h]->temperature_2m->push_back(1);
    }
    // Stored as a copy, because the same maps are spoilt further for the next scenario.
    scenarios.emplace_back("lengths", m);
    WindowedGrid moved;
    moved.la1 = 5;
    m.apcp[20]->identity.grid = moved;
    m.uh[21]->identity.grid = moved;
    m.wind[22]->identity.grid = moved;
    m.snapshot[23]->identity.grid = moved;
    // The wrong lengths at F002 come earlier, yet a window that also covers F005 must report the
    // missing fetch. That is the precedence this scenario tests.
    m.apcp.erase(5);
    m.uh.erase(5);
    m.wind[7] = std::unexpected(std::string("hour 7 fetch failed: 404"));
    m.snapshot[9] = std::unexpected(std::string("no native 2 m temperature/RH/dewpoint fields were found in subset"));
    m.apcp[12] = HrrrApcpDecode{{rec(2, values(0, 9))}};
    m.uh[12] = HrrrUhDecode{{rec(3, values(0, 9))}};
    m.snapshot[26]->dewpoint_2m.reset();
    m.snapshot[26]->relative_humidity_2m.reset();
    m.snapshot[27]->relative_humidity_2m->pop_back();
    scenarios.emplace_back("failures", std::move(m));
  }

  const auto same_bits = [](const std::vector<float>& a, const std::vector<float>& b) {
    // Compares bytes, so NaNs with equal bits count as equal and zeros of different sign do not.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
  };
  int compared = 0;
  for (const auto& [name, maps] : scenarios) {
    for (const std::uint16_t fh : {1, 3, 6, 9, 24, 30, 48}) {
      for (const P product : all_windowed_products()) {
        // Below its minimum hour a product is not compared.
        if (fh < minimum_forecast_hour(product)) continue;
        const auto want = expected_product(product, fh, grid, maps);
        const std::array<P, 1> one{product};
        WindowedReduction reduction(one, fh, grid, maps.apcp);
        // All 48 hours are offered, including those the product does not read and those after fh;
        // they must not change the result.
        for (std::uint16_t h = 1; h <= kLast; ++h) reduction.fold(h, maps.at(h));
        auto streamed = reduction.finish();
        const std::string where = name + " F" + std::to_string(fh) + " " + std::string(slug(product));
        ++compared;
        if (!want) {
          // A failure expected by the plain reduction must appear as exactly one blocker with the
          // same text.
          ASSERT_EQ(streamed.blockers.size(), 1u) << where;
          EXPECT_EQ(streamed.blockers[0].reason, want.error()) << where;
          continue;
        }
        ASSERT_EQ(streamed.products.size(), 1u) << where << ": " << streamed.blockers[0].reason;
        const auto& got = streamed.products[0].computed;
        EXPECT_TRUE(same_bits(got.field.values, want->values)) << where;
        EXPECT_EQ(got.field.units, want->units) << where;
        EXPECT_EQ(got.field.name, slug(product)) << where;
        EXPECT_EQ(got.title, windowed_product_info(product).title) << where;
        EXPECT_EQ(got.metadata.strategy, want->strategy) << where;
        EXPECT_EQ(got.metadata.contributing_forecast_hours, want->hours) << where;
        EXPECT_EQ(got.metadata.window_hours, want->window) << where;
      }
    }
  }
  // Guards against a loop that skips nearly everything and passes without having compared much.
  EXPECT_GT(compared, 400);
}

}  // namespace
}  // namespace corvane_products::windowed

namespace corvane_products::windowed {
namespace {

// The running maxima and minima fold four points at a time where the processor has AVX2: the
// products are the portable path's, bit for bit, over two blocks of hours' values (1,030 points:
// whole vectors and a remainder) holding NaN, both zeros, infinities and ties.
TEST(WindowedCompute, FoldsGiveThePortableBitsOnEveryInstructionSet) {
  // 1030 = 4 x 257 + 2, so folding four points at a time leaves two over.
  constexpr std::size_t kN = 1030;
  const auto grid = grid_of(103, 10);
  const double specials[] = {
      kNaN, 0.0, -0.0, std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
      280.0};
  std::uint64_t state = 11;
  const auto values = [&](double lo, double hi) {
    std::vector<double> out(kN);
    for (double& v : out) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      const std::uint64_t r = state >> 33;
      // One value in five is a special one. The others fall on a thousand even steps, so equal
      // values turn up between hours and ties are really tested.
      v = r % 5 == 0 ? specials[(r / 5) % std::size(specials)] : lo + (hi - lo) * double(r % 1000) / 1000.0;
    }
    return out;
  };
  Maps maps;
  for (std::uint16_t h = 1; h <= 24; ++h) {
    maps.snapshot[h] = HrrrSurfaceSnapshotDecode{values(250, 310), values(-5, 110), values(240, 300)};
    maps.uh[h] = HrrrUhDecode{{rec(1, values(0, 300))}};
    maps.wind[h] = HrrrWind10mMaxDecode{{rec(1, values(0, 40))}};
  }
  const std::vector<P> products{P::Temp2m0to24hMax, P::Temp2m0to24hMin, P::Temp2m0to24hRange,
                                P::Rh2m0to24hRange, P::Vpd2m0to24hMax,  P::Dewpoint2m0to24hMin,
                                P::Uh25kmRunMax,    P::Wind10mRunMax};
  // Turns the floats into bit patterns, as == on floats would reject equal NaNs and accept zeros
  // of different sign.
  const auto bits = [](const WindowedComputeResult& out) {
    std::vector<std::vector<std::uint32_t>> all;
    for (const auto& product : out.products) {
      auto& one = all.emplace_back();
      for (const float v : product.computed.field.values) one.push_back(std::bit_cast<std::uint32_t>(v));
    }
    return all;
  };
  WindowedComputeResult portable;
  {
    // The portable path is forced only until this block ends. The result is declared outside so
    // that it outlives the guard, and the second reduction below has to stay outside to use the
    // wider path.
    const corvane_test::ScopedInstructionSet narrow(corvane_core::InstructionSet::Portable);
    portable = reduce(products, 24, grid, maps);
  }
  // Without this, products blocked in both runs would compare as equal.
  ASSERT_EQ(portable.products.size(), products.size());
  // On a processor without AVX2 both runs would take the same path and prove nothing, so the test
  // is reported as skipped.
  if (!corvane_test::avx2_kernels_run()) GTEST_SKIP() << "missing system feature: AVX2";
  const auto wide = reduce(products, 24, grid, maps);
  ASSERT_EQ(wide.products.size(), products.size());
  EXPECT_TRUE(bits(wide) == bits(portable));
}

}  // namespace
}  // namespace corvane_products::windowed
