#pragma once
// What every map lane shares: time labels and the standard subtitle, the title suffix and chrome
// scale of the lane's PresentationSettings (made once at the entry), the severe-weather field
// waiting to be drawn and its request, the per-domain set of projected maps keyed by canvas size,
// and the domain record carried by requests and reports.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/grid.hpp"
#include "core/ids.hpp"
#include "products/frame/render_settings.hpp"
#include "products/places/domains.hpp"
#include "render/projected_map.hpp"
#include "render/request.hpp"
#include "render/weather.hpp"

namespace corvane_products {

// Canvas size -> the map built for it, for one domain and one source grid.
class PreparedProjectedContext {
 public:
  // An earlier map under the same size is replaced.
  void insert(std::uint32_t width, std::uint32_t height, corvane_render::ProjectedMap map);
  const corvane_render::ProjectedMap* find(std::uint32_t width, std::uint32_t height) const;
  bool contains(std::uint32_t width, std::uint32_t height) const { return find(width, height) != nullptr; }
  std::size_t size() const { return maps_.size(); }

 private:
  static std::uint64_t key(std::uint32_t width, std::uint32_t height) {
    return (static_cast<std::uint64_t>(width) << 32) | height;
  }
  std::unordered_map<std::uint64_t, corvane_render::ProjectedMap> maps_;
};

namespace shared_context {

// The domain record the lanes carry (slug and west, east, south, north).
using DomainSpec = corvane_products::DomainSpec;

// Field name and default title of each of the 43 severe-weather products, in enumeration order.
struct WeatherProductNames {
  std::string_view field_name;
  std::string_view title;
};
const WeatherProductNames& weather_product_names(corvane_render::WeatherProduct product);

std::optional<std::string> init_date_label(std::string_view date_yyyymmdd);
std::optional<std::string> valid_time_label(std::string_view date_yyyymmdd, std::uint8_t hour_utc,
                                            std::uint16_t forecast_hour);
// "Init {} {:02}Z | {} | Valid {} | {}"
std::string model_time_subtitle_with_lead_label(corvane_core::ModelId model, std::string_view date_yyyymmdd,
                                                std::uint8_t hour_utc, std::uint16_t forecast_hour,
                                                std::string_view lead_label);

// The title with the lane's suffix (PresentationSettings::title_suffix) in parentheses, if any.
std::string static_title_with_suffix(std::string_view title, const PresentationSettings& presentation);
std::string static_title_with_suffix(std::string&& title, const PresentationSettings& presentation);
// The lane's fixed chrome scale (PresentationSettings::chrome_scale).
corvane_render::ChromeScale static_chrome_scale(const PresentationSettings& presentation);

struct WeatherPanelField {
  std::string units;
  std::vector<double> values;  // nx * ny, row-major
  std::optional<std::string> note;
  std::optional<std::string> title_override;
  corvane_render::WeatherProduct product{};

  static WeatherPanelField make(corvane_render::WeatherProduct product, std::string_view units,
                                std::vector<double> values);
};

// Supersampled as `presentation` says.
std::expected<corvane_render::MapRenderRequest, corvane_core::CorvaneError> build_weather_map_request(
    const corvane_core::LatLonGrid& grid, const corvane_render::ProjectedMap& map,
    const WeatherPanelField& field, std::uint32_t width, std::uint32_t height,
    std::optional<std::string> subtitle_left, std::optional<std::string> subtitle_right,
    const PresentationSettings& presentation = {});

}  // namespace shared_context
}  // namespace corvane_products
