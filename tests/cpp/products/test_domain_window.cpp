// The one domain window of every lane (direct crop, derived native route, windowed lane) over the
// boxes a request may name, on a global 2.5 degree grid laid out as the lanes hold it (rows north
// first, each from the wrap point: -177.5 .. 180).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "products/derived/derived_batch.hpp"
#include "products/direct/direct_crop.hpp"
#include "products/frame/domain_window.hpp"
#include "products/windowed/windowed_batch.hpp"

namespace corvane_products {
namespace {

// 144 columns of 2.5 degrees make a full circle with no repeated meridian; 73 rows include both
// poles (180 / 2.5 + 1).
constexpr std::size_t kNx = 144, kNy = 73;

// Points are stored row by row, so the latitude loop must stay outermost. The last column is
// -177.5 + 2.5 * 143 = 180.
corvane_core::LatLonGrid global_grid() {
  std::vector<float> lat, lon;
  for (std::size_t j = 0; j < kNy; ++j)
    for (std::size_t i = 0; i < kNx; ++i) {
      lat.push_back(static_cast<float>(90.0 - 2.5 * static_cast<double>(j)));
      lon.push_back(static_cast<float>(-177.5 + 2.5 * static_cast<double>(i)));
    }
  return *corvane_core::LatLonGrid::create(kNx, kNy, std::move(lat), std::move(lon));
}

// Rows of the latitudes north..south, ends included, as a window's y range.
std::size_t row_of(double lat) { return static_cast<std::size_t>(std::lround((90.0 - lat) / 2.5)); }
// Expects a longitude in the grid's own range: -160 gives column 7 and -60 gives column 47.
// Callers add 1 for a window's end, which is exclusive.
std::size_t col_of(double lon) { return static_cast<std::size_t>(std::lround((lon + 177.5) / 2.5)); }

struct Case {
  const char* name;
  // Corners are given as west, east, south, north.
  BoundsBox box;
  // Absent: the box holds no grid point. Present and empty: the whole grid (no cut).
  std::optional<std::optional<GridCropWindow>> window;
};

TEST(DomainWindow, EveryLaneCutsTheSameCellsForEveryBox) {
  const auto grid = global_grid();
  // A window is one contiguous column range. A box from 150 to -150 touches columns at both edges
  // of the grid, so it has to take every column; its rows run from 20 up to, not including, 53.
  const GridCropWindow all_columns_tropics{0, kNx, row_of(40), row_of(-40) + 1};
  // An empty inner optional means no cut, while std::nullopt leaves the outer one empty and means
  // a miss. Longitudes count modulo 360, so 920..1020 is the same box as -160..-60, giving columns
  // 7 to 48 and rows 12 to 33. The sliver from -0.5 to 0 hides no column on a 2.5 degree grid, so
  // that box still covers the whole grid.
  const std::vector<Case> cases = {
      {"world, -180..180", {-180, 180, -90, 90}, std::optional<GridCropWindow>{}},
      {"world, 180..-180", {180, -180, -90, 90}, std::optional<GridCropWindow>{}},
      {"world, 0..360", {0, 360, -90, 90}, std::optional<GridCropWindow>{}},
      {"world, 360..0", {360, 0, -90, 90}, std::optional<GridCropWindow>{}},
      {"world, -170..190", {-170, 190, -90, 90}, std::optional<GridCropWindow>{}},
      {"world less a sliver, 0..-0.5", {0, -0.5, -90, 90}, std::optional<GridCropWindow>{}},
      {"a band all round, 0..360", {0, 360, -30, 30},
       std::optional<GridCropWindow>{GridCropWindow{0, kNx, row_of(30), row_of(-30) + 1}}},
      {"across the date line, 150..-150", {150, -150, -40, 40}, std::optional(std::optional(all_columns_tropics))},
      {"across the date line, 150..210", {150, 210, -40, 40}, std::optional(std::optional(all_columns_tropics))},
      {"given in 0..360, 200..300", {200, 300, 10, 60},
       std::optional<GridCropWindow>{GridCropWindow{col_of(-160), col_of(-60) + 1, row_of(60), row_of(10) + 1}}},
      {"the same box in -180..180", {-160, -60, 10, 60},
       std::optional<GridCropWindow>{GridCropWindow{col_of(-160), col_of(-60) + 1, row_of(60), row_of(10) + 1}}},
      {"far outside any range, 720+200..720+300", {920, 1020, 10, 60},
       std::optional<GridCropWindow>{GridCropWindow{col_of(-160), col_of(-60) + 1, row_of(60), row_of(10) + 1}}},
      {"between grid points", {1, 2, 1, 2}, std::nullopt},
      {"between grid rows, all round", {-180, 180, 1, 2}, std::nullopt},
      {"huge longitudes of one sign", {1e300, 2e300, -90, 90}, std::optional<GridCropWindow>{}},
      {"a huge span", {-1e300, 1e300, -90, 90}, std::optional<GridCropWindow>{}},
      {"not a number", {std::nan(""), 10, -90, 90}, std::nullopt},
  };
  corvane_core::SelectedField2D field;
  field.grid = grid;
  field.values.assign(kNx * kNy, 0.0f);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DomainSpec domain{"box", c.box.west, c.box.east, c.box.south, c.box.north};
    // Every lane gets a pad of zero so the tight windows can be compared directly; the native
    // route takes its pad as a callable.
    const auto shared = domain_window(grid, c.box, std::size_t{0});
    const auto windowed = windowed::windowed_domain_window(grid, domain, 0);
    const auto native = derived::native_domain_window(grid, domain, [] { return std::size_t{0}; });
    const auto direct = direct::direct_crop_window(field, c.box, direct::DirectCropPad{0, false});
    // The direct crop returns a single optional that cannot express a miss, so for that lane the
    // separate bounds check is tested instead.
    if (!c.window) {
      EXPECT_FALSE(shared);
      EXPECT_FALSE(windowed);
      EXPECT_FALSE(native);
      EXPECT_FALSE(direct::direct_field_meets_bounds(field, c.box));
      continue;
    }
    ASSERT_TRUE(shared && windowed && native);
    // Compares the inner optionals, so two empty ones (no cut) also count as equal.
    EXPECT_EQ(*shared, *c.window);
    EXPECT_EQ(*windowed, *c.window);
    EXPECT_EQ(*native, *c.window);
    EXPECT_TRUE(direct::direct_field_meets_bounds(field, c.box));
    if (*c.window) {
      ASSERT_TRUE(direct);
      // The extra parentheses keep the commas inside the braces from splitting the macro's
      // arguments.
      EXPECT_EQ((GridCropWindow{direct->x_start, direct->x_end, direct->y_start, direct->y_end}), **c.window);
    } else {
      EXPECT_FALSE(direct);
    }
  }
}

TEST(DomainWindow, PadsWithinTheGridAndAsksForThePadOnlyWhenItCuts) {
  const auto grid = global_grid();
  const BoundsBox box{-160, -60, 10, 60};
  const GridCropWindow tight{col_of(-160), col_of(-60) + 1, row_of(60), row_of(10) + 1};
  // The tight window of columns 7 to 48 and rows 12 to 33 grows to 5 to 50 and 10 to 35. The first
  // dereference says the box meets the grid, the second that there is a cut.
  EXPECT_EQ(**domain_window(grid, box, std::size_t{2}),
            (GridCropWindow{tight.x_start - 2, tight.x_end + 2, tight.y_start - 2, tight.y_end + 2}));
  // A pad larger than the grid (the derived native route's is 1000 cells) reaches every edge.
  EXPECT_FALSE(*domain_window(grid, box, std::size_t{1000}));
  // Adding this pad to the column end would wrap around (48 becomes 47), so the pad has to be
  // limited by the grid before it is applied.
  EXPECT_FALSE(*domain_window(grid, box, std::numeric_limits<std::size_t>::max()));
  int asked = 0;
  // The callable counts its calls. A box covering the whole grid needs no cut, so the pad must not
  // be requested; the regional box below requests it exactly once.
  EXPECT_FALSE(*domain_window(grid, BoundsBox{-180, 180, -90, 90}, [&] { return ++asked, std::size_t{3}; }));
  EXPECT_EQ(asked, 0);
  EXPECT_TRUE(*domain_window(grid, box, [&] { return ++asked, std::size_t{3}; }));
  EXPECT_EQ(asked, 1);
  // An empty grid holds no point.
  EXPECT_FALSE(domain_window(corvane_core::LatLonGrid{}, box, std::size_t{0}));
}

TEST(DomainWindow, OneBlockerTextForADomainOffTheGrid) {
  // The text is compared in full, with the domain slug and the model's lower-case name filled in.
  EXPECT_EQ(domain_outside_grid_text("box", corvane_core::ModelId::Gfs),
            "requested geographic bounds crop does not intersect the model grid (domain box, model gfs)");
}

}  // namespace
}  // namespace corvane_products
