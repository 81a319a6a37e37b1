/*
 * Checks the rules of lat/lon grids, the fields built on them, finite value ranges, the Mercator
 * central longitude and point sampling. Small grids with hand-worked distances feed the samplers,
 * so that neighbour order, weights and results can be compared with exact or nearly exact numbers.
 * Most grids come from one helper that unwraps the result of create, while rejected shapes go
 * through create or share directly so that the error can be inspected. The tests share no mutable
 * state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/grid.hpp"

namespace corvane_core {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Only for shapes that create accepts, since the result is unwrapped without a check. Both arrays
// need nx * ny entries, one latitude and one longitude per point.
LatLonGrid grid(std::size_t nx, std::size_t ny, std::vector<float> lat, std::vector<float> lon) {
  return LatLonGrid::create(nx, ny, std::move(lat), std::move(lon)).value();
}

// 2 x 2 unit square: indices 0 (0,0), 1 (0,1), 2 (1,0), 3 (1,1) as (lat, lon).
LatLonGrid square() {
  // Longitude varies fastest, so index = row * 2 + column. The sampler tests rely on this when
  // they expect value 30 at (1, 0).
  return grid(2, 2, {0, 0, 1, 1}, {0, 1, 0, 1});
}

TEST(CoreGrid, ShapeChecks) {
  // Only the longitude array is one short of the required 6, so both arrays have to be measured,
  // not just the first.
  auto bad = LatLonGrid::create(3, 2, std::vector<float>(6), std::vector<float>(5));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid grid shape: nx=3, ny=2");
  // Here the arrays agree with each other but not with nx * ny, so comparing their lengths alone
  // would not be enough.
  EXPECT_FALSE(LatLonGrid::create(3, 2, std::vector<float>(5), std::vector<float>(5)).has_value());
  // nx * ny beyond the machine word cannot match any array.
  auto huge = LatLonGrid::create(std::size_t{1} << 33, std::size_t{1} << 33, {}, {});
  // With a 64-bit size_t the product 2^66 wraps to 0, which equals the length of the empty arrays.
  // A plain multiplication would therefore accept this shape.
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().kind(), CorvaneError::Kind::InvalidGridShape);

  // A zero dimension is valid: 0 * 5 = 0 matches the empty arrays and gives a grid of length 0.
  auto empty = LatLonGrid::create(0, 5, {}, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->len(), 0u);

  const auto g = grid(3, 2, std::vector<float>(6), std::vector<float>(6));
  auto field = Field2D::create("t2m", "K", g, std::vector<float>(5));
  ASSERT_FALSE(field.has_value());
  // The grid itself is valid; the 5 values do not fit its 6 points. Field2D reports this as a
  // shape error, whereas SelectedField2D below names the expected and actual lengths.
  EXPECT_EQ(field.error().message(), "invalid grid shape: nx=3, ny=2");
  auto selected = SelectedField2D::create(
      FieldSelector{CanonicalField::Temperature, VerticalSelector::height_above_ground_meters(2), {}}, "K", g,
      std::vector<float>(5));
  ASSERT_FALSE(selected.has_value());
  EXPECT_EQ(selected.error().message(), "invalid field data length: expected 6, got 5");

  auto ok = SelectedField2D::create(FieldSelector{}, "K", g, std::vector<float>(6, 1.0f));
  ASSERT_TRUE(ok.has_value());
  EXPECT_FALSE(ok->native_projection.has_value());
  EXPECT_EQ(ok->units, "K");
}

// Grids built on another grid's coordinate arrays share them (and compare equal unless a coordinate
// is NaN); the shape is checked as create checks it.
TEST(CoreGrid, SharedCoordinates) {
  const auto a = grid(2, 1, {10, 10}, {-100, -99});
  // Passes on the storage handles rather than new vectors, so that b refers to the same arrays as
  // a. Sharing is about identity, equality about contents, and the next checks keep the two apart.
  auto b = LatLonGrid::share(2, 1, a.lat_storage(), a.lon_storage());
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->shares_coordinates_with(a));
  EXPECT_EQ(*b, a);
  EXPECT_FALSE(grid(2, 1, {10, 10}, {-100, -99}).shares_coordinates_with(a)) << "equal, not shared";
  EXPECT_FALSE(LatLonGrid::share(1, 1, a.lat_storage(), a.lon_storage()));
  EXPECT_FALSE(LatLonGrid::share(2, 1, a.lat_storage(), nullptr));
  // Two default grids both lack arrays, and a bare comparison of their handles would call them
  // shared.
  EXPECT_FALSE(LatLonGrid{}.shares_coordinates_with(LatLonGrid{})) << "no arrays to share";
  const auto with_nan = grid(2, 1, {10, kNaN}, {-100, -99});
  const auto copy = with_nan;
  EXPECT_TRUE(copy.shares_coordinates_with(with_nan));
  // Equality must not take a shortcut when the arrays are the same ones: the copy shares its
  // storage, yet its NaN latitude still makes it unequal.
  EXPECT_FALSE(copy == with_nan) << "a NaN equals nothing";
}

// The finite range of an array and its count of finite values at every length around the
// four-at-a-time step, the extremes at every place, with values that are not finite around them.
TEST(CoreGrid, FiniteRange) {
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_FALSE(finite_range({}));
  // Five values make one full step of four and one left over, so neither part may produce a range
  // out of values that are not finite.
  EXPECT_FALSE(finite_range(std::vector<float>{kNaN, inf, -inf, kNaN, kNaN}));
  for (std::size_t n = 1; n <= 10; ++n) {
    for (std::size_t lo_at = 0; lo_at < n; ++lo_at) {
      for (std::size_t hi_at = 0; hi_at < n; ++hi_at) {
        std::vector<float> v(n, 5.0f);
        // Fills places 2, 5 and 8 with +inf, NaN and -inf in that order. The extremes are written
        // afterwards and may replace one of them, so that a finite extreme also lands on those
        // places.
        for (std::size_t k = 0; k < n; ++k)
          if (k % 3 == 2) v[k] = k % 2 ? kNaN : (k % 4 ? inf : -inf);
        v[lo_at] = -30.5f;
        // When both places coincide the low value has to survive, so it is written again instead
        // of 61.25.
        v[hi_at] = lo_at == hi_at ? -30.5f : 61.25f;
        const auto r = finite_range(v);
        ASSERT_TRUE(r) << n << " " << lo_at << " " << hi_at;
        EXPECT_EQ(r->lo, -30.5) << n << " " << lo_at << " " << hi_at;
        // With coinciding places the maximum is the 5.0 filler, because index 0 or 1 still holds
        // one for every n above 1. For n = 1 the only value is both ends of the range.
        EXPECT_EQ(r->hi, lo_at == hi_at ? (n == 1 ? -30.5 : 5.0) : 61.25) << n << " " << lo_at << " " << hi_at;
        // Counted afresh from the array because the extremes may have overwritten fillers. For n =
        // 3 with places 0 and 1 the count is 2; with places 0 and 2 it is 3.
        EXPECT_EQ(r->count, std::size_t(std::ranges::count_if(v, [](float x) { return std::isfinite(x); })))
            << n << " " << lo_at << " " << hi_at;
      }
    }
  }
}

TEST(CoreNativeProjection, MercatorCentralLongitude) {
  // Each row holds first, last and the expected middle. In the last row 300 folds to -60, is
  // raised back to 300 for lying below 100, and the middle 200 folds to -160.
  const std::tuple<double, double, double> cases[] = {
      {350.0, 10.0, 0.0},                              // first folded to -10
      {-10.0, 10.0, 0.0},     {170.0, -170.0, 180.0},  // last raised by 360: middle 180 stays 180
      {0.0, 359.0, 179.5},                             // last folds to -1, below first: raised to 359
      {190.0, 200.0, -165.0}, {100.0, 300.0, -160.0},
  };
  for (const auto& [first, last, expected] : cases)
    EXPECT_DOUBLE_EQ(mercator_central_longitude_deg(first, last), expected) << first << " " << last;
  NativeProjection p{NativeProjection::Other{.template_number = 90}};
  EXPECT_EQ(p.variant_name(), "Other");
  // Pins the position of Other among the alternatives, counted from 0, so inserting one before it
  // or reordering them fails here.
  EXPECT_EQ(p.variant_index(), 4u);
}

TEST(CorePointSampler, EmptyGridGivesNothing) {
  const auto g = grid(0, 5, {}, {});
  for (auto method : {PointSampleMethod::Nearest, PointSampleMethod::InverseDistance4}) {
    // Even without neighbours the result carries back the requested position and method.
    const auto s = sample_field_point(g, {}, method, 10.0, 20.0);
    EXPECT_TRUE(s.neighbors.empty());
    EXPECT_FALSE(s.value.has_value());
    EXPECT_EQ(s.lat_deg, 10.0);
    EXPECT_EQ(s.lon_deg, 20.0);
    EXPECT_EQ(s.method, method);
  }
  EXPECT_EQ(to_text(PointSampleMethod::InverseDistance4), "inverse_distance4");
  EXPECT_EQ(to_text(PointSampleMethod::Nearest), "nearest");
}

TEST(CorePointSampler, InverseDistanceBetweenTwoPoints) {
  const auto g = grid(2, 1, {0, 0}, {0, 1});
  const std::vector<float> values{10, 20};
  // Weights follow 1 / d^2: the squared distances 0.0625 and 0.5625 give 9 : 1, hence 0.9 * 10 +
  // 0.1 * 20 = 11.
  const auto s = sample_field_point(g, values, PointSampleMethod::InverseDistance4, 0.0, 0.25);
  ASSERT_EQ(s.neighbors.size(), 2u);
  EXPECT_EQ(s.neighbors[0].grid_index, 0u);
  EXPECT_NEAR(s.neighbors[0].weight, 0.9, 1e-12);
  EXPECT_NEAR(s.neighbors[1].weight, 0.1, 1e-12);
  ASSERT_TRUE(s.value.has_value());
  EXPECT_FLOAT_EQ(*s.value, 11.0f);
}

TEST(CorePointSampler, ExactGridPointIsTakenAlone) {
  const std::vector<float> values{10, 20, 30, 40};
  // At distance zero 1 / d^2 has no finite value, so the matching point is returned alone with
  // weight 1 and its value comes through unblended.
  const auto s = sample_field_point(square(), values, PointSampleMethod::InverseDistance4, 1.0, 0.0);
  ASSERT_EQ(s.neighbors.size(), 1u);
  EXPECT_EQ(s.neighbors[0].grid_index, 2u);
  EXPECT_EQ(s.neighbors[0].weight, 1.0);
  EXPECT_EQ(s.neighbors[0].lat_deg, 1.0);
  EXPECT_EQ(s.value, 30.0f);
}

TEST(CorePointSampler, LongitudeWrapsAcrossTheDateLine) {
  const auto g = grid(2, 1, {0, 0}, {179.5f, 170.0f});
  const std::vector<float> values{1, 2};
  // Without wrapping, the differences would be 359 and 349.5 and index 1 would win. Wrapped, they
  // are 1 and 10.5.
  const auto nearest = sample_field_point(g, values, PointSampleMethod::Nearest, 0.0, -179.5);
  ASSERT_EQ(nearest.neighbors.size(), 1u);
  EXPECT_EQ(nearest.neighbors[0].grid_index, 0u);
  // The neighbour reports its longitude as stored in the grid, not shifted to the side of the
  // requested point.
  EXPECT_EQ(nearest.neighbors[0].lon_deg, 179.5);
  // Distances 1 and 10.5^2: weights in the ratio 110.25 : 1.
  const auto idw = sample_field_point(g, values, PointSampleMethod::InverseDistance4, 0.0, -179.5);
  ASSERT_EQ(idw.neighbors.size(), 2u);
  EXPECT_NEAR(idw.neighbors[0].weight / idw.neighbors[1].weight, 110.25, 1e-9);
}

TEST(CorePointSampler, LongitudeScaleHasAFloorOfOneFifth) {
  // Point (85, 0); A = (85, 1.2), B = (85.2, 0). With the 0.2 floor B is nearer (0.04 < 0.0576);
  // with cos(85 deg) ~ 0.087 A would be.
  const auto g = grid(2, 1, {85.0f, 85.2f}, {1.2f, 0.0f});
  const std::vector<float> values{1, 2};
  const auto s = sample_field_point(g, values, PointSampleMethod::Nearest, 85.0, 0.0);
  ASSERT_EQ(s.neighbors.size(), 1u);
  EXPECT_EQ(s.neighbors[0].grid_index, 1u);
  EXPECT_EQ(s.value, 2.0f);
  const auto idw = sample_field_point(g, values, PointSampleMethod::InverseDistance4, 85.0, 0.0);
  // The float literals repeat the rounding of the grid's stored coordinates; a double 85.2 would
  // differ by more than the 1e-9 tolerance allows for. The weight comes to about 0.59.
  const double d_a = std::pow(0.2 * (1.2f), 2) + std::pow(85.0f - 85.0, 2);
  const double d_b = std::pow(double(85.2f) - 85.0, 2);
  EXPECT_NEAR(idw.neighbors[0].weight, (1 / d_b) / (1 / d_a + 1 / d_b), 1e-9);
}

TEST(CorePointSampler, NonFiniteAndMissingValues) {
  struct Case {
    std::vector<float> values;
    std::vector<double> weights;  // by neighbour, nearest first (indices 0..3 at equal distance)
    std::optional<float> value;
  };
  // Unusable values get weight 0 and the rest are rescaled to sum to 1, as in (10 + 30 + 40) / 3.
  // If no value is usable, the weights stay at the plain 1/4 each and there is no result.
  const Case cases[] = {
      {{10, kNaN, 30, 40}, {1.0 / 3, 0, 1.0 / 3, 1.0 / 3}, (10.0 + 30.0 + 40.0) / 3},
      {{kNaN, kNaN, kNaN, kNaN}, {0.25, 0.25, 0.25, 0.25}, std::nullopt},
      {{}, {0.25, 0.25, 0.25, 0.25}, std::nullopt},
      {{10}, {1, 0, 0, 0}, 10.0f},
      {{10, std::numeric_limits<float>::infinity(), -5, 40}, {1.0 / 3, 0, 1.0 / 3, 1.0 / 3}, 15.0f},
  };
  for (const auto& c : cases) {
    const auto s = sample_field_point(square(), c.values, PointSampleMethod::InverseDistance4, 0.5, 0.5);
    ASSERT_EQ(s.neighbors.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(s.neighbors[i].grid_index, i);  // equal distances keep the lower index first
      EXPECT_NEAR(s.neighbors[i].weight, c.weights[i], 1e-12);
      // A neighbour lacks a value only when its index lies past the end of the array; a stored NaN
      // or infinity still counts as present.
      EXPECT_EQ(s.neighbors[i].value.has_value(), i < c.values.size());
    }
    ASSERT_EQ(s.value.has_value(), c.value.has_value());
    if (c.value) {
      EXPECT_FLOAT_EQ(*s.value, *c.value);
    }
  }
  // Nearest with a NaN value: weight stays 1, no value.
  const std::vector<float> nan_first{kNaN, 1, 2, 3};
  const auto s = sample_field_point(square(), nan_first, PointSampleMethod::Nearest, 0.1, 0.0);
  ASSERT_EQ(s.neighbors.size(), 1u);
  EXPECT_EQ(s.neighbors[0].weight, 1.0);
  EXPECT_FALSE(s.value.has_value());
}

TEST(CorePointSampler, EqualDistancesKeepTheLowerIndexFirst) {
  const auto g = grid(3, 1, {0, 0, 0}, {3, -1, 1});
  const std::vector<float> values{1, 2, 3};
  // Indices 1 and 2 both lie at distance 1, on opposite sides, so only the tie rule decides
  // between them.
  const auto nearest = sample_field_point(g, values, PointSampleMethod::Nearest, 0.0, 0.0);
  EXPECT_EQ(nearest.neighbors.at(0).grid_index, 1u);
  const auto idw = sample_field_point(g, values, PointSampleMethod::InverseDistance4, 0.0, 0.0);
  ASSERT_EQ(idw.neighbors.size(), 3u);
  EXPECT_EQ(idw.neighbors[0].grid_index, 1u);
  EXPECT_EQ(idw.neighbors[1].grid_index, 2u);
  EXPECT_EQ(idw.neighbors[2].grid_index, 0u);
  // Of five points only the four nearest are kept.
  const auto g5 = grid(5, 1, {0, 0, 0, 0, 0}, {5, 1, 2, 3, 4});
  const std::vector<float> v5{1, 2, 3, 4, 5};
  // Index 0 is scanned first but lies farthest away, at distance 5, so it has to be pushed out
  // once four nearer points are found.
  const auto s5 = sample_field_point(g5, v5, PointSampleMethod::InverseDistance4, 0.0, 0.0);
  ASSERT_EQ(s5.neighbors.size(), 4u);
  EXPECT_EQ(s5.neighbors[3].grid_index, 4u);
}

TEST(CorePointSampler, PointsWithoutPositionNeverWinAndDamagedLongitudesEndTheScan) {
  // A grid point with a NaN latitude has no distance: it only fills a free place, gives way to
  // every real point, and carries no weight.
  const auto g = grid(3, 1, {kNaN, 0, 0}, {0, 0, 1});
  const std::vector<float> values{100, 10, 20};
  // The NaN point comes first in the scan and takes the single place, so a plain "is it nearer"
  // comparison with NaN, which is always false, would never let index 1 replace it.
  const auto nearest = sample_field_point(g, values, PointSampleMethod::Nearest, 0.0, 0.1);
  ASSERT_EQ(nearest.neighbors.size(), 1u);
  EXPECT_EQ(nearest.neighbors[0].grid_index, 1u);
  EXPECT_EQ(nearest.value, 10.0f);
  const auto idw = sample_field_point(g, values, PointSampleMethod::InverseDistance4, 0.0, 0.1);
  ASSERT_EQ(idw.neighbors.size(), 3u);
  EXPECT_EQ(idw.neighbors[2].grid_index, 0u);
  EXPECT_EQ(idw.neighbors[2].weight, 0.0);
  ASSERT_TRUE(idw.value.has_value());
  // The two real points weigh 81/82 and 1/82, giving about 10.12. Any real share of the value 100
  // would push the result up.
  EXPECT_LT(*idw.value, 20.0f);
  // A point asked at a NaN position gets no value.
  const auto lost = sample_field_point(g, values, PointSampleMethod::Nearest, std::nan(""), 0.0);
  EXPECT_FALSE(lost.value.has_value());
  // Huge and infinite longitudes do not stall the scan.
  const auto g2 = grid(3, 1, {0, 0, 0}, {1e30f, std::numeric_limits<float>::infinity(), 0.0f});
  const std::vector<float> v2{1, 2, 3};
  // Subtracting 360 from 1e30 leaves it unchanged in floating point, and infinity stays infinite,
  // so wrapping by repeated subtraction would never finish.
  const auto far = sample_field_point(g2, v2, PointSampleMethod::Nearest, 0.0, 0.0);
  EXPECT_EQ(far.neighbors.at(0).grid_index, 2u);
}

}  // namespace
}  // namespace corvane_core
