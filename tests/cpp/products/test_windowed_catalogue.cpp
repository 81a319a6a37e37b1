/*
 * Pins the catalogue of windowed products against literals and against itself. One test walks all
 * products and ties number, slug and variant name together, with both text lookups leading back to
 * the product they started from. Another compares chosen rows with written-out text and families,
 * and the last feeds the lookups near misses that must find nothing. The tests share no state and
 * run in any order.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "products/capabilities.hpp"
#include "products/windowed/windowed_catalogue.hpp"

namespace corvane_products::windowed {
namespace {

TEST(WindowedCatalogue, OrderSlugsAndNames) {
  const auto all = all_windowed_products();
  ASSERT_EQ(all.size(), kWindowedProductCount);
  const auto capability_slugs = hrrr_windowed_product_slugs();
  // Both size checks stop the test, because the loop below indexes the two lists with the same i.
  ASSERT_EQ(capability_slugs.size(), all.size());
  std::set<std::string_view> slugs;
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < all.size(); ++i) {
    // A product's number is its place in the list. SelectedRows casts plain indices to products on
    // the strength of this, so inserting a product in the middle shifts the rows there.
    EXPECT_EQ(static_cast<std::size_t>(all[i]), i);
    EXPECT_EQ(slug(all[i]), capability_slugs[i]) << i;
    slugs.insert(slug(all[i]));
    names.insert(variant_name(all[i]));
    EXPECT_EQ(windowed_product_from_slug(slug(all[i])), all[i]);
    EXPECT_EQ(windowed_product_from_variant_name(variant_name(all[i])), all[i]);
  }
  // Sets drop duplicates, so a full count proves that no two products share a slug; the next line
  // does the same for variant names.
  EXPECT_EQ(slugs.size(), kWindowedProductCount);
  EXPECT_EQ(names.size(), kWindowedProductCount);
}

TEST(WindowedCatalogue, SelectedRows) {
  struct Row {
    std::size_t index;
    std::string_view slug, name, title;
    WindowedFamily family;
  };
  const Row rows[] = {
      {0, "qpf_1h", "Qpf1h", "1-h QPF", WindowedFamily::Precipitation},
      {4, "qpf_total", "QpfTotal", "Total QPF", WindowedFamily::Precipitation},
      {5, "uh_2to5km_1h_max", "Uh25km1h", "Updraft Helicity: 2-5 km AGL (1 h max)",
       WindowedFamily::UpdraftHelicity},
      {6, "uh_2to5km_3h_max", "Uh25km3h", "Updraft Helicity: 2-5 km AGL (3 h max)",
       WindowedFamily::UpdraftHelicity},
      {7, "uh_2to5km_run_max", "Uh25kmRunMax", "Updraft Helicity: 2-5 km AGL (run max)",
       WindowedFamily::UpdraftHelicity},
      {11, "10m_wind_24_48h_max", "Wind10m24to48hMax", "10 m Wind Speed (24-48 h max)",
       WindowedFamily::Wind10m},
      {13, "2m_temp_0_24h_max", "Temp2m0to24hMax", "2 m Temperature (0-24 h max)", WindowedFamily::Surface2m},
      {16, "2m_temp_0_24h_min", "Temp2m0to24hMin", "2 m Temperature (0-24 h min)", WindowedFamily::Surface2m},
      {21, "2m_temp_0_48h_range", "Temp2m0to48hRange", "2 m Temperature Range (0-48 h)",
       WindowedFamily::Surface2m},
      {29, "2m_rh_24_48h_range", "Rh2m24to48hRange", "2 m Relative Humidity Range (24-48 h)",
       WindowedFamily::Surface2m},
      {31, "2m_dewpoint_0_24h_max", "Dewpoint2m0to24hMax", "2 m Dewpoint (0-24 h max)",
       WindowedFamily::Surface2m},
      {48, "2m_vpd_0_48h_range", "Vpd2m0to48hRange", "2 m Vapor Pressure Deficit Range (0-48 h)",
       WindowedFamily::Surface2m},
  };
  for (const Row& row : rows) {
    const auto& info = windowed_product_info(static_cast<HrrrWindowedProduct>(row.index));
    EXPECT_EQ(info.slug, row.slug);
    EXPECT_EQ(info.variant_name, row.name);
    EXPECT_EQ(info.title, row.title);
    EXPECT_EQ(info.family, row.family) << row.slug;
  }
  EXPECT_EQ(variant_name(HrrrWindowedProduct::Vpd2m0to48hRange), "Vpd2m0to48hRange");
}

TEST(WindowedCatalogue, LookupsAreExact) {
  // Each text is a slug spoilt in one way, by case, a lost underscore or a leading space, or is
  // empty. Lookups neither fold case nor trim.
  for (std::string_view text : {"QPF_TOTAL", "qpf1h", " qpf_1h", "qpftotal", "", "Qpf_total"}) {
    EXPECT_FALSE(windowed_product_from_slug(text).has_value()) << text;
  }
  EXPECT_FALSE(windowed_product_from_variant_name("qpf_total").has_value());
  // The slug of this product ends in "_max" but its variant name is "Uh25km1h", so the suffix must
  // not be accepted here.
  EXPECT_FALSE(windowed_product_from_variant_name("Uh25km1hMax").has_value());
}

}  // namespace
}  // namespace corvane_products::windowed
