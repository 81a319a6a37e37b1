// The direct product catalogue and recipe planning: which recipes a model offers, how they are
// planned, and how their fields are grouped so that each model file is fetched once.
#include <gtest/gtest.h>

#include <algorithm>

#include "models/fetch_plan.hpp"
#include "models/recipe.hpp"
#include "products/direct/direct_plan.hpp"
#include "products/direct/direct_spec.hpp"

namespace corvane_products::direct {
namespace {

using corvane_core::CanonicalField;
using corvane_core::FieldSelector;
using corvane_core::VerticalSelector;
using M = corvane_core::ModelId;

// The slugs and overrides are taken by value and moved in, so a test can pass braced lists
// directly. Only these three fields are set, and everything else in the request keeps its default.
DirectBatchRequest request_for(M model, std::vector<std::string> slugs,
                               std::map<std::string, std::string> overrides = {}) {
  DirectBatchRequest r;
  r.model = model;
  r.recipe_slugs = std::move(slugs);
  r.product_overrides = std::move(overrides);
  return r;
}

// Keeps the order the planner returned, so comparing the result with an expected list checks the
// sorting of the groups as well as their names.
std::vector<std::string> products_of(const std::vector<FetchGroup>& groups) {
  std::vector<std::string> out;
  for (const auto& g : groups) out.push_back(g.product);
  return out;
}

// Each spec is checked against the recipe found under its slug. The counts are exact and linked:
// 230 recipes in the table less the 4 legacy slugs gives 226 specs, so adding a recipe means
// changing the numbers here too.
TEST(DirectSpecs, CatalogueLeavesOutTheLegacySlugsAndNotesOnlyTheComposites) {
  const auto specs = spec::direct_product_specs();
  ASSERT_EQ(specs.size(), 226u);
  ASSERT_EQ(corvane_models::plot_recipe_table().size(), 230u);
  for (const auto& s : specs) {
    SCOPED_TRACE(s.slug);
    EXPECT_TRUE(s.aliases.empty());
    EXPECT_TRUE(s.identity.texts.empty());
    EXPECT_EQ(s.identity.text, s.slug);
    EXPECT_EQ(s.identity.value, 0u);
    EXPECT_EQ(s.id, s.slug);
    EXPECT_EQ(s.lane, spec::ProductLane::Direct);
    EXPECT_TRUE(s.description.empty() && s.reserved.empty() && !s.reserved_flag_a && !s.reserved_flag_b);
    const auto* recipe = corvane_models::plot_recipe(s.slug);
    // Must be an ASSERT, since the title, metadata and style checks below dereference the pointer.
    ASSERT_NE(recipe, nullptr);
    EXPECT_EQ(s.title, recipe->title);
    EXPECT_EQ(s.metadata, recipe->product_metadata());
    for (const auto& row : spec::legacy_alias_table()) EXPECT_NE(s.slug, row.legacy_slug);
    // The two composites do not take their render style from the recipe. They carry a fixed panel
    // style and exactly one note, while every other spec has the recipe's style and no notes. A
    // failed size check leaves the test, which keeps the notes[0] reads further down from indexing
    // an empty list.
    if (s.slug == "cloud_cover_levels" || s.slug == "precipitation_type") {
      EXPECT_EQ(s.render_style, "weather_panel_grid");
      ASSERT_EQ(s.notes.size(), 1u);
    } else {
      EXPECT_EQ(s.render_style, corvane_models::render_style_id(recipe->style));
      EXPECT_TRUE(s.notes.empty());
    }
  }
  const auto cloud =
      std::find_if(specs.begin(), specs.end(), [](const auto& s) { return s.slug == "cloud_cover_levels"; });
  // The note is compared in full, so any change to its wording has to be made here as well.
  EXPECT_EQ(
      cloud->notes[0],
      "Rendered as an honest HRRR direct composite panel over low, middle, and high cloud-cover component "
      "fields");
  const auto ptype =
      std::find_if(specs.begin(), specs.end(), [](const auto& s) { return s.slug == "precipitation_type"; });
  EXPECT_EQ(
      ptype->notes[0],
      "Rendered as an honest HRRR direct composite panel over categorical rain, freezing-rain, ice-pellet, "
      "and snow phase flags");
  EXPECT_EQ(spec::legacy_alias_table().size(), 4u);
  EXPECT_EQ(
      spec::legacy_alias_table()[3].note,
      "Legacy plot-recipe slug from the big list. The honest HRRR implementation is the 1-hour windowed "
      "APCP product; alias wiring belongs in the windowed lane rather than a fake native/direct recipe.");
}

// The expected list is rebuilt from the recipe table for each model and compared as a vector, so a
// slug that is missing, repeated or out of table order fails.
TEST(DirectSpecs, SupportedSlugsMatchTheRecipeTableWalkForEveryModel) {
  for (M model : corvane_core::all_models()) {
    SCOPED_TRACE(corvane_core::slug(model));
    // The walk over the whole recipe table the catalogue used to do itself.
    std::vector<std::string> table_walk;
    for (const auto& recipe : corvane_models::plot_recipe_table()) {
      // Ensemble recipes are dropped before a fetch plan is asked for, so they stay out of the
      // direct list even for a model that could plan them.
      if (corvane_models::has_ensemble_recipe_prefix(recipe.slug)) continue;
      // The plan is used only as a yes or no: a value means the model offers the recipe, an error
      // means it does not.
      if (corvane_models::plot_recipe_fetch_plan(recipe.slug, model)) table_walk.emplace_back(recipe.slug);
    }
    const auto slugs = supported_direct_recipe_slugs(model);
    EXPECT_EQ(slugs, table_walk);
    for (const auto& s : slugs) {
      // Spells the prefixes out instead of calling the helper used in the walk. If the helper
      // stopped recognising one, both lists could gain the same slugs and still be equal, but this
      // check would fail.
      EXPECT_FALSE(s.starts_with("href_prob_") || s.starts_with("nbm_qmd_")) << s;
    }
    // Expects exactly one entry for Nbm and none for any other model, so a duplicate fails too.
    EXPECT_EQ(std::count(slugs.begin(), slugs.end(), "probability_of_precipitation"),
              model == M::Nbm ? 1 : 0);
  }
  const auto hrrr = supported_direct_recipe_slugs(M::Hrrr);
  // Stops the test on a wrong size, so that begin() + 4 below stays within the list.
  ASSERT_EQ(hrrr.size(), 52u);
  // 300 mb comes before 250 mb here, which shows that the list follows the table and is not sorted
  // by level or by name.
  EXPECT_EQ((std::vector<std::string>(hrrr.begin(), hrrr.begin() + 4)),
            (std::vector<std::string>{"200mb_height_winds", "300mb_height_winds", "250mb_height_winds",
                                      "500mb_height_winds"}));
  EXPECT_EQ(supported_direct_recipe_slugs(M::HrrrAk), hrrr);
  // Sixteen slugs in table order, shared by Rtma and Urma. None is on a pressure level, which is
  // why the planning test below can use 500mb_height_winds as a recipe that Rtma refuses.
  const std::vector<std::string> surface_only = {"2m_relative_humidity", "2m_relative_humidity_10m_winds",
                                                 "2m_temperature",       "2m_temperature_10m_winds",
                                                 "2m_dewpoint",          "2m_dewpoint_10m_winds",
                                                 "mslp_10m_winds",       "10m_wind_gusts",
                                                 "precipitable_water",   "cloud_cover",
                                                 "low_cloud_cover",      "middle_cloud_cover",
                                                 "high_cloud_cover",     "cloud_cover_levels",
                                                 "visibility",           "total_qpf"};
  EXPECT_EQ(supported_direct_recipe_slugs(M::Rtma), surface_only);
  EXPECT_EQ(supported_direct_recipe_slugs(M::Urma), surface_only);
  // An empty list is a valid answer. With the ensemble slugs skipped, no remaining recipe has a
  // fetch plan for Href.
  EXPECT_TRUE(supported_direct_recipe_slugs(M::Href).empty());
}

TEST(DirectPlanning, RecipesAreResolvedOnceOrRefusedWithTheirReason) {
  // Success is marked by an empty error, not by a filled planned list, because an empty request
  // succeeds with nothing planned.
  struct Case {
    M model;
    std::vector<std::string> slugs;
    std::vector<std::string> planned;  // empty with an error
    std::string error;
  };
  // In the second case four slugs become two recipes. The repeated 2m_temperature is dropped, and
  // 500mb_vorticity_height_winds resolves to the same recipe as
  // 500mb_absolute_vorticity_height_winds, so duplicates are judged after slugs are resolved and
  // the first occurrence sets the order. In the third case one unknown slug refuses the whole
  // request, although the slug before it is valid.
  const Case cases[] = {
      {M::Hrrr, {}, {}, ""},
      {M::Hrrr,
       {"2m_temperature", "500mb_vorticity_height_winds", "2m_temperature",
        "500mb_absolute_vorticity_height_winds"},
       {"2m_temperature", "500mb_absolute_vorticity_height_winds"},
       ""},
      {M::Hrrr, {"2m_temperature", "x"}, {}, "unknown recipe 'x'"},
      {M::Rtma,
       {"2m_temperature", "500mb_height_winds"},
       {},
       "plot recipe '500mb_height_winds' is not supported for rtma: "},
  };
  for (const Case& c : cases) {
    auto planned = plan_direct_recipes(c.model, c.slugs);
    if (c.error.empty()) {
      ASSERT_TRUE(planned) << planned.error().message();
      std::vector<std::string> slugs;
      for (const auto& p : *planned) slugs.emplace_back(p.recipe->slug);
      EXPECT_EQ(slugs, c.planned);
    } else {
      ASSERT_FALSE(planned);
      // Only the start is compared, because the unsupported-model message goes on with a reason
      // taken from the catalogue. That full text is checked after the loop.
      EXPECT_TRUE(planned.error().message().starts_with(c.error)) << planned.error().message();
    }
  }
  // The refusal carries the catalogue's own reason after the prefix.
  auto refused = plan_direct_recipes(M::Rtma, std::vector<std::string>{"500mb_height_winds"});
  // Keeping the error in a local gives the pointers returned by get_if a live object to point into
  // for the checks that follow.
  const auto reason = corvane_models::plot_recipe_fetch_plan("500mb_height_winds", M::Rtma).error();
  ASSERT_NE(reason.get_if<corvane_models::ModelError::UnsupportedPlotRecipeModel>(), nullptr);
  EXPECT_EQ(refused.error().message(),
            "plot recipe '500mb_height_winds' is not supported for rtma: " +
                reason.get_if<corvane_models::ModelError::UnsupportedPlotRecipeModel>()->reason);
  // A planning failure of the grouping entry is the same error.
  EXPECT_EQ(plan_direct_fetch_groups(request_for(M::Hrrr, {"x"})).error().message(), "unknown recipe 'x'");
}

// The family is the product a field is really fetched from. An override for the planned product
// wins. Otherwise Hrrr "nat" becomes "sfc" unless smoke is among the selectors, and other products
// and models keep their planned name.
TEST(DirectPlanning, FamiliesFollowTheNativeAndOverrideRules) {
  const FieldSelector smoke{
      CanonicalField::SmokeMassDensity, VerticalSelector::height_above_ground_meters(8), {}};
  const FieldSelector reflectivity{CanonicalField::CompositeReflectivity, VerticalSelector::surface(), {}};
  struct Case {
    M model;
    std::string product;
    std::vector<FieldSelector> selectors;
    std::map<std::string, std::string> overrides;
    std::string family;
  };
  // One smoke selector is enough to keep the whole set on "nat", as the second row shows. An empty
  // set contains no smoke and so goes to "sfc". HrrrAk keeps "nat" even without smoke, and an
  // override keyed on "nat" leaves "prs" alone.
  const Case cases[] = {
      {M::Hrrr, "nat", {reflectivity}, {}, "sfc"},
      {M::Hrrr, "nat", {reflectivity, smoke}, {}, "nat"},
      {M::Hrrr, "nat", {}, {}, "sfc"},
      {M::Hrrr, "nat", {smoke}, {{"nat", "wrfnat-x"}}, "wrfnat-x"},
      {M::HrrrAk, "nat", {reflectivity}, {}, "nat"},
      {M::Hrrr, "prs", {reflectivity}, {{"nat", "x"}}, "prs"},
  };
  for (const Case& c : cases) {
    // The slug list stays empty because product and selectors are passed in directly. The request
    // supplies only the model and the overrides.
    EXPECT_EQ(
        canonical_fetch_product_for_selectors(request_for(c.model, {}, c.overrides), c.product, c.selectors),
        c.family);
  }
}

// Five recipes collapse into three fetches. The indexes used below rely on the groups being sorted
// by product name: nat, prs, sfc.
TEST(DirectPlanning, GroupsShareFilesAndSelectors) {
  // Surface and native HRRR fields other than smoke come from the surface file; smoke from nat.
  auto groups = plan_direct_fetch_groups(
      request_for(M::Hrrr, {"composite_reflectivity", "2m_temperature_10m_winds", "smoke_pm25_native",
                            "2m_temperature", "500mb_height_winds"}));
  ASSERT_TRUE(groups) << groups.error().message();
  EXPECT_EQ(products_of(*groups), (std::vector<std::string>{"nat", "prs", "sfc"}));
  const FetchGroup& sfc = (*groups)[2];
  // Records the names the recipes were planned under, not just the name fetched. Reflectivity is
  // planned as "nat" but read from the surface file, so both names appear.
  EXPECT_EQ(sfc.planned_products, (std::set<std::string>{"nat", "sfc"}));
  EXPECT_EQ(sfc.fetch_mode, DirectFetchMode::WholeFileStructuredExtract);
  // Each selector once: 2 m temperature is asked for by two recipes.
  std::set<FieldSelector> distinct(sfc.selectors.begin(), sfc.selectors.end());
  EXPECT_EQ(distinct.size(), sfc.selectors.size());
  EXPECT_EQ(sfc.selectors.size(), 5u);  // reflectivity, 2 m temperature, MSLP, 10 m u and v
  std::set<std::string> patterns(sfc.idx_patterns.begin(), sfc.idx_patterns.end());
  // The set drops repeats, so equal sizes mean that no index pattern is listed twice.
  EXPECT_EQ(patterns.size(), sfc.idx_patterns.size());
  EXPECT_EQ((*groups)[0].planned_products, (std::set<std::string>{"nat"}));
  EXPECT_EQ((*groups)[0].selectors.size(), 1u);

  // An override of "nat" takes the smoke recipe too.
  auto overridden = plan_direct_fetch_groups(
      request_for(M::Hrrr, {"smoke_pm25_native", "composite_reflectivity"}, {{"nat", "X"}}));
  ASSERT_TRUE(overridden);
  // Without the override these two recipes would split into "nat" for smoke and "sfc" for
  // reflectivity. The override is applied before that split, so both land in the single group X.
  ASSERT_EQ(products_of(*overridden), std::vector<std::string>{"X"});
  EXPECT_EQ(overridden->front().selectors.size(), 2u);
}

// Every model's isobaric fills fetch surface pressure from the same file, so that cells where the
// level lies below ground are drawn as no data; other fills do not.
TEST(DirectPlanning, IsobaricFillsBringSurfacePressure) {
  const FieldSelector surface_pressure{CanonicalField::Pressure, VerticalSelector::surface(), {}};
  for (M model : {M::Gfs, M::Nam, M::Rap, M::Hrrr}) {
    SCOPED_TRACE(std::string(corvane_core::slug(model)));
    auto groups = plan_direct_fetch_groups(request_for(model, {"850mb_temperature_height_winds"}));
    ASSERT_TRUE(groups) << groups.error().message();
    // A single group shows that surface pressure added no second download for these models.
    ASSERT_EQ(groups->size(), 1u);
    const FetchGroup& g = groups->front();
    // Exactly one: the pressure field must be present and must not be added twice.
    EXPECT_EQ(std::count(g.selectors.begin(), g.selectors.end(), surface_pressure), 1);
    const auto plan = corvane_models::plot_recipe_fetch_plan("850mb_temperature_height_winds", model);
    ASSERT_TRUE(plan);
    // Index patterns pick single records out of a file, so a plan that takes the whole file is
    // expected to have no pressure pattern. Any other plan must list it once, or the record would
    // not be fetched.
    EXPECT_EQ(std::count(g.idx_patterns.begin(), g.idx_patterns.end(), "PRES:surface"),
              plan->whole_file ? 0 : 1);
    auto surface = plan_direct_fetch_groups(request_for(model, {"2m_temperature_10m_winds"}));
    ASSERT_TRUE(surface);
    // The surface recipe may be split over several groups, so each one is checked.
    for (const auto& sg : *surface)
      EXPECT_EQ(std::count(sg.selectors.begin(), sg.selectors.end(), surface_pressure), 0);
  }
}

// For WrfGdex the surface pressure comes from a 2-D file paired with the 3-D one, so one recipe
// yields two groups. The companion's name is derived from the 3-D product name after overrides are
// applied.
TEST(DirectPlanning, WrfIsobaricFillsBringTheSurfacePressureCompanion) {
  const FieldSelector surface_pressure{CanonicalField::Pressure, VerticalSelector::surface(), {}};
  auto plan = corvane_models::plot_recipe_fetch_plan("500mb_height_winds", M::WrfGdex);
  ASSERT_TRUE(plan) << plan.error().message();
  // Pins the planned name because the overrides below are keyed on it. With another name they
  // would not match and the later cases would test nothing new.
  ASSERT_EQ(plan->product, "d612005-hist3d");

  auto groups = plan_direct_fetch_groups(request_for(M::WrfGdex, {"500mb_height_winds"}));
  ASSERT_TRUE(groups);
  // The names differ first at "2" against "3", so the companion sorts ahead and is group 0 in the
  // checks below.
  ASSERT_EQ(products_of(*groups), (std::vector<std::string>{"d612005-hist2d", "d612005-hist3d"}));
  EXPECT_EQ((*groups)[0].selectors, std::vector<FieldSelector>{surface_pressure});
  EXPECT_TRUE((*groups)[0].idx_patterns.empty());
  EXPECT_EQ((*groups)[0].planned_products, (std::set<std::string>{"d612005-hist2d"}));
  EXPECT_TRUE((*groups)[1].idx_patterns.empty());  // archive products are fetched whole
  // Pressure must not be requested from the 3-D file as well, since it already has a group of its
  // own.
  EXPECT_EQ(std::count((*groups)[1].selectors.begin(), (*groups)[1].selectors.end(), surface_pressure), 0);

  // A 3-D product that is not a history or future file keeps its companion in its own group.
  auto odd = plan_direct_fetch_groups(
      request_for(M::WrfGdex, {"500mb_height_winds"}, {{"d612005-hist3d", "wrf3d"}}));
  ASSERT_TRUE(odd);
  ASSERT_EQ(products_of(*odd), std::vector<std::string>{"wrf3d"});
  // "wrf3d" gives no 2-D name to derive, so the pressure selector joins the same group, after the
  // recipe's own fields.
  EXPECT_EQ(odd->front().selectors.back(), surface_pressure);
  EXPECT_EQ(odd->front().planned_products, (std::set<std::string>{"d612005-hist3d", "wrf3d"}));
  // The future run of a dataset pairs with its 2-D future file.
  auto future = plan_direct_fetch_groups(
      request_for(M::WrfGdex, {"500mb_height_winds"}, {{"d612005-hist3d", "D612005_Future3D"}}));
  ASSERT_TRUE(future);
  // The 3-D name is recognised whatever its case or separator, while the companion's name is
  // written in lower case with a hyphen. Upper-case "D" sorts before lower-case "d", so here the
  // 3-D file comes first, unlike the history pair above.
  EXPECT_EQ(products_of(*future), (std::vector<std::string>{"D612005_Future3D", "d612005-future2d"}));
}

TEST(DirectPlanning, GroupsAreSortedByteWiseAndRecipesDependOnAnyOfTheirFields) {
  // Fill in one family, contours and winds in another.
  auto recipes = plan_direct_recipes(
      M::Hrrr, std::vector<std::string>{"mslp_10m_winds", "500mb_height_winds", "smoke_pm25_native"});
  ASSERT_TRUE(recipes);
  // No slugs are needed, because grouping works on the recipes already planned.
  DirectBatchRequest request = request_for(M::Hrrr, {});
  const auto groups = group_direct_fetches(request, *recipes);
  ASSERT_EQ(products_of(groups), (std::vector<std::string>{"nat", "prs", "sfc"}));
  // Maps a fetched group back to the recipes that use it, for each of the three groups in turn.
  EXPECT_EQ(recipe_slugs_depending_on_group(*recipes, groups[0]),
            std::vector<std::string>{"smoke_pm25_native"});
  EXPECT_EQ(recipe_slugs_depending_on_group(*recipes, groups[1]),
            std::vector<std::string>{"500mb_height_winds"});
  EXPECT_EQ(recipe_slugs_depending_on_group(*recipes, groups[2]), std::vector<std::string>{"mslp_10m_winds"});

  // A group holding only a recipe's wind components still counts.
  FetchGroup winds;
  winds.product = "w";
  // No recipe plans a product called "w", so the match can only come from the shared selector. One
  // wind component is enough to make the recipe depend on the group.
  winds.selectors = {*corvane_models::plot_recipe("500mb_height_winds")->wind_u->selector};
  EXPECT_EQ(recipe_slugs_depending_on_group(*recipes, winds), std::vector<std::string>{"500mb_height_winds"});
  FetchGroup contour;
  // This group has no product name at all, and its contour field alone links it to the recipe.
  contour.selectors = {*corvane_models::plot_recipe("mslp_10m_winds")->contour->selector};
  EXPECT_EQ(recipe_slugs_depending_on_group(*recipes, contour), std::vector<std::string>{"mslp_10m_winds"});

  // Shorter first when one product is a prefix of another; upper case before lower case.
  std::vector<PlannedDirectRecipe> none;
  // Reflectivity is planned as "nat", so it follows that override to "B" and does not go on to
  // "ab" through the "sfc" entry. The 500 mb recipe goes to "a" and 2 m temperature to "ab".
  DirectBatchRequest overrides =
      request_for(M::Hrrr, {"2m_temperature", "500mb_height_winds", "composite_reflectivity"},
                  {{"sfc", "ab"}, {"prs", "a"}, {"nat", "B"}});
  auto sorted = plan_direct_fetch_groups(overrides);
  ASSERT_TRUE(sorted);
  // Bytes decide the order: "B" is 66 and "a" is 97, so a sort that ignored case would put "B"
  // last.
  EXPECT_EQ(products_of(*sorted), (std::vector<std::string>{"B", "a", "ab"}));
}

TEST(DirectLabels, DatasetTokensAndStatisticLabels) {
  // A token is the part before the first "-" or "_", and it must be "d" followed by at least one
  // digit and nothing else. "d12a" is therefore refused outright, not shortened to "d12".
  const std::pair<std::string_view, std::optional<std::string_view>> tokens[] = {
      {"d612005-hist3d", "d612005"},
      {"d612005_hist2d", "d612005"},
      {"d1", "d1"},
      {"d", std::nullopt},
      {"dx12-hist3d", std::nullopt},
      {"sfc", std::nullopt},
      {"d12a", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [product, token] : tokens)
    EXPECT_EQ(dataset_token_from_product(product), token) << product;

  // Only the last path segment counts, with outer spaces and case ignored. One interval suffix and
  // one area suffix may be removed: "x/pmmn-hi_1hrly" loses "_1hrly", then "-hi", and leaves
  // "pmmn". "mean_conus_ak" has two areas, so what remains is not a known statistic. The remainder
  // must match as a whole, which is why "geavg" has no label, and "p" needs digits after it.
  const std::pair<std::string_view, std::optional<std::string>> labels[] = {
      {"ensprod/conus/mean_3hrly", "Mean"},
      {"prob-conus", "Probability"},
      {"p90", "P90"},
      {"p", std::nullopt},
      {"q10", std::nullopt},
      {"geavg", std::nullopt},
      {" AVG_HOURLY ", "Average"},
      {"sprd_ak", "Spread"},
      {"x/pmmn-hi_1hrly", "Probability-Matched Mean"},
      {"lpmm", "Localized PMM"},
      {"eas_pr", "EAS"},
      {"ffri", "FFRI"},
      {"stddev", "Std Dev"},
      {"maximum", "Max"},
      {"p10_conus", "P10"},
      {"_3hrly", std::nullopt},
      {"mean_conus_ak", std::nullopt},
  };
  // Whole optionals are compared, so a row with nullopt fails if any label is returned, even an
  // empty one.
  for (const auto& [product, label] : labels)
    EXPECT_EQ(native_stat_label_from_product(product), label) << product;
}

}  // namespace
}  // namespace corvane_products::direct
