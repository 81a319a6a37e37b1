#include "python/render_maps_routing.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "models/fetch_plan.hpp"
#include "models/recipe.hpp"
#include "products/capabilities.hpp"
#include "products/derived/derived_catalogue.hpp"
#include "products/direct/direct_plan.hpp"
#include "products/places/domains.hpp"

namespace corvane_python {

namespace {

using corvane_core::ModelId;
using corvane_products::windowed::HrrrWindowedProduct;
using P = HrrrWindowedProduct;

// The 2 m families: name prefixes in trial order, and the family's first product (its 0-24 h
// maximum; the nine window products follow in window order).
struct WindowFamily {
  std::array<std::string_view, 5> prefixes;
  HrrrWindowedProduct first;
};
constexpr WindowFamily kWindowFamilies[] = {
    {{"2m_temperature", "2m_temp", "temp2m", "diurnal_temp"}, P::Temp2m0to24hMax},
    {{"2m_relative_humidity", "relative_humidity_2m", "2m_rh", "rh2m", "diurnal_rh"}, P::Rh2m0to24hMax},
    {{"2m_dewpoint", "dewpoint2m", "td2m", "diurnal_dewpoint"}, P::Dewpoint2m0to24hMax},
    {{"2m_vapor_pressure_deficit", "vapor_pressure_deficit_2m", "2m_vpd", "vpd2m", "diurnal_vpd"},
     P::Vpd2m0to24hMax},
};

// Window spellings, by the product's place within its family.
constexpr std::array<std::array<std::string_view, 3>, 9> kWindowSpellings = {{
    {"0_24h_max", "0_24_max", "day1_max"},
    {"24_48h_max", "24_48_max", "day2_max"},
    {"0_48h_max", "0_48_max", "2day_max"},
    {"0_24h_min", "0_24_min", "day1_min"},
    {"24_48h_min", "24_48_min", "day2_min"},
    {"0_48h_min", "0_48_min", "2day_min"},
    {"0_24h_range", "0_24_range", "day1_range"},
    {"24_48h_range", "24_48_range", "day2_range"},
    {"0_48h_range", "0_48_range", "2day_range"},
}};

// Exact spellings of the other products.
constexpr std::pair<std::string_view, HrrrWindowedProduct> kExactNames[] = {
    {"qpf_1h", P::Qpf1h},
    {"qpf1h", P::Qpf1h},
    {"qpf_6h", P::Qpf6h},
    {"qpf6h", P::Qpf6h},
    {"qpf_12h", P::Qpf12h},
    {"qpf12h", P::Qpf12h},
    {"qpf_24h", P::Qpf24h},
    {"qpf24h", P::Qpf24h},
    {"qpf_total", P::QpfTotal},
    {"uh_2to5km_1h_max", P::Uh25km1h},
    {"uh25km_1h", P::Uh25km1h},
    {"uh_1h", P::Uh25km1h},
    {"uh_2to5km_3h_max", P::Uh25km3h},
    {"uh25km_3h", P::Uh25km3h},
    {"uh_3h", P::Uh25km3h},
    {"uh_2to5km_run_max", P::Uh25kmRunMax},
    {"uh25km_run_max", P::Uh25kmRunMax},
    {"uh_run_max", P::Uh25kmRunMax},
    {"10m_wind_1h_max", P::Wind10m1hMax},
    {"wind_10m_1h_max", P::Wind10m1hMax},
    {"wind10m_1h_max", P::Wind10m1hMax},
    {"10m_wind_1h", P::Wind10m1hMax},
    {"10m_wind_run_max", P::Wind10mRunMax},
    {"wind_10m_run_max", P::Wind10mRunMax},
    {"wind10m_run_max", P::Wind10mRunMax},
    {"10m_wind_accum", P::Wind10mRunMax},
    {"10m_wind_0_24h_max", P::Wind10m0to24hMax},
    {"10m_wind_0_24_max", P::Wind10m0to24hMax},
    {"wind10m_0_24h_max", P::Wind10m0to24hMax},
    {"wind10m_day1_max", P::Wind10m0to24hMax},
    {"10m_wind_24_48h_max", P::Wind10m24to48hMax},
    {"10m_wind_24_48_max", P::Wind10m24to48hMax},
    {"wind10m_24_48h_max", P::Wind10m24to48hMax},
    {"wind10m_day2_max", P::Wind10m24to48hMax},
    {"10m_wind_0_48h_max", P::Wind10m0to48hMax},
    {"10m_wind_0_48_max", P::Wind10m0to48hMax},
    {"wind10m_0_48h_max", P::Wind10m0to48hMax},
    {"wind10m_2day_max", P::Wind10m0to48hMax},
    {"tmax_0_24h", P::Temp2m0to24hMax},
    {"tmax_24_48h", P::Temp2m24to48hMax},
    {"tmax_0_48h", P::Temp2m0to48hMax},
    {"tmin_0_24h", P::Temp2m0to24hMin},
    {"tmin_24_48h", P::Temp2m24to48hMin},
    {"tmin_0_48h", P::Temp2m0to48hMin},
    {"dtr_0_24h", P::Temp2m0to24hRange},
    {"dtr_24_48h", P::Temp2m24to48hRange},
    {"dtr_0_48h", P::Temp2m0to48hRange},
};

std::optional<HrrrWindowedProduct> two_metre_product(std::string_view name) {
  for (const WindowFamily& family : kWindowFamilies) {
    for (std::string_view prefix : family.prefixes) {
      if (prefix.empty() || !name.starts_with(prefix)) continue;
      std::string_view rest = name.substr(prefix.size());
      if (rest.starts_with('_')) rest.remove_prefix(1);
      for (std::size_t window = 0; window < kWindowSpellings.size(); ++window) {
        if (std::ranges::find(kWindowSpellings[window], rest) != kWindowSpellings[window].end()) {
          return static_cast<HrrrWindowedProduct>(static_cast<std::size_t>(family.first) + window);
        }
      }
    }
  }
  return std::nullopt;
}

// The windowed offer of a model: every product, qpf_total only, or none.
enum class WindowedOffer : std::uint8_t { All, QpfTotalOnly, None };

// Read from the capabilities document's per-model list, so routing and what agents are told agree.
WindowedOffer windowed_offer(ModelId model) {
  const std::vector<std::string> offered = corvane_products::windowed_products_for_model(model);
  if (offered.empty()) return WindowedOffer::None;
  if (offered.size() == corvane_products::hrrr_windowed_product_slugs().size()) return WindowedOffer::All;
  return WindowedOffer::QpfTotalOnly;
}

bool contains(const std::vector<std::string>& list, std::string_view slug) {
  return std::ranges::find(list, slug) != list.end();
}

std::optional<std::string> check_direct_with_planner(ModelId model, const std::vector<std::string>& slugs,
                                                     const std::map<std::string, std::string>& overrides) {
  corvane_products::direct::DirectBatchRequest request;
  request.model = model;
  request.recipe_slugs = slugs;
  request.product_overrides = overrides;
  auto groups = corvane_products::direct::plan_direct_fetch_groups(request);
  if (!groups) return std::string(groups.error().message());
  return std::nullopt;
}

std::optional<std::string> check_derived_with_planner(const std::vector<std::string>& slugs) {
  auto planned = corvane_products::derived::plan_derived_recipes(slugs);
  if (!planned) return std::move(planned.error());
  return std::nullopt;
}

}  // namespace

const RoutingCatalogue& builtin_routing_catalogue() {
  static const RoutingCatalogue catalogue{
      .direct_slugs = &corvane_products::direct::supported_direct_recipe_slugs,
      .derived_slugs = &corvane_products::derived::supported_derived_recipe_slugs,
      .is_heavy_derived =
          [](std::string_view name) {
            auto recipe = corvane_products::derived::parse_derived_recipe(name);
            return recipe.has_value() && corvane_products::derived::is_heavy(*recipe);
          },
      .check_direct = &check_direct_with_planner,
      .check_derived = &check_derived_with_planner,
  };
  return catalogue;
}

void push_unique(std::vector<std::string>& list, std::string_view slug) {
  if (!contains(list, slug)) list.emplace_back(slug);
}

std::string default_render_product(ModelId model) {
  return corvane_models::default_render_product(model);
}

PyResult<HrrrWindowedProduct> parse_windowed_product(std::string_view text) {
  const std::string name = corvane_products::normalize_slug(text);
  if (auto product = two_metre_product(name)) return *product;
  for (const auto& [spelling, product] : kExactNames) {
    if (spelling == name) return product;
  }
  return std::unexpected(PyError::value_error(fmt::format("unsupported windowed product '{}'", name)));
}

PyResult<RoutedRenderProducts> route_requested_products(ModelId model, const RenderMapsRequestJson& request,
                                                        const RoutingCatalogue& catalogue) {
  std::vector<std::string> direct = request.direct_recipes.value_or(std::vector<std::string>{});
  std::vector<std::string> derived = request.derived_recipes.value_or(std::vector<std::string>{});
  std::vector<HrrrWindowedProduct> windowed;
  if (request.windowed_products) {
    for (const std::string& entry : *request.windowed_products) {
      auto product = parse_windowed_product(entry);
      if (!product) return std::unexpected(std::move(product.error()));
      windowed.push_back(*product);
    }
  }

  if (request.products) {
    const std::vector<std::string> direct_offer = catalogue.direct_slugs(model);
    const std::vector<std::string> derived_offer = catalogue.derived_slugs(model);
    for (const std::string& entry : *request.products) {
      const std::string slug = corvane_products::normalize_slug(entry);
      if (contains(direct_offer, slug)) {
        push_unique(direct, slug);
      } else if (contains(derived_offer, slug)) {
        push_unique(derived, slug);
      } else if (auto product = parse_windowed_product(slug)) {
        if (std::ranges::find(windowed, *product) == windowed.end()) windowed.push_back(*product);
      } else {
        return std::unexpected(PyError::value_error(fmt::format(
            "unknown or unsupported product '{}' for model {}", entry, corvane_core::slug(model))));
      }
    }
  }

  // HRRR's hourly precipitation is drawn by the windowed lane; the hour runner moves it there, so
  // the direct planner below must not judge it.
  if (model == ModelId::Hrrr) {
    std::vector<std::string> kept;
    for (std::string& slug : direct) {
      const corvane_models::PlotRecipe* recipe = corvane_models::plot_recipe(slug);
      if (recipe != nullptr && recipe->slug == "1h_qpf") {
        if (std::ranges::find(windowed, P::Qpf1h) == windowed.end()) windowed.push_back(P::Qpf1h);
      } else {
        kept.push_back(std::move(slug));
      }
    }
    direct = std::move(kept);
  }
  if (!direct.empty()) {
    if (auto refused = catalogue.check_direct(model, direct, request.direct_product_overrides)) {
      return std::unexpected(PyError::value_error(std::move(*refused)));
    }
  }

  if (direct.empty() && derived.empty() && windowed.empty()) {
    direct.push_back(default_render_product(model));
  }

  if (!windowed.empty()) {
    const WindowedOffer offer = windowed_offer(model);
    const auto refused = std::ranges::find_if(windowed, [offer](HrrrWindowedProduct product) {
      return offer == WindowedOffer::None || (offer == WindowedOffer::QpfTotalOnly && product != P::QpfTotal);
    });
    if (offer != WindowedOffer::All && refused != windowed.end()) {
      return std::unexpected(PyError::value_error(fmt::format(
          "windowed product '{}' is not supported for model {}; HRRR supports the full windowed family, "
          "while the v0.5 cross-model GRIB path supports qpf_total only",
          corvane_products::windowed::slug(*refused), corvane_core::slug(model))));
    }
  }

  RoutedRenderProducts routed;
  for (const std::string& slug : derived) {
    push_unique(
        catalogue.is_heavy_derived(slug) ? routed.heavy_derived_recipe_slugs : routed.derived_recipe_slugs,
        slug);
  }
  if (!routed.derived_recipe_slugs.empty()) {
    if (auto refused = catalogue.check_derived(routed.derived_recipe_slugs)) {
      return std::unexpected(PyError::value_error(std::move(*refused)));
    }
  }
  routed.direct_recipe_slugs = std::move(direct);
  routed.windowed_products = std::move(windowed);
  return routed;
}

}  // namespace corvane_python
