/*
 * Holds the fixed table of forecast models and answers questions from it. Small constant arrays of
 * cycle hours, ranked sources, forecast-hour schedules and capability flags are built first, and
 * one catalogue row per model ties them together with its product names and its URL and planning
 * functions. The query functions index that table by the numeric value of the model id, so row
 * order is part of the contract. Schedules are resolved by taking the first rule that accepts the
 * cycle hour, and selectors are checked against the capability flags. The tables are compile-time
 * constants, so there is no mutable state here and no initialisation order to respect.
 */
#include "models/catalogue.hpp"

#include <array>

#include "models/model_rules.hpp"
#include "models/product_words.hpp"

namespace corvane_models {

namespace {

using M = ModelId;
using S = SourceId;
using RF = RuntimeFamily;
using EM = EnsembleMode;

constexpr std::array<std::uint8_t, 24> kHourly = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                                  12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23};
// Shared by the rows that start a run every six hours. These are cycle hours, not forecast hours;
// kSynopticCycles further down holds the same four hours as a bit mask for use in schedule rules.
constexpr std::array<std::uint8_t, 4> kSynoptic = {0, 6, 12, 18};
constexpr std::array<std::uint8_t, 2> kTwiceDaily = {0, 12};
// Every six hours like kSynoptic, but shifted by three. Not to be confused with kSrefHours3 below,
// which lists forecast hours.
constexpr std::array<std::uint8_t, 4> kSrefHours = {3, 9, 15, 21};
constexpr std::array<std::uint8_t, 8> kThreeHourly = {0, 3, 6, 9, 12, 15, 18, 21};

constexpr std::string_view kOperationalNomads = "Operational NOMADS feed";
constexpr std::string_view kOperationalNomadsGrib2 = "Operational NOMADS GRIB2 feed";
constexpr std::string_view kNoaaS3 = "NOAA public S3 open-data archive";

// The second value is the priority that source_priority_rank returns. Both HRRR rows, CONUS and
// Alaska, share this list, so an edit here changes both.
constexpr std::array<SourceCatalogEntry, 4> kHrrrSources = {{
    {S::Nomads, 1, true, 48, kOperationalNomads},
    {S::Aws, 2, true, std::nullopt, "AWS open data archive"},
    {S::Google, 3, true, std::nullopt, "Google mirror"},
    {S::Azure, 4, false, std::nullopt, "Azure mirror without .idx coverage"},
}};
constexpr std::array<SourceCatalogEntry, 4> kGfsSources = {{
    {S::Nomads, 1, true, 48, kOperationalNomads},
    {S::Aws, 2, true, std::nullopt, "AWS open data archive"},
    {S::Google, 3, true, std::nullopt, "Google mirror"},
    {S::Ncei, 4, false, std::nullopt, "Historical NCEI archive"},
}};
// gdas, rap, nam, nbm
constexpr std::array<SourceCatalogEntry, 2> kNomadsAwsSources = {{
    {S::Nomads, 1, true, 72, kOperationalNomadsGrib2},
    {S::Aws, 2, true, std::nullopt, kNoaaS3},
}};
constexpr std::array<SourceCatalogEntry, 2> kGefsSources = {{
    {S::Nomads, 1, true, 48, "Operational NOAA GEFS feed"},
    {S::Aws, 2, true, std::nullopt, "NOAA GEFS AWS open-data archive"},
}};
// Shared by eight rows, from the AI models to the RTMA and URMA analyses. Giving one of them a
// second source calls for a separate array rather than an extra entry here.
constexpr std::array<SourceCatalogEntry, 1> kNomadsOnlySources = {{
    {S::Nomads, 1, true, 72, kOperationalNomadsGrib2},
}};
constexpr std::array<SourceCatalogEntry, 1> kEcmwfSources = {{
    {S::Ecmwf, 1, false, std::nullopt, "ECMWF open data"},
}};
// The feed comes before the two local archives, so source_priority_rank gives 1 for Ecmwf, 2 for
// AifsInference and 3 for Earth2Archive.
constexpr std::array<SourceCatalogEntry, 3> kAifsSources = {{
    {S::Ecmwf, 1, false, std::nullopt, "ECMWF AIFS Single v2 open-data GRIB2 feed"},
    {S::AifsInference, 2, false, std::nullopt,
     "Local NetCDF archive disseminated by an active AIFS-v2 inference harness"},
    {S::Earth2Archive, 3, false, std::nullopt,
     "Legacy local NetCDF archive name for Earth2Studio or older inference harnesses"},
}};
constexpr std::array<SourceCatalogEntry, 1> kRrfsASources = {{
    {S::Aws, 1, true, std::nullopt, "NOAA RRFS AWS bucket"},
}};
constexpr std::array<SourceCatalogEntry, 1> kRrfsPublicSources = {{
    {S::Aws, 1, true, std::nullopt, "NOAA RRFS public prototype AWS bucket"},
}};
constexpr std::array<SourceCatalogEntry, 1> kRefsSources = {{
    {S::Aws, 1, true, std::nullopt, "NOAA REFS ensemble post-processing AWS bucket"},
}};
constexpr std::array<SourceCatalogEntry, 1> kRrfsFireWxSources = {{
    {S::Aws, 1, true, std::nullopt, "NOAA RRFS public fire-weather nest AWS bucket"},
}};
constexpr std::array<SourceCatalogEntry, 1> kWrfSources = {{
    {S::Gdex, 1, false, std::nullopt, "UCAR GDEX THREDDS fileServer"},
}};

// Forecast-hour schedules.
constexpr std::uint32_t cycles_mask(std::initializer_list<unsigned> hours) {
  // Bit h stands for cycle hour h. For {0, 6, 12, 18} the result is 1 + 64 + 4096 + 262144 =
  // 266305. The hours must stay below 24, because HourRule::holds does not look at higher bits.
  std::uint32_t mask = 0;
  for (unsigned h : hours) mask |= 1u << h;
  return mask;
}
constexpr std::uint32_t kSynopticCycles = cycles_mask({0, 6, 12, 18});

// A stretch reads first hour, last hour, step, with both ends included, so this one expands to 49
// hours.
constexpr std::array<HourStretch, 1> kHrrrLong = {{{0, 48, 1}}};
constexpr std::array<HourStretch, 1> kHrrrShort = {{{0, 18, 1}}};
// Order matters because the first rule that holds wins. Cycle 18 satisfies 18 % 6 == 0 and gets
// hours 0 to 48; cycle 19 fails that test and falls to the second rule with hours 0 to 18. With
// the rules swapped, the catch-all would hide the long runs.
constexpr std::array<HourRule, 2> kHrrrSchedule = {{{0, kHrrrLong, 6}, {kEveryCycle, kHrrrShort}}};
// The second stretch starts at 123 rather than 120 because the first one already includes 120, and
// the expansion does not remove duplicates. The total is 121 hourly plus 88 three-hourly entries,
// 209 in all.
constexpr std::array<HourStretch, 2> kGfsHours = {{{0, 120, 1}, {123, 384, 3}}};
constexpr std::array<HourRule, 1> kGfsSchedule = {{{kEveryCycle, kGfsHours}}};
constexpr std::array<HourStretch, 1> kGdasHours = {{{0, 9, 1}}};
constexpr std::array<HourRule, 1> kGdasSchedule = {{{kEveryCycle, kGdasHours}}};
// Three-hourly to 240, then six-hourly from 246, so the boundary hour appears once: 81 + 24 = 105
// entries.
constexpr std::array<HourStretch, 2> kGefsHours = {{{0, 240, 3}, {246, 384, 6}}};
constexpr std::array<HourRule, 1> kGefsSchedule = {{{kEveryCycle, kGefsHours}}};
constexpr std::array<HourStretch, 1> kSixHourly384 = {{{0, 384, 6}}};
constexpr std::array<HourRule, 1> kAigfsSchedule = {{{kEveryCycle, kSixHourly384}}};
constexpr std::array<HourStretch, 1> kSixHourly240 = {{{0, 240, 6}}};
constexpr std::array<HourRule, 1> kHgefsSchedule = {{{kEveryCycle, kSixHourly240}}};
constexpr std::array<HourStretch, 2> kEcmwfLong = {{{0, 144, 3}, {150, 360, 6}}};
constexpr std::array<HourStretch, 1> kEcmwfShort = {{{0, 144, 3}}};
// There is no catch-all rule here. Cycles 0 and 12 run to 360, cycles 6 and 18 stop at 144, and
// another cycle hour such as 3 matches nothing, which gives an empty hour list.
constexpr std::array<HourRule, 2> kEcmwfSchedule = {
    {{cycles_mask({0, 12}), kEcmwfLong}, {cycles_mask({6, 18}), kEcmwfShort}}};
// Expands to 7309 entries. The end value must stay at or below 65535, since append_range narrows
// each hour to 16 bits.
constexpr std::array<HourStretch, 1> kAifsHours = {{{0, 43848, 6}}};
// Limited to the four synoptic cycles, so an off-cycle hour yields an empty list instead of the
// full range.
constexpr std::array<HourRule, 1> kAifsSchedule = {{{kSynopticCycles, kAifsHours}}};
constexpr std::array<HourStretch, 1> kRapLong = {{{0, 51, 1}}};
constexpr std::array<HourStretch, 1> kRapShort = {{{0, 21, 1}}};
// The long rule must come first, as the second accepts any cycle. Cycle 9 gets hours 0 to 51,
// cycle 10 gets hours 0 to 21.
constexpr std::array<HourRule, 2> kRapSchedule = {
    {{cycles_mask({3, 9, 15, 21}), kRapLong}, {kEveryCycle, kRapShort}}};
// Hourly to 36, then every third hour from 39, which gives 37 + 16 = 53 entries with no repeat at
// the join.
constexpr std::array<HourStretch, 2> kNamHours = {{{0, 36, 1}, {39, 84, 3}}};
constexpr std::array<HourRule, 1> kNamSchedule = {{{kEveryCycle, kNamHours}}};
constexpr std::array<HourStretch, 1> kHourly0To48 = {{{0, 48, 1}}};
constexpr std::array<HourRule, 1> kHireswSchedule = {{{kEveryCycle, kHourly0To48}}};
// Starts at 1, so forecast hour 0 is not offered for this schedule. The NBM and REFS schedules
// below begin at 1 as well.
constexpr std::array<HourStretch, 1> kHourly1To48 = {{{1, 48, 1}}};
constexpr std::array<HourRule, 1> kHrefSchedule = {{{kEveryCycle, kHourly1To48}}};
constexpr std::array<HourStretch, 1> kSrefHours3 = {{{0, 87, 3}}};
constexpr std::array<HourRule, 1> kSrefSchedule = {{{kEveryCycle, kSrefHours3}}};
// One entry, hour 0. The step is still 1 because append_range adds it before testing the end; a
// step of 0 would never leave the loop.
constexpr std::array<HourStretch, 1> kAnalysisOnly = {{{0, 0, 1}}};
constexpr std::array<HourRule, 1> kAnalysisSchedule = {{{kEveryCycle, kAnalysisOnly}}};
constexpr std::array<HourStretch, 1> kNbmHours = {{{1, 264, 1}}};
constexpr std::array<HourRule, 1> kNbmSchedule = {{{kEveryCycle, kNbmHours}}};
constexpr std::array<HourStretch, 1> kHourly0To60 = {{{0, 60, 1}}};
constexpr std::array<HourRule, 1> kRrfsSchedule = {{{kEveryCycle, kHourly0To60}}};
constexpr std::array<HourStretch, 1> kHourly1To60 = {{{1, 60, 1}}};
constexpr std::array<HourRule, 1> kRefsSchedule = {{{kEveryCycle, kHourly1To60}}};
constexpr std::array<HourStretch, 1> kHourly0To36 = {{{0, 36, 1}}};
constexpr std::array<HourRule, 1> kFireWxSchedule = {{{kEveryCycle, kHourly0To36}}};
constexpr std::array<HourStretch, 1> kHourly0To23 = {{{0, 23, 1}}};
constexpr std::array<HourRule, 1> kWrfSchedule = {{{kEveryCycle, kHourly0To23}}};

// Statistical products a model's files offer (bit k for FieldProduct::Kind k).
using PK = corvane_core::FieldProduct::Kind;
constexpr std::uint8_t products_mask(std::initializer_list<PK> kinds) {
  // The mask has eight bits, so a kind with a numeric value of 8 or more would be cut off by the
  // cast without an error. Adding kinds past that point means widening this type and the products
  // field together.
  std::uint8_t mask = 0;
  for (PK k : kinds) mask = static_cast<std::uint8_t>(mask | (1u << static_cast<unsigned>(k)));
  return mask;
}
// Models with this mask accept a selector only when its product kind is Default; a request for a
// mean, spread or probability stops at the first gate of selector_supported_for_model.
constexpr std::uint8_t kPlain = products_mask({PK::Default});

//                                  products                  isobaric cat.precip reflect. UH    hrrr_nat lsm
constexpr ModelCapabilities kHrrrCaps{kPlain, true, true, true, true, true, false};
// The flags are positional booleans in the column order given above, so two swapped values still
// compile and silently change which selectors are accepted.
constexpr ModelCapabilities kGlobalCaps{kPlain, true, true, false, false, false, false};  // gfs, gdas
constexpr ModelCapabilities kPlainCaps{kPlain, true, false, false, false, false, false};
constexpr ModelCapabilities kGefsCaps{
    products_mask({PK::Default, PK::EnsembleMean, PK::EnsembleStandardDeviation, PK::EnsembleSpread}),
    true,
    false,
    false,
    false,
    false,
    false};
// EnsembleMean is not in this mask, so a selector that names that kind explicitly is refused for
// the AIGEFS and HGEFS rows, while Default, standard deviation and spread pass.
constexpr ModelCapabilities kEnsStatCaps{
    products_mask({PK::Default, PK::EnsembleStandardDeviation, PK::EnsembleSpread}),
    true,
    false,
    false,
    false,
    false,
    false};
// The one capability set with the land-sea mask flag on. The AIFS row uses kPlainCaps instead, so
// LandSeaMask is accepted for EcmwfOpenData and refused for Aifs.
constexpr ModelCapabilities kEcmwfCaps{kPlain, true, false, false, false, false, true};
// Default is left out on purpose of the mask's meaning: a plain selector fails for HREF, and
// callers have to name the mean, spread or probability kind.
constexpr ModelCapabilities kHrefCaps{products_mask({PK::EnsembleMean, PK::EnsembleSpread, PK::Probability}),
                                      true,
                                      false,
                                      false,
                                      true,
                                      false,
                                      false};
constexpr ModelCapabilities kSrefCaps{
    products_mask({PK::Default, PK::Probability}), true, false, false, false, false, false};
// With the isobaric flag off, pressure-level selectors are refused for the surface analyses, while
// the 2 m and 10 m fields still pass because they need no flag.
constexpr ModelCapabilities kAnalysisCaps{kPlain, false, false, false, false, false, false};
// All eight product bits are set, so the product gate lets through any kind numbered 0 to 7. The
// level and field gate still applies, and isobaric levels are refused.
constexpr ModelCapabilities kNbmCaps{0xFF, false, false, false, false, false, false};
constexpr ModelCapabilities kRrfsCaps{kPlain, true, true, true, true, false, false};
constexpr ModelCapabilities kRefsCaps{
    products_mask({PK::Default, PK::EnsembleMean, PK::EnsembleSpread, PK::Probability}),
    true,
    false,
    true,
    true,
    false,
    false};
constexpr ModelCapabilities kWrfCaps{kPlain, true, false, true, true, false, false};

// Bundle file families: surface, pressure, native.
constexpr BundleProducts bundles_of(std::string_view product) {
  // For models whose three bundle families live in the same file product. Rows with separate files
  // spell out the three names in the order surface, pressure, native.
  return {product, product, product};
}

namespace mr = model_rules;
namespace pw = product_words;

// Row i must describe the model whose ModelId has numeric value i, because model_catalog_entry
// indexes without comparing ids. Inserting a model means adding its enumerator and its row at the
// same position and keeping kModelCount in step: too many rows fail to compile, but a missing one
// leaves an empty row at the end. The rows refer to the arrays above, which therefore need static
// storage. The default product and the bundle names are independent; RrfsA defaults to prs-conus
// while its bundles use the na files.
constexpr std::array<ModelCatalogEntry, corvane_core::kModelCount> kCatalog = {{
    {M::Hrrr,
     "HRRR 3 km CONUS rapid-refresh forecast",
     "sfc",
     kHourly,
     48,
     kHrrrSources,
     RF::Grib2Forecast,
     EM::Deterministic,
     kHrrrSchedule,
     kHrrrCaps,
     {"sfc", "prs", "nat"},
     pw::kHrrrWords,
     mr::hrrr_url,
     mr::hrrr_plan},
    {M::HrrrAk,
     "HRRR Alaska rapid-refresh forecast",
     "sfc",
     kHourly,
     48,
     kHrrrSources,
     RF::Grib2Forecast,
     EM::Deterministic,
     kHrrrSchedule,
     kHrrrCaps,
     {"sfc", "prs", "nat"},
     pw::kHrrrWords,
     mr::hrrr_url,
     mr::hrrr_plan},
    {M::Gfs, "GFS global 0.25 degree atmospheric grid", "pgrb2.0p25", kSynoptic, 384, kGfsSources,
     RF::Grib2Forecast, EM::Deterministic, kGfsSchedule, kGlobalCaps, bundles_of("pgrb2.0p25"), pw::kGfsWords,
     mr::gfs_url, mr::global_plan},
    {M::Gdas, "GDAS global data-assimilation analysis/forecast grids", "pgrb2.0p25", kSynoptic, 9,
     kNomadsAwsSources, RF::Grib2Forecast, EM::Deterministic, kGdasSchedule, kGlobalCaps,
     bundles_of("pgrb2.0p25"), pw::kGdasWords, mr::gdas_url, mr::global_plan},
    {M::Gefs,
     "GEFS global 0.5 degree ensemble forecast",
     "pgrb2ap5/gec00",
     kSynoptic,
     384,
     kGefsSources,
     RF::Grib2Forecast,
     EM::MemberGribFiles,
     kGefsSchedule,
     kGefsCaps,
     bundles_of("pgrb2ap5/gec00"),
     {},
     mr::gefs_url,
     mr::gefs_plan},
    {M::Aigfs,
     "NOAA AI-GFS global data-driven forecast",
     "sfc",
     kSynoptic,
     384,
     kNomadsOnlySources,
     RF::Grib2Forecast,
     EM::Deterministic,
     kAigfsSchedule,
     kPlainCaps,
     {"sfc", "pres", "sfc"},
     pw::kAigfsWords,
     mr::aigfs_url,
     mr::aigfs_plan},
    {M::Aigefs,
     "NOAA AI-GEFS ensemble-stat global data-driven forecast",
     "sfc/avg",
     kSynoptic,
     384,
     kNomadsOnlySources,
     RF::Grib2Forecast,
     EM::MemberGribFiles,
     kAigfsSchedule,
     kEnsStatCaps,
     {"sfc/avg", "pres/avg", "sfc/avg"},
     {},
     mr::ensstat_url,
     mr::ensstat_plan},
    {M::Hgefs,
     "NOAA HGEFS hybrid AI/GEFS ensemble-stat global forecast",
     "sfc/avg",
     kSynoptic,
     240,
     kNomadsOnlySources,
     RF::Grib2Forecast,
     EM::MemberGribFiles,
     kHgefsSchedule,
     kEnsStatCaps,
     {"sfc/avg", "pres/avg", "sfc/avg"},
     {},
     mr::ensstat_url,
     mr::ensstat_plan},
    {M::EcmwfOpenData, "ECMWF IFS Cycle 50r1 open-data 0.25 degree feed", "oper", kSynoptic, 360,
     kEcmwfSources, RF::Grib2Forecast, EM::Deterministic, kEcmwfSchedule, kEcmwfCaps, bundles_of("oper"),
     pw::kEcmwfWords, mr::ecmwf_open_data_url, mr::ecmwf_plan, true},
    {M::Aifs, "ECMWF AIFS Single v2 open-data and Earth2Archive forecast", "oper", kSynoptic, 43848,
     kAifsSources, RF::Grib2Forecast, EM::Deterministic, kAifsSchedule, kPlainCaps, bundles_of("oper"),
     pw::kAifsWords, mr::aifs_url, mr::ecmwf_plan, true},
    {M::Rap, "RAP hourly North America forecast grids", "awp130pgrb", kHourly, 51, kNomadsAwsSources,
     RF::Grib2Forecast, EM::Deterministic, kRapSchedule, kPlainCaps, bundles_of("awp130pgrb"), pw::kRapWords,
     mr::rap_url, mr::rap_plan},
    {M::Nam,
     "NAM CONUS/North America/nest regional forecast grids",
     "awip12",
     kSynoptic,
     84,
     kNomadsAwsSources,
     RF::Grib2Forecast,
     EM::Deterministic,
     kNamSchedule,
     kPlainCaps,
     {"awip3d", "awip3d", "awip12"},
     pw::kNamWords,
     mr::nam_url,
     mr::nam_plan},
    {M::Hiresw,
     "HIRESW high-resolution regional ARW/FV3 forecast grids",
     "arw_2p5km/conus",
     kTwiceDaily,
     48,
     kNomadsOnlySources,
     RF::Grib2Forecast,
     EM::MemberGribFiles,
     kHireswSchedule,
     kPlainCaps,
     bundles_of("arw_2p5km/conus"),
     {},
     mr::hiresw_url,
     mr::hiresw_plan},
    {M::Href,
     "HREF CONUS ensemble products",
     "ensprod/conus/sprd",
     kSynoptic,
     48,
     kNomadsOnlySources,
     RF::Grib2Forecast,
     EM::MemberGribFiles,
     kHrefSchedule,
     kHrefCaps,
     bundles_of("ensprod/conus/sprd"),
     {},
     mr::href_url,
     mr::href_plan},
    {M::Sref,
     "SREF regional ensemble member/statistic forecast grids",
     "ensprod/pgrb212/mean_3hrly",
     kSrefHours,
     87,
     kNomadsOnlySources,
     RF::Grib2Forecast,
     EM::MemberGribFiles,
     kSrefSchedule,
     kSrefCaps,
     bundles_of("ensprod/pgrb212/mean_3hrly"),
     {},
     mr::sref_url,
     mr::sref_plan},
    {M::Rtma, "RTMA 2.5 km hourly surface analysis", "2dvaranl_ndfd", kHourly, 0, kNomadsOnlySources,
     RF::Grib2Forecast, EM::Deterministic, kAnalysisSchedule, kAnalysisCaps, bundles_of("2dvaranl_ndfd"),
     pw::kAnalysisWords, mr::analysis_url, mr::analysis_plan},
    {M::Urma, "URMA 2.5 km hourly surface analysis", "2dvaranl_ndfd", kHourly, 0, kNomadsOnlySources,
     RF::Grib2Forecast, EM::Deterministic, kAnalysisSchedule, kAnalysisCaps, bundles_of("2dvaranl_ndfd"),
     pw::kAnalysisWords, mr::analysis_url, mr::analysis_plan},
    {M::Nbm,
     "National Blend of Models gridded core forecast",
     "core/co",
     kHourly,
     264,
     kNomadsAwsSources,
     RF::Grib2Forecast,
     EM::Deterministic,
     kNbmSchedule,
     kNbmCaps,
     bundles_of("core/co"),
     {},
     mr::nbm_url,
     mr::nbm_plan},
    {M::RrfsA,
     "RRFS-A AWS open data feed with CONUS/NA/HI/PR variants",
     "prs-conus",
     kHourly,
     60,
     kRrfsASources,
     RF::Grib2Forecast,
     EM::Deterministic,
     kRrfsSchedule,
     kRrfsCaps,
     {"nat-na", "prs-na", "nat-na"},
     pw::kRrfsAWords,
     mr::rrfs_url,
     mr::rrfs_a_plan},
    {M::RrfsPublic,
     "RRFS public prototype 3 km CONUS deterministic forecast",
     "prs-conus",
     kThreeHourly,
     60,
     kRrfsPublicSources,
     RF::Grib2Forecast,
     EM::Deterministic,
     kRrfsSchedule,
     kRrfsCaps,
     {"2dfld-conus", "prs-conus", "prs-conus"},
     pw::kRrfsPublicWords,
     mr::rrfs_url,
     mr::rrfs_public_plan},
    {M::Refs,
     "REFS RRFS ensemble post-processed mean/spread/probability products",
     "mean-conus",
     kSynoptic,
     60,
     kRefsSources,
     RF::Grib2Forecast,
     EM::MemberGribFiles,
     kRefsSchedule,
     kRefsCaps,
     bundles_of("mean-conus"),
     {},
     mr::refs_url,
     mr::refs_plan},
    {M::RrfsFireWx,
     "RRFS public 1.5 km fire-weather nest deterministic forecast",
     "2dfld-firewx",
     kSynoptic,
     36,
     kRrfsFireWxSources,
     RF::Grib2Forecast,
     EM::Deterministic,
     kFireWxSchedule,
     kRrfsCaps,
     {"2dfld-firewx", "prs-firewx", "2dfld-firewx"},
     pw::kFireWxWords,
     mr::rrfs_url,
     mr::firewx_plan},
    {M::WrfGdex,
     "WRF NetCDF/wrfout datasets; UCAR GDEX is one supported source",
     "d612005-hist2d",
     kHourly,
     0,
     kWrfSources,
     RF::WrfNetcdfArchive,
     EM::Deterministic,
     kWrfSchedule,
     kWrfCaps,
     {"d612005-hist2d", "d612005-hist3d", "d612005-hist3d"},
     {},
     mr::wrf_url,
     mr::wrf_plan,
     true},
}};

// Appends first, first+step, ... up to and including last.
void append_range(std::vector<std::uint16_t>& out, unsigned first, unsigned last, unsigned step) {
  // The counter is a plain unsigned, so adding the step cannot wrap at 16 bits. The end is
  // included only when the step lands on it: 0 to 87 by 3 reaches 87, whereas 0 to 88 by 3 would
  // also stop at 87. The step must not be zero.
  for (unsigned h = first; h <= last; h += step) out.push_back(static_cast<std::uint16_t>(h));
}

}  // namespace

