/*
 * Pins down how a plot recipe slug and a model become either a fetch plan or a typed refusal. A
 * lookup first resolves the slug to a stored recipe, then each of its fields is tested against
 * ordered blocker rules, and the blockers found are grouped by reason into one message. If nothing
 * blocks, the plan names a single product, the fields in recipe order and the whole-file flags,
 * and derives its idx patterns from those fields. The refusal texts are compared character by
 * character, so a changed word in a rule has to be changed here as well. The last tests cover
 * which recipes are offered per model, a narrower question than whether a plan exists.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "models/fetch_plan.hpp"

namespace {

using namespace corvane_models;
using M = corvane_core::ModelId;

// An unexpected success comes back as text such as "(plan sfc)", so the comparison fails with the
// product in view instead of reading an error that is not there.
std::string plan_error(std::string_view slug, ModelId model) {
  const auto plan = plot_recipe_fetch_plan(slug, model);
  if (plan) return "(plan " + std::string(plan->product) + ")";
  return plan.error().message();
}

// The fixed frame around every unsupported-model message; the tables below hold just the part
// after the colon.
std::string refusal(std::string_view recipe, std::string_view model, std::string_view reasons) {
  return "plot recipe '" + std::string(recipe) + "' is not supported for model '" + std::string(model) +
         "': " + std::string(reasons);
}

// One group per blocked field whose reason names it.
std::string group(std::string_view title, std::string_view reason_after_title) {
  // Works for reasons that open with the field title, which then appears twice: "Visibility" gives
  // "Visibility: Visibility is not present...". Reasons that open in another way, such as "1h QPF
  // is handled honestly", are written out in full in the table.
  return std::string(title) + ": " + std::string(title) + std::string(reason_after_title);
}

TEST(FetchPlan, UnknownRecipeRepeatsTheSlugAsWritten) {
  // An empty or blank slug is an ordinary unknown recipe, with no default behind it. The message
  // keeps capitals, hyphens and spaces as typed, because there is no stored spelling to show. A
  // doubled underscore is not collapsed, and the short vorticity name that resolves for 500mb in a
  // later test is unknown for 300mb.
  for (std::string_view slug :
       {"Nope-Recipe", "", "  ", "500mb__height_winds", "300mb_vorticity_height_winds"}) {
    const auto plan = plot_recipe_fetch_plan(slug, M::Hrrr);
    ASSERT_FALSE(plan) << slug;
    EXPECT_EQ(plan.error().kind(), ModelError::Kind::UnknownPlotRecipe);
    EXPECT_EQ(plan.error().message(), "unknown plot recipe '" + std::string(slug) + "'");
  }
}

// The slug can be a view because it points at a literal, but the reasons are joined at run time
// from the fragments below, so the row has to own that string.
struct RefusalCase {
  std::string_view slug;
  ModelId model;
  std::string reasons;  // text after "plot recipe '...' is not supported for model '...': "
};

// Every blocker rule with its exact text, in rule order.
TEST(FetchPlan, BlockerTexts) {
  // These fragments start with a space because they follow a field title or a quoted selector. The
  // next one starts with "; " and belongs to the inside of a single reason, so a semicolon in a
  // message does not always mark a new group.
  const std::string kRtma =
      " requires an isobaric-pressure product; model 'rtma' is currently wired only through "
      "surface/core grids in corvane v0.5";
  const std::string kHrefOnly =
      "; HREF support is currently limited to explicit `href_sprd_*`, `href_prob_*`, and "
      "`href_mean_*` ensprod recipes";
  const std::string kAifsSelector =
      " is not yet supported for model 'aifs' by the corvane registry/extractor path";
  const std::string kTcc =
      " is not present in the current Earth2Archive AIFS NetCDF schema; total cloud cover is available as "
      "tcc";
  // Rule order decides which text wins. On HREF, refs_sprd_2m_temperature gets the REFS routing
  // reason, while refs_prob_uh_2to5km_above_25 gets HREF's own limit. The number of groups follows
  // the distinct reasons: cloud_cover_levels on AIFS has three, since each reason repeats its own
  // field title, and precipitation_type on AIFS has four, since each quotes its own selector. In
  // the legacy recipes with winds, just the derived field is reported. Model names appear as
  // slugs, so WrfGdex reads 'wrf'.
  const RefusalCase cases[] = {
      // 1-9: ensemble families routed to another model, HREF's own limit.
      {"href_mean_2m_temperature", M::Gfs,
       group("HREF 2m AGL Temperature Mean",
             " is only verified for HREF ensprod mean fields right now; do not route this recipe "
             "through model 'gfs'")},
      {"href_sprd_500mb_height", M::Refs,
       group("HREF 500mb Height Spread",
             " is only verified for HREF ensprod spread fields right now; do not route this recipe "
             "through model 'refs'")},
      {"href_prob_2m_temperature_below_273p15k", M::Nbm,
       group("HREF Probability 2m Temperature < 273.15 K",
             " is only verified for HREF ensprod probability fields right now; do not route this "
             "recipe through model 'nbm'")},
      {"refs_sprd_2m_temperature", M::Href,
       group("REFS 2m AGL Temperature Spread",
             " is only verified for REFS enspost fields right now; do not route this recipe through "
             "model 'href'")},
      {"2m_temperature", M::Href, group("2m AGL Temperature", " is not yet wired for HREF" + kHrefOnly)},
      {"gefs_avg_cloud_cover", M::Aigefs,
       group("GEFS Total Cloud Cover Mean",
             " is only verified for GEFS native geavg/gespr fields right now; do not route this recipe "
             "through model 'aigefs'")},
      {"aigefs_spr_mslp_stddev", M::Hgefs,
       group("AI-GEFS MSLP Spread",
             " is only verified for AI-GEFS ensstat spread fields right now; do not route this recipe "
             "through model 'hgefs'")},
      {"hgefs_spr_6h_qpf_stddev", M::Aigefs,
       group("HGEFS 6h QPF Spread",
             " is only verified for HGEFS ensstat spread fields right now; do not route this recipe "
             "through model 'aigefs'")},
      {"sref_prob_visibility_below_402m", M::Gfs,
       group("SREF Probability Visibility < 402 m",
             " is only verified for SREF ensprod probability fields right now; do not route this "
             "recipe through model 'gfs'")},
      // 10-13: legacy derived and accumulation recipes, HRRR and other wording; the winds pass.
      {"2m_theta_e_10m_winds", M::Hrrr,
       "2m AGL Theta-e: 2m Theta-e is surface-derived rather than native; HRRR exposes it through "
       "the derived product 'theta_e_2m_10m_winds' (legacy plot-recipe slug '2m_theta_e_10m_winds'), "
       "not as a direct/native GRIB recipe."},
      {"2m_theta_e_10m_winds", M::Gfs,
       "2m AGL Theta-e: 2m Theta-e is surface-derived rather than native; the direct/native recipe "
       "registry does not yet wire the required PSFC/T2/SPFH/U10/V10 dependency bundle into one "
       "renderable product"},
      {"2m_heat_index", M::Hrrr,
       "2m AGL Heat Index: 2m Heat Index is surface-derived rather than native; HRRR exposes it "
       "through the derived product 'heat_index_2m' (legacy plot-recipe slug '2m_heat_index'), not "
       "as a direct/native GRIB recipe."},
      {"2m_heat_index", M::HrrrAk,
       "2m AGL Heat Index: 2m Heat Index is surface-derived rather than native; the direct/native "
       "recipe registry does not yet wire the required T2/SPFH/U10/V10 dependency bundle into one "
       "renderable product"},
      {"2m_wind_chill", M::Hrrr,
       "2m AGL Wind Chill: 2m Wind Chill is surface-derived rather than native; HRRR exposes it "
       "through the derived product 'wind_chill_2m' (legacy plot-recipe slug '2m_wind_chill'), not "
       "as a direct/native GRIB recipe."},
      {"2m_wind_chill", M::Nam,
       "2m AGL Wind Chill: 2m Wind Chill is surface-derived rather than native; the direct/native "
       "recipe registry does not yet wire the required T2/U10/V10 dependency bundle into one "
       "renderable product"},
      {"1h_qpf", M::Hrrr,
       "1h QPF: 1h QPF is handled honestly in the HRRR windowed lane as 'qpf_1h' (legacy plot-recipe "
       "slug '1h_qpf'); do not treat it as a native/direct APCP recipe."},
      {"1h_qpf", M::Nbm,
       "1h QPF: 1h QPF is not yet exposed as a generic native recipe because APCP accumulation "
       "windows vary by model and forecast hour."},
      // 14-18
      {"lightning_flash_density", M::Hrrr,
       "Lightning Flash Density: Verified HRRR surface files expose LTNGSD at 1 m and 2 m AGL as "
       "discipline 0/category 17/number 0 Lightning Strike Density [m^-2 s^-1], plus LTNG as "
       "discipline 0/category 17/number 192 Lightning [non-dim]; HRRR does not expose the "
       "flash-density parameters 2/3/4, so wiring this slug would mislabel strike density or a "
       "lightning flag."},
      {"probability_of_precipitation", M::Gfs,
       group("Probability of Precipitation",
             " is only verified for NBM core APCP probability fields right now; add a model-specific "
             "idx/GRIB signature test before exposing it for 'gfs'")},
      {"visibility", M::Aifs,
       group("Visibility", " is not present in the current Earth2Archive AIFS NetCDF schema")},
      {"visibility", M::WrfGdex,
       "Visibility: Visibility is not part of the current WRF/GDEX one-off path; no verified wrfout "
       "visibility field is wired yet"},
      {"10m_wind_gusts", M::Aifs,
       group("10m AGL Wind Gust", " is not present in the current Earth2Archive AIFS NetCDF schema")},
      {"cloud_cover_levels", M::Aifs,
       group("Low Cloud Cover", kTcc) + "; " + group("Middle Cloud Cover", kTcc) + "; " +
           group("High Cloud Cover", kTcc)},
      // 20-22: pressure fields.
      {"200mb_height_winds", M::Rtma,
       group("200mb Height", kRtma) + "; " + group("200mb U Wind", kRtma) + "; " +
           group("200mb V Wind", kRtma)},
      {"700mb_dewpoint_height_winds", M::Gfs,
       group("700mb Dewpoint",
             " is not present in the GFS 0.25-degree pgrb2 file currently wired by corvane-models; "
             "keep it blocked until a verified direct field or derived dewpoint path is implemented")},
      {"850mb_dewpoint_height_winds", M::Gefs,
       group("850mb Dewpoint",
             " is not present in the GEFS 0.5-degree pgrb2ap5 member files currently wired by "
             "corvane-models; use RH/TMP or add derived dewpoint support for this model")},
      {"700mb_dewpoint_height_winds", M::EcmwfOpenData,
       group("700mb Dewpoint",
             " is not present in the ECMWF open-data 'oper' pressure product currently wired by "
             "corvane-models; use RH/TMP or add derived dewpoint support for this model")},
      {"850mb_dewpoint_height_winds", M::Sref,
       group("850mb Dewpoint",
             " is not verified as a direct pressure-level dewpoint field for model 'sref'; use "
             "RH/TMP or add a model-specific derived dewpoint path")},
      {"200mb_absolute_vorticity_height_winds", M::EcmwfOpenData,
       group("200mb Absolute Vorticity",
             " is not present in the ECMWF open-data 'oper' pressure product currently wired by "
             "corvane-models")},
      {"850mb_absolute_vorticity_height_winds", M::Aifs,
       group("850mb Absolute Vorticity",
             " is not present in the Earth2Archive AIFS NetCDF schema currently wired by "
             "corvane-models")},
      {"500mb_absolute_vorticity_height_winds", M::Hiresw,
       group("500mb Absolute Vorticity",
             " is not verified for model 'hiresw' in the v0.5 compatibility path; keep vorticity "
             "recipes conservative until the GRIB signature is checked")},
      // 23-29: native fields.
      {"href_prob_uh_2to5km_above_25", M::Gfs,
       group("HREF Probability 2-5 km Updraft Helicity > 25",
             " is only verified for HREF ensprod probability fields right now; do not route this "
             "recipe through model 'gfs'")},
      {"refs_prob_uh_2to5km_above_25", M::Href,
       group("REFS Probability 2-5 km Updraft Helicity > 25", " is not yet wired for HREF" + kHrefOnly)},
      {"refs_prob_uh_2to5km_above_150", M::Hrrr,
       group("REFS Probability 2-5 km Updraft Helicity > 150",
             " is only verified for REFS enspost fields right now; do not route this recipe through "
             "model 'hrrr'")},
      {"simulated_ir_satellite", M::Gfs,
       group("Simulated IR Satellite",
             " is only verified and wired for HRRR right now; the native GRIB signature is not "
             "verified yet for model 'gfs'")},
      {"smoke_column", M::RrfsA,
       group("Column-Integrated Smoke",
             " is only verified and wired for HRRR wrfnat right now; the native GRIB signature is not "
             "verified yet for model 'rrfs-a'")},
      {"smoke_pm25_native", M::Gfs,
       group("8m AGL Smoke Mass Density",
             " is only verified and wired for HRRR wrfnat right now; the native smoke GRIB signature "
             "is not verified yet for model 'gfs'")},
      {"composite_reflectivity_uh", M::Nam,
       group("Composite Reflectivity",
             " is not wired for model 'nam'; corvane-models only has native convective product fetch "
             "planning for HRRR/RRFS-A right now") +
           "; " +
           group("Updraft Helicity",
                 " is not wired for model 'nam'; corvane-models only has native convective product "
                 "fetch planning for HRRR/RRFS-A right now")},
      // 31: the catalogue's selector gate, after the named rules let a field through.
      {"precipitation_type", M::Aifs,
       "Categorical Rain: selector 'categorical_rain@surface'" + kAifsSelector +
           "; Categorical Freezing Rain: selector 'categorical_freezing_rain@surface'" + kAifsSelector +
           "; Categorical Ice Pellets: selector 'categorical_ice_pellets@surface'" + kAifsSelector +
           "; Categorical Snow: selector 'categorical_snow@surface'" + kAifsSelector},
      {"simulated_ir_satellite", M::Refs,
       "Simulated IR Satellite: selector 'simulated_infrared_brightness_temperature@nominal_top' is "
       "not yet supported for model 'refs' by the corvane registry/extractor path"},
      {"smoke_pm25_native", M::WrfGdex,
       "8m AGL Smoke Mass Density: selector 'smoke_mass_density@8m_agl' is not yet supported for "
       "model 'wrf' by the corvane registry/extractor path"},
  };
  for (const RefusalCase& c : cases) {
    // Names the recipe and model in a failure, which the long expected text alone would make hard
    // to find in the table.
    SCOPED_TRACE(std::string(c.slug) + " / " + std::string(corvane_core::slug(c.model)));
    const auto plan = plot_recipe_fetch_plan(c.slug, c.model);
    // A plan that succeeds has no error to read, so the row stops here before the two checks below
    // use it.
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().kind(), ModelError::Kind::UnsupportedPlotRecipeModel);
    // The rows are written in the stored spelling, so the requested slug can serve as the expected
    // one. The next test covers requests spelled differently.
    EXPECT_EQ(plan.error().message(), refusal(c.slug, corvane_core::slug(c.model), c.reasons));
  }
}

TEST(FetchPlan, RefusalNamesTheStoredSlug) {
  // Capitals, the hyphen and the dot are folded before lookup, so "2M-HEAT.INDEX" finds
  // 2m_heat_index. The message then shows the stored slug, in contrast to an unknown recipe, which
  // is quoted as typed.
  EXPECT_EQ(plan_error("2M-HEAT.INDEX", M::Gfs),
            refusal("2m_heat_index", "gfs",
                    "2m AGL Heat Index: 2m Heat Index is surface-derived rather than native; the "
                    "direct/native recipe registry does not yet wire the required T2/SPFH/U10/V10 "
                    "dependency bundle into one renderable product"));
  // Here the lookup does more than fold case and punctuation: the shorter vorticity name leads to
  // a recipe stored under a longer slug, and the refusal carries that longer one.
  const auto plan = plot_recipe_fetch_plan("500MB-Vorticity-Height-Winds", M::Rap);
  ASSERT_FALSE(plan);
  // Callers can read the refusal's parts without parsing the message. The pointer is checked for
  // null before use, since get_if yields nothing for an error of another kind.
  const auto* refused = plan.error().get_if<ModelError::UnsupportedPlotRecipeModel>();
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->recipe, "500mb_absolute_vorticity_height_winds");
}

// Rules no table recipe reaches, checked on single fields.
TEST(FetchPlan, FieldBlockerRulesOutsideTheTable) {
  // Rule 19: the satellite field as a surface field on ECMWF open data.
  PlotRecipeField sbt = *plot_recipe_field("simulated_infrared_brightness_temperature");
  // The field is a local copy, so changing its family leaves the shared recipe table as it was for
  // other tests. The same holds for the copies below.
  sbt.family = RecipeFieldFamily::Surface;
  // Calling the single-field check directly skips the recipe lookup and the joining of reasons, so
  // the bare reason can be compared without the message frame.
  auto b = recipe_field_blocker(sbt, M::EcmwfOpenData);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->reason,
            "Simulated IR Satellite is still a placeholder in corvane-models for model "
            "'ecmwf-open-data'; the GRIB signature is not verified yet");
  // A blocker carries the field's key and title beside the reason; the title is what the joined
  // message lists in front of it.
  EXPECT_EQ(b->field_key, "simulated_infrared_brightness_temperature");
  EXPECT_EQ(b->field_title, "Simulated IR Satellite");

  // Rule 23: an HREF mean field of the native family, elsewhere than HREF.
  PlotRecipeField native_mean = *plot_recipe_field("composite_reflectivity");
  // Family and selector stay those of the plain reflectivity field. Just the key and title change,
  // so the refusal has to come from the new name, and its text opens with the new title.
  native_mean.key = "href_mean_composite_reflectivity";
  native_mean.title = "HREF Composite Reflectivity Mean";
  b = recipe_field_blocker(native_mean, M::Hrrr);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->reason,
            "HREF Composite Reflectivity Mean is only verified for HREF ensprod mean fields right "
            "now; do not route this recipe through model 'hrrr'");

  // Subhourly fields skip every named rule; rule 30 then catches a missing selector.
  PlotRecipeField subhourly = *plot_recipe_field("lightning_flash_density");
  // As a table field on HRRR, lightning flash density is refused with the long LTNGSD explanation.
  // Moving it to the subhourly family must make that text disappear and leave the general one
  // about the missing selector.
  subhourly.family = RecipeFieldFamily::Subhourly;
  b = recipe_field_blocker(subhourly, M::Hrrr);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->reason, "recipe field does not yet have a corvane-models FieldSelector binding");
  PlotRecipeField subhourly_rain = *plot_recipe_field("categorical_rain");
  subhourly_rain.family = RecipeFieldFamily::Subhourly;
  // Categorical rain does have a selector, so with the named rules skipped neither the
  // missing-selector rule nor the catalogue gate has anything to object to on HRRR.
  EXPECT_FALSE(recipe_field_blocker(subhourly_rain, M::Hrrr));
  subhourly_rain.key = "href_mean_categorical_rain";  // the HREF rules do not apply either
  EXPECT_FALSE(recipe_field_blocker(subhourly_rain, M::Hrrr));

  // Pressure-only rules do not touch the native family (and the reverse).
  PlotRecipeField native_dewpoint = *plot_recipe_field("dewpoint_700mb");
  // The pressure version of this 700mb dewpoint is refused for GFS in the table above. With the
  // family as the one difference, getting no blocker shows that the dewpoint rule looks at the
  // family and not just at the key.
  native_dewpoint.family = RecipeFieldFamily::Native;
  b = recipe_field_blocker(native_dewpoint, M::Gfs);
  // The streamed part is evaluated only when the expectation fails, that is when a blocker exists,
  // so reading its reason does not touch an empty optional.
  EXPECT_FALSE(b) << b->reason;
}

TEST(FetchPlan, BlockersWithOneReasonShareAGroup) {
  // Equal reasons are gathered even when another reason stands between them. Alpha, Gamma and
  // Delta share "reason one" and form the first group, because Alpha came first; Beta follows with
  // "reason two". Titles keep their input order inside a group, commas separate titles and
  // semicolons separate groups.
  const std::vector<PlotRecipeBlocker> blockers = {
      {"reason one", "a", "Alpha"},
      {"reason two", "b", "Beta"},
      {"reason one", "c", "Gamma"},
      {"reason one", "d", "Delta"},
  };
  EXPECT_EQ(join_blocker_reasons(blockers), "Alpha, Gamma, Delta: reason one; Beta: reason two");
  // No blockers gives an empty string, with no stray separator.
  EXPECT_EQ(join_blocker_reasons({}), "");
}

// The views are filled from string literals in the table, so they stay valid for the whole test.
// The field keys are listed in recipe order, which the test compares too.
struct PlanCase {
  std::string_view slug;
  ModelId model;
  std::string_view product;
  std::vector<std::string_view> fields;
};

TEST(FetchPlan, ProductChoice) {
  // A plan has one product, so the choice has to suit the whole field list. GEFS shows the split:
  // a spread recipe goes to gespr, the qmd mean to geavg and a plain field to the gec00 member.
  // For WRF, composite reflectivity alone comes from hist2d, but together with updraft helicity
  // the plan moves to hist3d. Cloud cover also uses hist3d, although it is no pressure-level
  // field. RRFS-A takes updraft helicity from prs-conus, whereas REFS takes it from pmmn-conus.
  const PlanCase cases[] = {
      {"1km_reflectivity", M::Hrrr, "nat", {"radar_reflectivity_1km_agl"}},
      {"cloud_cover_levels", M::Hrrr, "sfc", {"low_cloud_cover", "middle_cloud_cover", "high_cloud_cover"}},
      {"precipitation_type",
       M::Hrrr,
       "sfc",
       {"categorical_rain", "categorical_freezing_rain", "categorical_ice_pellets", "categorical_snow"}},
      {"200mb_height_winds", M::Hrrr, "prs", {"height_200mb", "u_200mb", "v_200mb"}},
      {"smoke_column", M::HrrrAk, "nat", {"column_integrated_smoke"}},
      {"mslp_10m_winds",
       M::Gfs,
       "pgrb2.0p25",
       {"pressure_reduced_to_mean_sea_level", "u_10m_agl", "v_10m_agl"}},
      {"500mb_height_winds", M::Gdas, "pgrb2.0p25", {"height_500mb", "u_500mb", "v_500mb"}},
      {"nbm_qmd_2m_temperature_mean", M::Gefs, "pgrb2ap5/geavg", {"qmd_temperature_2m_agl_mean"}},
      {"gefs_spr_mslp_stddev",
       M::Gefs,
       "pgrb2ap5/gespr",
       {"gefs_spread_pressure_reduced_to_mean_sea_level_stddev"}},
      {"2m_temperature", M::Gefs, "pgrb2ap5/gec00", {"temperature_2m_agl"}},
      {"2m_temperature", M::Aigfs, "sfc", {"temperature_2m_agl"}},
      {"500mb_height_winds", M::Aigfs, "pres", {"height_500mb", "u_500mb", "v_500mb"}},
      {"aigefs_spr_500mb_height_stddev", M::Aigefs, "pres/spr", {"aigefs_spread_height_500mb_stddev"}},
      {"aigefs_spr_2m_temperature_stddev", M::Aigefs, "sfc/spr", {"aigefs_spread_temperature_2m_agl_stddev"}},
      {"500mb_height_winds", M::Hgefs, "pres/avg", {"height_500mb", "u_500mb", "v_500mb"}},
      {"2m_temperature", M::Hgefs, "sfc/avg", {"temperature_2m_agl"}},
      {"2m_temperature", M::EcmwfOpenData, "oper", {"temperature_2m_agl"}},
      {"500mb_height_winds", M::Aifs, "oper", {"height_500mb", "u_500mb", "v_500mb"}},
      {"2m_dewpoint", M::Rap, "awp130pgrb", {"dewpoint_2m_agl"}},
      {"2m_dewpoint", M::Nam, "awip12", {"dewpoint_2m_agl"}},
      {"2m_dewpoint", M::Hiresw, "arw_2p5km/conus", {"dewpoint_2m_agl"}},
      {"href_mean_500mb_height", M::Href, "ensprod/conus/mean", {"href_mean_height_500mb"}},
      {"href_prob_uh_2to5km_above_75",
       M::Href,
       "ensprod/conus/prob",
       {"href_probability_updraft_helicity_2to5km_gt_75"}},
      {"href_sprd_2m_dewpoint", M::Href, "ensprod/conus/sprd", {"href_spread_dewpoint_2m_agl"}},
      {"sref_prob_850mb_temperature_below_273k",
       M::Sref,
       "ensprod/pgrb212/prob_3hrly",
       {"sref_probability_temperature_850mb_lt_273k"}},
      {"2m_temperature", M::Sref, "arw/ctl/pgrb132", {"temperature_2m_agl"}},
      {"2m_temperature", M::Rtma, "2dvaranl_ndfd", {"temperature_2m_agl"}},
      {"total_qpf", M::Urma, "2dvaranl_ndfd", {"total_qpf"}},
      {"probability_of_precipitation", M::Nbm, "core/co", {"probability_of_precipitation"}},
      {"nbm_qmd_2m_temperature_p50", M::Nbm, "qmd/co", {"qmd_temperature_2m_agl_p50"}},
      {"500mb_height_winds", M::RrfsA, "prs-conus", {"height_500mb", "u_500mb", "v_500mb"}},
      {"uh_2to5km", M::RrfsA, "prs-conus", {"updraft_helicity"}},
      {"2m_temperature", M::RrfsPublic, "2dfld-conus", {"temperature_2m_agl"}},
      {"500mb_height_winds", M::RrfsPublic, "prs-conus", {"height_500mb", "u_500mb", "v_500mb"}},
      {"refs_prob_qpf_above_1mm", M::Refs, "prob-conus", {"refs_probability_total_qpf_gt_1mm"}},
      {"refs_sprd_visibility", M::Refs, "sprd-conus", {"refs_spread_visibility_surface"}},
      {"uh_2to5km", M::Refs, "pmmn-conus", {"updraft_helicity"}},
      {"2m_temperature", M::Refs, "mean-conus", {"temperature_2m_agl"}},
      {"composite_reflectivity", M::RrfsFireWx, "2dfld-firewx", {"composite_reflectivity"}},
      {"850mb_height_winds", M::RrfsFireWx, "prs-firewx", {"height_850mb", "u_850mb", "v_850mb"}},
      // WRF: the first matching rule wins.
      {"composite_reflectivity", M::WrfGdex, "d612005-hist2d", {"composite_reflectivity"}},
      {"1km_reflectivity", M::WrfGdex, "d612005-hist2d", {"radar_reflectivity_1km_agl"}},
      {"composite_reflectivity_uh",
       M::WrfGdex,
       "d612005-hist3d",
       {"composite_reflectivity", "updraft_helicity"}},
      {"uh_2to5km", M::WrfGdex, "d612005-hist3d", {"updraft_helicity"}},
      {"cloud_cover", M::WrfGdex, "d612005-hist3d", {"total_cloud_cover"}},
      {"cloud_cover_levels",
       M::WrfGdex,
       "d612005-hist3d",
       {"low_cloud_cover", "middle_cloud_cover", "high_cloud_cover"}},
      {"2m_temperature", M::WrfGdex, "d612005-hist2d", {"temperature_2m_agl"}},
      {"precipitable_water", M::WrfGdex, "d612005-hist2d", {"precipitable_water"}},
      {"500mb_height_winds", M::WrfGdex, "d612005-hist3d", {"height_500mb", "u_500mb", "v_500mb"}},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(std::string(c.slug) + " / " + std::string(corvane_core::slug(c.model)));
    const auto plan = plot_recipe_fetch_plan(c.slug, c.model);
    // The error text is read only if this fails, so a good plan is not asked for an error.
    // Stopping here also protects the plan accesses below.
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_EQ(plan->product, c.product);
    EXPECT_EQ(plan->recipe, c.slug);
    EXPECT_EQ(plan->model, c.model);
    std::vector<std::string_view> keys;
    // The plan holds pointers to fields, so the keys are collected first and compared as one list.
    // A missing, extra or reordered field then fails in a single check.
    for (const PlotRecipeField* f : plan->fields) {
      keys.push_back(f->key);
      // Each planned field must have a selector; without one it should have been blocked before a
      // plan was made.
      EXPECT_TRUE(f->selector.has_value());
    }
    EXPECT_EQ(keys, c.fields);
    // For these three models the plan asks for the entire file and tells the fetcher to leave the
    // idx patterns aside. Both flags are expected to move together: a model that sets one without
    // the other fails this test.
    const bool whole = c.model == M::EcmwfOpenData || c.model == M::Aifs || c.model == M::WrfGdex;
    EXPECT_EQ(plan->whole_file, whole);
    EXPECT_EQ(plan->skip_idx_patterns, whole);
  }
}

TEST(FetchPlan, LookupForgivesSpellingAndKeepsStoredSlug) {
  // Outer spaces, capitals and the hyphen are all forgiven in one request. The plan reports the
  // stored slug, so code that uses plan->recipe as a key sees one spelling however the request was
  // typed.
  const auto plan = plot_recipe_fetch_plan(" 2M-Temperature ", M::Hrrr);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->recipe, "2m_temperature");
  EXPECT_EQ(plan->product, "sfc");
}

// One field can yield several patterns, since a quantity may be stored under different names. Mean
// sea level pressure gives PRMSL, MSLMA and MSLET, and freezing rain gives CFRZR and FRZR.
TEST(FetchPlan, IdxPatternsInFieldOrderEachOnce) {
  struct Case {
    std::string_view slug;
    ModelId model;
    std::vector<std::string_view> patterns;
  };
  // The pattern order follows the fields and not the alphabet: relative humidity comes first, then
  // the three pressure names, then the two wind components. The four precipitation fields on GFS
  // give five patterns because freezing rain counts twice.
  const Case cases[] = {
      {"2m_relative_humidity_10m_winds",
       M::Hrrr,
       {"RH:2 m above ground", "PRMSL:mean sea level", "MSLMA:mean sea level", "MSLET:mean sea level",
        "UGRD:10 m above ground", "VGRD:10 m above ground"}},
      {"mslp_10m_winds",
       M::Gfs,
       {"PRMSL:mean sea level", "MSLMA:mean sea level", "MSLET:mean sea level", "UGRD:10 m above ground",
        "VGRD:10 m above ground"}},
      // Flags set, patterns still available.
      {"2m_relative_humidity_10m_winds",
       M::EcmwfOpenData,
       {"RH:2 m above ground", "PRMSL:mean sea level", "MSLMA:mean sea level", "MSLET:mean sea level",
        "UGRD:10 m above ground", "VGRD:10 m above ground"}},
      {"gefs_avg_500mb_height_winds", M::Gefs, {"HGT:500 mb", "UGRD:500 mb", "VGRD:500 mb"}},
      {"precipitation_type",
       M::Gfs,
       {"CRAIN:surface", "CFRZR:surface", "FRZR:surface", "CICEP:surface", "CSNOW:surface"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slug);
    const auto plan = plot_recipe_fetch_plan(c.slug, c.model);
    ASSERT_TRUE(plan) << plan.error().message();
    // The whole lists are compared, so a repeated pattern fails just as a missing or misplaced one
    // does.
    EXPECT_EQ(plan->idx_patterns(), c.patterns);
  }
  // A plan built by default has no fields, and asking it for patterns must give an empty list and
  // not fail.
  PlotRecipeFetchPlan empty;
  EXPECT_TRUE(empty.idx_patterns().empty());
}

// The offered lists themselves are checked with the direct lane (products tests).
TEST(ModelSupport, DirectRecipeOffered) {
  EXPECT_TRUE(direct_recipe_offered("2m_temperature", M::Rtma));
  // The pressure recipe is refused for RTMA by the blocker rules, so it cannot be offered either.
  EXPECT_FALSE(direct_recipe_offered("500mb_height_winds", M::Rtma));
  // Belonging to the right model is not enough. This HREF recipe is not offered for HREF, and the
  // GEFS mean winds in the next check are not offered for GEFS although the pattern test above
  // gets a plan for them. An existing plan therefore must not be taken as proof that a recipe is
  // offered.
  EXPECT_FALSE(direct_recipe_offered("href_prob_uh_2to5km_above_25", M::Href));
  EXPECT_FALSE(direct_recipe_offered("gefs_avg_500mb_height_winds", M::Gefs));
  // An unknown slug is a plain false here, whereas the fetch plan reports it as an error.
  EXPECT_FALSE(direct_recipe_offered("no_such_recipe", M::Hrrr));
  // Going through the full model list brings a newly added model under this rule without a change
  // here. It covers HRRR as well, where the refusal texts point to separate derived or windowed
  // products for four of these five slugs.
  for (ModelId model : corvane_core::all_models()) {
    for (std::string_view never :
         {"1h_qpf", "lightning_flash_density", "2m_theta_e_10m_winds", "2m_heat_index", "2m_wind_chill"}) {
      EXPECT_FALSE(direct_recipe_offered(never, model)) << never;
    }
  }
}

TEST(ModelSupport, DefaultRenderProduct) {
  for (ModelId model : corvane_core::all_models()) {
    // The default is the same recipe slug for each listed model. The check compares the name alone
    // and does not ask whether that recipe has a fetch plan for the model.
    EXPECT_EQ(default_render_product(model), "2m_temperature_10m_winds") << corvane_core::slug(model);
  }
}

}  // namespace
