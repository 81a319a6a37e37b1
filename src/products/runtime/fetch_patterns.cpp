/*
 * Chooses the inventory patterns for a bundle by its kind. Surface and pressure lists follow the
 * decode fields named in the model's facts and ignore the product; native lists depend on the
 * product and, for one of them, on the model too. Combinations without a list end in an empty one,
 * which callers must read as the whole file and not as nothing to fetch.
 */
#include "products/runtime/fetch_patterns.hpp"

#include <cstdlib>

#include "core/settings.hpp"
#include "products/runtime/model_facts.hpp"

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
  switch (model_facts(model).surface) {
    case SurfaceDecodeFields::Hrrr:
      return hrrr_surface();
    // Extends the shared seven patterns with two moisture ones, so a change to hrrr_surface
    // reaches both kinds of model.
    case SurfaceDecodeFields::HrrrWithMoisture: {
      Patterns out = hrrr_surface();
      out.push_back("DPT:2 m above ground");
      out.push_back("RH:2 m above ground");
      return out;
    }
    case SurfaceDecodeFields::None:
      break;
  }
  return {};
}

Patterns pressure(ModelId model, bool optional_fields) {
  switch (model_facts(model).pressure) {
    // These are bare variable names without a level, unlike "TMP:2 m above ground", because a
    // pressure bundle needs its variables on many levels.
    case PressureDecodeFields::RelativeHumidity:
      return {"HGT", "TMP", "RH", "UGRD", "VGRD"};
    case PressureDecodeFields::Hrrr: {
      Patterns out = {"HGT", "TMP", "SPFH", "UGRD", "VGRD"};
      // Adds eight patterns to the five required ones. The other pressure cases ignore the flag
      // and return a fixed list.
      if (optional_fields) {
        for (const char* p : {"VVEL", "ABSV", "CLWMR", "CIMIXR", "ICMR", "RWMR", "SNMR", "GRLE"})
          out.push_back(p);
      }
      return out;
    }
    case PressureDecodeFields::Rrfs:
      return {"HGT", "GP", "TMP", "SPFH", "DPT", "RH", "UGRD", "VGRD"};
    case PressureDecodeFields::None:
      break;
  }
  return {};
}

Patterns native(ModelId model, std::string_view product) {
  // Tested before the model, so this product gets the same list whichever model asks for it.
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
  // The product name alone is not enough here: "sfc" of another model falls through to the empty
  // list. Gusts are listed at two levels and sea-level pressure under three names.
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

std::vector<std::string> bundle_fetch_variable_patterns(ModelId model, CanonicalBundleDescriptor bundle,
                                                        std::string_view product, bool pressure_optional_fields) {
  switch (bundle) {
    case CanonicalBundleDescriptor::SurfaceAnalysis:
      return surface(model);
    case CanonicalBundleDescriptor::PressureAnalysis:
      return pressure(model, pressure_optional_fields);
    case CanonicalBundleDescriptor::NativeAnalysis:
      return native(model, product);
  }
  return {};
}

}  // namespace corvane_products
