/*
 * Pins the contents of the plot-recipe table and the functions that read it: row order and counts,
 * slug lookup, the fields behind each row, and the provenance and metadata worked out from a row.
 * Rows refer to fields by pointer, so many checks compare addresses and not contents. Expected
 * values are written out by hand, and the totals depend on each other: adding or moving a row
 * changes several tests at once. The tests only read the shared table; the one that needs a
 * changed row alters local copies, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "models/recipe.hpp"
#include "models/urls.hpp"

namespace {

using namespace corvane_models;
using corvane_core::CanonicalField;
using corvane_core::FieldProduct;
using corvane_core::ProvenanceNote;
using PK = FieldProduct::Kind;

// Turns a slug into a reference for tests that can't go on without the row. A missing slug is
// recorded as a failure and then ends the whole test program, so later tests don't run either.
const PlotRecipe& recipe(std::string_view slug) {
  const PlotRecipe* r = plot_recipe(slug);
  // The fatal ASSERT_ macros only work in functions returning void, so the failure is recorded
  // here with the slug and the abort below prevents the null dereference.
  EXPECT_NE(r, nullptr) << slug;
  if (r == nullptr) std::abort();
  return *r;
}

// Copies the patterns into a vector so that one comparison covers their number, text and order.
std::vector<std::string_view> patterns_of(const PlotRecipeField& f) {
  return {f.idx_patterns.begin(), f.idx_patterns.end()};
}

// Gives the zero-based row of a slug. The match is exact, without the normalising that plot_recipe
// does, so it takes slugs as they are stored.
std::ptrdiff_t position(std::string_view slug) {
  const auto table = plot_recipe_table();
  const auto it =
      std::find_if(table.begin(), table.end(), [&](const PlotRecipe& r) { return r.slug == slug; });
  // The result is signed so that -1 can mean "not in the table"; no expected index is negative, so
  // a missing slug shows up as a mismatch.
  return it == table.end() ? -1 : it - table.begin();
}

TEST(RecipeTable, RowsPrefixesAndOrder) {
  const auto table = plot_recipe_table();
  ASSERT_EQ(table.size(), 230u);

  std::map<std::string_view, int> per_prefix;
  // No prefix here begins another, so a slug is counted once at most. "aigefs_spr_" and
  // "hgefs_spr_" do contain "gefs_spr_", which is why the match below must be at the start of the
  // slug and not anywhere in it.
  const std::vector<std::string_view> prefixes = {"nbm_qmd_",   "sref_prob_", "aigefs_spr_", "hgefs_spr_",
                                                  "href_sprd_", "href_prob_", "href_mean_",  "refs_sprd_",
                                                  "refs_prob_", "gefs_avg_",  "gefs_spr_"};
  std::set<std::string_view> slugs;
  int ensemble = 0;
  for (const PlotRecipe& r : table) {
    // insert reports false in its second member when the slug is already there, which is how a
    // duplicate is caught.
    EXPECT_TRUE(slugs.insert(r.slug).second) << "duplicate slug " << r.slug;
    // A stored slug must come out of normalising unchanged, since callers' input is normalised
    // before it is looked up.
    EXPECT_EQ(normalize_token(r.slug), r.slug) << "slug not in normal form";
    for (std::string_view p : prefixes) {
      // A prefix without rows never gets an entry, so it fails the map comparison below as a
      // missing key, not as a zero.
      if (r.slug.starts_with(p)) ++per_prefix[p];
    }
    if (has_ensemble_recipe_prefix(r.slug)) ++ensemble;
  }
  // The eleven expected counts add up to the same 172 (64 + 13 + 5 + 5 + 7 + 15 + 9 + 9 + 27 + 9 +
  // 9), so the library's own prefix test has to agree with the local list. The other 230 - 172 =
  // 58 rows are the plain ones.
  EXPECT_EQ(ensemble, 172);
  const std::map<std::string_view, int> expected = {{"nbm_qmd_", 64},  {"sref_prob_", 13}, {"aigefs_spr_", 5},
                                                    {"hgefs_spr_", 5}, {"href_sprd_", 7},  {"href_prob_", 15},
                                                    {"href_mean_", 9}, {"refs_sprd_", 9},  {"refs_prob_", 27},
                                                    {"gefs_avg_", 9},  {"gefs_spr_", 9}};
  EXPECT_EQ(per_prefix, expected);

  // Spot checks of the fixed order, including its quirks (250 mb after 300 mb; the temperature
  // rows end with 850 then 700).
  const std::vector<std::pair<std::string_view, std::ptrdiff_t>> at = {
      {"200mb_height_winds", 0},
      {"300mb_height_winds", 1},
      {"250mb_height_winds", 2},
      {"500mb_height_winds", 3},
      {"gefs_avg_500mb_height_winds", 4},
      {"gefs_spr_500mb_height_stddev", 5},
      {"850mb_temperature_height_winds", 14},
      {"700mb_temperature_height_winds", 15},
      {"2m_temperature", 18},
      {"nbm_qmd_2m_temperature_mean", 19},
      {"nbm_qmd_prob_10m_wind_speed_above_24p6933ms", 82},
      {"aigefs_spr_2m_temperature_stddev", 83},
      {"refs_prob_uh_2to5km_above_25", 118},
      {"sref_prob_10m_wind_speed_above_25p78ms", 172},
      {"2m_temperature_10m_winds", 173},
      {"cloud_cover_levels", 193},
      {"precipitation_type", 206},
      {"850mb_absolute_vorticity_height_winds", 223},
      {"smoke_column", 229},
  };
  // Inserting a row shifts the index of all rows after it, so the entries behind it must be raised
  // too. The indexes fit the counts above: 19 to 82 holds the 64 nbm_qmd_ rows, and 19 to 172 has
  // 154 places, as many as there are ensemble rows outside the gefs_ families. The last index,
  // 229, is the table size less one.
  for (const auto& [slug, index] : at) EXPECT_EQ(position(slug), index) << slug;
}

TEST(RecipeTable, FieldDefinitionsAreSharedByKey) {
  const auto fields = plot_recipe_fields();
  ASSERT_EQ(fields.size(), 244u);
  std::set<std::string_view> keys;
  int without_selector = 0;
  for (const PlotRecipeField* f : fields) {
    EXPECT_TRUE(keys.insert(f->key).second) << "key defined twice: " << f->key;
    // Looking a key up must return this very object, not an equal copy; the slot checks below rely
    // on that identity.
    EXPECT_EQ(plot_recipe_field(f->key), f);
    // A field may have no selector, so code that reads one has to test for it first.
    if (!f->selector) ++without_selector;
    // A level carries a number exactly when it is a height above ground or a pressure level. Other
    // kinds, such as a height layer or the entire atmosphere, must leave the value empty.
    const bool valued = f->level.kind == InventoryLevelKind::HeightAboveGround ||
                        f->level.kind == InventoryLevelKind::Isobaric;
    EXPECT_EQ(f->level.value.has_value(), valued) << f->key;
  }
  EXPECT_EQ(without_selector, 7);

  // Every slot of every row is one of those definitions; wind slots come in pairs.
  for (const PlotRecipe& r : plot_recipe_table()) {
    // The fill is the one slot a row must have, and other tests here dereference it unchecked.
    // Contour and wind slots may be null.
    ASSERT_NE(r.fill, nullptr) << r.slug;
    for (const PlotRecipeField* f : {r.fill, r.contour, r.wind_u, r.wind_v}) {
      if (f != nullptr) {
        // Compares addresses: a row pointing at a private copy of a definition would fail even if
        // the contents were equal.
        EXPECT_EQ(plot_recipe_field(f->key), f) << r.slug;
      }
    }
    // Compares the two null tests, so a row with just one wind component fails whichever one is
    // missing.
    EXPECT_EQ(r.wind_u == nullptr, r.wind_v == nullptr) << r.slug;
  }
  // The composite lists are reached apart from the row slots, so their pointers get the same
  // identity check here.
  for (const PlotRecipeField* f : cloud_layer_fields()) EXPECT_EQ(plot_recipe_field(f->key), f);
  for (const PlotRecipeField* f : precipitation_type_fields()) EXPECT_EQ(plot_recipe_field(f->key), f);
}

// Input is trimmed, lowercased, and has its spaces, dots and hyphens turned into underscores, so "
// 500MB-HEIGHT.WINDS " finds 500mb_height_winds. A no-break space at the end is trimmed as well,
// but a double underscore is not collapsed and finds nothing. The short vorticity names work for
// 500, 700 and 850 mb only; 300 mb has none even though its absolute-vorticity row exists. Aliases
// are matched after normalising, as the upper-case hyphenated cases show.
TEST(RecipeTable, LookupNormalisesAndKnowsThreeVorticityAliases) {
  const std::vector<std::pair<std::string_view, std::optional<std::string_view>>> cases = {
      {"500mb_height_winds", "500mb_height_winds"},
      {" 500MB-HEIGHT.WINDS ", "500mb_height_winds"},
      {"500mb height winds", "500mb_height_winds"},
      {"\t500mb_height_winds\u00a0", "500mb_height_winds"},
      {"500mb__height_winds", std::nullopt},
      {"500mb_vorticity_height_winds", "500mb_absolute_vorticity_height_winds"},
      {"700MB-VORTICITY-HEIGHT-WINDS", "700mb_absolute_vorticity_height_winds"},
      {"850MB-Vorticity-Height-Winds", "850mb_absolute_vorticity_height_winds"},
      {"200mb_vorticity_height_winds", std::nullopt},
      {"300mb_vorticity_height_winds", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"1H_QPF", "1h_qpf"},
      {"nope", std::nullopt},
  };
  for (const auto& [input, expected] : cases) {
    const PlotRecipe* r = plot_recipe(input);
    if (expected) {
      // Fatal, because the next line dereferences the pointer.
      ASSERT_NE(r, nullptr) << "'" << input << "'";
      // An alias leads to the real row, so the slug that comes back is the full one and not the
      // one asked for.
      EXPECT_EQ(r->slug, *expected);
    } else {
      EXPECT_EQ(r, nullptr) << "'" << input << "'";
    }
  }
}

// One hand-written row. An empty contour or wind_u means that the slot must be null. There is no
// column for wind_v, whose presence is tied to wind_u by the pairing check in the field test.
struct RowCase {
  std::string_view slug;
  std::string_view fill;
  std::string_view contour;
  std::string_view wind_u;
  std::string_view title;
  RenderStyle style;
};

// Style and title belong to the row and can't be worked out from the fill. mslp_10m_winds fills
// with pressure but has the winds style, probability_of_precipitation has the RH style and not the
// probability one, and smoke_pm25_native has the temperature style.
TEST(RecipeTable, ExplicitRows) {
  const RowCase cases[] = {
      {"500mb_height_winds", "height_500mb", "height_500mb", "u_500mb", "500mb Height / Winds",
       RenderStyle::WeatherHeight},
      {"250mb_temperature_height_winds", "temperature_250mb", "height_250mb", "u_250mb",
       "250mb Temperature / Height / Winds", RenderStyle::WeatherTemperature},
      {"700mb_dewpoint_height_winds", "dewpoint_700mb", "height_700mb", "u_700mb",
       "700mb Dewpoint / Height / Winds", RenderStyle::WeatherDewpoint},
      {"200mb_rh_height_winds", "rh_200mb", "height_200mb", "u_200mb", "200mb RH / Height / Winds",
       RenderStyle::WeatherRh},
      {"300mb_absolute_vorticity_height_winds", "absolute_vorticity_300mb", "height_300mb", "u_300mb",
       "300mb Absolute Vorticity / Height / Winds", RenderStyle::WeatherVorticity},
      {"gefs_avg_500mb_temperature_height_winds", "gefs_mean_temperature_500mb", "gefs_mean_height_500mb",
       "gefs_mean_u_500mb", "GEFS 500mb Temperature / Height / Winds Mean", RenderStyle::WeatherTemperature},
      {"gefs_spr_500mb_rh_stddev", "gefs_spread_rh_500mb_stddev", "", "", "GEFS 500mb RH Spread",
       RenderStyle::WeatherRh},
      {"2m_relative_humidity_10m_winds", "relative_humidity_2m_agl", "pressure_reduced_to_mean_sea_level",
       "u_10m_agl", "2m AGL Relative Humidity / 10m Winds", RenderStyle::WeatherRh},
      {"mslp_10m_winds", "pressure_reduced_to_mean_sea_level", "pressure_reduced_to_mean_sea_level",
       "u_10m_agl", "MSLP / 10m Winds", RenderStyle::WeatherWinds},
      {"gefs_spr_mslp_stddev", "gefs_spread_pressure_reduced_to_mean_sea_level_stddev", "", "",
       "GEFS MSLP Spread", RenderStyle::WeatherPressure},
      {"2m_theta_e_10m_winds", "theta_e_2m_agl", "", "u_10m_agl", "2m AGL Theta-e / 10m Winds",
       RenderStyle::WeatherTemperature},
      {"composite_reflectivity_uh", "composite_reflectivity", "updraft_helicity", "",
       "Composite Reflectivity / UH", RenderStyle::WeatherReflectivity},
      {"cloud_cover_levels", "cloud_cover_levels", "", "", "Cloud Cover, Levels",
       RenderStyle::WeatherCloudCover},
      {"probability_of_precipitation", "probability_of_precipitation", "", "", "Probability of Precipitation",
       RenderStyle::WeatherRh},
      {"uh_2to5km", "updraft_helicity", "", "", "Updraft Helicity 2-5 km", RenderStyle::WeatherUh},
      {"smoke_pm25_native", "smoke_mass_density_8m_agl", "", "", "PM2.5 Smoke",
       RenderStyle::WeatherTemperature},
  };
  for (const RowCase& c : cases) {
    // Adds the slug to any failure reported in this pass of the loop, since the checks below don't
    // print it themselves.
    SCOPED_TRACE(c.slug);
    const PlotRecipe& r = recipe(c.slug);
    EXPECT_EQ(r.fill->key, c.fill);
    // A null slot is read as an empty key, to match the empty strings in the case table.
    EXPECT_EQ(r.contour ? r.contour->key : "", c.contour);
    EXPECT_EQ(r.wind_u ? r.wind_u->key : "", c.wind_u);
    EXPECT_EQ(r.title, c.title);
    EXPECT_EQ(r.style, c.style);
  }
  // The fill doubles as contour: one definition, not two.
  EXPECT_EQ(recipe("mslp_10m_winds").fill, recipe("mslp_10m_winds").contour);
}

// What a slug is expected to yield. The two limits apply to probability rows only and stay empty
// in the other cases.
struct EnsembleCase {
  std::string_view slug;
  std::string_view key;
  std::string_view title;
  RenderStyle style;
  PK product;
  // Limits are whole thousandths of the slug's number, rounded to the nearest: 17p4911 gives
  // 17491, 28p8089 gives 28809 and 8p7456 gives 8746. An "above" row sets only the lower limit and
  // a "below" row only the upper.
  std::optional<std::int64_t> lower_milli;
  std::optional<std::int64_t> upper_milli;
  // Order counts here, because the comparison is between whole vectors.
  std::vector<std::string_view> patterns;
};

// Ensemble rows follow from their slug: field key, title, style, product and patterns.
TEST(RecipeTable, EnsembleRowsDerivedFromSlug) {
  // Taking nbm_qmd_prob_10m_wind_speed_above_8p7456ms as an example, "p" is the decimal point and
  // "ms" the unit: the key gets "gt_8p7456ms", the title "> 8.7456 m/s" and the lower limit 8746.
  // "below" gives "lt", "<" and an upper limit instead. Families differ in detail: NBM titles say
  // "2m AGL Temperature" where REFS says "2m Temperature", and mean sea level pressure is matched
  // as MSLET for HREF, PRMSL for GEFS and AI-GEFS, and either for REFS.
  const EnsembleCase cases[] = {
      {"nbm_qmd_2m_temperature_mean",
       "qmd_temperature_2m_agl_mean",
       "NBM QMD 2m AGL Temperature Mean",
       RenderStyle::WeatherTemperature,
       PK::EnsembleMean,
       {},
       {},
       {"TMP:2 m above ground"}},
      {"nbm_qmd_10m_wind_gust_stddev",
       "qmd_wind_gust_10m_agl_stddev",
       "NBM QMD 10m AGL Wind Gust Std Dev",
       RenderStyle::WeatherWindGust,
       PK::EnsembleStandardDeviation,
       {},
       {},
       {"GUST:10 m above ground"}},
      {"nbm_qmd_2m_dewpoint_p05",
       "qmd_dewpoint_2m_agl_p05",
       "NBM QMD 2m AGL Dewpoint P05",
       RenderStyle::WeatherDewpoint,
       PK::Percentile,
       {},
       {},
       {"DPT:2 m above ground"}},
      {"nbm_qmd_10m_wind_speed_p95",
       "qmd_wind_speed_10m_agl_p95",
       "NBM QMD 10m AGL Wind Speed P95",
       RenderStyle::WeatherWinds,
       PK::Percentile,
       {},
       {},
       {"WIND:10 m above ground"}},
      {"nbm_qmd_prob_2m_temperature_below_270p928k",
       "qmd_probability_temperature_2m_agl_lt_270p928k",
       "NBM QMD Probability 2m AGL Temperature < 270.928 K",
       RenderStyle::WeatherProbability,
       PK::Probability,
       {},
       270928,
       {"TMP:2 m above ground"}},
      {"nbm_qmd_prob_2m_temperature_above_299p817k",
       "qmd_probability_temperature_2m_agl_gt_299p817k",
       "NBM QMD Probability 2m AGL Temperature > 299.817 K",
       RenderStyle::WeatherProbability,
       PK::Probability,
       299817,
       {},
       {"TMP:2 m above ground"}},
      {"nbm_qmd_prob_10m_wind_gust_above_17p4911ms",
       "qmd_probability_wind_gust_10m_agl_gt_17p4911ms",
       "NBM QMD Probability 10m AGL Wind Gust > 17.4911 m/s",
       RenderStyle::WeatherProbability,
       PK::Probability,
       17491,
       {},
       {"GUST:surface", "GUST:10 m above ground", "WSPD10MAX"}},
      {"nbm_qmd_prob_10m_wind_gust_above_28p8089ms",
       "qmd_probability_wind_gust_10m_agl_gt_28p8089ms",
       "NBM QMD Probability 10m AGL Wind Gust > 28.8089 m/s",
       RenderStyle::WeatherProbability,
       PK::Probability,
       28809,
       {},
       {"GUST:surface", "GUST:10 m above ground", "WSPD10MAX"}},
      {"nbm_qmd_prob_10m_wind_speed_above_8p7456ms",
       "qmd_probability_wind_speed_10m_agl_gt_8p7456ms",
       "NBM QMD Probability 10m AGL Wind Speed > 8.7456 m/s",
       RenderStyle::WeatherProbability,
       PK::Probability,
       8746,
       {},
       {"WIND:10 m above ground"}},
      {"aigefs_spr_mslp_stddev",
       "aigefs_spread_pressure_reduced_to_mean_sea_level_stddev",
       "AI-GEFS MSLP Spread",
       RenderStyle::WeatherPressure,
       PK::EnsembleStandardDeviation,
       {},
       {},
       {"PRMSL:mean sea level"}},
      {"aigefs_spr_2m_temperature_stddev",
       "aigefs_spread_temperature_2m_agl_stddev",
       "AI-GEFS 2m AGL Temperature Spread",
       RenderStyle::WeatherTemperature,
       PK::EnsembleStandardDeviation,
       {},
       {},
       {"TMP:2 m above ground"}},
      {"hgefs_spr_6h_qpf_stddev",
       "hgefs_spread_6h_qpf_stddev",
       "HGEFS 6h QPF Spread",
       RenderStyle::WeatherQpf,
       PK::EnsembleStandardDeviation,
       {},
       {},
       {"APCP:surface"}},
      {"hgefs_spr_500mb_height_stddev",
       "hgefs_spread_height_500mb_stddev",
       "HGEFS 500mb Height Spread",
       RenderStyle::WeatherHeight,
       PK::EnsembleStandardDeviation,
       {},
       {},
       {"HGT:500 mb"}},
      {"href_sprd_mslp",
       "href_spread_pressure_reduced_to_mean_sea_level",
       "HREF MSLP Spread",
       RenderStyle::WeatherPressure,
       PK::EnsembleSpread,
       {},
       {},
       {"MSLET:mean sea level"}},
      {"href_mean_mslp",
       "href_mean_pressure_reduced_to_mean_sea_level",
       "HREF MSLP Mean",
       RenderStyle::WeatherPressure,
       PK::EnsembleMean,
       {},
       {},
       {"MSLET:mean sea level"}},
      {"href_mean_cloud_cover",
       "href_mean_total_cloud_cover",
       "HREF Total Cloud Cover Mean",
       RenderStyle::WeatherCloudCover,
       PK::EnsembleMean,
       {},
       {},
       {"TCDC:entire atmosphere", "TCDC:"}},
      {"href_mean_visibility",
       "href_mean_visibility_surface",
       "HREF Visibility Mean",
       RenderStyle::WeatherVisibility,
       PK::EnsembleMean,
       {},
       {},
       {"VIS:surface"}},
      {"refs_sprd_mslp",
       "refs_spread_pressure_reduced_to_mean_sea_level",
       "REFS MSLP Spread",
       RenderStyle::WeatherPressure,
       PK::EnsembleSpread,
       {},
       {},
       {"MSLET:mean sea level", "PRMSL:mean sea level"}},
      {"refs_sprd_10m_wind_speed",
       "refs_spread_wind_speed_10m_agl",
       "REFS 10m AGL Wind Speed Spread",
       RenderStyle::WeatherWinds,
       PK::EnsembleSpread,
       {},
       {},
       {"WIND:10 m above ground"}},
      {"refs_prob_uh_2to5km_above_25",
       "refs_probability_updraft_helicity_2to5km_gt_25",
       "REFS Probability 2-5 km Updraft Helicity > 25",
       RenderStyle::WeatherProbability,
       PK::Probability,
       25000,
       {},
       {"MXUPHL:5000-2000"}},
      {"refs_prob_2m_temperature_below_273p15k",
       "refs_probability_temperature_2m_agl_lt_273p15k",
       "REFS Probability 2m Temperature < 273.15 K",
       RenderStyle::WeatherProbability,
       PK::Probability,
       {},
       273150,
       {"TMP:2 m above ground"}},
      {"refs_prob_pwat_above_37p5mm",
       "refs_probability_precipitable_water_gt_37p5mm",
       "REFS Probability Precipitable Water > 37.5 mm",
       RenderStyle::WeatherProbability,
       PK::Probability,
       37500,
       {},
       {"PWAT:entire atmosphere", "PWAT:"}},
      {"refs_prob_qpf_above_12p7mm",
       "refs_probability_total_qpf_gt_12p7mm",
       "REFS Probability Total QPF > 12.7 mm",
       RenderStyle::WeatherProbability,
       PK::Probability,
       12700,
       {},
       {"APCP:surface"}},
      {"refs_prob_visibility_below_1600m",
       "refs_probability_visibility_surface_lt_1600m",
       "REFS Probability Visibility < 1600 m",
       RenderStyle::WeatherProbability,
       PK::Probability,
       {},
       1600000,
       {"VIS:surface"}},
      {"href_prob_pwat_above_37p5mm",
       "href_probability_precipitable_water_gt_37p5mm",
       "HREF Probability Precipitable Water > 37.5 mm",
       RenderStyle::WeatherProbability,
       PK::Probability,
       37500,
       {},
       {"PWAT:entire atmosphere", "PWAT:"}},
      {"href_prob_10m_wind_speed_above_25p72ms",
       "href_probability_wind_speed_10m_agl_gt_25p72ms",
       "HREF Probability 10m Wind Speed > 25.72 m/s",
       RenderStyle::WeatherProbability,
       PK::Probability,
       25720,
       {},
       {"WIND:10 m above ground"}},
      {"sref_prob_850mb_temperature_below_273k",
       "sref_probability_temperature_850mb_lt_273k",
       "SREF Probability 850mb Temperature < 273 K",
       RenderStyle::WeatherProbability,
       PK::Probability,
       {},
       273000,
       {"TMP:850 mb"}},
      {"gefs_avg_6h_qpf",
       "gefs_mean_6h_qpf",
       "GEFS 6h QPF Mean",
       RenderStyle::WeatherQpf,
       PK::EnsembleMean,
       {},
       {},
       {"APCP:surface"}},
      {"gefs_spr_500mb_height_stddev",
       "gefs_spread_height_500mb_stddev",
       "GEFS 500mb Height Spread",
       RenderStyle::WeatherHeight,
       PK::EnsembleStandardDeviation,
       {},
       {},
       {"HGT:500 mb"}},
      {"gefs_avg_mslp_10m_winds",
       "gefs_mean_pressure_reduced_to_mean_sea_level",
       "GEFS MSLP / 10m Winds Mean",
       RenderStyle::WeatherWinds,
       PK::EnsembleMean,
       {},
       {},
       {"PRMSL:mean sea level"}},
  };
  for (const EnsembleCase& c : cases) {
    SCOPED_TRACE(c.slug);
    const PlotRecipe& r = recipe(c.slug);
    const PlotRecipeField& f = *r.fill;
    EXPECT_EQ(f.key, c.key);
    EXPECT_EQ(r.title, c.title);
    EXPECT_EQ(r.style, c.style);
    // Fatal, because the selector is dereferenced next and some fields in the table have none.
    ASSERT_TRUE(f.selector.has_value());
    EXPECT_EQ(f.selector->product.kind, c.product);
    // The limits are compared only for probability products; for other kinds the case leaves them
    // empty and they are not looked at.
    if (c.product == PK::Probability) {
      const auto& p = f.selector->product.probability;
      EXPECT_EQ(p.probability_type, std::nullopt);
      EXPECT_EQ(p.lower_limit_milli, c.lower_milli);
      EXPECT_EQ(p.upper_limit_milli, c.upper_milli);
    }
    EXPECT_EQ(patterns_of(f), c.patterns);
  }

  // The base's quantity, vertical, level and family carry over.
  const PlotRecipeField& uh = *recipe("href_prob_uh_2to5km_above_150").fill;
  EXPECT_EQ(uh.family, RecipeFieldFamily::Native);
  // The layer's bounds are not kept in the level, whose value is empty; they appear in the
  // selector's text below.
  EXPECT_EQ(uh.level, (InventoryLevel{InventoryLevelKind::HeightLayer, std::nullopt}));
  // The 150000 is the threshold of 150 in thousandths, not a height, although it ends in "m" like
  // the 2000-5000m of the layer.
  EXPECT_EQ(uh.selector->display(), "updraft_helicity@2000-5000m_agl:prob_gt_150000m");
  // The selector key writes the percentile as a plain number, so the slug's p05 becomes p5, while
  // the field key keeps p05.
  EXPECT_EQ(recipe("nbm_qmd_2m_temperature_p05").fill->selector->key(), "temperature_2m_agl_p5");
  EXPECT_EQ(recipe("sref_prob_850mb_temperature_below_273k").fill->family, RecipeFieldFamily::Pressure);
}

// Rows of the slug-derived families carry one field and the field's own title.
TEST(RecipeTable, SlugDerivedRowsHaveOneFieldTitledLikeIt) {
  int rows = 0;
  for (const PlotRecipe& r : plot_recipe_table()) {
    // The gefs_ rows are left out because some combine several fields under a title of their own,
    // such as "GEFS MSLP / 10m Winds Mean". The aigefs_ and hgefs_ rows don't start with "gefs_"
    // and stay in.
    if (!has_ensemble_recipe_prefix(r.slug) || r.slug.starts_with("gefs_")) continue;
    ++rows;
    SCOPED_TRACE(r.slug);
    EXPECT_EQ(r.title, r.fill->title);
    EXPECT_EQ(r.contour, nullptr);
    EXPECT_EQ(r.wind_u, nullptr);
    const bool probability = r.slug.find("_prob_") != std::string_view::npos;
    // Checks both directions: a probability slug must have the probability style, and no other row
    // in these families may have it.
    EXPECT_EQ(r.style == RenderStyle::WeatherProbability, probability);
  }
  // 172 ensemble rows less the 9 gefs_avg_ and 9 gefs_spr_ ones. The count also keeps the test
  // from passing if the filter above skipped too much.
  EXPECT_EQ(rows, 154);
}

TEST(RecipeTable, CompositeFieldLists) {
  const std::span<const PlotRecipeField* const> layers = CLOUD_LAYER_FIELDS;
  // Fatal, because the loop below uses the same index for the list and for the three expected
  // entries.
  ASSERT_EQ(CLOUD_LAYER_FIELDS.size(), 3u);
  const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> expected_layers = {
      {"Low Cloud Cover", {"LCDC:low cloud layer", "LCDC:"}},
      {"Middle Cloud Cover", {"MCDC:middle cloud layer", "MCDC:"}},
      {"High Cloud Cover", {"HCDC:high cloud layer", "HCDC:"}},
  };
  for (std::size_t i = 0; i < layers.size(); ++i) {
    EXPECT_EQ(layers[i]->title, expected_layers[i].first);
    // The pattern naming the layer comes before the bare "LCDC:" form, which is a prefix of it;
    // swapping the two would fail here.
    EXPECT_EQ(patterns_of(*layers[i]), expected_layers[i].second);
    EXPECT_EQ(layers[i]->family, RecipeFieldFamily::Surface);
    // The level is the entire atmosphere for all three layers, even though their patterns name a
    // low, middle or high cloud layer.
    EXPECT_EQ(layers[i]->level.kind, InventoryLevelKind::EntireAtmosphere);
    EXPECT_EQ(layers[i]->selector->display(), std::string(layers[i]->key) + "@entire_atmosphere");
  }
  const auto panels = PRECIPITATION_TYPE_FIELDS.fields();
  ASSERT_EQ(panels.size(), 4u);
  // Pins the order as well as the identity: freezing rain is the second panel. It is also the only
  // panel with two patterns.
  EXPECT_EQ(&PRECIPITATION_TYPE_FIELDS[1], plot_recipe_field("categorical_freezing_rain"));
  const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> expected_panels = {
      {"Categorical Rain", {"CRAIN:surface"}},
      {"Categorical Freezing Rain", {"CFRZR:surface", "FRZR:surface"}},
      {"Categorical Ice Pellets", {"CICEP:surface"}},
      {"Categorical Snow", {"CSNOW:surface"}},
  };
  for (std::size_t i = 0; i < panels.size(); ++i) {
    EXPECT_EQ(panels[i]->title, expected_panels[i].first);
    EXPECT_EQ(patterns_of(*panels[i]), expected_panels[i].second);
    EXPECT_EQ(panels[i]->selector->display(), std::string(panels[i]->key) + "@surface");
  }
}

TEST(RecipeTable, StyleIdsAndFamilyTexts) {
  EXPECT_EQ(render_style_id(RenderStyle::WeatherCape), "weather_cape");
  EXPECT_EQ(render_style_id(RenderStyle::WeatherPrecipitableWater), "weather_precipitable_water");
  EXPECT_EQ(render_style_id(RenderStyle::WeatherRadarReflectivity), "weather_radar_reflectivity");
  EXPECT_EQ(render_style_id(RenderStyle::WeatherEhi), "weather_ehi");
  // Styles no recipe uses.
  for (const PlotRecipe& r : plot_recipe_table()) {
    // These styles exist and WeatherCape and WeatherEhi even have their ids checked above, but no
    // row may use them. A new recipe that takes one of them has to drop it from this list.
    for (RenderStyle unused : {RenderStyle::WeatherCape, RenderStyle::WeatherCin, RenderStyle::WeatherStp,
                               RenderStyle::WeatherScp, RenderStyle::WeatherEhi}) {
      EXPECT_NE(r.style, unused) << r.slug;
    }
  }
  EXPECT_EQ(recipe_field_family_text(RecipeFieldFamily::Subhourly), "subhourly");
  EXPECT_EQ(canonical_field_units(CanonicalField::Pressure), "Pa");
  // This is the unit of the canonical field. The lightning_flash_density row itself reports no
  // units, as the metadata examples show.
  EXPECT_EQ(canonical_field_units(CanonicalField::LightningFlashDensity), "km^-2 day^-1");
  EXPECT_EQ(canonical_field_units(CanonicalField::LandSeaMask), "fraction");
  EXPECT_EQ(canonical_field_units(CanonicalField::ColumnIntegratedSmoke), "kg/m^2");
}

// Expected provenance of one row. In these tests time_basis is 1 for 1h_qpf, 0 for a subhourly
// fill under another slug, and 2 otherwise.
struct ProvenanceCase {
  std::string_view slug;
  std::vector<ProvenanceNote> notes;
  std::uint16_t time_basis;
  std::uint8_t derivation;
  bool qualified;
  bool has_selector;
};

// The members vary separately. cloud_cover_levels and lightning_flash_density have no selector yet
// keep derivation 0, while 2m_heat_index has none and gets 1. A composite panel may still have a
// selector, as composite_reflectivity_uh does.
TEST(RecipeProvenance, Examples) {
  const ProvenanceCase cases[] = {
      {"1h_qpf", {ProvenanceNote::HourlyAccumulation}, 1, 2, false, false},
      {"2m_heat_index", {}, 2, 1, false, false},
      {"2m_theta_e_10m_winds", {}, 2, 1, false, false},
      {"gefs_avg_6h_qpf", {ProvenanceNote::EnsembleStatistic}, 2, 0, true, true},
      {"nbm_qmd_2m_temperature_mean", {ProvenanceNote::EnsembleStatistic}, 2, 0, true, true},
      {"cloud_cover_levels", {ProvenanceNote::CompositePanel}, 2, 0, false, false},
      {"composite_reflectivity_uh", {ProvenanceNote::CompositePanel}, 2, 0, false, true},
      {"simulated_ir_satellite", {}, 2, 0, true, true},
      {"lightning_flash_density", {}, 2, 0, true, false},
      {"500mb_height_winds", {}, 2, 0, false, true},
  };
  for (const ProvenanceCase& c : cases) {
    SCOPED_TRACE(c.slug);
    const auto p = recipe(c.slug).provenance();
    EXPECT_EQ(p.notes, c.notes);
    EXPECT_EQ(p.time_basis, c.time_basis);
    EXPECT_EQ(p.derivation, c.derivation);
    EXPECT_EQ(p.qualified, c.qualified);
    EXPECT_EQ(p.selector.has_value(), c.has_selector);
    // Holds for 1h_qpf too, although it has only six characters; the next test covers that
    // exception.
    EXPECT_FALSE(p.short_slug);
    EXPECT_EQ(p.fixed_a, 1);
    EXPECT_EQ(p.fixed_b, 1);
  }
  // The table above only checks that a selector is present; this shows that it equals the fill's.
  EXPECT_EQ(recipe("500mb_height_winds").provenance().selector, recipe("500mb_height_winds").fill->selector);

  // Over the whole table: note 3 on 172 rows, note 1 on three, note 2 on one; 174 qualified.
  std::map<int, int> notes;
  int qualified = 0;
  for (const PlotRecipe& r : plot_recipe_table()) {
    const auto p = r.provenance();
    EXPECT_LE(p.notes.size(), 1u);
    // Key 0 stands for rows without a note. Taking only the first note loses nothing, since a row
    // has one at most.
    ++notes[p.notes.empty() ? 0 : static_cast<int>(p.notes.front())];
    if (p.qualified) ++qualified;
  }
  // The four counts add up to the 230 rows of the table. Three is the count for composite panels,
  // of which the examples name two, and one is that of 1h_qpf.
  EXPECT_EQ(notes, (std::map<int, int>{{0, 54}, {1, 3}, {2, 1}, {3, 172}}));
  // Two more than the 172 ensemble rows, which fits simulated_ir_satellite and
  // lightning_flash_density being qualified without an ensemble prefix.
  EXPECT_EQ(qualified, 174);
}

TEST(RecipeProvenance, SubhourlyFillAndShortSlug) {
  // Works on copies, as changing the shared definition would alter the table for other tests. The
  // field is declared before the recipe that points at it and so outlives it.
  PlotRecipeField field = *recipe("2m_temperature").fill;
  field.family = RecipeFieldFamily::Subhourly;
  PlotRecipe custom = recipe("2m_temperature");
  custom.fill = &field;
  auto p = custom.provenance();
  EXPECT_EQ(p.derivation, 2);
  EXPECT_EQ(p.time_basis, 0);
  EXPECT_EQ(custom.product_metadata().family_text, "subhourly");

  // "qpf_15m" has 7 bytes, one below the limit.
  custom.slug = "qpf_15m";  // shorter than 8 bytes
  EXPECT_TRUE(custom.provenance().short_slug);
  custom.slug = "1h_qpf";  // short, but excluded; also switches to the hourly-accumulation form
  // Provenance is worked out from the row's present state at each call, so it has to be fetched
  // again after the slug changes.
  p = custom.provenance();
  EXPECT_FALSE(p.short_slug);
  // The fill is still subhourly here, yet time_basis goes from 0 to 1: the slug 1h_qpf takes
  // precedence over the fill's family.
  EXPECT_EQ(p.time_basis, 1);
}

// Expected metadata of one row; empty units mean that the row must report none, not an empty text.
struct MetadataCase {
  std::string_view slug;
  std::string_view title;
  std::string_view family;
  std::optional<std::string> units;
};

// Units follow the fill and not the title: mslp_10m_winds reports Pa although it also shows winds.
// A probability replaces the unit of its quantity, so uh_2to5km has m^2/s^2 while
// refs_prob_uh_2to5km_above_75 has %.
TEST(RecipeMetadata, Examples) {
  const MetadataCase cases[] = {
      {"200mb_height_winds", "200mb Height / Winds", "pressure", "gpm"},
      {"nbm_qmd_prob_2m_temperature_below_273p15k", "NBM QMD Probability 2m AGL Temperature < 273.15 K",
       "surface", "%"},
      {"refs_prob_uh_2to5km_above_75", "REFS Probability 2-5 km Updraft Helicity > 75", "native", "%"},
      {"sref_prob_visibility_below_402m", "SREF Probability Visibility < 402 m", "surface", "%"},
      {"precipitation_type", "Precipitation Type", "surface", std::nullopt},
      {"lightning_flash_density", "Lightning Flash Density", "surface", std::nullopt},
      {"simulated_ir_satellite", "Simulated IR Satellite", "native", "K"},
      {"mslp_10m_winds", "MSLP / 10m Winds", "surface", "Pa"},
      {"uh_2to5km", "Updraft Helicity 2-5 km", "native", "m^2/s^2"},
      {"nbm_qmd_10m_wind_gust_p50", "NBM QMD 10m AGL Wind Gust P50", "surface", "m/s"},
  };
  for (const MetadataCase& c : cases) {
    SCOPED_TRACE(c.slug);
    const PlotRecipe& r = recipe(c.slug);
    const auto m = r.product_metadata();
    EXPECT_EQ(m.title, c.title);
    EXPECT_EQ(m.family_text, std::string(c.family));
    EXPECT_EQ(m.units, c.units);
    // The metadata must carry the same provenance as a direct call on the row gives.
    EXPECT_EQ(m.provenance, r.provenance());
    EXPECT_EQ(m.aux_text, std::nullopt);
    EXPECT_EQ(m.aux_block, std::nullopt);
  }
  // Every probability row reports percent, whatever the quantity.
  for (const PlotRecipe& r : plot_recipe_table()) {
    // The selector is tested first because some fills have none, and reading its product would
    // then be undefined.
    if (r.fill->selector && r.fill->selector->product.kind == PK::Probability) {
      EXPECT_EQ(r.product_metadata().units, "%") << r.slug;
    }
  }
}

}  // namespace
