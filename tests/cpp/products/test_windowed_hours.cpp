/*
 * Checks the rules that decide, from a forecast hour alone, whether a windowed product can be made
 * and which hours it reads. windowed_hour_rule answers with either a blocker, whose text is
 * compared word for word, or a span of hours. The tests go from hour 0, where nothing is accepted,
 * through the hours where products join, to the exact spans and the cache names of the input
 * families. No files or shared state are involved, so the tests can run in any order.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "products/windowed/windowed_hours.hpp"

namespace corvane_products::windowed {
namespace {

using P = HrrrWindowedProduct;

// Asks the rule about each listed product, so a newly added product shows up in the sets and
// counts compared below.
std::set<P> accepted_at(std::uint16_t fh) {
  std::set<P> out;
  for (P product : all_windowed_products()) {
    if (windowed_hour_rule(product, fh).accepted()) out.insert(product);
  }
  return out;
}

TEST(WindowedHours, ForecastHourZeroBlocksEveryProductWithItsText) {
  const std::pair<P, std::string_view> own[] = {
      {P::Qpf1h, "1-h QPF requires forecast hour >= 1 because HRRR APCP windows start at 0-1 h"},
      {P::Qpf6h, "6-h QPF requires forecast hour >= 6"},
      {P::Qpf12h, "12-h QPF requires forecast hour >= 12"},
      {P::Qpf24h, "24-h QPF requires forecast hour >= 24"},
      {P::QpfTotal, "total QPF requires forecast hour >= 1"},
      {P::Uh25km1h, "1-h UH max requires forecast hour >= 1 because native UH windows start at 0-1 h"},
      {P::Uh25km3h, "3-h UH max requires forecast hour >= 3"},
      {P::Uh25kmRunMax, "run-max UH requires forecast hour >= 1"},
      {P::Wind10m1hMax,
       "1-h 10 m wind max requires forecast hour >= 1 because native wind max windows start at 0-1 h"},
      {P::Wind10mRunMax, "run-max 10 m wind requires forecast hour >= 1"},
      {P::Wind10m0to24hMax, "0-24 h 10 m wind max requires forecast hour >= 24"},
      {P::Wind10m24to48hMax, "24-48 h 10 m wind max requires forecast hour >= 48"},
      {P::Wind10m0to48hMax, "0-48 h 10 m wind max requires forecast hour >= 48"},
  };
  // ASSERT rather than EXPECT on the blocker, because the lines after it dereference it.
  for (const auto& [product, text] : own) {
    const auto rule = windowed_hour_rule(product, 0);
    ASSERT_TRUE(rule.blocker) << slug(product);
    EXPECT_EQ(rule.blocker->product, product);
    EXPECT_EQ(rule.blocker->reason, text);
  }
  for (P product : all_windowed_products()) {
    const auto rule = windowed_hour_rule(product, 0);
    ASSERT_TRUE(rule.blocker) << slug(product);
    // The table above covers 5 QPF, 3 UH and 5 wind products, taken to be enumerators 0 to 12. The
    // rest are the 2 m products, which share one wording, so only its ending is checked here. A
    // product inserted before them shifts this bound.
    if (static_cast<int>(product) < 13) continue;
    EXPECT_TRUE(rule.blocker->reason.ends_with("; use a HRRR extended cycle for 24-48 h products"))
        << rule.blocker->reason;
  }
  EXPECT_EQ(windowed_hour_rule(P::Vpd2m24to48hRange, 0).blocker->reason,
            "24-48 h 2 m surface snapshot window requires forecast hour >= 48; use a HRRR extended cycle for "
            "24-48 h products");
  // Hour 30 lies inside the 0-48 h window but before its end, so the product is still blocked: a
  // window must be complete.
  EXPECT_EQ(windowed_hour_rule(P::Rh2m0to48hMin, 30).blocker->reason,
            "0-48 h 2 m surface snapshot window requires forecast hour >= 48; use a HRRR extended cycle for "
            "24-48 h products");
}

TEST(WindowedHours, AcceptedSetsByForecastHour) {
  // The bounds are inclusive: the 3-h UH maximum is accepted at exactly hour 3, while 6-h QPF is
  // not yet.
  EXPECT_EQ(accepted_at(3), (std::set<P>{P::Qpf1h, P::QpfTotal, P::Uh25km1h, P::Uh25km3h, P::Uh25kmRunMax,
                                         P::Wind10m1hMax, P::Wind10mRunMax}));
  // At 24 the 0-24 h products join; the 24-48 h and 0-48 h ones wait for 48.
  const auto at24 = accepted_at(24);
  // Five QPF, three UH, the 1-h and run-max winds, the 0-24 h wind and twelve 2 m products: 23 in
  // all.
  EXPECT_EQ(at24.size(), 5u + 3u + 2u + 1u + 12u);
  EXPECT_TRUE(at24.contains(P::Qpf24h));
  EXPECT_TRUE(at24.contains(P::Dewpoint2m0to24hRange));
  EXPECT_FALSE(at24.contains(P::Temp2m24to48hMax));
  EXPECT_FALSE(at24.contains(P::Wind10m0to48hMax));
  EXPECT_EQ(windowed_hour_rule(P::Temp2m0to48hMax, 24).blocker->reason,
            "0-48 h 2 m surface snapshot window requires forecast hour >= 48; use a HRRR extended cycle for "
            "24-48 h products");
  EXPECT_EQ(accepted_at(48).size(), kWindowedProductCount);
}

TEST(WindowedHours, TwoMetreBlockerBeforeItsWindow) {
  const auto rule = windowed_hour_rule(P::Temp2m0to24hMax, 12);
  ASSERT_TRUE(rule.blocker);
  EXPECT_EQ(rule.blocker->reason,
            "0-24 h 2 m surface snapshot window requires forecast hour >= 24; use a HRRR extended cycle for "
            "24-48 h products");
}

TEST(WindowedHours, WindowsAndMinimumHours) {
  struct Row {
    P product;
    std::uint16_t fh, minimum, first, last;
  };
  // Rolling windows end at the forecast hour: 6-h QPF at 18 starts at 18 - 6 + 1 = 13. Run totals
  // and run maxima start at hour 1. Fixed windows ignore later hours, so the 0-24 h wind at 40
  // still reads 1 to 24, and the 24-48 h ones start at 25, sharing no hour with the first day.
  const Row rows[] = {
      {P::Qpf1h, 7, 1, 7, 7},
      {P::Qpf6h, 6, 6, 1, 6},
      {P::Qpf6h, 18, 6, 13, 18},
      {P::Qpf12h, 12, 12, 1, 12},
      {P::Qpf24h, 30, 24, 7, 30},
      {P::QpfTotal, 9, 1, 1, 9},
      {P::Uh25km1h, 1, 1, 1, 1},
      {P::Uh25km3h, 3, 3, 1, 3},
      {P::Uh25kmRunMax, 18, 1, 1, 18},
      {P::Wind10m1hMax, 5, 1, 5, 5},
      {P::Wind10mRunMax, 5, 1, 1, 5},
      {P::Wind10m0to24hMax, 40, 24, 1, 24},
      {P::Wind10m24to48hMax, 48, 48, 25, 48},
      {P::Wind10m0to48hMax, 48, 48, 1, 48},
      {P::Temp2m0to24hMax, 48, 24, 1, 24},  // still hours 1..24 at 48
      {P::Rh2m24to48hMin, 48, 48, 25, 48},
      {P::Dewpoint2m0to48hRange, 48, 48, 1, 48},
      {P::Vpd2m0to24hRange, 24, 24, 1, 24},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(minimum_forecast_hour(row.product), row.minimum) << slug(row.product);
    const auto rule = windowed_hour_rule(row.product, row.fh);
    ASSERT_TRUE(rule.accepted()) << slug(row.product);
    EXPECT_EQ(rule.span, (WindowedHourSpan{row.first, row.last})) << slug(row.product) << " at " << row.fh;
    // Both ends count: 13 to 18 gives 18 - 13 + 1 = 6 hours.
    EXPECT_EQ(rule.span.hours().size(), static_cast<std::size_t>(row.last - row.first + 1));
    EXPECT_EQ(rule.span.hours().front(), row.first);
  }
}

TEST(WindowedHours, CacheNamesOfTheInputs) {
  // These strings also name stored cache files, so changing one would leave files written earlier
  // under a name that is no longer looked up.
  EXPECT_EQ(windowed_input_cache_name(WindowedFamily::Precipitation), "windowed_apcp");
  EXPECT_EQ(windowed_input_cache_name(WindowedFamily::UpdraftHelicity), "windowed_uh25");
  EXPECT_EQ(windowed_input_cache_name(WindowedFamily::Wind10m), "windowed_wind10m_max");
  EXPECT_EQ(windowed_input_cache_name(WindowedFamily::Surface2m), "windowed_surface_snapshot");
}

}  // namespace
}  // namespace corvane_products::windowed
