// Direct map names, titles, composite layouts and render thread counts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "products/direct/direct_render.hpp"
#include "products/frame/render_settings.hpp"

namespace corvane_products::direct {
namespace {

using corvane_core::ModelId;
using corvane_io::earth2_archive::Earth2EnsembleSelector;
using corvane_io::earth2_archive::Earth2EnsembleStat;

// Leaves every field not set here at its default, so a test adds just what it checks. The date "D"
// is no real date and passes into file names as it stands; a test that needs a computed valid time
// must set a real one first.
DirectBatchRequest request_for(ModelId model) {
  DirectBatchRequest r;
  r.model = model;
  r.date_yyyymmdd = "D";
  r.forecast_hour = 3;
  r.domain.slug = "alaska";
  return r;
}

TEST(DirectRenderNames, FileNameTemplate) {
  auto r = request_for(ModelId::HrrrAk);
  // The cycle hour is written unpadded (6 gives "6z"), while the forecast hour is padded with
  // zeros to three digits (3 gives "f003").
  EXPECT_EQ(direct_output_file_name(r, 6, "2m_temperature"),
            "corvane_hrrr_ak_D_6z_f003_alaska_2m_temperature.png");
  r.forecast_hour = 120;
  EXPECT_EQ(direct_output_file_name(r, 0, "x"), "corvane_hrrr_ak_D_0z_f120_alaska_x.png");
  // Three digits is a minimum width, not a limit: 1200 keeps its fourth digit.
  r.forecast_hour = 1200;
  EXPECT_EQ(direct_output_file_name(r, 18, "x"), "corvane_hrrr_ak_D_18z_f1200_alaska_x.png");

  auto aifs = request_for(ModelId::Aifs);
  // Both optional tokens follow the product slug in a fixed order, first the cleaned run suffix,
  // then the ensemble token, giving "_my_run_2" and then "_m4".
  aifs.output_suffix = "  My Run #2 ";
  aifs.earth2_ensemble = Earth2EnsembleSelector::member(4);
  EXPECT_EQ(direct_output_file_name(aifs, 0, "x"), "corvane_aifs_D_0z_f003_alaska_x_my_run_2_m4.png");
  aifs.earth2_ensemble = Earth2EnsembleSelector::statistic(Earth2EnsembleStat::P90);
  // With the suffix reset, its underscore goes too, so the statistic token follows the slug after
  // a single separator.
  aifs.output_suffix.reset();
  EXPECT_EQ(direct_output_file_name(aifs, 0, "x"), "corvane_aifs_D_0z_f003_alaska_x_p90.png");
}

TEST(DirectRenderNames, OutputSuffixSlugs) {
  // Expected rule: trim outer whitespace, lower-case, turn each run of other characters into one
  // underscore, strip separators at the ends, then prefix "_". In "  My Run #2 " the space and "#"
  // before the 2 merge into one underscore. Blank input yields no suffix, but input that is merely
  // stripped away, such as "###", still leaves the bare "_". The no-break space is two bytes and
  // becomes one underscore; its literal is split because "b" would otherwise be read as another
  // hex digit.
  const struct {
    std::optional<std::string> in;
    const char* out;
  } cases[] = {
      {std::nullopt, ""},
      {"", ""},
      {"   ", ""},
      {"  My Run #2 ", "_my_run_2"},
      {"###", "_"},
      {"a.b-c_D", "_a.b-c_d"},
      {"--x--", "_x"},
      {"é", "_"},
      {"a\xc2\xa0"
       "b",
       "_a_b"},
      {"._-", "_"},
  };
  // The fallback label tells an absent suffix from an empty one in a failure message.
  for (const auto& c : cases) EXPECT_EQ(direct_output_name_suffix(c.in), c.out) << c.in.value_or("<none>");
}

TEST(DirectRenderTitles, EnsembleStatisticAndDatasetLabels) {
  auto aifs = request_for(ModelId::Aifs);
  // Without a selector the title stays bare. An explicit deterministic selector, checked last in
  // this group, does add a label, so the two states are not interchangeable.
  EXPECT_EQ(direct_title_for_request(aifs, std::nullopt, "T"), "T");
  aifs.earth2_ensemble = Earth2EnsembleSelector::statistic(Earth2EnsembleStat::Mean);
  EXPECT_EQ(direct_title_for_request(aifs, std::nullopt, "T"), "T (ensemble mean)");
  aifs.earth2_ensemble = Earth2EnsembleSelector::member(7);
  EXPECT_EQ(direct_title_for_request(aifs, std::nullopt, "T"), "T (member 7)");
  aifs.earth2_ensemble = Earth2EnsembleSelector::deterministic();
  EXPECT_EQ(direct_title_for_request(aifs, std::nullopt, "T"), "T (deterministic)");

  // Native statistic labels: the model name is not repeated, an existing label is kept.
  auto hrrr = request_for(ModelId::Hrrr);
  EXPECT_EQ(direct_title_for_request(hrrr, "max", "HRRR X"), "HRRR Max X");
  EXPECT_EQ(direct_title_for_request(hrrr, "max", "HRRR Max X"), "HRRR Max X");
  // A title that lacks the model name gets both the name and the statistic in front.
  EXPECT_EQ(direct_title_for_request(hrrr, "max", "Gusts"), "HRRR Max Gusts");
  // "sfc" names no statistic, so the title passes through unchanged.
  EXPECT_EQ(direct_title_for_request(hrrr, "sfc", "Gusts"), "Gusts");
  // The override is applied before the statistic is looked up: "sfc" becomes "mean" and now yields
  // a label. The next check shows the override also counts when no product is passed.
  hrrr.product_overrides = {{"sfc", "mean"}};
  EXPECT_EQ(direct_title_for_request(hrrr, "sfc", "Gusts"), "HRRR Mean Gusts");
  EXPECT_EQ(direct_title_for_request(hrrr, std::nullopt, "Gusts"), "HRRR Mean Gusts");
  auto ak = request_for(ModelId::HrrrAk);
  EXPECT_EQ(direct_title_for_request(ak, "std", "T"), "HRRR AK Std Dev T");

  // WRF: a dataset token unless the data is a local WRF NetCDF file.
  auto wrf = request_for(ModelId::WrfGdex);
  // A product without a dataset prefix falls back to d612005; with a prefix, the token is the part
  // before the underscore.
  EXPECT_EQ(direct_title_for_request(wrf, "wrf2d", "T"), "T (d612005)");
  EXPECT_EQ(direct_title_for_request(wrf, "d559000_wrf2d", "T"), "T (d559000)");
  // The override wins over the product passed in, and the token stops at the hyphen, so
  // "d123456-x" gives d123456.
  wrf.product_overrides = {{"wrf2d", "d123456-x"}};
  EXPECT_EQ(direct_title_for_request(wrf, "wrf2d", "T"), "T (d123456)");
  // The override is still set here, so it is the right subtitle alone that removes the token.
  wrf.subtitle_right = "Source: Local WRF NetCDF file";
  EXPECT_EQ(direct_title_for_request(wrf, "wrf2d", "T"), "T");
}

TEST(DirectRenderTitles, TitleSuffixAndSubtitles) {
  auto r = request_for(ModelId::Hrrr);
  r.lane_settings.presentation.title_suffix = "beta";
  const std::string plain = direct_title_for_request(r, std::nullopt, "T");
  // The exact form of the suffix is left open: the title must change yet still begin with the
  // original text.
  EXPECT_NE(plain, "T");
  EXPECT_TRUE(plain.starts_with("T")) << plain;

  // The valid time is computed, so a real date is needed: 07/03 00Z plus 28 hours is 07/04 04Z.
  r.date_yyyymmdd = "20260703";
  r.forecast_hour = 28;
  EXPECT_EQ(direct_left_subtitle(r, 0), "Init 07/03 00Z | F028 | Valid 07/04 04Z | HRRR");
  // A bucket of precipitation names its hours; the map is valid at the hour asked for.
  EXPECT_EQ(direct_accumulation_subtitle(r, 0, {22, 28}), "Init 07/03 00Z | F022-F028 | Valid 07/04 04Z | HRRR");
  r.forecast_hour = 6;
  EXPECT_NE(direct_left_subtitle(r, 0).find("| F006 |"), std::string::npos);
  EXPECT_EQ(direct_right_subtitle(r, corvane_core::SourceId::Nomads), "source: nomads");
  // A subtitle that is set but empty replaces the generated text; it does not fall back to it.
  r.subtitle_left = "";
  r.subtitle_right = "mine";
  EXPECT_EQ(direct_left_subtitle(r, 0), "");
  EXPECT_EQ(direct_right_subtitle(r, corvane_core::SourceId::Nomads), "mine");
}

TEST(DirectRenderComposites, PanelLayouts) {
  // Panel sizes scale from the 1600 by 900 figures and are rounded: 420 * 1100 / 1600 = 288.75
  // gives 289, and 320 * 850 / 900 = 302.2 gives 302. The band follows the height (64 becomes 60).
  // The image is columns * panel width by rows * panel height plus one band, as in 2 * 415 + 70 =
  // 900. A requested width of 1 rounds to zero-width panels, and a layout is still returned.
  const struct {
    const char* slug;
    std::uint32_t w, h;
    DirectCompositeLayout want;
    std::uint32_t image_w, image_h;
  } cases[] = {
      {"cloud_cover_levels", 1600, 900, {1, 3, 420, 320, 64}, 1260, 384},
      {"precipitation_type", 1600, 900, {2, 2, 600, 415, 70}, 1200, 900},
      {"cloud_cover_levels", 1100, 850, {1, 3, 289, 302, 60}, 867, 362},
      {"cloud_cover_levels", 1, 900, {1, 3, 0, 320, 64}, 0, 384},
  };
  for (const auto& c : cases) {
    const auto got = direct_composite_layout(c.slug, c.w, c.h);
    // Must be an ASSERT, since the lines below dereference the optional.
    ASSERT_TRUE(got.has_value()) << c.slug;
    EXPECT_EQ(got->rows, c.want.rows);
    EXPECT_EQ(got->columns, c.want.columns);
    EXPECT_EQ(got->panel_width, c.want.panel_width) << c.slug << " " << c.w;
    EXPECT_EQ(got->panel_height, c.want.panel_height) << c.slug << " " << c.h;
    EXPECT_EQ(got->band_height, c.want.band_height);
    EXPECT_EQ(got->image_width(), c.image_w);
    EXPECT_EQ(got->image_height(), c.image_h);
  }
  // An ordinary product has no layout, which is how a caller can tell it from a panel composite.
  EXPECT_FALSE(direct_composite_layout("2m_temperature", 1600, 900).has_value());
  EXPECT_EQ(direct_source_route("precipitation_type"), "direct_native_composite_exact");
  EXPECT_EQ(direct_source_route("cloud_cover_levels"), "direct_native_composite_exact");
  EXPECT_EQ(direct_source_route("composite_reflectivity_uh"), "direct_native_composite_exact");
  EXPECT_EQ(direct_source_route("2m_temperature"), "direct_native_exact");
}

// The one domain-folder rule, asked by every lane (the direct lane through its own name for it); the
// request entry asks it too (tests/cpp/python/test_render_maps_plan.cpp).
TEST(DirectRenderNames, DomainSlugSafety) {
  // These two strings pin the length limit from both sides: 100 bytes pass, 101 do not.
  const std::string longest(100, 'a');
  const std::string too_long(101, 'a');
  // The slug is a std::string built with an explicit length so that the embedded NUL survives; a
  // plain C string would end at "a" and pass. A single inner dot is accepted, but a leading dot, a
  // double dot and either slash are refused. The "s\xc3\xbc" literal is split because "d" is a hex
  // digit.
  const struct {
    std::string slug;
    bool safe;
  } cases[] = {
      {"conus", true},
      {"south_texas", true},
      {"alaska", true},
      {"box_150_-130", true},
      {"a.b", true},
      {"s\xc3\xbc" "dtirol", true},  // letters of any script are kept
      {"\xe6\x9d\xb1\xe4\xba\xac", true},
      {longest, true},
      {"", false},
      {".", false},
      {"..", false},
      {"...", false},
      {".hidden", false},
      {"a..b", false},
      {"a/b", false},
      {"/", false},
      {"a\\b", false},
      {"\\", false},
      {std::string("a\0b", 3), false},
      {too_long, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_safe_domain_slug(c.slug), c.safe) << c.slug;
    // Both names are checked on the same slug, so the direct lane's version cannot drift from the
    // shared rule.
    EXPECT_EQ(is_safe_direct_domain_slug(c.slug), c.safe) << c.slug;
  }
}

}  // namespace
}  // namespace corvane_products::direct
