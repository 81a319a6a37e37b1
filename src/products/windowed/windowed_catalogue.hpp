#pragma once
// The windowed product catalogue: the 49 HRRR products that reduce one field over a window of
// forecast hours, in their fixed order, with the canonical slug (file names, messages), the
// serialised name reports write for the value itself ("Qpf1h", "Temp2m0to24hMax"), the map title
// and the per-hour input family.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace corvane_products::windowed {

// One byte per product; the enumerator names are the serialised names.
enum class HrrrWindowedProduct : std::uint8_t {
  Qpf1h,
  Qpf6h,
  Qpf12h,
  Qpf24h,
  QpfTotal,
  Uh25km1h,
  Uh25km3h,
  Uh25kmRunMax,
  Wind10m1hMax,
  Wind10mRunMax,
  Wind10m0to24hMax,
  Wind10m24to48hMax,
  Wind10m0to48hMax,
  Temp2m0to24hMax,
  Temp2m24to48hMax,
  Temp2m0to48hMax,
  Temp2m0to24hMin,
  Temp2m24to48hMin,
  Temp2m0to48hMin,
  Temp2m0to24hRange,
  Temp2m24to48hRange,
  Temp2m0to48hRange,
  Rh2m0to24hMax,
  Rh2m24to48hMax,
  Rh2m0to48hMax,
  Rh2m0to24hMin,
  Rh2m24to48hMin,
  Rh2m0to48hMin,
  Rh2m0to24hRange,
  Rh2m24to48hRange,
  Rh2m0to48hRange,
  Dewpoint2m0to24hMax,
  Dewpoint2m24to48hMax,
  Dewpoint2m0to48hMax,
  Dewpoint2m0to24hMin,
  Dewpoint2m24to48hMin,
  Dewpoint2m0to48hMin,
  Dewpoint2m0to24hRange,
  Dewpoint2m24to48hRange,
  Dewpoint2m0to48hRange,
  Vpd2m0to24hMax,
  Vpd2m24to48hMax,
  Vpd2m0to48hMax,
  Vpd2m0to24hMin,
  Vpd2m24to48hMin,
  Vpd2m0to48hMin,
  Vpd2m0to24hRange,
  Vpd2m24to48hRange,
  Vpd2m0to48hRange
};
inline constexpr std::size_t kWindowedProductCount = 49;

// The per-hour input a product reduces.
enum class WindowedFamily : std::uint8_t { Precipitation, UpdraftHelicity, Wind10m, Surface2m };

struct WindowedProductInfo {
  std::string_view slug;
  std::string_view variant_name;
  std::string_view title;
  WindowedFamily family;
};

// Every product in catalogue order.
std::span<const HrrrWindowedProduct> all_windowed_products();
const WindowedProductInfo& windowed_product_info(HrrrWindowedProduct product);
inline std::string_view slug(HrrrWindowedProduct product) {
  return windowed_product_info(product).slug;
}
inline std::string_view variant_name(HrrrWindowedProduct product) {
  return windowed_product_info(product).variant_name;
}

// The hours of accumulated precipitation a QPF product draws: its fixed window, or every hour up to
// `fh` for the run total (and for any product outside the precipitation family).
std::uint16_t qpf_window_hours(HrrrWindowedProduct product, std::uint16_t fh);

// Exact matches only (no aliases, no case folding): the canonical slug, or the serialised name.
std::optional<HrrrWindowedProduct> windowed_product_from_slug(std::string_view slug);
std::optional<HrrrWindowedProduct> windowed_product_from_variant_name(std::string_view name);

}  // namespace corvane_products::windowed
