/*
 * Checks how a request for derived recipes is split by the route planner: a recipe is read from a
 * native field, computed, put on the heavy list or blocked with a reason, depending on the model
 * and the source mode. A table of cases goes through the planner, and the describe overloads
 * flatten each planned route to one line of text, so that whole plans compare as lists of strings.
 * The later tests ask the engine for the same kind of plan, try WRF dataset names against the name
 * test and its candidates, and sample rows of the candidate catalogue. The tests share no mutable
 * state and can run in any order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "products/derived/derived_lane.hpp"

namespace corvane_products::derived {
namespace {

using corvane_core::ModelId;
using R = DerivedRecipe;

// Both reasons are spelled out in full, so a change of wording in the planner shows up here as a
// failed comparison. The braces take the recipe's slug.
const std::string kNoFastRoute =
    "recipe '{}' has no fast native/cheap route; fastest mode will not fall back to canonical-derived compute";
// Recipes of the heavy path get this reason instead of the general one: in fastest mode sbecape is
// blocked with this text and vpd_2m with the other.
const std::string kHeavyFast =
    "recipe '{}' uses the cropped heavy ECAPE path; fastest mode will not fall back to canonical-derived compute";

// Turns the source variant into text. A GRIB source prints the number of its kind, so reordering
// NativeThermoKind changes the expected strings: surface CAPE is "grib 0" and the lifted index
// "grib 7".
std::string describe(const NativeThermoSource& source) {
  if (const auto* grib = std::get_if<NativeGribSource>(&source)) {
    return fmt::format("grib {}", static_cast<int>(grib->kind));
  }
  if (const auto* variable = std::get_if<NativeWrfVariable>(&source)) return std::string(variable->variable);
  // The last alternative is taken without a test. A variant with one more alternative would throw
  // std::bad_variant_access here, so it needs a branch of its own above.
  const auto& pair = std::get<NativeWrfVectorMagnitude>(source);
  return fmt::format("{}/{}*{}", pair.u_variable, pair.v_variable, pair.scale);
}

// "slug route label @product auto? semantics source"
std::string describe(const NativeRoute& route) {
  // The product and the slug are each held twice. The text shows one copy, so the copies are
  // compared here. EXPECT is used because gtest's ASSERT macros need a function returning void.
  EXPECT_EQ(route.native_product, route.candidate.native_fetch_product);
  EXPECT_EQ(route.recipe_slug, slug(route.recipe));
  return fmt::format("{} {} '{}' @{} {} {} {}", route.recipe_slug, to_text(route.route), route.candidate.native_label,
                     route.candidate.native_fetch_product, route.candidate.auto_eligible ? "auto" : "manual",
                     to_text(route.candidate.semantics), describe(route.source));
}

// One row of the table: what is asked for, then the lists the plan must give, in the plan's order.
// The product stands last with a default, so that only a row with a surface product has to name
// one.
struct RouteCase {
  std::string name;
  ModelId model;
  DerivedSourceMode mode;
  std::vector<R> recipes;
  std::vector<R> compute;
  std::vector<R> heavy;
  std::vector<std::string> routes;
  std::vector<std::string> blocked;  // "slug: reason"
  std::optional<std::string> product = std::nullopt;
};

TEST(DerivedRoutePlan, RoutesEachRecipeByModelAndMode) {
  const auto C = DerivedSourceMode::Canonical;
  const auto F = DerivedSourceMode::Fastest;
  // The slug goes in twice, as the prefix and inside the reason: no_fast("vpd_2m") begins "vpd_2m:
  // recipe 'vpd_2m' has no fast". The template is a runtime string, so fmt has to be told to skip
  // its compile-time check.
  const auto no_fast = [](std::string_view s) { return fmt::format("{}: {}", s, fmt::format(fmt::runtime(kNoFastRoute), s)); };
  const auto heavy_fast = [](std::string_view s) { return fmt::format("{}: {}", s, fmt::format(fmt::runtime(kHeavyFast), s)); };
  const std::vector<RouteCase> cases = {
      {"canonical hrrr computes its candidates", ModelId::Hrrr, C, {R::Sbcape, R::Mlcape, R::Vpd2m},
       {R::Sbcape, R::Mlcape, R::Vpd2m}, {}, {}, {}},
      {"fastest hrrr reads surface CAPE and the 90-0 mb proxy", ModelId::Hrrr, F, {R::Sbcape, R::Mlcape}, {}, {},
       {"sbcape native_exact 'surface CAPE' @sfc auto exact_equivalent grib 0",
        "mlcape native_proxy '90-0 mb CAPE' @sfc manual proxy_equivalent grib 3"},
       {}},
      {"fastest hrrr blocks what has no candidate, in request order", ModelId::Hrrr, F, {R::Vpd2m, R::Sbecape}, {},
       {}, {}, {no_fast("vpd_2m"), heavy_fast("sbecape")}},
      {"canonical gfs reads its exact candidates only", ModelId::Gfs, C,
       {R::Sbcape, R::Mlcape, R::Sblcl, R::LiftedIndex}, {R::Mlcape, R::Sblcl}, {},
       {"sbcape native_exact 'surface CAPE' @pgrb2.0p25 manual exact_equivalent grib 0",
        "lifted_index native_exact 'surface lifted index' @pgrb2.0p25 manual exact_equivalent grib 7"},
       {}},
      {"canonical keeps heavy recipes for the heavy path", ModelId::Nam, C, {R::Mlecape, R::Dcape, R::EcapeStp},
       {R::Dcape}, {R::Mlecape, R::EcapeStp}, {}, {}},
      {"fastest ecmwf-open-data has only MUCAPE", ModelId::EcmwfOpenData, F, {R::Mucape, R::Sbcape}, {}, {},
       {"mucape native_exact 'most unstable CAPE' @oper manual exact_equivalent grib 5"}, {no_fast("sbcape")}},
      {"fastest rrfs-a takes cloud base for the LCL", ModelId::RrfsA, F, {R::Sblcl, R::LiftedIndex}, {}, {},
       {"sblcl native_proxy 'cloud-base height' @nat-na manual proxy_equivalent grib 2",
        "lifted_index native_proxy '500-1000 mb lifted index' @nat-na manual proxy_equivalent grib 7"},
       {}},
      {"fastest hrrr-ak has no candidates", ModelId::HrrrAk, F, {R::Sbcape}, {}, {}, {}, {no_fast("sbcape")}},
      // No WRF native route can be read in this build: the diagnostics are computed or blocked.
      {"canonical wrf computes its diagnostics", ModelId::WrfGdex, C, {R::Srh01km, R::BulkShear06km, R::LiftedIndex},
       {R::Srh01km, R::BulkShear06km, R::LiftedIndex}, {}, {}, {}},
      {"fastest wrf blocks its diagnostics", ModelId::WrfGdex, F, {R::Sbcape, R::Vpd2m}, {}, {}, {},
       {no_fast("sbcape"), no_fast("vpd_2m")}, "D612005_HIST2D"},
  };
  for (const auto& c : cases) {
    // Adds the row's name to each failure in this pass, including those raised inside describe.
    SCOPED_TRACE(c.name);
    const auto plan = plan_native_thermo_routes_with_surface_product(c.model, c.recipes, c.mode, c.product);
    EXPECT_EQ(plan.compute_recipes, c.compute);
    EXPECT_EQ(plan.heavy_recipes, c.heavy);
    std::vector<std::string> routes;
    for (const auto& route : plan.native_routes) routes.push_back(describe(route));
    EXPECT_EQ(routes, c.routes);
    std::vector<std::string> blocked;
    for (const auto& blocker : plan.blockers) {
      EXPECT_EQ(blocker.source_route, DerivedSourceRoute::BlockedNoFastRoute);
      blocked.push_back(blocker.recipe_slug + ": " + blocker.reason);
    }
    EXPECT_EQ(blocked, c.blocked);
    // Every rendered recipe in exactly one of the three lists, request order kept.
    std::vector<R> rendered;
    // Counts how often a recipe turns up in the compute, heavy and native lists together. A count
    // of 0 means it must have been blocked; the recipes counted once, taken in request order, must
    // be the render list.
    for (const R r : c.recipes) {
      const auto in = [r](const auto& list) { return std::count(list.begin(), list.end(), r); };
      const auto routed = std::count_if(plan.native_routes.begin(), plan.native_routes.end(),
                                        [r](const NativeRoute& route) { return route.recipe == r; });
      const auto n = in(plan.compute_recipes) + in(plan.heavy_recipes) + routed;
      // No row asks for the same recipe twice, so a count above 1 means that two routes claim one
      // recipe.
      EXPECT_LE(n, 1);
      if (n == 1) rendered.push_back(r);
    }
    EXPECT_EQ(plan.render_recipes, rendered);
    // Closes the gap left by a count of 0: a recipe dropped without a blocker makes the sum too
    // small. For ecmwf-open-data, one rendered and one blocked add up to the two requested.
    EXPECT_EQ(plan.render_recipes.size() + plan.blockers.size(), c.recipes.size());
  }
}

TEST(DerivedRoutePlan, EngineAnswersWithThePlan) {
  const auto plan = default_derived_engine()->plan_native_thermo_routes_with_surface_product(
      ModelId::Hrrr, {R::Sbcape}, DerivedSourceMode::Fastest, std::nullopt);
  ASSERT_TRUE(plan.has_value());
  // Stops the test before the first element of an empty list is read.
  ASSERT_EQ(plan->native_routes.size(), 1u);
  EXPECT_EQ(plan->native_routes[0].native_product, "sfc");
}

TEST(DerivedRoutePlan, WrfDatasetTestAndDiagnostics) {
  // A passing name is a d, digits, a dash or underscore and then hist2d, future2d or d01, in
  // either case. The failing names break one part each, such as the first letter, the digits, the
  // separator or the ending.
  const std::vector<std::pair<std::string, bool>> datasets = {
      {"d612005-hist2d", true}, {"D612005_HIST2D", true},  {"d612005-future2d", true}, {"d1_d01", true},
      {"d612005-hist3d", false}, {"x612005-hist2d", false}, {"d-hist2d", false},        {"d612005hist2d", false},
      {"", false},              {"d612005-", false},       {"d612005-d1", false},      {"d61a005-hist2d", false},
  };
  for (const auto& [name, passes] : datasets) {
    EXPECT_EQ(is_wrf_native_diagnostic_dataset(name), passes) << name;
  }
  // The diagnostics a reader would serve, carrying the dataset name as written.
  const auto srh = wrf_native_candidate(R::Srh01km, "D612005_HIST2D");
  ASSERT_TRUE(srh.has_value());
  EXPECT_EQ(srh->candidate, (PlannedNativeDerivedCandidate{"0-1 km SRH", "WRF native SRH01 from model diagnostics",
                                                           "D612005_HIST2D", NativeSemantics::ExactEquivalent, true}));
  // Wrapped in the variant type, so that the comparison covers which alternative is held as well
  // as its contents.
  EXPECT_EQ(srh->source, NativeThermoSource(NativeWrfVariable{"SRH01"}));
  const auto shear = wrf_native_candidate(R::BulkShear06km, "d612005-hist2d");
  ASSERT_TRUE(shear.has_value());
  // The scale turns metres per second into knots, and it applies to the magnitude of the two
  // components.
  EXPECT_EQ(shear->source, NativeThermoSource(NativeWrfVectorMagnitude{"USHR6", "VSHR6", 1.9438445}));
  // A dataset name that passes is not enough: a recipe without a WRF diagnostic still gets no
  // candidate.
  EXPECT_FALSE(wrf_native_candidate(R::LiftedIndex, "d612005-hist2d").has_value());
  EXPECT_FALSE(wrf_native_candidate(R::Vpd2m, "d612005-hist2d").has_value());
  EXPECT_FALSE(candidate_spec(ModelId::WrfGdex, NativeThermoKind::SurfaceLiftedIndex).has_value());
}

TEST(DerivedRoutePlan, CandidateCatalogueRows) {
  // Spot rows of every model: signature, level and semantics.
  const auto li = candidate_spec(ModelId::Gfs, NativeThermoKind::SurfaceLiftedIndex);
  ASSERT_TRUE(li.has_value());
  EXPECT_EQ(std::tuple(li->discipline, li->parameter_category, li->parameter_number, li->level_type),
            std::tuple(0, 7, 192, 1));
  const auto hrrr_li = candidate_spec(ModelId::Hrrr, NativeThermoKind::SurfaceLiftedIndex);
  ASSERT_TRUE(hrrr_li.has_value());
  // The same quantity has number 192 for GFS and 198 for HRRR, so a row cannot be copied from one
  // model to another.
  EXPECT_EQ(hrrr_li->parameter_number, 198);
  const auto mu = candidate_spec(ModelId::Gfs, NativeThermoKind::MostUnstableCin);
  ASSERT_TRUE(mu.has_value());
  // Level values are in pascals while the labels are in millibars: 255 mb is 25500 Pa.
  EXPECT_EQ(mu->level_value, 25500.0);
  EXPECT_EQ(mu->label, "255-0 mb CIN");
  EXPECT_EQ(mu->fetch_product, "pgrb2.0p25");
  const auto lcl = candidate_spec(ModelId::Hrrr, NativeThermoKind::SurfaceLclHeight);
  ASSERT_TRUE(lcl.has_value());
  EXPECT_EQ(std::tuple(lcl->parameter_category, lcl->parameter_number, lcl->level_type), std::tuple(3, 5, 5));
  const auto rrfs_li = candidate_spec(ModelId::RrfsA, NativeThermoKind::SurfaceLiftedIndex);
  ASSERT_TRUE(rrfs_li.has_value());
  EXPECT_EQ(std::tuple(rrfs_li->parameter_number, rrfs_li->level_type), std::tuple(10, 100));
  // 50000 Pa is 500 hPa, the upper level of the "500-1000 mb lifted index" in the route table
  // above.
  EXPECT_EQ(rrfs_li->level_value, 50000.0);
  const auto ecmwf = candidate_spec(ModelId::EcmwfOpenData, NativeThermoKind::MostUnstableCape);
  ASSERT_TRUE(ecmwf.has_value());
  EXPECT_EQ(ecmwf->level_type, 17);
  // The row has a level type but no level value, so code that uses a spec must allow for the empty
  // optional.
  EXPECT_FALSE(ecmwf->level_value.has_value());
  EXPECT_FALSE(candidate_spec(ModelId::Gfs, NativeThermoKind::SurfaceLclHeight).has_value());
  EXPECT_FALSE(candidate_spec(ModelId::EcmwfOpenData, NativeThermoKind::SurfaceCape).has_value());
  int auto_eligible = 0;
  for (const ModelId model : {ModelId::Hrrr, ModelId::Gfs, ModelId::RrfsA, ModelId::EcmwfOpenData}) {
    // The cast relies on the kinds being numbered 0 to 7. A kind added after them is not visited
    // until this bound is raised.
    for (int k = 0; k < 8; ++k) {
      const auto spec = candidate_spec(model, static_cast<NativeThermoKind>(k));
      if (spec && spec->auto_eligible) ++auto_eligible;
    }
  }
  EXPECT_EQ(auto_eligible, 1);  // hrrr surface CAPE alone
}

}  // namespace
}  // namespace corvane_products::derived
