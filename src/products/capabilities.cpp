/*
 * Builds the JSON text that tells an agent what can be asked for. The fixed parts, which are the
 * descriptions of the request keys and the entry points, are literals in this code, while the
 * model entries are read from the model, direct, derived and windowed catalogues at each call. The
 * windowed lists go through the same catalogue::windowed_offered test that places a requested
 * product in its lane, so the document and the routing agree on those. agent_capabilities_json
 * gathers the parts into one nlohmann::json value and serialises it at the end. The one state kept
 * between calls is the table of derived rows.
 */
#include "products/capabilities.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "models/catalogue.hpp"
#include "models/fetch_plan.hpp"
#include "products/catalogue/product_catalogue.hpp"
#include "products/derived/derived_catalogue.hpp"
#include "products/direct/direct_plan.hpp"
#include "products/places/named_geometry.hpp"
#include "products/runtime/model_facts.hpp"

namespace corvane_products {

namespace {

using corvane_core::ModelId;

// The windowed family: five precipitation sums, three updraft-helicity and five wind maxima,
// then nine window statistics for each of four 2 m fields.
constexpr std::array<std::string_view, 49> kHrrrWindowed = {
    "qpf_1h",
    "qpf_6h",
    "qpf_12h",
    "qpf_24h",
    "qpf_total",
    "uh_2to5km_1h_max",
    "uh_2to5km_3h_max",
    "uh_2to5km_run_max",
    "10m_wind_1h_max",
    "10m_wind_run_max",
    "10m_wind_0_24h_max",
    "10m_wind_24_48h_max",
    "10m_wind_0_48h_max",
#define CORVANE_WINDOW_STATS(stem)                                                                 \
  stem "_0_24h_max", stem "_24_48h_max", stem "_0_48h_max", stem "_0_24h_min", stem "_24_48h_min", \
      stem "_0_48h_min", stem "_0_24h_range", stem "_24_48h_range", stem "_0_48h_range"
    CORVANE_WINDOW_STATS("2m_temp"),
    CORVANE_WINDOW_STATS("2m_rh"),
    CORVANE_WINDOW_STATS("2m_dewpoint"),
    CORVANE_WINDOW_STATS("2m_vpd"),
#undef CORVANE_WINDOW_STATS
};

// Turns key and description pairs into a flat JSON object. A key given twice keeps the later text,
// because operator[] assigns over the earlier one, so a repeated key passes without an error.
nlohmann::json schema(std::initializer_list<std::pair<const char*, const char*>> keys) {
  // Starting from json::object() makes an empty list come out as {}; a default-made json value
  // would come out as null.
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, description] : keys) {
    object[key] = description;
  }
  return object;
}

// These texts describe the map request and enforce nothing: no request is parsed here. A default
// such as "default hrrr" or "default 0" is a copy of a value held elsewhere, so when the request's
// own default changes, the sentence has to be changed by hand as well.
nlohmann::json render_maps_schema() {
  return schema({
      {"bounds", "optional [west,east,south,north] custom domain override"},
      {"cache_dir",
       "optional shared fetch/decode cache; default corvane_outputs/cache, or CORVANE_CACHE_DIR when set"},
      {"cycle_utc",
       "optional integer UTC cycle; omitted means latest available for date/forecast_hour/source"},
      {"date_yyyymmdd", "YYYYMMDD, required"},
      {"derived_recipes",
       "optional explicit derived product slugs; heavy ECAPE recipes route through the canonical "
       "derived_batch "
       "ECAPE path"},
      {"direct_recipes", "optional explicit direct product slugs"},
      {"domain", "optional built-in domain/country/metro slug; default conus"},
      {"domains", "optional list of built-in domain/country/metro slugs"},
      {"ensemble",
       "optional AIFS/Earth2 direct-map selector: {selector:'member', member_index:N} or {selector:'stat', "
       "stat:'mean|std|min|max|p10|p50|p90'}; derived/windowed/probability products are not supported yet"},
      {"forecast_hour", "optional integer forecast hour; default 0"},
      {"model", "optional model id; default hrrr"},
      {"out_dir", "optional output directory"},
      {"place_label_density", "none, major, major-and-aux, or dense"},
      {"products",
       "optional mixed product slugs; corvane routes to direct, derived, or model-supported windowed "
       "products"},
      {"source", "optional source id; default nomads"},
      {"windowed_products",
       "optional explicit windowed product slugs; HRRR supports the full family, while the v0.5 cross-model "
       "GRIB "
       "path supports qpf_total"},
  });
}

