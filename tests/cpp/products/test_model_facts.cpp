#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/ids.hpp"
#include "products/capabilities.hpp"
#include "products/derived/derived_catalogue.hpp"
#include "products/hour/non_ecape.hpp"
#include "products/runtime/fetch_patterns.hpp"
#include "products/runtime/model_facts.hpp"

namespace corvane_products {
namespace {

using corvane_core::CanonicalBundleDescriptor;
using corvane_core::ModelId;
using Patterns = std::vector<std::string>;

enum class Surface { None, Hrrr, Moist };
enum class Pressure { None, Rh, Hrrr, Rrfs };

struct Expected {
  ModelId model;
  bool qpf_total;
  std::string shared_domain;  // "first": the first requested domain
  Surface surface;
  Pressure pressure;
  bool derived;
};

// What each model answered before its facts were gathered into one table.
constexpr bool Q = true, D = true, n = false;
const Expected kRows[] = {
    {ModelId::Hrrr, n, "conus_source", Surface::Hrrr, Pressure::Hrrr, D},
    {ModelId::HrrrAk, Q, "alaska_source", Surface::Hrrr, Pressure::Hrrr, D},
    {ModelId::Gfs, Q, "global_source", Surface::Moist, Pressure::Rh, D},
    {ModelId::Gdas, Q, "global_source", Surface::Moist, Pressure::Rh, D},
    {ModelId::Gefs, Q, "global_source", Surface::Moist, Pressure::Rh, D},
    {ModelId::Aigfs, Q, "global_source", Surface::Moist, Pressure::Rh, D},
    {ModelId::Aigefs, Q, "global_source", Surface::Moist, Pressure::Rh, D},
    {ModelId::Hgefs, n, "first", Surface::None, Pressure::None, D},
    {ModelId::EcmwfOpenData, n, "global_source", Surface::None, Pressure::None, D},
    {ModelId::Aifs, n, "global_source", Surface::None, Pressure::None, D},
    {ModelId::Rap, Q, "conus_source", Surface::Moist, Pressure::None, D},
    {ModelId::Nam, Q, "conus_source", Surface::Moist, Pressure::Rh, D},
    {ModelId::Hiresw, Q, "conus_source", Surface::Moist, Pressure::Rh, D},
    {ModelId::Href, n, "first", Surface::None, Pressure::None, n},
    {ModelId::Sref, Q, "first", Surface::Moist, Pressure::Rh, D},
    {ModelId::Rtma, n, "first", Surface::Moist, Pressure::None, n},
    {ModelId::Urma, n, "first", Surface::Moist, Pressure::None, n},
    {ModelId::Nbm, Q, "conus_source", Surface::Moist, Pressure::None, n},
    {ModelId::RrfsA, Q, "conus_source", Surface::Moist, Pressure::Rrfs, D},
    {ModelId::RrfsPublic, n, "conus_source", Surface::None, Pressure::None, D},
    {ModelId::Refs, n, "first", Surface::None, Pressure::None, n},
    {ModelId::RrfsFireWx, n, "conus_source", Surface::None, Pressure::None, D},
    {ModelId::WrfGdex, n, "first", Surface::None, Pressure::None, D},
};
static_assert(std::size(kRows) == corvane_core::kModelCount);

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
  ::unsetenv("CORVANE_PRESSURE_OPTIONAL_FIELDS");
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
    EXPECT_EQ(derived::supported_derived_recipe_slugs(row.model).empty(), !row.derived) << name;
    const auto windowed = windowed_products_for_model(row.model);
    if (row.model != ModelId::Hrrr) {
      EXPECT_EQ(windowed, row.qpf_total ? Patterns{"qpf_total"} : Patterns{}) << name;
    }
  }
  EXPECT_TRUE(non_ecape::shared_domain_for(ModelId::WrfGdex, {}).slug.empty());
  ASSERT_EQ(all_model_facts().size(), corvane_core::kModelCount);
  for (const Expected& row : kRows) EXPECT_EQ(model_facts(row.model).qpf_total, row.qpf_total) << corvane_core::slug(row.model);
}

}  // namespace
}  // namespace corvane_products
