/*
 * Turns three constant tables (regions, major places and routes) into owning NamedGeometryAsset
 * values and joins them with the country list. Regions carry a fixed box, metros get a box
 * computed around their centre, and routes become two-point polylines without a box. The catalogue
 * function starts from the countries and appends the three builders' results in a fixed order. The
 * lookup scans that catalogue and hands out the first asset with the slug, so the order decides
 * which asset wins if two share one. The tables hold string views, and the builders copy the text
 * into strings.
 */
#include "products/places/named_geometry.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>

#include "products/places/country_assets.hpp"

namespace corvane_products {

namespace {

// Longitude comes before latitude in these rows, the reverse of LatLon. Row order is visible
// outside: metro assets follow it, and place label selection gives earlier candidates a slightly
// higher score.
constexpr MajorPlace kMajorPlaces[] = {
    {"al_birmingham", "Birmingham, AL", -86.80, 33.52},
    {"az_phoenix", "Phoenix, AZ", -112.07, 33.45},
    {"ar_little_rock", "Little Rock, AR", -92.29, 34.75},
    {"ca_los_angeles", "Los Angeles, CA", -118.24, 34.05},
    {"ca_san_francisco_bay", "San Francisco Bay, CA", -122.27, 37.80},
    {"ca_sacramento", "Sacramento, CA", -121.49, 38.58},
    {"ca_san_diego", "San Diego, CA", -117.16, 32.72},
    {"co_denver", "Denver, CO", -104.99, 39.74},
    {"ct_hartford", "Hartford, CT", -72.67, 41.77},
    {"de_wilmington", "Wilmington, DE", -75.55, 39.74},
    {"dc_washington", "Washington, DC", -77.04, 38.91},
    {"fl_miami", "Miami, FL", -80.19, 25.76},
    {"fl_tampa", "Tampa, FL", -82.46, 27.95},
    {"fl_orlando", "Orlando, FL", -81.38, 28.54},
    {"ga_atlanta", "Atlanta, GA", -84.39, 33.75},
    {"id_boise", "Boise, ID", -116.20, 43.62},
    {"il_chicago", "Chicago, IL", -87.63, 41.88},
    {"in_indianapolis", "Indianapolis, IN", -86.16, 39.77},
    {"ia_des_moines", "Des Moines, IA", -93.62, 41.59},
    {"ks_wichita", "Wichita, KS", -97.34, 37.69},
    {"ky_louisville", "Louisville, KY", -85.76, 38.25},
    {"la_new_orleans", "New Orleans, LA", -90.07, 29.95},
    {"me_portland", "Portland, ME", -70.26, 43.66},
    {"md_baltimore", "Baltimore, MD", -76.61, 39.29},
    {"ma_boston", "Boston, MA", -71.06, 42.36},
    {"mi_detroit", "Detroit, MI", -83.05, 42.33},
    {"mn_minneapolis", "Minneapolis, MN", -93.27, 44.98},
    {"ms_jackson", "Jackson, MS", -90.18, 32.30},
    {"mo_st_louis", "St. Louis, MO", -90.20, 38.63},
    {"mt_billings", "Billings, MT", -108.50, 45.78},
    {"ne_omaha", "Omaha, NE", -95.94, 41.26},
    {"nv_las_vegas", "Las Vegas, NV", -115.14, 36.17},
    {"nv_reno", "Reno, NV", -119.81, 39.53},
    {"nh_manchester", "Manchester, NH", -71.45, 42.99},
    {"nj_newark", "Newark, NJ", -74.17, 40.74},
    {"nm_albuquerque", "Albuquerque, NM", -106.65, 35.08},
    {"ny_new_york_city", "New York City, NY", -74.00, 40.71},
    {"nc_charlotte", "Charlotte, NC", -80.84, 35.23},
    {"nd_fargo", "Fargo, ND", -96.79, 46.88},
    {"oh_columbus", "Columbus, OH", -82.99, 39.96},
    {"ok_oklahoma_city", "Oklahoma City, OK", -97.52, 35.47},
    {"or_portland", "Portland, OR", -122.68, 45.52},
    {"pa_philadelphia", "Philadelphia, PA", -75.17, 39.95},
    {"ri_providence", "Providence, RI", -71.41, 41.82},
    {"sc_charleston", "Charleston, SC", -79.93, 32.78},
    {"sd_sioux_falls", "Sioux Falls, SD", -96.73, 43.55},
    {"tn_nashville", "Nashville, TN", -86.78, 36.16},
    {"tx_dallas_fort_worth", "Dallas-Fort Worth, TX", -97.04, 32.90},
    {"tx_houston", "Houston, TX", -95.37, 29.76},
    {"tx_austin", "Austin, TX", -97.74, 30.27},
    {"tx_san_antonio", "San Antonio, TX", -98.49, 29.42},
    {"ut_salt_lake_city", "Salt Lake City, UT", -111.89, 40.76},
    {"vt_burlington", "Burlington, VT", -73.21, 44.48},
    {"va_richmond", "Richmond, VA", -77.44, 37.54},
    {"wa_seattle", "Seattle, WA", -122.33, 47.61},
    {"wv_charleston", "Charleston, WV", -81.63, 38.35},
    {"wi_milwaukee", "Milwaukee, WI", -87.91, 43.04},
    {"wy_cheyenne", "Cheyenne, WY", -104.82, 41.14},
};
// A row added or lost by accident stops the build here; the header quotes the same number of
// metros.
static_assert(std::size(kMajorPlaces) == 58);

// The lists do not own their elements. Rows are meant for a table at namespace scope, where the
// arrays behind the lists live as long as the table itself. Box values run west, east, south,
// north.
struct RegionRow {
  std::string_view slug;
  std::string_view label;
  std::initializer_list<std::string_view> groups;
  std::initializer_list<std::string_view> tags;
  GeoBox box;
};

// "global" ends at 179.999 so that its box never wraps onto itself.
const RegionRow kRegions[] = {
    {"global", "Global", {"global_region"}, {"global", "region"}, {-180, 179.999, -90, 90}},
    {"midwest", "Midwest", {"us_region"}, {"us", "region"}, {-104, -74, 28, 49}},
    {"conus", "CONUS", {"us_region"}, {"us", "region"}, {-127, -66, 23, 51.5}},
    {"california", "California", {"us_region"}, {"us", "region"}, {-124.9, -113.8, 31.9, 42.5}},
    {"california_square", "California Square", {"us_region"}, {"us", "region"}, {-124.9, -113.7, 31.8, 42.7}},
    {"reno_square", "Reno Square", {"us_region"}, {"us", "region"}, {-123.1, -116.1, 36.1, 43.1}},
    {"southeast",
     "Southeast",
     {"us_region", "us_split_region"},
     {"us", "region", "split"},
     {-96, -72, 24, 38.5}},
    {"southern_plains",
     "Southern Plains",
     {"us_region", "us_split_region"},
     {"us", "region", "split"},
     {-109, -90, 25, 40.5}},
    {"oklahoma",
     "Oklahoma",
     {"us_region", "us_split_region"},
     {"us", "region", "split"},
     {-103.75, -93.5, 32.75, 38.25}},
    {"northeast",
     "Northeast",
     {"us_region", "us_split_region"},
     {"us", "region", "split"},
     {-84.5, -65, 36, 48.5}},
    {"great_lakes",
     "Great Lakes",
     {"us_region", "us_split_region"},
     {"us", "region", "split"},
     {-97.5, -72, 39, 50.5}},
    {"pacific_northwest",
     "Pacific Northwest",
     {"us_split_region"},
     {"us", "region", "split"},
     {-125, -110, 41, 49.5}},
    {"california_southwest",
     "California / Southwest",
     {"us_split_region"},
     {"us", "region", "split"},
     {-125, -108, 31, 41.5}},
    {"rockies_high_plains",
     "Rockies / High Plains",
     {"us_split_region"},
     {"us", "region", "split"},
     {-112, -96, 37, 49.5}},
};

// Both end points are written latitude first, unlike the major place rows.
struct RouteRow {
  std::string_view slug;
  std::string_view label;
  LatLon start;
  LatLon end;
};

constexpr RouteRow kRoutes[] = {
    {"amarillo_chicago", "Amarillo to Chicago", {35.222, -101.8313}, {41.8781, -87.6298}},
    {"kansas_city_chicago", "Kansas City to Chicago", {39.0997, -94.5786}, {41.8781, -87.6298}},
    {"san_francisco_tahoe", "San Francisco to Tahoe", {37.8044, -122.2712}, {38.9399, -119.9772}},
    {"sacramento_reno", "Sacramento to Reno", {38.5816, -121.4944}, {39.5296, -119.8138}},
    {"los_angeles_mojave", "Los Angeles to Mojave", {34.0522, -118.2437}, {35.0525, -118.1739}},
    {"san_diego_imperial", "San Diego to Imperial", {32.7157, -117.1611}, {32.792, -115.5631}},
};

// Half-width of a metro box at the equator: 1.9 degrees times 4/3, so the box is about 4:3 on
// the ground once divided by the cosine of the latitude.
constexpr double kMetroHalfWidthDeg = 2.533333333333333;
// Keeps polar places from getting boxes wider than the globe.
constexpr double kMinCosine = 0.25;

}  // namespace

// The switch has no default, so a compiler can warn when a new kind is added without a text. Other
// shares the final return with values outside the enumeration.
std::string_view kind_text(NamedGeometryKind kind) {
  switch (kind) {
    case NamedGeometryKind::Country:
      return "country";
    case NamedGeometryKind::Metro:
      return "metro";
    case NamedGeometryKind::Region:
      return "region";
    case NamedGeometryKind::WatchArea:
      return "watch_area";
    case NamedGeometryKind::Route:
      return "route";
    case NamedGeometryKind::Other:
      break;
  }
  return "other";
}

// The linear search keeps the order in which texts first arrived, so groups and tags come out in
// table order.
void push_unique_string(std::vector<std::string>& list, std::string_view text) {
  if (text.empty() || std::find(list.begin(), list.end(), text) != list.end()) {
    return;
  }
  list.emplace_back(text);
}

std::optional<GeoBox> NamedGeometryAsset::box() const {
  if (const auto* bounds = std::get_if<BoundsShape>(&geometry)) {
    return bounds->box;
  }
  if (const auto* point = std::get_if<PointShape>(&geometry)) {
    return point->box;
  }
  // A polyline ends up here, and the empty result is how callers tell a route from an asset that
  // can serve as a map domain.
  return std::nullopt;
}

// Callable on an rvalue only: the asset is consumed and comes back as a new value. The new tags
// must not view this asset's own tag strings, because those are destroyed by the clear before the
// first new tag is read.
NamedGeometryAsset NamedGeometryAsset::with_tags(std::span<const std::string_view> new_tags) && {
  tags.clear();
  for (std::string_view tag : new_tags) {
    push_unique_string(tags, tag);
  }
  // Without the move the returned asset would be a full copy of the strings and vectors.
  return std::move(*this);
}

std::span<const MajorPlace> major_places() {
  return kMajorPlaces;
}

std::vector<NamedGeometryAsset> built_in_region_assets() {
  std::vector<NamedGeometryAsset> assets;
  assets.reserve(std::size(kRegions));
  for (const RegionRow& row : kRegions) {
    // The two empty braces are groups and tags, filled below so that both pass the check for
    // duplicates.
    NamedGeometryAsset asset{std::string(row.slug), std::string(row.label), NamedGeometryKind::Region, {}, {},
                             BoundsShape{row.box}};
    for (std::string_view group : row.groups) {
      push_unique_string(asset.groups, group);
    }
    // The vector lends its storage to with_tags as a span. Its views point at literals and
    // with_tags copies the text, so the vector may go at the end of the iteration.
    const std::vector<std::string_view> tags(row.tags);
    assets.push_back(std::move(asset).with_tags(tags));
  }
  return assets;
}

std::vector<NamedGeometryAsset> built_in_metro_assets() {
  static constexpr std::array<std::string_view, 3> kTags = {"us", "metro", "major"};
  std::vector<NamedGeometryAsset> assets;
  assets.reserve(std::size(kMajorPlaces));
  for (const MajorPlace& place : kMajorPlaces) {
    // Degrees of longitude shrink with latitude, so the half-width is divided by the cosine.
    // Chicago at 41.88 has a cosine of about 0.745, giving 3.40 degrees to each side and a box
    // from about -91.03 to -84.23. The floor of 0.25 would take over beyond about 75.5 degrees,
    // farther north than the rows above.
    const double k = std::max(std::abs(std::cos(place.lat * M_PI / 180.0)), kMinCosine);
    // The edges are not wrapped at 180 degrees; a new row close to the antimeridian would get an
    // edge outside the usual range.
    const GeoBox box{place.lon - kMetroHalfWidthDeg / k, place.lon + kMetroHalfWidthDeg / k,
                     place.lat - kMajorPlaceFootprintDeg, place.lat + kMajorPlaceFootprintDeg};
    NamedGeometryAsset asset{std::string(place.slug),
                             std::string(place.label),
                             NamedGeometryKind::Metro,
                             {"us_major_metro"},
                             {},
                             PointShape{{place.lat, place.lon}, box}};
    assets.push_back(std::move(asset).with_tags(kTags));
  }
  return assets;
}

std::vector<NamedGeometryAsset> built_in_route_assets() {
  static constexpr std::array<std::string_view, 3> kTags = {"route", "cross_section", "fixed"};
  std::vector<NamedGeometryAsset> assets;
  assets.reserve(std::size(kRoutes));
  for (const RouteRow& row : kRoutes) {
    // The polyline keeps start before end, which gives the route its direction.
    NamedGeometryAsset asset{std::string(row.slug),
                             std::string(row.label),
                             NamedGeometryKind::Route,
                             {},
                             {},
                             PolylineShape{{row.start, row.end}}};
    // with_tags returns a separate value, so assigning it back to the asset it was moved from is
    // well defined.
    asset = std::move(asset).with_tags(kTags);
    push_unique_string(asset.groups, "cross_section_proof_route");
    assets.push_back(std::move(asset));
  }
  return assets;
}

// The builders share one signature, so the loop can hold them as function pointers. Their order in
// the braces is their order in the catalogue.
NamedGeometryCatalog built_in_named_geometry_catalog() {
  NamedGeometryCatalog catalog = built_in_country_assets();
  for (auto* part : {built_in_region_assets, built_in_metro_assets, built_in_route_assets}) {
    std::vector<NamedGeometryAsset> assets = part();
    // Elements are moved because the part vector is dropped right after; copying would duplicate
    // the strings for nothing.
    std::move(assets.begin(), assets.end(), std::back_inserter(catalog));
  }
  return catalog;
}

// The catalogue is built for this call alone, so the returned asset shares nothing with later
// lookups. Countries are scanned first, so a country would hide a region, metro or route of the
// same slug.
std::optional<NamedGeometryAsset> find_built_in_named_geometry(std::string_view slug) {
  NamedGeometryCatalog catalog = built_in_named_geometry_catalog();
  for (NamedGeometryAsset& asset : catalog) {
    if (asset.slug == slug) {
      // The name refers to an element of the local catalogue, so a plain return would copy it.
      // Emptying the element does no harm, as the catalogue ends with this call.
      return std::move(asset);
    }
  }
  return std::nullopt;
}

}  // namespace corvane_products
