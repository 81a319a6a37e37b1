/*
 * Holds one constant row of texts and input family per windowed product and answers lookups in
 * both directions. Going from a product to its row is a plain array index by enumerator value;
 * going from a text back to a product is a scan over the products in enumerator order, comparing
 * one column of their rows. Both directions therefore rest on the table and the enum listing the
 * products in the same order. The tables are compile-time constants that nothing modifies, so the
 * functions can be called in any order and from several threads at once.
 */
#include "products/windowed/windowed_catalogue.hpp"

#include <array>

namespace corvane_products::windowed {

namespace {

// Rows are matched to enumerators by position alone: row i describes the enumerator of value i, so
// a new product needs its row at the same place as its enumerator, and the count raised. Too many
// rows fail to compile, but one too few still compiles and leaves the last row with empty texts
// and the Precipitation family. The order within the 2 m block also carries meaning, because
// spec_2m works out variable, statistic and window from a product's distance to Temp2m0to24hMax.
// Rh2m24to48hMin is 13 places on: 13 / 9 = 1 is relative humidity, (13 / 3) % 3 = 1 is min, 13 % 3
// = 1 is F025-F048.
constexpr std::array<WindowedProductInfo, kWindowedProductCount> kCatalogue = {{
    {"qpf_1h", "Qpf1h", "1-h QPF", WindowedFamily::Precipitation},
    {"qpf_6h", "Qpf6h", "6-h QPF", WindowedFamily::Precipitation},
    {"qpf_12h", "Qpf12h", "12-h QPF", WindowedFamily::Precipitation},
    {"qpf_24h", "Qpf24h", "24-h QPF", WindowedFamily::Precipitation},
    {"qpf_total", "QpfTotal", "Total QPF", WindowedFamily::Precipitation},
    {"uh_2to5km_1h_max", "Uh25km1h", "Updraft Helicity: 2-5 km AGL (1 h max)",
     WindowedFamily::UpdraftHelicity},
    {"uh_2to5km_3h_max", "Uh25km3h", "Updraft Helicity: 2-5 km AGL (3 h max)",
     WindowedFamily::UpdraftHelicity},
    {"uh_2to5km_run_max", "Uh25kmRunMax", "Updraft Helicity: 2-5 km AGL (run max)",
     WindowedFamily::UpdraftHelicity},
    {"10m_wind_1h_max", "Wind10m1hMax", "10 m Wind Speed (1 h max)", WindowedFamily::Wind10m},
    {"10m_wind_run_max", "Wind10mRunMax", "10 m Wind Speed (run max)", WindowedFamily::Wind10m},
    {"10m_wind_0_24h_max", "Wind10m0to24hMax", "10 m Wind Speed (0-24 h max)", WindowedFamily::Wind10m},
    {"10m_wind_24_48h_max", "Wind10m24to48hMax", "10 m Wind Speed (24-48 h max)", WindowedFamily::Wind10m},
    {"10m_wind_0_48h_max", "Wind10m0to48hMax", "10 m Wind Speed (0-48 h max)", WindowedFamily::Wind10m},
    {"2m_temp_0_24h_max", "Temp2m0to24hMax", "2 m Temperature (0-24 h max)", WindowedFamily::Surface2m},
    {"2m_temp_24_48h_max", "Temp2m24to48hMax", "2 m Temperature (24-48 h max)", WindowedFamily::Surface2m},
    {"2m_temp_0_48h_max", "Temp2m0to48hMax", "2 m Temperature (0-48 h max)", WindowedFamily::Surface2m},
    {"2m_temp_0_24h_min", "Temp2m0to24hMin", "2 m Temperature (0-24 h min)", WindowedFamily::Surface2m},
    {"2m_temp_24_48h_min", "Temp2m24to48hMin", "2 m Temperature (24-48 h min)", WindowedFamily::Surface2m},
    {"2m_temp_0_48h_min", "Temp2m0to48hMin", "2 m Temperature (0-48 h min)", WindowedFamily::Surface2m},
    {"2m_temp_0_24h_range", "Temp2m0to24hRange", "2 m Temperature Range (0-24 h)", WindowedFamily::Surface2m},
    {"2m_temp_24_48h_range", "Temp2m24to48hRange", "2 m Temperature Range (24-48 h)",
     WindowedFamily::Surface2m},
    {"2m_temp_0_48h_range", "Temp2m0to48hRange", "2 m Temperature Range (0-48 h)", WindowedFamily::Surface2m},
    {"2m_rh_0_24h_max", "Rh2m0to24hMax", "2 m Relative Humidity (0-24 h max)", WindowedFamily::Surface2m},
    {"2m_rh_24_48h_max", "Rh2m24to48hMax", "2 m Relative Humidity (24-48 h max)", WindowedFamily::Surface2m},
    {"2m_rh_0_48h_max", "Rh2m0to48hMax", "2 m Relative Humidity (0-48 h max)", WindowedFamily::Surface2m},
    {"2m_rh_0_24h_min", "Rh2m0to24hMin", "2 m Relative Humidity (0-24 h min)", WindowedFamily::Surface2m},
    {"2m_rh_24_48h_min", "Rh2m24to48hMin", "2 m Relative Humidity (24-48 h min)", WindowedFamily::Surface2m},
    {"2m_rh_0_48h_min", "Rh2m0to48hMin", "2 m Relative Humidity (0-48 h min)", WindowedFamily::Surface2m},
    {"2m_rh_0_24h_range", "Rh2m0to24hRange", "2 m Relative Humidity Range (0-24 h)",
     WindowedFamily::Surface2m},
    {"2m_rh_24_48h_range", "Rh2m24to48hRange", "2 m Relative Humidity Range (24-48 h)",
     WindowedFamily::Surface2m},
    {"2m_rh_0_48h_range", "Rh2m0to48hRange", "2 m Relative Humidity Range (0-48 h)",
     WindowedFamily::Surface2m},
    {"2m_dewpoint_0_24h_max", "Dewpoint2m0to24hMax", "2 m Dewpoint (0-24 h max)", WindowedFamily::Surface2m},
    {"2m_dewpoint_24_48h_max", "Dewpoint2m24to48hMax", "2 m Dewpoint (24-48 h max)",
     WindowedFamily::Surface2m},
    {"2m_dewpoint_0_48h_max", "Dewpoint2m0to48hMax", "2 m Dewpoint (0-48 h max)", WindowedFamily::Surface2m},
    {"2m_dewpoint_0_24h_min", "Dewpoint2m0to24hMin", "2 m Dewpoint (0-24 h min)", WindowedFamily::Surface2m},
    {"2m_dewpoint_24_48h_min", "Dewpoint2m24to48hMin", "2 m Dewpoint (24-48 h min)",
     WindowedFamily::Surface2m},
    {"2m_dewpoint_0_48h_min", "Dewpoint2m0to48hMin", "2 m Dewpoint (0-48 h min)", WindowedFamily::Surface2m},
    {"2m_dewpoint_0_24h_range", "Dewpoint2m0to24hRange", "2 m Dewpoint Range (0-24 h)",
     WindowedFamily::Surface2m},
    {"2m_dewpoint_24_48h_range", "Dewpoint2m24to48hRange", "2 m Dewpoint Range (24-48 h)",
     WindowedFamily::Surface2m},
    {"2m_dewpoint_0_48h_range", "Dewpoint2m0to48hRange", "2 m Dewpoint Range (0-48 h)",
     WindowedFamily::Surface2m},
    {"2m_vpd_0_24h_max", "Vpd2m0to24hMax", "2 m Vapor Pressure Deficit (0-24 h max)",
     WindowedFamily::Surface2m},
    {"2m_vpd_24_48h_max", "Vpd2m24to48hMax", "2 m Vapor Pressure Deficit (24-48 h max)",
     WindowedFamily::Surface2m},
    {"2m_vpd_0_48h_max", "Vpd2m0to48hMax", "2 m Vapor Pressure Deficit (0-48 h max)",
     WindowedFamily::Surface2m},
    {"2m_vpd_0_24h_min", "Vpd2m0to24hMin", "2 m Vapor Pressure Deficit (0-24 h min)",
     WindowedFamily::Surface2m},
    {"2m_vpd_24_48h_min", "Vpd2m24to48hMin", "2 m Vapor Pressure Deficit (24-48 h min)",
     WindowedFamily::Surface2m},
    {"2m_vpd_0_48h_min", "Vpd2m0to48hMin", "2 m Vapor Pressure Deficit (0-48 h min)",
     WindowedFamily::Surface2m},
    {"2m_vpd_0_24h_range", "Vpd2m0to24hRange", "2 m Vapor Pressure Deficit Range (0-24 h)",
     WindowedFamily::Surface2m},
    {"2m_vpd_24_48h_range", "Vpd2m24to48hRange", "2 m Vapor Pressure Deficit Range (24-48 h)",
     WindowedFamily::Surface2m},
    {"2m_vpd_0_48h_range", "Vpd2m0to48hRange", "2 m Vapor Pressure Deficit Range (0-48 h)",
     WindowedFamily::Surface2m},
}};

// Builds the product list by casting each index to the enum, which holds as long as the
// enumerators carry no explicit values and so run from 0 to kWindowedProductCount - 1 without
// gaps.
constexpr auto make_all() {
  std::array<HrrrWindowedProduct, kWindowedProductCount> all{};
  for (std::size_t i = 0; i < all.size(); ++i) {
    all[i] = static_cast<HrrrWindowedProduct>(i);
  }
  return all;
}
// Evaluated at compile time, so the list is ready before any code runs, static initialisers of
// other units included.
constexpr auto kAll = make_all();

}  // namespace

// The span points into static storage and stays valid for the whole run of the program.
std::span<const HrrrWindowedProduct> all_windowed_products() {
  return kAll;
}

// The index is not range-checked, so the product must be one of the enumerators, not a number cast
// to the type. The returned reference stays valid for the whole run.
const WindowedProductInfo& windowed_product_info(HrrrWindowedProduct product) {
  return kCatalogue[static_cast<std::size_t>(product)];
}

// A fixed window is returned whole even when it is longer than the run so far: Qpf24h at F012
// gives 24, from which WindowedReduction derives a first hour of 12 - 24 + 1 = -11 and so an empty
// hour list.
std::uint16_t qpf_window_hours(HrrrWindowedProduct product, std::uint16_t fh) {
  switch (product) {
    case HrrrWindowedProduct::Qpf1h:
      return 1;
    case HrrrWindowedProduct::Qpf6h:
      return 6;
    case HrrrWindowedProduct::Qpf12h:
      return 12;
    case HrrrWindowedProduct::Qpf24h:
      return 24;
    // QpfTotal lands here: at F007 it gives 7, the length of the single accumulation message that
    // would cover the run.
    default:
      return fh;
  }
}

// The parameter cannot take the name slug that the header gives it, since it would hide the slug()
// function called in the loop. The first match wins, so slugs must stay distinct.
std::optional<HrrrWindowedProduct> windowed_product_from_slug(std::string_view text) {
  for (HrrrWindowedProduct product : kAll) {
    if (slug(product) == text) return product;
  }
  return std::nullopt;
}

// Compares the serialised names only, so a slug such as "qpf_1h" finds nothing here, just as
// "Qpf1h" finds nothing in the slug lookup.
std::optional<HrrrWindowedProduct> windowed_product_from_variant_name(std::string_view name) {
  for (HrrrWindowedProduct product : kAll) {
    if (variant_name(product) == name) return product;
  }
  return std::nullopt;
}

}  // namespace corvane_products::windowed