std::string_view runtime_family_text(RuntimeFamily family) {
  // No default label, so compilers that warn about unhandled enumerators can point here when a
  // family is added. The return after the switch covers values outside the enumeration.
  switch (family) {
    case RF::Grib2Forecast:
      return "grib2_forecast";
    case RF::LocalNetcdfForecast:
      return "local_netcdf_forecast";
    case RF::WrfNetcdfArchive:
      return "wrf_netcdf_archive";
  }
  return "grib2_forecast";
}

std::string_view ensemble_mode_text(EnsembleMode mode) {
  switch (mode) {
    case EM::Deterministic:
      return "deterministic";
    case EM::MemberGribFiles:
      return "member_grib_files";
    case EM::MemberDimensionNetcdf:
      return "member_dimension_netcdf";
  }
  return "deterministic";
}

std::span<const ModelCatalogEntry> model_catalog() {
  // The view refers to a constant with static storage, so callers may keep it for the life of the
  // program. Its order is the numeric order of the model ids.
  return kCatalog;
}

const ModelCatalogEntry& model_catalog_entry(ModelId model) {
  // There is no range check: the id must be a real enumerator below kModelCount. The returned
  // reference stays valid for the whole program.
  return kCatalog[static_cast<std::size_t>(model)];
}

std::uint8_t source_priority_rank(ModelId model, SourceId source) {
  // Scans the model's own list, so the same source can rank differently between models: Aws is 2
  // for Hrrr but 1 for RrfsA.
  for (const auto& entry : model_catalog_entry(model).sources) {
    if (entry.id == source) return entry.priority;
  }
  // Marks a source the model does not list, for example Ncei for Hrrr. It is larger than the
  // priorities used in the tables, so an ascending sort puts such sources last.
  return 255;
}

