/*
 * Checks the per-model answers of several product functions against one hand-written table with a
 * row for each model. The rows hold short codes, which two helpers expand into the full lists of
 * fetch patterns. One loop compares fetch patterns, the shared domain, derived recipes and
 * windowed products; another compares the stored facts and the hours needed to sum precipitation
 * windows. A new model needs a row here before the file compiles.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/ids.hpp"
#include "products/capabilities.hpp"
#include "products/derived/derived_catalogue.hpp"
#include "products/hour/non_ecape.hpp"
#include "products/runtime/fetch_patterns.hpp"
#include "products/runtime/model_facts.hpp"
#include "products/windowed/windowed_batch.hpp"

namespace corvane_products {
namespace {

using corvane_core::CanonicalBundleDescriptor;
using corvane_core::ModelId;
using Patterns = std::vector<std::string>;

// Codes for the surface pattern lists: none, the basic list, or the basic list with dewpoint and
// relative humidity added.
enum class Surface { None, Hrrr, Moist };
enum class Pressure { None, Rh, Hrrr, Rrfs };

// One model's expected answers. The table fills it by position, so changing the order of the
// members changes the meaning of every row.
struct Expected {
  ModelId model;
  // Compared with the stored fact for every model, and with the windowed product list for every
  // model but Hrrr.
  bool qpf_total;
  std::string shared_domain;  // "first": the first requested domain
  Surface surface;
  Pressure pressure;
  bool derived;
  bool ratios;                          // the entraining/native CAPE ratio recipes are offered
  // Empty means that windows are never summed from accumulations. Otherwise the hour itself is
  // still allowed: 120 admits hour 120 and refuses 121.
  std::optional<std::uint16_t> apcp;  // hourly windows summed from accumulations through this hour
};

// What each model answered before its facts were gathered into one table.
constexpr bool Q = true, D = true, n = false;
// The largest 16-bit value, so a comparison of any forecast hour with it passes and the row has no
// limit in practice.
constexpr std::uint16_t kAny = 65535;
constexpr std::optional<std::uint16_t> none;
const Expected kRows[] = {
    {ModelId::Hrrr, n, "conus_source", Surface::Hrrr, Pressure::Hrrr, D, D, kAny},
    {ModelId::HrrrAk, Q, "alaska_source", Surface::Hrrr, Pressure::Hrrr, D, D, kAny},
    {ModelId::Gfs, Q, "global_source", Surface::Moist, Pressure::Rh, D, D, 120},
    {ModelId::Gdas, Q, "global_source", Surface::Moist, Pressure::Rh, D, D, 120},
    {ModelId::Gefs, Q, "global_source", Surface::Moist, Pressure::Rh, D, D, none},
    {ModelId::Aigfs, Q, "global_source", Surface::Moist, Pressure::Rh, D, D, 120},
    {ModelId::Aigefs, Q, "global_source", Surface::Moist, Pressure::Rh, D, D, none},
    {ModelId::Hgefs, n, "first", Surface::None, Pressure::None, D, D, none},
    {ModelId::EcmwfOpenData, n, "global_source", Surface::None, Pressure::None, D, D, none},
    {ModelId::Aifs, n, "global_source", Surface::None, Pressure::None, D, n, none},
    {ModelId::Rap, Q, "conus_source", Surface::Moist, Pressure::None, D, D, kAny},
    {ModelId::Nam, Q, "conus_source", Surface::Moist, Pressure::Rh, D, D, none},
    {ModelId::Hiresw, Q, "conus_source", Surface::Moist, Pressure::Rh, D, D, none},
    {ModelId::Href, n, "first", Surface::None, Pressure::None, n, n, none},
    {ModelId::Sref, Q, "first", Surface::Moist, Pressure::Rh, D, D, none},
    {ModelId::Rtma, n, "first", Surface::Moist, Pressure::None, n, n, none},
    {ModelId::Urma, n, "first", Surface::Moist, Pressure::None, n, n, none},
    {ModelId::Nbm, Q, "conus_source", Surface::Moist, Pressure::None, n, n, none},
    {ModelId::RrfsA, Q, "conus_source", Surface::Moist, Pressure::Rrfs, D, D, none},
    {ModelId::RrfsPublic, n, "conus_source", Surface::None, Pressure::None, D, D, none},
    {ModelId::Refs, n, "first", Surface::None, Pressure::None, n, n, none},
    {ModelId::RrfsFireWx, n, "conus_source", Surface::None, Pressure::None, D, D, none},
    {ModelId::WrfGdex, n, "first", Surface::None, Pressure::None, D, D, none},
};
// Stops the build when a model is added without a row. It counts rows only, so a model entered
// twice could hide one left out.
static_assert(std::size(kRows) == corvane_core::kModelCount);

// The lists are compared as vectors, so the order of the patterns matters as well as their
// presence.
Patterns surface_patterns(Surface s) {
  const Patterns hrrr = {"PRES:surface",          "HGT:surface",           "GP:surface",
                         "TMP:2 m above ground",  "SPFH:2 m above ground", "UGRD:10 m above ground",
                         "VGRD:10 m above ground"};
  switch (s) {
    case Surface::None:
      return {};
    case Surface::Hrrr:
      return hrrr;
    case Surface::Moist: {
      Patterns out = hrrr;
      out.insert(out.end(), {"DPT:2 m above ground", "RH:2 m above ground"});
      return out;
    }
  }
  // Reached only by a value outside the enumeration; it keeps the function from ending without a
  // result.
  return {};
}

Patterns pressure_patterns(Pressure p) {
  switch (p) {
    case Pressure::None:
      return {};
    case Pressure::Rh:
      return {"HGT", "TMP", "RH", "UGRD", "VGRD"};
    case Pressure::Hrrr:
      return {"HGT", "TMP", "SPFH", "UGRD", "VGRD", "VVEL", "ABSV", "CLWMR", "CIMIXR", "ICMR", "RWMR", "SNMR", "GRLE"};
    case Pressure::Rrfs:
      return {"HGT", "GP", "TMP", "SPFH", "DPT", "RH", "UGRD", "VGRD"};
  }
  return {};
}

TEST(ModelFacts, EveryModelAnswersAsBefore) {
  // The only requested domain. Rows that expect "first" get this one back, while the others get a
  // source domain of their own whatever was requested.
  const DomainSpec first{"first", -100.0, -90.0, 30.0, 40.0};
  for (const Expected& row : kRows) {
    const std::string_view name = corvane_core::slug(row.model);
    EXPECT_EQ(bundle_fetch_variable_patterns(row.model, CanonicalBundleDescriptor::SurfaceAnalysis, "sfc"),
              surface_patterns(row.surface))
        << name;
    EXPECT_EQ(bundle_fetch_variable_patterns(row.model, CanonicalBundleDescriptor::PressureAnalysis, "prs"),
              pressure_patterns(row.pressure))
        << name;
    EXPECT_EQ(non_ecape::shared_domain_for(row.model, std::span(&first, 1)).slug, row.shared_domain) << name;
    const auto recipes = derived::supported_derived_recipe_slugs(row.model);
    EXPECT_EQ(recipes.empty(), !row.derived) << name;
    // Expects exactly one entry, so a recipe listed twice fails just as a missing one does.
    EXPECT_EQ(std::ranges::count(recipes, "mu_ecape_native_cape_ratio"), row.ratios ? 1 : 0) << name;
    const auto windowed = windowed_products_for_model(row.model);
    // The Hrrr list is not compared here; its qpf_total fact is still checked in the loop below.
    if (row.model != ModelId::Hrrr) {
      EXPECT_EQ(windowed, row.qpf_total ? Patterns{"qpf_total"} : Patterns{}) << name;
    }
  }
  // This model answers with the first requested domain, so with no request at all the slug has to
  // come back empty.
  EXPECT_TRUE(non_ecape::shared_domain_for(ModelId::WrfGdex, {}).slug.empty());
  ASSERT_EQ(all_model_facts().size(), corvane_core::kModelCount);
  // Hourly precipitation windows summed from the run's accumulations, at and past the last hour allowed.
  windowed::ApcpDecodeMap decodes;
  // Every hour asked about below has a decode ready, so a result of no hours comes from the
  // model's limit and not from missing data.
  for (const std::uint16_t fh : {6, 120, 121}) decodes[fh] = windowed::HrrrApcpDecode{{{1, {0.0}}}};
  const windowed::HrrrWindowedProduct qpf6[] = {windowed::HrrrWindowedProduct::Qpf6h};
  for (const Expected& row : kRows) {
    EXPECT_EQ(model_facts(row.model).qpf_total, row.qpf_total) << corvane_core::slug(row.model);
    for (const std::uint16_t fh : {6, 120, 121}) {
      // Gfs, with a limit of 120, expects five hours at 6 and at 120 but none at 121. Hrrr, with
      // no practical limit, expects five at 121 too, and Gefs, with an empty limit, expects none
      // anywhere.
      const bool summed = row.apcp.has_value() && fh <= *row.apcp;
      EXPECT_EQ(windowed::apcp_fallback_hours(qpf6, fh, row.model, decodes).size(), summed ? 5u : 0u)
          << corvane_core::slug(row.model) << " at " << fh;
    }
  }
}

}  // namespace
}  // namespace corvane_products
