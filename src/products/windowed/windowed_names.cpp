/*
 * Resolves a product name, already normalised, to its enumerator. Names of the 2 m families are
 * taken apart into a family prefix and a window spelling, and the enumerator is computed from the
 * two table positions. Other names must equal an entry of the exact list. The computed half ties
 * the tables to the declaration order of HrrrWindowedProduct, so reordering either one silently
 * changes which product a name gives.
 */
#include "products/windowed/windowed_names.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace corvane_products::windowed {

namespace {

using P = HrrrWindowedProduct;

// The 2 m families: name prefixes in trial order, and the family's first product (its 0-24 h
// maximum; the nine window products follow in window order).
struct WindowFamily {
  // Families with fewer than five prefixes leave the last slots as empty views, which the lookup
  // has to skip because every name starts with an empty prefix.
  std::array<std::string_view, 5> prefixes;
  // Base of the enumerator arithmetic: the window's index is added to it, so the family's nine
  // enumerators must be consecutive and in the order of kWindowSpellings.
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

// Splits a name into prefix, optional underscore and window. For "td2m_24_48h_min" the dewpoint
// prefix "td2m" leaves "24_48h_min", found at window index 4, so the result is the enumerator four
// after Dewpoint2m0to24hMax. A prefix that fits but leaves an unknown window does not end the
// search: "2m_temperature_0_24h_max" would still resolve if "2m_temp" were tried first, since its
// remainder "erature_0_24h_max" matches nothing.
std::optional<HrrrWindowedProduct> two_metre_product(std::string_view name) {
  for (const WindowFamily& family : kWindowFamilies) {
    for (std::string_view prefix : family.prefixes) {
      if (prefix.empty() || !name.starts_with(prefix)) continue;
      std::string_view rest = name.substr(prefix.size());
      // Removes at most one underscore, so "rh2m_day1_max" and "rh2m0_24h_max" both resolve while
      // a doubled underscore does not.
      if (rest.starts_with('_')) rest.remove_prefix(1);
      for (std::size_t window = 0; window < kWindowSpellings.size(); ++window) {
        // The whole remainder must equal a spelling, so extra text after the window is rejected.
        if (std::ranges::find(kWindowSpellings[window], rest) != kWindowSpellings[window].end()) {
          return static_cast<HrrrWindowedProduct>(static_cast<std::size_t>(family.first) + window);
        }
      }
    }
  }
  return std::nullopt;
}

}  // namespace

// The order of the two lookups does not affect the result, because no exact spelling begins with a
// 2 m family prefix. Names such as "tmax_0_24h" reach their 2 m product through the exact list
// instead. An exact spelling added with such a prefix could be shadowed by the computed match.
std::optional<HrrrWindowedProduct> windowed_product_named(std::string_view normalised_name) {
  if (auto product = two_metre_product(normalised_name)) return product;
  for (const auto& [spelling, product] : kExactNames) {
    if (spelling == normalised_name) return product;
  }
  return std::nullopt;
}

}  // namespace corvane_products::windowed