bool HourRule::holds(std::uint8_t cycle_hour) const {
  // A nonzero modulus takes precedence and the cycle mask is then ignored, which is why the HRRR
  // long rule can carry a mask of 0.
  if (modulus != 0) return cycle_hour % modulus == 0;
  // The catch-all accepts any cycle hour, including values of 24 and above that the mask test
  // below would refuse.
  if (cycles == kEveryCycle) return true;
  // The bound is tested before the shift, since shifting a 32-bit value by 32 or more is
  // undefined. For the mask {3, 9, 15, 21}, hour 9 finds bit 9 set and hour 10 does not.
  return cycle_hour < 24 && (cycles & (1u << cycle_hour)) != 0;
}

std::vector<std::uint16_t> supported_forecast_hours(ModelId model, std::uint8_t cycle_hour) {
  std::vector<std::uint16_t> hours;
  // Only the schedule is consulted, not the row's list of cycle hours. A GFS request for cycle 5
  // therefore still returns the full list, and a caller who cares must check the cycle separately.
  for (const HourRule& rule : model_catalog_entry(model).schedule) {
    if (!rule.holds(cycle_hour)) continue;
    // Stretches are appended in table order without sorting or merging, so the result is ascending
    // and free of duplicates only while the tables list them that way.
    for (const HourStretch& s : rule.stretches) append_range(hours, s.first, s.last, s.step);
    // Stops at the first matching rule. Without this, HRRR cycle 0 would also match the catch-all
    // and receive hours 0 to 18 a second time.
    break;
  }
  return hours;
}