// The lightning keys have defaults of their own, for instance the domain california where a map
// request falls back to conus, so a description can't be shared between the schemas without
// checking it against each request.
nlohmann::json lightning_schema() {
  return schema({
      {"bounds", "optional [west,east,south,north] custom domain override"},
      {"data_dir",
       "folder containing OR_GLM-L2-LCFA_*.nc files; default CORVANE_GLM_DIR, QVN_GLM_DIR, or "
       "~/lightning-test/data/glm"},
      {"domain", "optional built-in domain/country/metro slug; default california"},
      {"height", "optional PNG height; default 1300"},
      {"label", "optional display label for custom domains"},
      {"max_age_min", "recency color-ramp upper bound; default 30"},
      {"out_dir", "optional output directory"},
      {"width", "optional PNG width; default 1500"},
  });
}

// The satellite keys describe ABI scans and GLM files, so there is no model or forecast hour among
// them. The default domain and the cache text also differ from those of the map schema.
nlohmann::json satellite_schema() {
  return schema({
      {"abi_product", "NOAA ABI S3 product prefix; default ABI-L2-CMIPC"},
      {"allow_high_resolution_full_disk",
       "allow full-disk high-resolution visible channels such as C02; default false"},
      {"auto_bounds",
       "infer render bounds from the ABI fixed grid scene; useful for full-disk and mesoscale sectors"},
      {"bounds", "optional [west,east,south,north] custom domain override"},
      {"cache_dir", "shared raw NetCDF cache; default corvane_outputs/cache, or CORVANE_CACHE_DIR"},
      {"domain", "optional built-in domain slug; default pacific_southwest"},
      {"glm_fetch_count", "recent GLM files for overlay products; default 90"},
      {"out_dir", "optional artifact output directory"},
      {"products",
       "optional list such as goes_geocolor, goes_glm_fed_geocolor, goes_fire_temperature_rgb, "
       "goes_abi_band_13"},
      {"satellite", "GOES satellite id; default goes18"},
      {"scan_lookback_hours", "latest scan discovery lookback; default 6"},
      {"sector",
       "optional sector shortcut: conus, full_disk, meso1, or meso2; maps to CMIPC/CMIPF/CMIPM1/CMIPM2"},
      {"sequence_count",
       "optional count of latest complete ABI scans to render for one-minute mesoscale sequences"},
      {"sequence_gif", "write an animated GIF from sequence_count frames"},
  });
}

// A point request names its hours in one of two ways: an explicit forecast_hours list, or the
// range from forecast_hour_start to forecast_hour_end, which by the stated defaults runs from 0 to
// 48.
nlohmann::json point_schema() {
  return schema({
      {"cache_dir",
       "optional shared fetch/decode cache; default corvane_outputs/cache, or CORVANE_CACHE_DIR when set"},
      {"cycle_utc",
       "optional integer UTC cycle; omitted means latest available for date/forecast_hours/source"},
      {"date_yyyymmdd", "YYYYMMDD, required"},
      {"forecast_hour_end", "optional range end; default 48"},
      {"forecast_hour_start", "optional range start; default 0"},
      {"forecast_hours",
       "optional explicit forecast-hour list; default range forecast_hour_start..forecast_hour_end"},
      {"lat", "point latitude in degrees; use with lon"},
      {"lon", "point longitude in degrees; use with lat"},
      {"method", "nearest or inverse-distance-4; default nearest"},
      {"model", "optional model id; default hrrr"},
      {"source", "optional source id; default nomads"},
      {"variables",
       "optional variables; defaults to meteogram-ready T/Td/Tw/RH/wind/gust/QPF/cloud/MSLP/VPD/HDW/fire "
       "composite"},
  });
}

}  // namespace

// The rows are built on the first call and kept for the life of the program; the language makes
// that first initialisation safe when several threads arrive together. The returned span points
// into this static array, so it stays valid, and callers must not expect a changed catalogue to
// show up later.
std::span<const DerivedRecipeRow> derived_recipe_rows() {
  static const auto rows = [] {
    std::array<DerivedRecipeRow, derived::kDerivedRecipeCount> out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
      // Row i comes from entry i of all_derived_recipes(), which is what keeps the catalogue
      // order. The row stores a string_view, so the slug text behind derived_recipe_info has to
      // live as long as the table does.
      const auto& info = derived::derived_recipe_info(derived::all_derived_recipes()[i]);
      out[i] = {info.slug, info.heavy};
    }
    return out;
  }();
  return rows;
}

// Forwards to the derived catalogue, the same source model_offer uses, so the document can't list
// a derived slug that the routing would not find for that model.
std::vector<std::string> supported_derived_recipe_slugs(ModelId model) {
  return derived::supported_derived_recipe_slugs(model);
}

