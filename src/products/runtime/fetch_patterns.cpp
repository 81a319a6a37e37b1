#include "products/runtime/fetch_patterns.hpp"

#include <cstdlib>

#include "core/text.hpp"

namespace corvane_products {
namespace {

using corvane_core::CanonicalBundleDescriptor;
using corvane_core::ModelId;
using Patterns = std::vector<std::string>;

Patterns hrrr_surface() {
  return {"PRES:surface",          "HGT:surface",           "GP:surface",
          "TMP:2 m above ground",  "SPFH:2 m above ground", "UGRD:10 m above ground",
          "VGRD:10 m above ground"};
}

Patterns surface(ModelId model) {
  switch (model) {
    case ModelId::Hrrr:
    case ModelId::HrrrAk:
      return hrrr_surface();
    case ModelId::Gfs:
    case ModelId::Gdas:
    case ModelId::Gefs:
    case ModelId::Aigfs:
    case ModelId::Aigefs:
    case ModelId::Rap:
    case ModelId::Nam:
    case ModelId::Hiresw:
    case ModelId::Sref:
    case ModelId::Rtma:
    case ModelId::Urma:
    case ModelId::Nbm:
    case ModelId::RrfsA: {
      Patterns out = hrrr_surface();
      out.push_back("DPT:2 m above ground");
      out.push_back("RH:2 m above ground");
      return out;
    }
    default:
      return {};
  }
}

Patterns pressure(ModelId model) {
  switch (model) {
    case ModelId::Gfs:
    case ModelId::Gdas:
    case ModelId::Gefs:
    case ModelId::Aigfs:
    case ModelId::Aigefs:
    case ModelId::Nam:
    case ModelId::Hiresw:
    case ModelId::Sref:
      return {"HGT", "TMP", "RH", "UGRD", "VGRD"};
    case ModelId::Hrrr:
    case ModelId::HrrrAk: {
      Patterns out = {"HGT", "TMP", "SPFH", "UGRD", "VGRD"};
      if (pressure_optional_decode_enabled()) {
        for (const char* p : {"VVEL", "ABSV", "CLWMR", "CIMIXR", "ICMR", "RWMR", "SNMR", "GRLE"})
          out.push_back(p);
      }
      return out;
    }
    case ModelId::RrfsA:
      return {"HGT", "GP", "TMP", "SPFH", "DPT", "RH", "UGRD", "VGRD"};
    default:
      return {};
  }
}

Patterns native(ModelId model, std::string_view product) {
  if (product == "nat-na") {
    return {"CAPE:surface",
            "CIN:surface",
            "LFTX:500-1000 mb",
            "CAPE:90-0 mb above ground",
            "CIN:90-0 mb above ground",
            "CAPE:255-0 mb above ground",
            "CIN:255-0 mb above ground",
            "HGT:cloud base",
            "PRES:cloud base"};
  }
  if (model == ModelId::Hrrr && product == "sfc") {
    return {"PRES:surface",           "APCP:surface",
            "TMP:2 m above ground",   "DPT:2 m above ground",
            "RH:2 m above ground",    "UGRD:10 m above ground",
            "VGRD:10 m above ground", "GUST:surface",
            "GUST:10 m above ground", "MSLMA:mean sea level",
            "PRMSL:mean sea level",   "MSLET:mean sea level",
            "LCDC:low cloud layer",   "MCDC:middle cloud layer",
            "HCDC:high cloud layer",  "MXUPHL:5000-2000 m above ground",
            "WIND:10 m above ground", "VIS:surface"};
  }
  return {};
}

}  // namespace

bool pressure_optional_decode_enabled() {
  const char* raw = std::getenv("CORVANE_PRESSURE_OPTIONAL_FIELDS");
  if (raw == nullptr) return true;
  const std::string value = corvane_core::ascii_lowercase(corvane_core::trim_unicode_whitespace(raw));
  return !(value == "0" || value == "no" || value == "off" || value == "false");
}

std::vector<std::string> bundle_fetch_variable_patterns(ModelId model, CanonicalBundleDescriptor bundle,
                                                        std::string_view product) {
  switch (bundle) {
    case CanonicalBundleDescriptor::SurfaceAnalysis:
      return surface(model);
    case CanonicalBundleDescriptor::PressureAnalysis:
      return pressure(model);
    case CanonicalBundleDescriptor::NativeAnalysis:
      return native(model, product);
  }
  return {};
}

}  // namespace corvane_products
