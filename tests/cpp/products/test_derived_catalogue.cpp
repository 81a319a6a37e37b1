/*
 * Pins the derived recipe table from four sides: name parsing, the heavy family, the slugs offered
 * per model, and the planning built on them. Names go through parse_derived_recipe, and its result
 * is read back through slug, so the tests compare canonical text. Nearly all expectations are
 * literal strings, orders and counts, so adding, renaming or reordering a recipe means editing
 * them here. The tests share no state and can run in any order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "products/capabilities.hpp"
#include "products/derived/derived_catalogue.hpp"

namespace corvane_products::derived {
namespace {

using corvane_core::ModelId;

// One name and its outcome; the leading "!" lets a single table hold both accepted and refused
// names.
struct ParseCase {
  std::string name;
  std::string expected;  // slug, or "!" followed by the error text
};

TEST(DerivedRecipeParse, AcceptsSlugsAliasesAndRefusesTheRest) {
  // Shared by the three scp spellings below, which must all end in the same explanation. Bare
  // "stp" differs: it gets the generic refusal, and only "STP-Effective" has a text of its own.
  const std::string scp =
      "!scp/scp_effective require effective SRH and effective bulk wind difference; corvane-products "
      "does not yet derive those effective-layer kinematics from HRRR profiles";
  // Errors quote the name after normalising: "SB-CAPE" is lower-cased, its hyphen becomes an
  // underscore, and the message says 'sb_cape'. White space is trimmed at the ends only, so "sb
  // cape" and "sbcape\n x" keep theirs and are refused.
  const std::vector<ParseCase> cases = {
      {" SBCAPE ", "sbcape"},
      {"\u00a0sbcape\u3000", "sbcape"},  // Unicode white space is trimmed too
      {"Fire-Weather", "fire_weather_composite"},
      {"ECAPE-EHI", "ecape_ehi_0_1km"},
      {"Downdraft-CAPE", "dcape"},
      {"MLECAPE", "mlecape"},
      {"ML-ECAPE", "!unsupported derived recipe 'ml_ecape'"},  // hyphens only stand for underscores
      {"2M-Wind-Chill", "wind_chill_2m"},
      {"ehi_sb_0_3km_proxy", "ehi_0_3km"},
      {"vapor_pressure_deficit_2m", "vpd_2m"},
      {"temperature_advection_850mb", "temperature_advection_850mb"},
      {"sb cape", "!unsupported derived recipe 'sb cape'"},
      {"", "!unsupported derived recipe ''"},
      {"SB-CAPE", "!unsupported derived recipe 'sb_cape'"},
      {"scp", scp},
      {" SCP ", scp},
      {"SCP-Effective", scp},
      {"STP-Effective",
       "!stp_effective requires mixed-layer CAPE/CIN/LCL plus effective SRH and effective bulk wind "
       "difference; corvane-products does not yet derive effective SRH or EBWD from HRRR profiles"},
      {"stp", "!unsupported derived recipe 'stp'"},
      {"sbcape\n x", "!unsupported derived recipe 'sbcape\n x'"},
  };
  for (const ParseCase& c : cases) {
    const auto parsed = parse_derived_recipe(c.name);
    if (c.expected.starts_with('!')) {
      ASSERT_FALSE(parsed.has_value()) << c.name;
      EXPECT_EQ(parsed.error(), c.expected.substr(1)) << c.name;
    } else {
      ASSERT_TRUE(parsed.has_value()) << c.name << ": " << parsed.error();
      // Comparing slugs shows where an alias lands, as with "ehi_sb_0_3km_proxy", which reads back
      // as "ehi_0_3km".
      EXPECT_EQ(slug(*parsed), c.expected) << c.name;
    }
  }
}

// The round trip also proves the slugs distinct: if two recipes shared one, parsing it could
// return only one of them and the other would fail here.
TEST(DerivedRecipeParse, EveryCanonicalSlugParsesToItsOwnRow) {
  ASSERT_EQ(all_derived_recipes().size(), kDerivedRecipeCount);
  for (DerivedRecipe recipe : all_derived_recipes()) {
    const auto parsed = parse_derived_recipe(slug(recipe));
    ASSERT_TRUE(parsed.has_value()) << slug(recipe);
    EXPECT_EQ(*parsed, recipe);
  }
}

TEST(DerivedCatalogue, HeavyFamilyIsExactlyTheEntrainingCapeRows) {
  std::vector<std::string> heavy;
  for (DerivedRecipe recipe : all_derived_recipes()) {
    if (is_heavy(recipe)) heavy.emplace_back(slug(recipe));
    // Checked for each recipe in both directions, so the flag and the input kind cannot drift
    // apart.
    EXPECT_EQ(is_heavy(recipe), derived_recipe_info(recipe).input == DerivedInput::Heavy);
  }
  // ElementsAre is order-sensitive: the slugs must come in the order of all_derived_recipes().
  EXPECT_THAT(heavy, testing::ElementsAre("sbecape", "mlecape", "muecape", "sb_ecape_derived_cape_ratio",
                                          "ml_ecape_derived_cape_ratio", "mu_ecape_derived_cape_ratio",
                                          "sb_ecape_native_cape_ratio", "ml_ecape_native_cape_ratio",
                                          "mu_ecape_native_cape_ratio", "sbncape", "sbecin", "mlecin",
                                          "ecape_scp", "ecape_ehi_0_1km", "ecape_ehi_0_3km", "ecape_stp"));
  EXPECT_TRUE(derived_recipe_info(DerivedRecipe::ScpMu03km06kmProxy).experimental);
  EXPECT_EQ(derived_recipe_info(DerivedRecipe::ThetaE2m10mWinds).title, "2 m Theta-e, 10 m Wind Barbs");
}

TEST(DerivedCatalogue, AgreesWithTheCapabilitiesDocument) {
  const auto rows = derived_recipe_rows();
  ASSERT_EQ(rows.size(), kDerivedRecipeCount);
  // The index is cast straight to the enum, so row i must describe the recipe whose value is i.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].slug, slug(static_cast<DerivedRecipe>(i)));
    EXPECT_EQ(rows[i].heavy, is_heavy(static_cast<DerivedRecipe>(i)));
  }
}

TEST(DerivedCatalogue, SupportedSlugsPerModel) {
  for (std::size_t m = 0; m < corvane_core::kModelCount; ++m) {
    const auto model = static_cast<ModelId>(m);
    const auto slugs = supported_derived_recipe_slugs(model);
    // The qualified call takes the outer namespace's list; both must match in content and order.
    EXPECT_EQ(slugs, corvane_products::supported_derived_recipe_slugs(model)) << corvane_core::slug(model);
    switch (model) {
      case ModelId::Href:
      case ModelId::Rtma:
      case ModelId::Urma:
      case ModelId::Nbm:
      case ModelId::Refs:
        EXPECT_TRUE(slugs.empty());
        break;
      case ModelId::Aifs:
        // Three fewer than the 45 of the default case. A native ratio must be absent while its
        // derived counterpart stays.
        EXPECT_EQ(slugs.size(), 42u);
        EXPECT_THAT(slugs, testing::Not(testing::Contains("ml_ecape_native_cape_ratio")));
        EXPECT_THAT(slugs, testing::Contains("ml_ecape_derived_cape_ratio"));
        break;
      default:
        // Must stay an ASSERT: front() and back() on an empty list are undefined. A newly added
        // model lands in this case and needs all 45 slugs.
        ASSERT_EQ(slugs.size(), 45u);
        EXPECT_EQ(slugs.front(), "sbcape");
        EXPECT_EQ(slugs.back(), "temperature_advection_850mb");
    }
  }
}

TEST(DerivedCatalogue, PlanKeepsFirstOccurrenceAndNamesTheBadEntry) {
  // Duplicates are found after parsing, so "MLCAPE" counts as a repeat of "mlcape" and four names
  // give two recipes.
  const std::vector<std::string> names = {"mlcape", "MLCAPE", "sbcape", "mlcape"};
  const auto plan = plan_derived_recipes(names);
  ASSERT_TRUE(plan.has_value());
  EXPECT_THAT(*plan, testing::ElementsAre(DerivedRecipe::Mlcape, DerivedRecipe::Sbcape));

  EXPECT_TRUE(plan_derived_recipes(std::vector<std::string>{}).value().empty());

  const std::vector<std::string> bad = {"sbcape", " Foo "};
  const auto failed = plan_derived_recipes(bad);
  ASSERT_FALSE(failed.has_value());
  // The prefix is the entry as typed, blanks included, while the quoted part is normalised. The
  // valid "sbcape" before it does not yield a partial plan.
  EXPECT_EQ(failed.error(), " Foo : unsupported derived recipe 'foo'");
}

TEST(DerivedCatalogue, PressureNeed) {
  using R = DerivedRecipe;
  EXPECT_FALSE(derived_compute_recipes_need_pressure({}));
  // A heavy recipe does not count towards this need, even beside a surface one.
  const std::vector<R> surface_and_heavy = {R::Vpd2m, R::Sbecape};
  EXPECT_FALSE(derived_compute_recipes_need_pressure(surface_and_heavy));
  // One light recipe that needs pressure is enough to turn the answer for the whole list.
  const std::vector<R> with_li = {R::Vpd2m, R::LiftedIndex};
  EXPECT_TRUE(derived_compute_recipes_need_pressure(with_li));
}

}  // namespace
}  // namespace corvane_products::derived