bool selector_supported_for_model(const corvane_core::FieldSelector& selector, ModelId model) {
  using F = corvane_core::CanonicalField;
  using V = corvane_core::VerticalSelector::Kind;

  const ModelCapabilities& caps = model_catalog_entry(model).capabilities;

  // Gate 1: the statistical product.
  if ((caps.products & (1u << static_cast<unsigned>(selector.product.kind))) == 0) return false;

  // Gate 2: vertical placement and field.
  const F field = selector.field;
  const auto& vertical = selector.vertical;
  // Each level kind accepts its own short list of fields. True means the combination is allowed by
  // these rules and the model's flags; no file or index is consulted.
  switch (vertical.kind) {
    case V::IsobaricHpa: {
      if (!caps.isobaric) return false;
      // The value is in hectopascals and must equal a listed level exactly. Temperature at 500
      // passes for GFS, 925 does not, and dewpoint is limited to 700 and 850.
      const auto hpa = vertical.value;
      switch (field) {
        case F::GeopotentialHeight:
        case F::Temperature:
        case F::RelativeHumidity:
        case F::AbsoluteVorticity:
        case F::UWind:
        case F::VWind:
          return hpa == 200 || hpa == 250 || hpa == 300 || hpa == 500 || hpa == 700 || hpa == 850;
        case F::Dewpoint:
          return hpa == 700 || hpa == 850;
        default:
          return false;
      }
    }
    case V::Surface:
      switch (field) {
        case F::CategoricalRain:
        case F::CategoricalFreezingRain:
        case F::CategoricalIcePellets:
        case F::CategoricalSnow:
          return caps.categorical_precip;
        // These three need no capability flag, so they are accepted for any model once the product
        // gate has passed.
        case F::TotalPrecipitation:
        case F::ProbabilityOfPrecipitation:
        case F::Visibility:
          return true;
        case F::LandSeaMask:
          return caps.land_sea_mask;
        default:
          return false;
      }
    case V::MeanSeaLevel:
      return field == F::PressureReducedToMeanSeaLevel;
    case V::HeightAboveGroundMeters:
      // Exact heights in metres: 2 for temperature and moisture, 10 for wind, 8 for smoke and 1000
      // for reflectivity. Wind at 80 m, for instance, is refused for all models.
      switch (vertical.value) {
        case 2:
          return field == F::Temperature || field == F::RelativeHumidity || field == F::Dewpoint;
        case 10:
          return field == F::UWind || field == F::VWind || field == F::WindSpeed || field == F::WindGust;
        case 8:
          return field == F::SmokeMassDensity && caps.hrrr_native;
        case 1000:
          return field == F::RadarReflectivity && caps.reflectivity;
        default:
          return false;
      }
    // Updraft helicity is accepted for the 2000 to 5000 m layer alone; another layer is refused
    // even when the model has the flag.
    case V::HeightAboveGroundLayerMeters:
      return field == F::UpdraftHelicity && vertical.bottom_m() == 2000 && vertical.top_m() == 5000 &&
             caps.updraft_helicity;
    // Levels 1 and 50 are both included. The hrrr_native flag is set only in the capability set
    // shared by the two HRRR rows, so other models fail here.
    case V::HybridLevel:
      return (field == F::Pressure || field == F::SmokeMassDensity) && vertical.value >= 1 &&
             vertical.value <= 50 && caps.hrrr_native;
    // Low, middle and high cloud cover sit here too: the layer is part of the field name, not of
    // the vertical selector.
    case V::EntireAtmosphere:
      switch (field) {
        case F::TotalCloudCover:
        case F::LowCloudCover:
        case F::MiddleCloudCover:
        case F::HighCloudCover:
        case F::PrecipitableWater:
          return true;
        case F::CompositeReflectivity:
          return caps.reflectivity;
        case F::ColumnIntegratedSmoke:
          return caps.hrrr_native;
        default:
          return false;
      }
    case V::NominalTop:
      return field == F::SimulatedInfraredBrightnessTemperature && caps.hrrr_native;
  }
  // Reached when the vertical kind has no case above, so a new kind is unsupported until it gets
  // one.
  return false;
}

std::string_view default_canonical_bundle_product(ModelId model,
                                                  corvane_core::CanonicalBundleDescriptor descriptor) {
  using D = corvane_core::CanonicalBundleDescriptor;
  // The bundle names can differ from the row's default product. For Nam, surface and pressure give
  // awip3d while native gives awip12, which is also its default.
  const BundleProducts& bundles = model_catalog_entry(model).bundles;
  switch (descriptor) {
    case D::SurfaceAnalysis:
      return bundles.surface;
    case D::PressureAnalysis:
      return bundles.pressure;
    case D::NativeAnalysis:
      return bundles.native;
  }
  // Falls back to the row's default product for a descriptor outside the three families, so the
  // caller still receives a product name.
  return model_catalog_entry(model).default_product;
}

}  // namespace corvane_models