// The array behind the span is a compile-time constant. Its declared size is the sum of its parts:
// 5 sums, 3 helicity maxima, 5 wind maxima and 4 times 9 statistics make 49. A new product
// therefore needs both a new entry and a new size.
std::span<const std::string_view> hrrr_windowed_product_slugs() {
  return kHrrrWindowed;
}

// Walks the windowed products in catalogue order and keeps those the model's lane draws. For a
// model other than hrrr the test can pass for QpfTotal alone, so the result then has one entry or
// none.
std::vector<std::string> windowed_products_for_model(ModelId model) {
  std::vector<std::string> out;
  for (const windowed::HrrrWindowedProduct product : windowed::all_windowed_products()) {
    if (catalogue::windowed_offered(model, product)) out.emplace_back(windowed::slug(product));
  }
  return out;
}

std::string agent_capabilities_json() {
  // These two lists split the whole derived catalogue by cost and don't depend on the model, so
  // they are built once before the loop. What a given model offers is in its derived_recipes list;
  // light and heavy say which kind a slug is.
  std::vector<std::string> light;
  std::vector<std::string> heavy;
  for (const DerivedRecipeRow& row : derived_recipe_rows()) {
    (row.heavy ? heavy : light).emplace_back(row.slug);
  }

  auto models = nlohmann::json::array();
  for (const corvane_models::ModelCatalogEntry& entry : corvane_models::model_catalog()) {
    nlohmann::json model;
    // Made as an array from the start, so a model without cycle hours prints [] and not null.
    auto cycles = nlohmann::json::array();
    for (std::uint8_t hour : entry.cycle_hours_utc) {
      cycles.push_back(static_cast<unsigned>(hour));
    }
    model["cycle_hours_utc"] = std::move(cycles);
    model["default_product"] = entry.default_product;
    model["default_render_product"] = corvane_models::default_render_product(entry.id);
    model["derived_recipes"] = supported_derived_recipe_slugs(entry.id);
    model["direct_recipes"] = direct::supported_direct_recipe_slugs(entry.id);
    model["ensemble_mode"] = corvane_models::ensemble_mode_text(entry.ensemble_mode);
    model["heavy_derived_recipes"] = heavy;
    model["id"] = corvane_core::slug(entry.id);
    model["light_derived_recipes"] = light;
    model["max_forecast_hour"] = static_cast<unsigned>(entry.max_forecast_hour);
    model["runtime_family"] = corvane_models::runtime_family_text(entry.runtime_family);
    model["windowed_products"] = windowed_products_for_model(entry.id);
    // Empty lists print as [] rather than null.
    for (const char* key : {"derived_recipes", "direct_recipes", "windowed_products"}) {
      if (model[key].is_null()) {
        model[key] = nlohmann::json::array();
      }
    }
    models.push_back(std::move(model));
  }

  // nlohmann::json keeps object keys sorted, so the order of the assignments below has no effect
  // on the text and a new key can be added anywhere.
  nlohmann::json document;
  document["agent_api"] = "corvane-agent-v1";
  document["domains"] = {
      {"count", static_cast<std::uint64_t>(built_in_named_geometry_catalog().size())},
      {"kinds", {"country", "region", "metro", "watch_area"}},
      {"lookup", "pass domain=<slug> for any built-in bounded asset, or country=<iso/name> via domain"},
  };
  // nlohmann reads a braced list as an object when each element is a pair that begins with a
  // string, and as an array otherwise. The six strings under "python" thus form an array, while
  // the explicit json::array around the console script keeps that single entry inside a list.
  document["entrypoints"] = {
      {"console_scripts",
       nlohmann::json::array({{{"commands",
                                {"capabilities", "list-domains", "render-maps", "render-lightning",
                                 "render-satellite", "sample-point-timeseries"}},
                               {"name", "corvane"}}})},
      {"python",
       {"corvane.agent_capabilities_json()", "corvane.list_domains_json(kind=None, limit=None)",
        "corvane.render_maps_json(request_json)", "corvane.render_glm_lightning_json(request_json)",
        "corvane.render_goes_satellite_json(request_json)",
        "corvane.sample_point_timeseries_json(request_json)"}},
  };
  document["models"] = std::move(models);
  document["package"] = "corvane";
  document["render_glm_lightning_request_schema"] = lightning_schema();
  document["render_goes_satellite_request_schema"] = satellite_schema();
  document["render_maps_request_schema"] = render_maps_schema();
  document["sample_point_timeseries_request_schema"] = point_schema();
  document["version"] = "0.5.10";
  return corvane_core::to_pretty_json(document);
}

}  // namespace corvane_products
