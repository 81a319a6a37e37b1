/*
 * Turns a recipe name and a model into a fetch plan, or into an explanation of why the model
 * cannot supply the recipe. The recipe's fields are gathered, repeats are dropped, and each field
 * is tested first against hand-written rules on its key and then against the model's catalogue
 * entry. A single blocked field refuses the whole recipe. If none is blocked, the plan function of
 * the catalogue entry picks one file family for all fields together. The last two functions build
 * such plans merely to learn which recipes a model offers.
 */
#include "models/fetch_plan.hpp"

#include "models/model_rules.hpp"

#include <algorithm>
#include <initializer_list>

#include "models/catalogue.hpp"

namespace corvane_models {

namespace {

using model_rules::PlanFields;

using M = ModelId;
using corvane_core::FieldProduct;
using Fam = RecipeFieldFamily;

bool model_in(ModelId model, std::initializer_list<ModelId> models) {
  return std::find(models.begin(), models.end(), model) != models.end();
}

bool key_in(std::string_view key, std::initializer_list<std::string_view> keys) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Fills the reason's placeholders in order: the first "{}" with `first`, the second with
// `second`. Reasons are fixed texts, so no other braces occur.
std::string fill_reason(std::string_view text, std::string_view first, std::string_view second = {}) {
  std::string out;
  out.reserve(text.size() + first.size() + second.size());
  int filled = 0;
  // For example, "{} on '{}'" with "Gust" and "gfs" becomes "Gust on 'gfs'". A text with one
  // placeholder leaves the second argument unused.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '{' && i + 1 < text.size() && text[i + 1] == '}') {
      out += filled == 0 ? first : second;
      ++filled;
      // Steps onto the closing brace; the loop's own increment then passes it.
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// In these shared texts the first placeholder takes the field title and the second, where there is
// one, the model slug. The order of arguments to fill_reason must match.
constexpr std::string_view kHrefMeanOnly =
    "{} is only verified for HREF ensprod mean fields right now; do not route this recipe through "
    "model '{}'";
constexpr std::string_view kHrefSpreadOnly =
    "{} is only verified for HREF ensprod spread fields right now; do not route this recipe "
    "through model '{}'";
constexpr std::string_view kHrefProbabilityOnly =
    "{} is only verified for HREF ensprod probability fields right now; do not route this recipe "
    "through model '{}'";
constexpr std::string_view kRefsOnly =
    "{} is only verified for REFS enspost fields right now; do not route this recipe through "
    "model '{}'";
constexpr std::string_view kHrefNotWired =
    "{} is not yet wired for HREF; HREF support is currently limited to explicit `href_sprd_*`, "
    "`href_prob_*`, and `href_mean_*` ensprod recipes";
constexpr std::string_view kGefsOnly =
    "{} is only verified for GEFS native geavg/gespr fields right now; do not route this recipe "
    "through model '{}'";
constexpr std::string_view kAigefsOnly =
    "{} is only verified for AI-GEFS ensstat spread fields right now; do not route this recipe "
    "through model '{}'";
constexpr std::string_view kHgefsOnly =
    "{} is only verified for HGEFS ensstat spread fields right now; do not route this recipe "
    "through model '{}'";
constexpr std::string_view kSrefOnly =
    "{} is only verified for SREF ensprod probability fields right now; do not route this recipe "
    "through model '{}'";
constexpr std::string_view kNotInAifsSchema =
    "{} is not present in the current Earth2Archive AIFS NetCDF schema";

// Used in both directions: HREF accepts only keys with these prefixes, and other models are
// refused such keys by the prefix rules below.
bool is_href_key(std::string_view key) {
  return key.starts_with("href_mean_") || key.starts_with("href_spread_") ||
         key.starts_with("href_probability_");
}
// Works one way only: these keys are tied to REFS, but REFS itself may also be asked for other
// keys.
bool is_refs_key(std::string_view key) {
  return key.starts_with("refs_spread_") || key.starts_with("refs_probability_");
}

// The explanation for a surface or pressure field that is not routed to the model, if any.
std::optional<std::string> common_reason(std::string_view key, std::string_view title, ModelId model,
                                         std::string_view slug) {
  // The order decides which text is shown when two rules apply. A refs_spread_ key asked of HREF
  // gets the REFS text, because that rule stands before the general HREF one, while a gefs_mean_
  // key asked of HREF gets the HREF text. No result means only that these prefix rules do not
  // object; the family's own rules and the selector check still follow.
  if (key.starts_with("href_mean_") && model != M::Href) return fill_reason(kHrefMeanOnly, title, slug);
  if (key.starts_with("href_spread_") && model != M::Href) return fill_reason(kHrefSpreadOnly, title, slug);
  if (key.starts_with("href_probability_") && model != M::Href) {
    return fill_reason(kHrefProbabilityOnly, title, slug);
  }
  if (is_refs_key(key) && model != M::Refs) return fill_reason(kRefsOnly, title, slug);
  if (model == M::Href && !is_href_key(key)) return fill_reason(kHrefNotWired, title);
  if ((key.starts_with("gefs_mean_") || key.starts_with("gefs_spread_")) && model != M::Gefs) {
    return fill_reason(kGefsOnly, title, slug);
  }
  if (key.starts_with("aigefs_spread_") && model != M::Aigefs) return fill_reason(kAigefsOnly, title, slug);
  if (key.starts_with("hgefs_spread_") && model != M::Hgefs) return fill_reason(kHgefsOnly, title, slug);
  if (key.starts_with("sref_probability_") && model != M::Sref) return fill_reason(kSrefOnly, title, slug);
  return std::nullopt;
}

std::optional<std::string> surface_reason(std::string_view key, std::string_view title, ModelId model,
                                          std::string_view slug) {
  // This key and the next four, down to the lightning one, are refused for every model, whatever
  // the catalogue says about their selectors. For the first four only the wording depends on the
  // model: HRRR users are pointed to the derived or windowed product instead.
  if (key == "theta_e_2m_agl") {
    return std::string(
        model == M::Hrrr
            ? "2m Theta-e is surface-derived rather than native; HRRR exposes it through the derived "
              "product 'theta_e_2m_10m_winds' (legacy plot-recipe slug '2m_theta_e_10m_winds'), not "
              "as a direct/native GRIB recipe."
            : "2m Theta-e is surface-derived rather than native; the direct/native recipe registry "
              "does not yet wire the required PSFC/T2/SPFH/U10/V10 dependency bundle into one "
              "renderable product");
  }
  if (key == "heat_index_2m_agl") {
    return std::string(
        model == M::Hrrr
            ? "2m Heat Index is surface-derived rather than native; HRRR exposes it through the "
              "derived product 'heat_index_2m' (legacy plot-recipe slug '2m_heat_index'), not as a "
              "direct/native GRIB recipe."
            : "2m Heat Index is surface-derived rather than native; the direct/native recipe "
              "registry does not yet wire the required T2/SPFH/U10/V10 dependency bundle into one "
              "renderable product");
  }
  if (key == "wind_chill_2m_agl") {
    return std::string(
        model == M::Hrrr
            ? "2m Wind Chill is surface-derived rather than native; HRRR exposes it through the "
              "derived product 'wind_chill_2m' (legacy plot-recipe slug '2m_wind_chill'), not as a "
              "direct/native GRIB recipe."
            : "2m Wind Chill is surface-derived rather than native; the direct/native recipe "
              "registry does not yet wire the required T2/U10/V10 dependency bundle into one "
              "renderable product");
  }
  if (key == "one_hour_qpf") {
    return std::string(
        model == M::Hrrr
            ? "1h QPF is handled honestly in the HRRR windowed lane as 'qpf_1h' (legacy plot-recipe "
              "slug '1h_qpf'); do not treat it as a native/direct APCP recipe."
            : "1h QPF is not yet exposed as a generic native recipe because APCP accumulation "
              "windows vary by model and forecast hour.");
  }
  if (key == "lightning_flash_density") {
    return std::string(
        "Verified HRRR surface files expose LTNGSD at 1 m and 2 m AGL as discipline 0/category "
        "17/number 0 Lightning Strike Density [m^-2 s^-1], plus LTNG as discipline 0/category "
        "17/number 192 Lightning [non-dim]; HRRR does not expose the flash-density parameters "
        "2/3/4, so wiring this slug would mislabel strike density or a lightning flag.");
  }
  // NBM passes this rule but is not thereby accepted; its selector must still be supported by the
  // catalogue.
  if (key == "probability_of_precipitation" && model != M::Nbm) {
    return fill_reason(
        "{} is only verified for NBM core APCP probability fields right now; add a model-specific "
        "idx/GRIB signature test before exposing it for '{}'",
        title, slug);
  }
  // Only two models are named here. The others drop through to the end without a reason and are
  // judged by their selector.
  if (key == "visibility_surface") {
    if (model == M::Aifs) return fill_reason(kNotInAifsSchema, title);
    if (model == M::WrfGdex) {
      return std::string(
          "Visibility is not part of the current WRF/GDEX one-off path; no verified wrfout "
          "visibility field is wired yet");
    }
  }
  if (key == "wind_gust_10m_agl" && model == M::Aifs) return fill_reason(kNotInAifsSchema, title);
  // Kept apart from the general schema text so that the message can point to total cloud cover,
  // which the archive does have.
  if (key_in(key, {"low_cloud_cover", "middle_cloud_cover", "high_cloud_cover"}) && model == M::Aifs) {
    return fill_reason(
        "{} is not present in the current Earth2Archive AIFS NetCDF schema; total cloud cover is "
        "available as tcc",
        title);
  }
  // Covers this key when it is filed as a surface field; native_reason has its own rule for the
  // native family.
  if (key == "simulated_infrared_brightness_temperature" && model == M::EcmwfOpenData) {
    return fill_reason(
        "{} is still a placeholder in corvane-models for model '{}'; the GRIB signature is not "
        "verified yet",
        title, slug);
  }
  return std::nullopt;
}

std::optional<std::string> pressure_reason(std::string_view key, std::string_view title, ModelId model,
                                           std::string_view slug) {
  // These models are refused whatever the pressure field is, so the key rules below need not list
  // them.
  if (model_in(model, {M::Rtma, M::Urma, M::Nbm})) {
    return fill_reason(
        "{} requires an isobaric-pressure product; model '{}' is currently wired only through "
        "surface/core grids in corvane v0.5",
        title, slug);
  }
  // Models in none of these lists, such as HRRR, leave the block without a reason and go on to the
  // selector check. The separate texts name the file each model is wired to, while the last list
  // shares one general text.
  if (key_in(key, {"dewpoint_700mb", "dewpoint_850mb"})) {
    if (model == M::Gfs) {
      return fill_reason(
          "{} is not present in the GFS 0.25-degree pgrb2 file currently wired by corvane-models; "
          "keep it blocked until a verified direct field or derived dewpoint path is implemented",
          title);
    }
    if (model == M::Gefs) {
      return fill_reason(
          "{} is not present in the GEFS 0.5-degree pgrb2ap5 member files currently wired by "
          "corvane-models; use RH/TMP or add derived dewpoint support for this model",
          title);
    }
    if (model == M::EcmwfOpenData) {
      return fill_reason(
          "{} is not present in the ECMWF open-data 'oper' pressure product currently wired by "
          "corvane-models; use RH/TMP or add derived dewpoint support for this model",
          title);
    }
    if (model_in(model, {M::Gdas, M::Aigfs, M::Aigefs, M::Rap, M::Nam, M::Hiresw, M::Sref})) {
      return fill_reason(
          "{} is not verified as a direct pressure-level dewpoint field for model '{}'; use RH/TMP "
          "or add a model-specific derived dewpoint path",
          title, slug);
    }
  }
  // The model lists differ from the dewpoint ones: GFS, GDAS and GEFS are refused dewpoint above
  // but pass here, whereas AIFS is refused vorticity and not dewpoint. A model added to one list
  // therefore does not belong in the other by default.
  if (key_in(key, {"absolute_vorticity_200mb", "absolute_vorticity_300mb", "absolute_vorticity_500mb",
                   "absolute_vorticity_700mb", "absolute_vorticity_850mb"})) {
    if (model == M::EcmwfOpenData) {
      return fill_reason(
          "{} is not present in the ECMWF open-data 'oper' pressure product currently wired by "
          "corvane-models",
          title);
    }
    if (model == M::Aifs) {
      return fill_reason(
          "{} is not present in the Earth2Archive AIFS NetCDF schema currently wired by "
          "corvane-models",
          title);
    }
    if (model_in(model, {M::Aigfs, M::Aigefs, M::Rap, M::Nam, M::Hiresw, M::Sref})) {
      return fill_reason(
          "{} is not verified for model '{}' in the v0.5 compatibility path; keep vorticity recipes "
          "conservative until the GRIB signature is checked",
          title, slug);
    }
  }
  return std::nullopt;
}

std::optional<std::string> native_reason(std::string_view key, std::string_view title, ModelId model,
                                         std::string_view slug) {
  // Native fields do not go through common_reason, where the REFS rule stands ahead of the HREF
  // one. Here the order is the reverse, so the prefix rules needed for this family are repeated.
  if (key.starts_with("href_mean_") && model != M::Href) return fill_reason(kHrefMeanOnly, title, slug);
  if (key.starts_with("href_probability_") && model != M::Href) {
    return fill_reason(kHrefProbabilityOnly, title, slug);
  }
  // Before the REFS rule, so an HREF request for a REFS native field gets the HREF text.
  if (model == M::Href && !is_href_key(key)) return fill_reason(kHrefNotWired, title);
  if (is_refs_key(key) && model != M::Refs) return fill_reason(kRefsOnly, title, slug);

  // Membership only lets a model past the infrared and smoke rules below. Whether it really offers
  // the field is left to the catalogue's selector check.
  const bool hrrr_like = model_in(model, {M::Hrrr, M::HrrrAk, M::Hgefs, M::Refs, M::WrfGdex});
  if (key == "simulated_infrared_brightness_temperature" && !hrrr_like) {
    return fill_reason(
        "{} is only verified and wired for HRRR right now; the native GRIB signature is not "
        "verified yet for model '{}'",
        title, slug);
  }
  if (key_in(key, {"column_integrated_smoke", "smoke_mass_density_8m_agl"})) {
    // These models are not in hrrr_like either, so the next test would refuse them as well;
    // testing them first only gives them their own wording.
    if (model_in(model, {M::RrfsA, M::RrfsPublic, M::RrfsFireWx})) {
      return fill_reason(
          "{} is only verified and wired for HRRR wrfnat right now; the native GRIB signature is "
          "not verified yet for model '{}'",
          title, slug);
    }
    if (!hrrr_like) {
      return fill_reason(
          "{} is only verified and wired for HRRR wrfnat right now; the native smoke GRIB signature "
          "is not verified yet for model '{}'",
          title, slug);
    }
  }
  // The accepted models are those of hrrr_like plus the three RRFS ones, so RRFS may plan
  // convective fields although it is refused smoke and infrared.
  if (key_in(key, {"composite_reflectivity", "radar_reflectivity_1km_agl", "updraft_helicity"}) &&
      !model_in(model, {M::Hrrr, M::HrrrAk, M::Hgefs, M::RrfsA, M::RrfsPublic, M::Refs, M::RrfsFireWx,
                        M::WrfGdex})) {
    return fill_reason(
        "{} is not wired for model '{}'; corvane-models only has native convective product fetch "
        "planning for HRRR/RRFS-A right now",
        title, slug);
  }
  return std::nullopt;
}

// Field properties the product choice looks at.
bool is_product(const PlotRecipeField* f, FieldProduct::Kind kind) {
  // A field may lack a selector, so that is tested before the product kind is read. Such a field
  // counts as no kind at all.
  return f->selector && f->selector->product.kind == kind;
}
// Two product kinds count as spread; testing only one of them would send the other to a mean or
// control file.
bool is_spread(const PlotRecipeField* f) {
  return is_product(f, FieldProduct::Kind::EnsembleStandardDeviation) ||
         is_product(f, FieldProduct::Kind::EnsembleSpread);
}
bool is_mean(const PlotRecipeField* f) {
  return is_product(f, FieldProduct::Kind::EnsembleMean);
}
bool is_probability(const PlotRecipeField* f) {
  return is_product(f, FieldProduct::Kind::Probability);
}
// True for every kind other than the plain one, including kinds that have no helper of their own
// here.
bool is_non_default(const PlotRecipeField* f) {
  return f->selector && f->selector->product.kind != FieldProduct::Kind::Default;
}
bool is_family(const PlotRecipeField* f, Fam family) {
  return f->family == family;
}

template <typename Pred>
bool any_field(const std::vector<const PlotRecipeField*>& fields, Pred pred) {
  return std::any_of(fields.begin(), fields.end(), pred);
}
// Holds for an empty list, where any_field does not.
template <typename Pred>
bool every_field(const std::vector<const PlotRecipeField*>& fields, Pred pred) {
  return std::all_of(fields.begin(), fields.end(), pred);
}

// One matching field is enough to decide for the whole recipe, which is why the order of these
// tests matters in the plan functions.
bool any_native(const PlanFields& fields) {
  return any_field(fields, [](auto f) { return is_family(f, Fam::Native); });
}
bool any_surface(const PlanFields& fields) {
  return any_field(fields, [](auto f) { return is_family(f, Fam::Surface); });
}
bool any_spread(const PlanFields& fields) {
  return any_field(fields, is_spread);
}
bool any_mean(const PlanFields& fields) {
  return any_field(fields, is_mean);
}
bool any_probability(const PlanFields& fields) {
  return any_field(fields, is_probability);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The file family of a recipe's fields, per model (named by the catalogue entries)

namespace model_rules {

// A plan names a single file family, so the fields compete: native wins over surface, and surface
// over pressure. A recipe that mixes a pressure field with surface winds is fetched from "sfc".
std::string_view hrrr_plan(const PlanFields& fields) {
  if (any_native(fields)) return "nat";
  return any_surface(fields) ? "sfc" : "prs";
}
std::string_view global_plan(const PlanFields&) {
  return "pgrb2.0p25";
}
// Spread is asked before mean, so a recipe with both goes to the spread files. Fields of neither
// kind come from "pgrb2ap5/gec00".
std::string_view gefs_plan(const PlanFields& fields) {
  if (any_spread(fields)) return "pgrb2ap5/gespr";
  return any_mean(fields) ? "pgrb2ap5/geavg" : "pgrb2ap5/gec00";
}
std::string_view aigfs_plan(const PlanFields& fields) {
  return any_surface(fields) ? "sfc" : "pres";
}
// Two independent choices: the level type gives the part before the slash and the statistic the
// part after it. A surface spread field gives "sfc/spr". Fields not marked as spread take the
// average files, even when they are not marked as mean.
std::string_view ensstat_plan(const PlanFields& fields) {
  if (any_surface(fields)) return any_spread(fields) ? "sfc/spr" : "sfc/avg";
  return any_spread(fields) ? "pres/spr" : "pres/avg";
}
std::string_view ecmwf_plan(const PlanFields&) {
  return "oper";
}
std::string_view rap_plan(const PlanFields&) {
  return "awp130pgrb";
}
std::string_view nam_plan(const PlanFields&) {
  return "awip12";
}
std::string_view hiresw_plan(const PlanFields&) {
  return "arw_2p5km/conus";
}
// Spread is the fallback here and not a tested case, so fields that are neither mean nor
// probability end up in the "sprd" files.
std::string_view href_plan(const PlanFields& fields) {
  if (any_mean(fields)) return "ensprod/conus/mean";
  return any_probability(fields) ? "ensprod/conus/prob" : "ensprod/conus/sprd";
}
std::string_view sref_plan(const PlanFields& fields) {
  return any_probability(fields) ? "ensprod/pgrb212/prob_3hrly" : "arw/ctl/pgrb132";
}
std::string_view analysis_plan(const PlanFields&) {
  return "2dvaranl_ndfd";
}
// A single field with a product kind other than the plain one moves the whole recipe to the "qmd"
// files.
std::string_view nbm_plan(const PlanFields& fields) {
  return any_field(fields, is_non_default) ? "qmd/co" : "core/co";
}
std::string_view rrfs_a_plan(const PlanFields&) {
  return "prs-conus";
}
// Native and surface fields share one family here, so only recipes made of neither use the
// pressure files.
std::string_view rrfs_public_plan(const PlanFields& fields) {
  return any_native(fields) || any_surface(fields) ? "2dfld-conus" : "prs-conus";
}
// The statistic is asked before the family: a native probability field goes to "prob-conus" and
// not "pmmn-conus". Only native fields without probability or spread reach the latter.
std::string_view refs_plan(const PlanFields& fields) {
  if (any_probability(fields)) return "prob-conus";
  if (any_spread(fields)) return "sprd-conus";
  return any_native(fields) ? "pmmn-conus" : "mean-conus";
}
// Same choice as rrfs_public_plan, with the names of the fire weather domain.
std::string_view firewx_plan(const PlanFields& fields) {
  return any_native(fields) || any_surface(fields) ? "2dfld-firewx" : "prs-firewx";
}
std::string_view wrf_plan(const PlanFields& fields) {
  // Comes before the native test below, which would send native reflectivity fields to "hist3d".
  // It requires every field to be reflectivity, so one companion field of another kind is enough
  // to leave this branch.
  if (every_field(fields, [](auto f) {
        return key_in(f->key, {"composite_reflectivity", "radar_reflectivity_1km_agl"});
      })) {
    return "d612005-hist2d";
  }
  // A single helicity field settles the choice, even next to surface fields that would otherwise
  // lead to "hist2d".
  if (any_field(fields, [](auto f) { return f->key == "updraft_helicity"; })) return "d612005-hist3d";
  // Must stay ahead of the surface test, which would send surface-family cloud fields to "hist2d".
  // With a surface wind added, the same recipe no longer qualifies and does go to "hist2d".
  if (every_field(fields, [](auto f) {
        return key_in(f->key,
                      {"low_cloud_cover", "middle_cloud_cover", "high_cloud_cover", "total_cloud_cover"});
      })) {
    return "d612005-hist3d";
  }
  if (any_native(fields)) return "d612005-hist3d";
  if (any_surface(fields)) return "d612005-hist2d";
  return "d612005-hist3d";
}

}  // namespace model_rules

// Decides in stages, and the first reason found is kept: the prefix rules, then the rules of the
// field's family, then the selector. The specific texts therefore take precedence over the generic
// selector message.
std::optional<PlotRecipeBlocker> recipe_field_blocker(const PlotRecipeField& field, ModelId model) {
  const std::string_view slug = corvane_core::slug(model);
  std::optional<std::string> reason;
  switch (field.family) {
    case Fam::Surface:
      reason = common_reason(field.key, field.title, model, slug);
      if (!reason) reason = surface_reason(field.key, field.title, model, slug);
      break;
    case Fam::Pressure:
      reason = common_reason(field.key, field.title, model, slug);
      if (!reason) reason = pressure_reason(field.key, field.title, model, slug);
      break;
    case Fam::Native:
      reason = native_reason(field.key, field.title, model, slug);
      break;
    // No hand-written rules exist for this family; the selector check below is the only test.
    case Fam::Subhourly:
      break;
  }
  // Catches what the key rules let through. A field needs both a selector and catalogue support
  // for it, so silence from the rules is never enough for acceptance.
  if (!reason) {
    if (!field.selector) {
      reason = "recipe field does not yet have a corvane-models FieldSelector binding";
    } else if (!selector_supported_for_model(*field.selector, model)) {
      reason = fill_reason(
          "selector '{}' is not yet supported for model '{}' by the corvane registry/extractor path",
          field.selector->display(), slug);
    }
  }
  if (!reason) return std::nullopt;
  return PlotRecipeBlocker{std::move(*reason), field.key, field.title};
}

// Titles with the same reason are gathered in the order first seen. If fields A and B share reason
// r and C has reason s, the result is "A, B: r; C: s". Only reasons equal letter for letter merge,
// so texts that carry the field title stay separate. An empty list gives an empty text.
std::string join_blocker_reasons(std::span<const PlotRecipeBlocker> blockers) {
  struct Group {
    // Borrowed from the blockers, which outlive the groups.
    std::string_view reason;
    std::string titles;
  };
  std::vector<Group> groups;
  for (const PlotRecipeBlocker& b : blockers) {
    auto it =
        std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.reason == b.reason; });
    if (it == groups.end()) {
      groups.push_back({b.reason, std::string(b.field_title)});
    } else {
      it->titles += ", ";
      it->titles += b.field_title;
    }
  }
  std::string text;
  for (const Group& g : groups) {
    if (!text.empty()) text += "; ";
    text += g.titles;
    text += ": ";
    text += g.reason;
  }
  return text;
}

std::expected<PlotRecipeFetchPlan, ModelError> plot_recipe_fetch_plan(std::string_view slug, ModelId model) {
  const PlotRecipe* recipe = plot_recipe(slug);
  // An unknown name has its own error kind, so callers can tell it from a known recipe that the
  // model cannot supply.
  if (recipe == nullptr) return std::unexpected(ModelError::UnknownPlotRecipe{std::string(slug)});

  std::vector<const PlotRecipeField*> candidates;
  // For these two recipes a list of layers or panels takes the place of the single fill field.
  // Contour and wind slots are still added afterwards.
  if (recipe->slug == "cloud_cover_levels") {
    const auto layers = cloud_layer_fields();
    candidates.assign(layers.begin(), layers.end());
  } else if (recipe->slug == "precipitation_type") {
    const auto panels = precipitation_type_fields();
    candidates.assign(panels.begin(), panels.end());
  } else {
    candidates.push_back(recipe->fill);
  }
  // These slots are optional and may be null. The fill pointer above is added without a test, so a
  // recipe outside the two special cases must have one.
  for (const PlotRecipeField* slot : {recipe->contour, recipe->wind_u, recipe->wind_v}) {
    if (slot != nullptr) candidates.push_back(slot);
  }

  // Keeps the first field of each key, in the order fill, contour, wind. Without this a field used
  // in two slots would be planned twice and, if blocked, have its title repeated in the message.
  std::vector<const PlotRecipeField*> fields;
  for (const PlotRecipeField* f : candidates) {
    const bool seen =
        std::any_of(fields.begin(), fields.end(), [&](const PlotRecipeField* g) { return g->key == f->key; });
    if (!seen) fields.push_back(f);
  }

  // Checks all fields instead of stopping at the first blocked one, so that the error explains
  // everything that stands in the way.
  std::vector<PlotRecipeBlocker> blockers;
  for (const PlotRecipeField* f : fields) {
    if (std::optional<PlotRecipeBlocker> blocker = recipe_field_blocker(*f, model)) {
      blockers.push_back(std::move(*blocker));
    }
  }
  if (!blockers.empty()) {
    return std::unexpected(
        ModelError::UnsupportedPlotRecipeModel{recipe->slug, model, join_blocker_reasons(blockers)});
  }

  PlotRecipeFetchPlan plan;
  // Must run before the next line moves the field list away, since the file family is chosen from
  // that list.
  plan.product = model_catalog_entry(model).plan_product(fields);
  plan.fields = std::move(fields);
  plan.recipe = recipe->slug;
  plan.whole_file = model_catalog_entry(model).whole_file_plans;
  // Tied to whole-file fetching: without an inventory there is nothing the patterns could be
  // matched against.
  plan.skip_idx_patterns = plan.whole_file;
  plan.model = model;
  return plan;
}

// Merges the patterns of all fields in field order and lists a shared pattern once. It does not
// look at skip_idx_patterns, so callers have to honour that flag themselves.
std::vector<std::string_view> PlotRecipeFetchPlan::idx_patterns() const {
  std::vector<std::string_view> out;
  for (const PlotRecipeField* f : fields) {
    for (std::string_view pattern : f->idx_patterns) {
      if (std::find(out.begin(), out.end(), pattern) == out.end()) out.push_back(pattern);
    }
  }
  return out;
}

bool direct_recipe_offered(std::string_view slug, ModelId model) {
  // The prefix test comes first, so ensemble recipes do not count as offered even where a plan
  // could be made. For the rest a full plan is built and thrown away, which keeps this answer in
  // step with what a real request would get.
  return !has_ensemble_recipe_prefix(slug) && plot_recipe_fetch_plan(slug, model).has_value();
}

std::string default_render_product(ModelId model) {
  // Tried in order of preference; a model without 2 m temperature but with pressure levels can
  // thus still start from the 500 mb recipe.
  for (std::string_view preferred : {"2m_temperature_10m_winds", "500mb_height_winds", "mslp_10m_winds"}) {
    if (direct_recipe_offered(preferred, model)) return std::string(preferred);
  }
  // None of the preferred recipes is offered, so the first offered one in table order is taken.
  // Reordering the table can change this default.
  for (const PlotRecipe& recipe : plot_recipe_table()) {
    if (direct_recipe_offered(recipe.slug, model)) return std::string(recipe.slug);
  }
  // Reached only when the model offers no direct recipe. The caller still gets a name, and
  // planning it for this model returns the error that explains the refusal.
  return "2m_temperature_10m_winds";
}

}  // namespace corvane_models
