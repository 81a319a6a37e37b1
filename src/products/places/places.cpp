/*
 * Chooses which cities a map should name and adds them to the render request as styled labels. A
 * domain yields a plan (label count, spacing, permitted overlap), the requested density widens
 * that plan and decides which place tables take part, and the selector scores the candidates and
 * thins them greedily. The survivors are projected, styled by plan kind and tier, and dropped
 * where their text would collide on the canvas. Both overlay entry points share this path; the
 * second one afterwards grades the labels it has just added by display tier. Labels and selected
 * places stay in the same order throughout, and the later steps rely on that.
 */
#include "products/places/places.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>

#include "render/layout.hpp"
#include "render/presentation.hpp"
#include "render/text.hpp"
#include "render/settings.hpp"

namespace corvane_products {
namespace cr = corvane_render;

namespace {

// Auxiliary and local places: city-centre (downtown) coordinates in degrees to two decimals, taken
// from general reference values; the tests check every row against its state's Census 1:5M outline,
// which catches swapped or mistyped numbers.
constexpr PlaceRow kAuxiliaryPlaces[] = {
    {"al_huntsville", "Huntsville, AL", -86.59, 34.73, kPlaceFootprintDeg},
    {"al_mobile", "Mobile, AL", -88.04, 30.69, kPlaceFootprintDeg},
    {"al_montgomery", "Montgomery, AL", -86.30, 32.38, kPlaceFootprintDeg},
    {"ar_fayetteville", "Fayetteville, AR", -94.16, 36.06, kPlaceFootprintDeg},
    {"az_tucson", "Tucson, AZ", -110.97, 32.22, kPlaceFootprintDeg},
    {"ca_bakersfield", "Bakersfield, CA", -119.02, 35.37, kPlaceFootprintDeg},
    {"ca_fresno", "Fresno, CA", -119.79, 36.74, kPlaceFootprintDeg},
    {"ca_monterey", "Monterey, CA", -121.89, 36.60, kPlaceFootprintDeg},
    {"ca_palm_springs", "Palm Springs, CA", -116.55, 33.83, kPlaceFootprintDeg},
    {"ca_redding", "Redding, CA", -122.39, 40.59, kPlaceFootprintDeg},
    {"ca_san_jose", "San Jose, CA", -121.89, 37.34, kPlaceFootprintDeg},
    {"ca_san_luis_obispo", "San Luis Obispo, CA", -120.66, 35.28, kPlaceFootprintDeg},
    {"ca_santa_barbara", "Santa Barbara, CA", -119.70, 34.42, kPlaceFootprintDeg},
    {"ca_santa_rosa", "Santa Rosa, CA", -122.71, 38.44, kPlaceFootprintDeg},
    {"co_colorado_springs", "Colorado Springs, CO", -104.82, 38.83, kPlaceFootprintDeg},
    {"co_fort_collins", "Fort Collins, CO", -105.08, 40.59, kPlaceFootprintDeg},
    {"co_grand_junction", "Grand Junction, CO", -108.55, 39.06, kPlaceFootprintDeg},
    {"co_pueblo", "Pueblo, CO", -104.61, 38.25, kPlaceFootprintDeg},
    {"ct_new_haven", "New Haven, CT", -72.93, 41.31, kPlaceFootprintDeg},
    {"de_dover", "Dover, DE", -75.52, 39.16, kPlaceFootprintDeg},
    {"fl_fort_myers", "Fort Myers, FL", -81.87, 26.64, kPlaceFootprintDeg},
    {"fl_jacksonville", "Jacksonville, FL", -81.66, 30.33, kPlaceFootprintDeg},
    {"fl_pensacola", "Pensacola, FL", -87.22, 30.42, kPlaceFootprintDeg},
    {"fl_tallahassee", "Tallahassee, FL", -84.28, 30.44, kPlaceFootprintDeg},
    {"fl_west_palm_beach", "West Palm Beach, FL", -80.05, 26.72, kPlaceFootprintDeg},
    {"ga_augusta", "Augusta, GA", -81.97, 33.47, kPlaceFootprintDeg},
    {"ga_macon", "Macon, GA", -83.63, 32.84, kPlaceFootprintDeg},
    {"ga_savannah", "Savannah, GA", -81.10, 32.08, kPlaceFootprintDeg},
    {"ia_cedar_rapids", "Cedar Rapids, IA", -91.67, 41.98, kPlaceFootprintDeg},
    {"ia_davenport", "Davenport, IA", -90.58, 41.52, kPlaceFootprintDeg},
    {"ia_sioux_city", "Sioux City, IA", -96.40, 42.50, kPlaceFootprintDeg},
    {"id_coeur_dalene", "Coeur d'Alene, ID", -116.78, 47.68, kPlaceFootprintDeg},
    {"id_idaho_falls", "Idaho Falls, ID", -112.03, 43.49, kPlaceFootprintDeg},
    {"id_pocatello", "Pocatello, ID", -112.45, 42.87, kPlaceFootprintDeg},
    {"il_peoria", "Peoria, IL", -89.59, 40.69, kPlaceFootprintDeg},
    {"il_rockford", "Rockford, IL", -89.09, 42.27, kPlaceFootprintDeg},
    {"il_springfield", "Springfield, IL", -89.65, 39.80, kPlaceFootprintDeg},
    {"in_evansville", "Evansville, IN", -87.57, 37.97, kPlaceFootprintDeg},
    {"in_fort_wayne", "Fort Wayne, IN", -85.14, 41.08, kPlaceFootprintDeg},
    {"in_south_bend", "South Bend, IN", -86.25, 41.68, kPlaceFootprintDeg},
    {"ks_dodge_city", "Dodge City, KS", -100.02, 37.75, kPlaceFootprintDeg},
    {"ks_salina", "Salina, KS", -97.61, 38.84, kPlaceFootprintDeg},
    {"ks_topeka", "Topeka, KS", -95.69, 39.05, kPlaceFootprintDeg},
    {"ky_bowling_green", "Bowling Green, KY", -86.44, 36.99, kPlaceFootprintDeg},
    {"ky_lexington", "Lexington, KY", -84.50, 38.04, kPlaceFootprintDeg},
    {"ky_paducah", "Paducah, KY", -88.60, 37.08, kPlaceFootprintDeg},
    {"la_baton_rouge", "Baton Rouge, LA", -91.15, 30.45, kPlaceFootprintDeg},
    {"la_lafayette", "Lafayette, LA", -92.02, 30.22, kPlaceFootprintDeg},
    {"la_lake_charles", "Lake Charles, LA", -93.22, 30.23, kPlaceFootprintDeg},
    {"la_shreveport", "Shreveport, LA", -93.75, 32.53, kPlaceFootprintDeg},
    {"ma_springfield", "Springfield, MA", -72.59, 42.10, kPlaceFootprintDeg},
    {"ma_worcester", "Worcester, MA", -71.80, 42.26, kPlaceFootprintDeg},
    {"md_frederick", "Frederick, MD", -77.41, 39.41, kPlaceFootprintDeg},
    {"me_bangor", "Bangor, ME", -68.77, 44.80, kPlaceFootprintDeg},
    {"mi_grand_rapids", "Grand Rapids, MI", -85.67, 42.96, kPlaceFootprintDeg},
    {"mi_lansing", "Lansing, MI", -84.56, 42.73, kPlaceFootprintDeg},
    {"mi_traverse_city", "Traverse City, MI", -85.62, 44.76, kPlaceFootprintDeg},
    {"mn_duluth", "Duluth, MN", -92.10, 46.79, kPlaceFootprintDeg},
    {"mn_rochester", "Rochester, MN", -92.47, 44.02, kPlaceFootprintDeg},
    {"mn_st_cloud", "St. Cloud, MN", -94.16, 45.56, kPlaceFootprintDeg},
    {"mo_columbia", "Columbia, MO", -92.33, 38.95, kPlaceFootprintDeg},
    {"mo_kansas_city", "Kansas City, MO", -94.58, 39.10, kPlaceFootprintDeg},
    {"mo_springfield", "Springfield, MO", -93.29, 37.21, kPlaceFootprintDeg},
    {"ms_gulfport", "Gulfport, MS", -89.09, 30.37, kPlaceFootprintDeg},
    {"ms_hattiesburg", "Hattiesburg, MS", -89.29, 31.33, kPlaceFootprintDeg},
    {"ms_tupelo", "Tupelo, MS", -88.70, 34.26, kPlaceFootprintDeg},
    {"mt_bozeman", "Bozeman, MT", -111.04, 45.68, kPlaceFootprintDeg},
    {"mt_great_falls", "Great Falls, MT", -111.30, 47.50, kPlaceFootprintDeg},
    {"mt_missoula", "Missoula, MT", -113.99, 46.87, kPlaceFootprintDeg},
    {"nc_asheville", "Asheville, NC", -82.55, 35.60, kPlaceFootprintDeg},
    {"nc_greensboro", "Greensboro, NC", -79.79, 36.07, kPlaceFootprintDeg},
    {"nc_raleigh", "Raleigh, NC", -78.64, 35.78, kPlaceFootprintDeg},
    {"nc_wilmington", "Wilmington, NC", -77.94, 34.23, kPlaceFootprintDeg},
    {"nd_bismarck", "Bismarck, ND", -100.78, 46.81, kPlaceFootprintDeg},
    {"nd_grand_forks", "Grand Forks, ND", -97.03, 47.93, kPlaceFootprintDeg},
    {"ne_lincoln", "Lincoln, NE", -96.70, 40.81, kPlaceFootprintDeg},
    {"ne_north_platte", "North Platte, NE", -100.77, 41.12, kPlaceFootprintDeg},
    {"ne_scottsbluff", "Scottsbluff, NE", -103.67, 41.87, kPlaceFootprintDeg},
    {"nh_portsmouth", "Portsmouth, NH", -70.76, 43.07, kPlaceFootprintDeg},
    {"nj_atlantic_city", "Atlantic City, NJ", -74.42, 39.36, kPlaceFootprintDeg},
    {"nm_roswell", "Roswell, NM", -104.52, 33.39, kPlaceFootprintDeg},
    {"nm_santa_fe", "Santa Fe, NM", -105.94, 35.69, kPlaceFootprintDeg},
    {"nv_elko", "Elko, NV", -115.76, 40.83, kPlaceFootprintDeg},
    {"ny_albany", "Albany, NY", -73.76, 42.65, kPlaceFootprintDeg},
    {"ny_binghamton", "Binghamton, NY", -75.92, 42.10, kPlaceFootprintDeg},
    {"ny_buffalo", "Buffalo, NY", -78.88, 42.89, kPlaceFootprintDeg},
    {"ny_rochester", "Rochester, NY", -77.61, 43.16, kPlaceFootprintDeg},
    {"ny_syracuse", "Syracuse, NY", -76.15, 43.05, kPlaceFootprintDeg},
    {"oh_cincinnati", "Cincinnati, OH", -84.51, 39.10, kPlaceFootprintDeg},
    {"oh_cleveland", "Cleveland, OH", -81.69, 41.50, kPlaceFootprintDeg},
    {"oh_dayton", "Dayton, OH", -84.19, 39.76, kPlaceFootprintDeg},
    {"oh_toledo", "Toledo, OH", -83.54, 41.65, kPlaceFootprintDeg},
    {"ok_enid", "Enid, OK", -97.88, 36.40, kPlaceFootprintDeg},
    {"ok_lawton", "Lawton, OK", -98.39, 34.61, kPlaceFootprintDeg},
    {"ok_tulsa", "Tulsa, OK", -95.99, 36.15, kPlaceFootprintDeg},
    {"or_bend", "Bend, OR", -121.32, 44.06, kPlaceFootprintDeg},
    {"or_eugene", "Eugene, OR", -123.09, 44.05, kPlaceFootprintDeg},
    {"or_medford", "Medford, OR", -122.88, 42.33, kPlaceFootprintDeg},
    {"pa_erie", "Erie, PA", -80.09, 42.13, kPlaceFootprintDeg},
    {"pa_harrisburg", "Harrisburg, PA", -76.88, 40.27, kPlaceFootprintDeg},
    {"pa_pittsburgh", "Pittsburgh, PA", -80.00, 40.44, kPlaceFootprintDeg},
    {"pa_state_college", "State College, PA", -77.86, 40.79, kPlaceFootprintDeg},
    {"ri_newport", "Newport, RI", -71.31, 41.49, kPlaceFootprintDeg},
    {"sc_columbia", "Columbia, SC", -81.03, 34.00, kPlaceFootprintDeg},
    {"sc_greenville", "Greenville, SC", -82.39, 34.85, kPlaceFootprintDeg},
    {"sc_myrtle_beach", "Myrtle Beach, SC", -78.89, 33.69, kPlaceFootprintDeg},
    {"sd_pierre", "Pierre, SD", -100.35, 44.37, kPlaceFootprintDeg},
    {"sd_rapid_city", "Rapid City, SD", -103.23, 44.08, kPlaceFootprintDeg},
    {"tn_chattanooga", "Chattanooga, TN", -85.31, 35.05, kPlaceFootprintDeg},
    {"tn_knoxville", "Knoxville, TN", -83.92, 35.96, kPlaceFootprintDeg},
    {"tn_memphis", "Memphis, TN", -90.05, 35.15, kPlaceFootprintDeg},
    {"tx_abilene", "Abilene, TX", -99.73, 32.45, kPlaceFootprintDeg},
    {"tx_amarillo", "Amarillo, TX", -101.83, 35.22, kPlaceFootprintDeg},
    {"tx_beaumont", "Beaumont, TX", -94.10, 30.08, kPlaceFootprintDeg},
    {"tx_brownsville", "Brownsville, TX", -97.50, 25.90, kPlaceFootprintDeg},
    {"tx_corpus_christi", "Corpus Christi, TX", -97.40, 27.80, kPlaceFootprintDeg},
    {"tx_el_paso", "El Paso, TX", -106.49, 31.76, kPlaceFootprintDeg},
    {"tx_lubbock", "Lubbock, TX", -101.86, 33.58, kPlaceFootprintDeg},
    {"tx_midland", "Midland, TX", -102.08, 32.00, kPlaceFootprintDeg},
    {"tx_waco", "Waco, TX", -97.15, 31.55, kPlaceFootprintDeg},
    {"ut_moab", "Moab, UT", -109.55, 38.57, kPlaceFootprintDeg},
    {"ut_ogden", "Ogden, UT", -111.97, 41.22, kPlaceFootprintDeg},
    {"ut_st_george", "St. George, UT", -113.58, 37.10, kPlaceFootprintDeg},
    {"va_charlottesville", "Charlottesville, VA", -78.48, 38.03, kPlaceFootprintDeg},
    {"va_norfolk", "Norfolk, VA", -76.29, 36.85, kPlaceFootprintDeg},
    {"va_roanoke", "Roanoke, VA", -79.94, 37.27, kPlaceFootprintDeg},
    {"vt_montpelier", "Montpelier, VT", -72.58, 44.26, kPlaceFootprintDeg},
    {"wa_bellingham", "Bellingham, WA", -122.48, 48.75, kPlaceFootprintDeg},
    {"wa_olympia", "Olympia, WA", -122.90, 47.04, kPlaceFootprintDeg},
    {"wa_spokane", "Spokane, WA", -117.43, 47.66, kPlaceFootprintDeg},
    {"wa_yakima", "Yakima, WA", -120.51, 46.60, kPlaceFootprintDeg},
    {"wi_eau_claire", "Eau Claire, WI", -91.50, 44.81, kPlaceFootprintDeg},
    {"wi_green_bay", "Green Bay, WI", -88.02, 44.51, kPlaceFootprintDeg},
    {"wi_madison", "Madison, WI", -89.40, 43.07, kPlaceFootprintDeg},
    {"wv_huntington", "Huntington, WV", -82.45, 38.42, kPlaceFootprintDeg},
    {"wv_morgantown", "Morgantown, WV", -79.96, 39.63, kPlaceFootprintDeg},
    {"wy_casper", "Casper, WY", -106.31, 42.87, kPlaceFootprintDeg},
    {"wy_jackson", "Jackson, WY", -110.76, 43.48, kPlaceFootprintDeg},
};
// The count has to change together with the table, so a row lost or pasted twice stops the build.
static_assert(std::size(kAuxiliaryPlaces) == 138);
// Third tier, which enters the candidates at Dense density only. Tier lookup goes through the
// major and auxiliary tables first, so a slug repeated from one of them would take that earlier
// tier.
constexpr PlaceRow kLocalPlaces[] = {
    {"al_dothan", "Dothan, AL", -85.39, 31.22, kPlaceFootprintDeg},
    {"ar_texarkana", "Texarkana, AR", -94.02, 33.44, kPlaceFootprintDeg},
    {"az_flagstaff", "Flagstaff, AZ", -111.65, 35.20, kPlaceFootprintDeg},
    {"az_yuma", "Yuma, AZ", -114.62, 32.69, kPlaceFootprintDeg},
    {"ca_arcata", "Arcata, CA", -124.08, 40.87, kPlaceFootprintDeg},
    {"ca_chico", "Chico, CA", -121.84, 39.73, kPlaceFootprintDeg},
    {"ca_eureka", "Eureka, CA", -124.16, 40.80, kPlaceFootprintDeg},
    {"ca_napa", "Napa, CA", -122.29, 38.30, kPlaceFootprintDeg},
    {"ca_oxnard", "Oxnard, CA", -119.18, 34.20, kPlaceFootprintDeg},
    {"ca_santa_cruz", "Santa Cruz, CA", -122.03, 36.97, kPlaceFootprintDeg},
    {"ca_truckee", "Truckee, CA", -120.18, 39.33, kPlaceFootprintDeg},
    {"ca_ukiah", "Ukiah, CA", -123.21, 39.15, kPlaceFootprintDeg},
    {"ca_ventura", "Ventura, CA", -119.23, 34.27, kPlaceFootprintDeg},
    {"co_durango", "Durango, CO", -107.88, 37.28, kPlaceFootprintDeg},
    {"co_steamboat_springs", "Steamboat Springs, CO", -106.83, 40.48, kPlaceFootprintDeg},
    {"fl_key_west", "Key West, FL", -81.78, 24.56, kPlaceFootprintDeg},
    {"fl_panama_city", "Panama City, FL", -85.66, 30.16, kPlaceFootprintDeg},
    {"ga_valdosta", "Valdosta, GA", -83.28, 30.83, kPlaceFootprintDeg},
    {"id_lewiston", "Lewiston, ID", -117.02, 46.42, kPlaceFootprintDeg},
    {"id_twin_falls", "Twin Falls, ID", -114.46, 42.56, kPlaceFootprintDeg},
    {"il_quincy", "Quincy, IL", -91.41, 39.94, kPlaceFootprintDeg},
    {"in_bloomington", "Bloomington, IN", -86.53, 39.17, kPlaceFootprintDeg},
    {"ks_hays", "Hays, KS", -99.33, 38.88, kPlaceFootprintDeg},
    {"ky_owensboro", "Owensboro, KY", -87.11, 37.77, kPlaceFootprintDeg},
    {"la_alexandria", "Alexandria, LA", -92.45, 31.31, kPlaceFootprintDeg},
    {"me_bar_harbor", "Bar Harbor, ME", -68.20, 44.39, kPlaceFootprintDeg},
    {"mi_marquette", "Marquette, MI", -87.40, 46.54, kPlaceFootprintDeg},
    {"mn_mankato", "Mankato, MN", -94.00, 44.16, kPlaceFootprintDeg},
    {"mo_joplin", "Joplin, MO", -94.51, 37.08, kPlaceFootprintDeg},
    {"mt_kalispell", "Kalispell, MT", -114.31, 48.20, kPlaceFootprintDeg},
    {"nc_boone", "Boone, NC", -81.67, 36.22, kPlaceFootprintDeg},
    {"nv_winnemucca", "Winnemucca, NV", -117.74, 40.97, kPlaceFootprintDeg},
    {"nm_farmington", "Farmington, NM", -108.22, 36.73, kPlaceFootprintDeg},
    {"ny_lake_placid", "Lake Placid, NY", -73.98, 44.28, kPlaceFootprintDeg},
    {"ny_watertown", "Watertown, NY", -75.91, 43.97, kPlaceFootprintDeg},
    {"oh_athens", "Athens, OH", -82.10, 39.33, kPlaceFootprintDeg},
    {"ok_bartlesville", "Bartlesville, OK", -95.98, 36.75, kPlaceFootprintDeg},
    {"or_astoria", "Astoria, OR", -123.83, 46.19, kPlaceFootprintDeg},
    {"or_klamath_falls", "Klamath Falls, OR", -121.78, 42.22, kPlaceFootprintDeg},
    {"pa_williamsport", "Williamsport, PA", -77.00, 41.24, kPlaceFootprintDeg},
    {"sc_beaufort", "Beaufort, SC", -80.67, 32.43, kPlaceFootprintDeg},
    {"sd_spearfish", "Spearfish, SD", -103.86, 44.49, kPlaceFootprintDeg},
    {"tn_cookeville", "Cookeville, TN", -85.50, 36.16, kPlaceFootprintDeg},
    {"tx_del_rio", "Del Rio, TX", -100.90, 29.36, kPlaceFootprintDeg},
    {"tx_harlingen", "Harlingen, TX", -97.70, 26.19, kPlaceFootprintDeg},
    {"ut_price", "Price, UT", -110.81, 39.60, kPlaceFootprintDeg},
    {"va_danville", "Danville, VA", -79.40, 36.59, kPlaceFootprintDeg},
    {"wa_walla_walla", "Walla Walla, WA", -118.34, 46.06, kPlaceFootprintDeg},
    {"wi_rhinelander", "Rhinelander, WI", -89.41, 45.64, kPlaceFootprintDeg},
    {"wy_laramie", "Laramie, WY", -105.59, 41.31, kPlaceFootprintDeg},
};
static_assert(std::size(kLocalPlaces) == 50);

constexpr double kKmPerDegree = 111.32;
constexpr double kEarthRadiusKm = 6371.0;

// Longitude half-width factor of a footprint: degrees of longitude shrink with latitude, held at a
// quarter so boxes near the pole stay finite.
double footprint_k(double lat) {
  // At latitude 60 the factor is 0.5. The floor of 0.25 takes over beyond about 75.5 degrees,
  // where dividing by the bare cosine would let widths grow without limit.
  return std::max(std::fabs(std::cos(lat * std::numbers::pi / 180.0)), 0.25);
}

// Builds a box that is about 4:3 on the ground, the same shape as a metro domain's box. A radius
// of 1.05 at latitude 60 gives a half-width of 1.4 / 0.5 = 2.8 degrees, so the box is 5.6 degrees
// wide and 2.1 tall. Longitudes are not wrapped at 180.
PlaceFootprint footprint_of(double lon, double lat, double radius) {
  const double half = 4.0 / 3.0 * radius / footprint_k(lat);
  return {lon - half, lon + half, lat - radius, lat + radius};
}

// Caps the radius for the lesser tiers, so smaller places claim less room and can sit closer
// together. The cap only shrinks: a row whose radius is already below it keeps its own. The result
// serves the bounds and overlap tests, not the footprint handed back to callers.
double tier_radius(PlaceTier tier, double radius) {
  switch (tier) {
    case PlaceTier::Major:
      return radius;
    case PlaceTier::Auxiliary:
      return std::min(radius, 1.05);
    case PlaceTier::Local:
      return std::min(radius, 0.58);
  }
  return radius;
}

// Treats the box as flat, with its width measured at the middle latitude. One degree by one degree
// centred on the equator gives 111.32 squared, about 12,392 square km.
double footprint_area_km2(const PlaceFootprint& f) {
  const double mid = (f.south + f.north) / 2.0;
  return (f.east - f.west) * std::max(std::fabs(std::cos(mid * std::numbers::pi / 180.0)), 0.25) *
         kKmPerDegree * (f.north - f.south) * kKmPerDegree;
}

// Shared area divided by the smaller footprint's area, not by the union. A small footprint wholly
// inside a large one therefore scores 1, and two equal boxes shifted sideways by half their width
// score 0.5.
double overlap_fraction(const PlaceFootprint& a, const PlaceFootprint& b) {
  const PlaceFootprint i{std::max(a.west, b.west), std::min(a.east, b.east), std::max(a.south, b.south),
                         std::min(a.north, b.north)};
  // Boxes that merely touch count as apart. The comparisons are negated so that a NaN edge also
  // ends here instead of reaching the division.
  if (!(i.west < i.east) || !(i.south < i.north)) return 0.0;
  // The floor of one square km keeps a footprint without area from causing a division by zero.
  const double divisor = std::max(std::min(footprint_area_km2(a), footprint_area_km2(b)), 1.0);
  // The cap holds the result within 0 to 1 even if rounding or the middle-latitude estimate pushes
  // the quotient slightly above.
  return std::min(footprint_area_km2(i) / divisor, 1.0);
}

// Compares before multiplying, because an unsigned product would wrap round to a small label
// limit. The factor must not be zero, as it is used as a divisor; the callers here pass 2 and 4.
std::size_t saturating_mul(std::size_t v, std::size_t by) {
  if (v > std::numeric_limits<std::size_t>::max() / by) return std::numeric_limits<std::size_t>::max();
  return v * by;
}

// Offsets are canvas pixels from the projected point, with y growing downwards, so an offset_y of
// -2 lifts the text. The offset_x values are written for text to the right of its point and are
// mirrored for text on the left.
struct LabelStyle {
  std::uint32_t marker_radius;
  cr::Rgba marker_fill;
  cr::Rgba marker_outline;
  std::uint32_t marker_outline_width;
  cr::Rgba text;
  cr::Rgba halo;
  std::uint32_t halo_width;
  std::int32_t offset_x;
  std::int32_t offset_y;
};

// By plan kind (national, regional, metro) and place tier (major, auxiliary, local). Every tier's ink
// keeps a contrast of at least 3:1 against its halo whatever the map beneath (WCAG relative
// luminance, the halo laid over the map and the ink over the halo).
constexpr LabelStyle kStyles[3][3] = {
    {
        {2, {255, 255, 255, 220}, {38, 48, 60, 220}, 1, {28, 34, 42, 245}, {255, 255, 255, 220}, 2, 6, -2},
        {1, {255, 255, 255, 185}, {40, 49, 61, 185}, 1, {58, 67, 77, 215}, {255, 255, 255, 190}, 1, 4, -1},
        {0, {0, 0, 0, 0}, {0, 0, 0, 0}, 0, {82, 92, 103, 215}, {255, 255, 255, 200}, 1, 2, 0},
    },
    {
        {3, {255, 255, 255, 230}, {28, 34, 42, 235}, 1, {24, 31, 39, 250}, {255, 255, 255, 230}, 2, 6, -2},
        {2, {255, 255, 255, 200}, {35, 42, 51, 200}, 1, {50, 59, 69, 225}, {255, 255, 255, 205}, 1, 5, -1},
        {1, {255, 255, 255, 165}, {0, 0, 0, 0}, 0, {74, 83, 94, 200}, {255, 255, 255, 200}, 1, 4, 0},
    },
    {
        {3, {255, 255, 255, 230}, {35, 44, 55, 235}, 1, {28, 34, 42, 255}, {255, 255, 255, 230}, 2, 7, -3},
        {2, {255, 255, 255, 205}, {44, 54, 66, 205}, 1, {42, 50, 61, 230}, {255, 255, 255, 210}, 2, 5, -2},
        {1, {255, 255, 255, 180}, {0, 0, 0, 0}, 0, {66, 74, 84, 205}, {255, 255, 255, 185}, 1, 4, -1},
    },
};
// Replaces the table style for the city a metro map is named after, with a bigger marker and a
// thicker outline than the metro row's major style.
constexpr LabelStyle kMetroOwnStyle = {
    4, {255, 255, 255, 240}, {23, 29, 37, 255}, 2, {23, 29, 37, 255}, {255, 255, 255, 240}, 2, 8, -4};

// Strips six ASCII blanks from both ends and leaves other bytes alone, so a no-break space stays.
// Text made of blanks alone becomes empty. The result is an owned string and does not depend on
// the argument's lifetime.
std::string trim_ascii(std::string_view s) {
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Canvas rectangle, inclusive.
struct PixelRect {
  // The far edges belong to the rectangle: a text 10 pixels wide starting at 5 ends at 14.
  double x0, x1, y0, y1;
  // True when the rectangles overlap or lie within the gap on both axes. With a gap of 2, one
  // ending at x = 10 meets one starting at 12 but not one starting at 13, provided their rows are
  // close as well.
  bool meets(const PixelRect& o, double gap) const {
    return x0 - gap <= o.x1 && o.x0 - gap <= x1 && y0 - gap <= o.y1 && o.y0 - gap <= y1;
  }
};

// Which labels to keep so that no text runs into another label's text or marker on the canvas.
// The boxes follow the renderer's layout of the map frame and its label placement at full size
// (display tiers only shrink a label); labels come in rank order, so a later one gives way.
std::vector<bool> labels_clear_of_each_other(const cr::MapRenderRequest& request,
                                             std::span<const cr::ProjectedPlaceLabel> labels,
                                             cr::StaticPlotStyle plot_style) {
  // Starts with everything kept, so each early return below leaves the labels as they are when
  // there is no map frame to measure against.
  std::vector<bool> keep(labels.size(), true);
  if (!request.projected_domain || request.width == 0 || request.height == 0) return keep;
  const auto pres = cr::RenderPresentation::for_mode_with_style(request.visual_mode, plot_style);
  // The layout is told whether a title or subtitle exists, so the map rectangle measured here
  // depends on these fields being set on the request before the labels are added.
  const bool has_text =
      request.title || request.subtitle_left || request.subtitle_center || request.subtitle_right;
  auto layout = cr::compute_layout(
      request.width, request.height, request.show_colorbar, has_text, cr::ChromeMetrics::of(pres),
      cr::resolve_chrome_scale(request.chrome_scale, request.width, request.height));
  // Has to come before the map rectangle is read, since the pixel positions below are taken from
  // this layout.
  if (request.domain_frame && request.show_colorbar && !pres.colorbar_right)
    cr::shorten_for_domain_frame(layout);
  const cr::ProjectedExtent& e = request.projected_domain->extent;
  const double sx = e.x_max - e.x_min, sy = e.y_max - e.y_min;
  // Both spans are divisors further down. The negated form catches NaN as well as near-zero spans,
  // and the absolute value lets an extent with reversed axes through.
  if (!(std::fabs(sx) >= 1e-12) || !(std::fabs(sy) >= 1e-12) || layout.map_w == 0 || layout.map_h == 0)
    return keep;
  // Holds the text box and the marker box of the labels kept so far; a dropped label is not
  // entered and so blocks nobody.
  std::vector<std::array<PixelRect, 2>> kept;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const cr::ProjectedPlaceLabel& l = labels[i];
    // Maps the extent onto pixel centres, so x_min falls on the first column and x_max on the
    // last. With map_x 10 and map_w 101 the middle lands on 10 + 0.5 * 100 = 60.
    const double px = layout.map_x + (l.x - e.x_min) / sx * (double(layout.map_w) - 1.0);
    // Flipped against x, because projected y grows upwards while canvas rows grow downwards.
    const double py = layout.map_y + (1.0 - (l.y - e.y_min) / sy) * (double(layout.map_h) - 1.0);
    // A label without a usable position stays kept and takes no room, so it cannot push out the
    // others.
    if (!std::isfinite(px) || !std::isfinite(py)) continue;
    const std::string text = l.text ? trim_ascii(*l.text) : std::string();
    // A text size of 0 is measured as 1, so the box still has the smallest step's dimensions.
    const std::uint32_t step = std::max<std::uint32_t>(l.text_size, 1);
    const double tw = cr::text::measure_text(text, step, l.bold, 1.0f);
    const double th = cr::text::line_height(step, l.bold, 1.0f);
    // As the renderer places it: a text left of its point has its offset mirrored.
    const bool left = l.anchor == kAnchorBottomRight || l.anchor == kAnchorTopRight;
    // An offset of 6 on a right-hand anchor becomes -6, and the text width is then taken off too,
    // so the text ends about 6 pixels left of its point.
    double x = std::round(px) + (left ? -l.offset_x : l.offset_x);
    double y = std::round(py) + l.offset_y;
    if (left) x -= tw;
    // For the bottom anchors y so far marks the lower edge of the text, so the box moves up by one
    // line height.
    if (l.anchor == kAnchorBottomRight || l.anchor == kAnchorBottomLeft) y -= th;
    const double r = l.marker_radius;
    // The text edges lose one pixel because the rectangles include their far edge. The marker box
    // uses the unrounded point, and a radius of 0 still leaves a single point that other texts
    // must avoid.
    const std::array<PixelRect, 2> boxes = {PixelRect{x, x + tw - 1, y, y + th - 1},
                                            PixelRect{px - r, px + r, py - r, py + r}};
    // Texts need more than 2 pixels between them, and a text needs more than 1 pixel from another
    // label's marker, tested both ways round. Marker against marker is left out, so two close dots
    // alone do not cost a label.
    const bool clash = std::any_of(kept.begin(), kept.end(), [&](const std::array<PixelRect, 2>& o) {
      return boxes[0].meets(o[0], 2.0) || boxes[0].meets(o[1], 1.0) || boxes[1].meets(o[0], 1.0);
    });
    if (clash) {
      keep[i] = false;
    } else {
      // Entered only once the label is accepted, so room refused to one label remains free for
      // those after it.
      kept.push_back(boxes);
    }
  }
  return keep;
}

// After a successful run places[k] belongs to the k-th label added to the request. The density
// styling pairs the two by position.
struct PlannedPlaces {
  PlaceLabelPlan plan;
  std::vector<SelectedPlace> places;
};

}  // namespace

// Widens the shared major places into rows with the common metro radius. The vector is a
// function-local static, filled on the first call, once even with several threads, so the returned
// span stays valid for later calls.
std::span<const PlaceRow> major_place_rows() {
  static const std::vector<PlaceRow> rows = [] {
    std::vector<PlaceRow> out;
    for (const MajorPlace& p : major_places())
      out.push_back({p.slug, p.label, p.lon, p.lat, kMajorPlaceFootprintDeg});
    return out;
  }();
  return rows;
}

std::span<const PlaceRow> auxiliary_place_rows() {
  return kAuxiliaryPlaces;
}

std::span<const PlaceRow> local_place_rows() {
  return kLocalPlaces;
}

// Looks for an exact slug in the major, then auxiliary, then local rows. Callers read an empty
// result in their own way: label styling treats it as local, and density styling counts it as not
// major.
std::optional<PlaceTier> place_tier_of(std::string_view slug) {
  const std::pair<std::span<const PlaceRow>, PlaceTier> tables[] = {
      {major_place_rows(), PlaceTier::Major},
      {auxiliary_place_rows(), PlaceTier::Auxiliary},
      {local_place_rows(), PlaceTier::Local}};
  for (const auto& [rows, tier] : tables) {
    for (const PlaceRow& r : rows) {
      if (r.slug == slug) return tier;
    }
  }
  return std::nullopt;
}

// Rebuilds a table slug from a label: "St. Louis, MO" becomes mo_st_louis, "Coeur d'Alene, ID"
// becomes id_coeur_dalene and "Dallas-Fort Worth, TX" becomes tx_dallas_fort_worth. The result is
// not checked against the tables.
std::string place_slug_for_label(std::string_view label) {
  // The last comma separates the state, so a city name may hold commas itself. Without a comma the
  // state is empty and the slug starts with the underscore: "Boston" gives _boston.
  const std::size_t comma = label.rfind(',');
  std::string_view city = comma == std::string_view::npos ? label : label.substr(0, comma);
  const std::string state =
      comma == std::string_view::npos ? std::string() : trim_ascii(label.substr(comma + 1));
  std::string out;
  // Lower-cases A to Z by hand, independent of the locale; other bytes pass unchanged, so UTF-8
  // sequences survive.
  for (char c : state) out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  out += '_';
  const std::string trimmed = trim_ascii(city);
  // Remembers that an underscore was just written, so a run of spaces and hyphens yields a single
  // one.
  bool in_run = false;
  for (char c : trimmed) {
    // Dots and apostrophes vanish without ending a run, so a dot between two spaces does not
    // produce a second underscore.
    if (c == '.' || c == '\'') continue;
    if (c == ' ' || c == '-') {
      if (!in_run) out += '_';
      in_run = true;
      continue;
    }
    in_run = false;
    out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return out;
}

// Haversine distance in km, from degrees. One degree of latitude comes to about 111.19 km.
// Longitudes 179 and -179 count as 2 degrees apart, because the squared sine gives the same value
// for a difference of 358.
double great_circle_km(double lat1, double lon1, double lat2, double lon2) {
  constexpr double rad = std::numbers::pi / 180.0;
  const double dlat = (lat2 - lat1) * rad;
  const double dlon = (lon2 - lon1) * rad;
  const double a = std::sin(dlat / 2) * std::sin(dlat / 2) +
                   std::cos(lat1 * rad) * std::cos(lat2 * rad) * std::sin(dlon / 2) * std::sin(dlon / 2);
  // Rounding can carry the term slightly past 1 for nearly opposite points, where asin would
  // return NaN; the limits prevent that.
  return 2.0 * kEarthRadiusKm * std::asin(std::min(std::sqrt(std::clamp(a, 0.0, 1.0)), 1.0));
}

// Plan values are label limit, minimum spacing in km, permitted overlap, kind and the metro's own
// slug. The comparison is exact, so callers pass a normalised slug. Names not listed, such as
// "global" or a country, get NoPlan and thus no labels from the slug alone.
PlaceLabelPlan place_label_plan_for_domain(std::string_view slug) {
  using K = PlaceLabelPlanKind;
  if (slug == "conus") return {16, 360.0, 0.2, K::NationalPlan, std::nullopt};
  static constexpr std::array<std::string_view, 8> kRegional = {
      "midwest",     "oklahoma",        "southeast",         "northeast",
      "great_lakes", "southern_plains", "pacific_northwest", "rockies_high_plains"};
  if (std::find(kRegional.begin(), kRegional.end(), slug) != kRegional.end()) {
    return {8, 220.0, 0.35, K::RegionalPlan, std::nullopt};
  }
  if (slug == "california" || slug == "california_square" || slug == "california_southwest") {
    return {7, 150.0, 0.35, K::RegionalPlan, std::nullopt};
  }
  if (slug == "reno_square") return {4, 110.0, 0.35, K::RegionalPlan, std::nullopt};
  for (const PlaceRow& r : major_place_rows()) {
    // The slug is carried along so that selection can put this city first and styling can single
    // it out.
    if (r.slug == slug) return {4, 55.0, 0.8, K::MetroPlan, std::string(r.slug)};
  }
  return {0, 0.0, 0.0, K::NoPlan, std::nullopt};
}

// A plan found by slug wins; the box is consulted only when the slug has none. That is how a small
// custom box gets labels although its name appears in no table.
PlaceLabelPlan place_label_plan_for_domain(const DomainSpec& domain) {
  PlaceLabelPlan plan = place_label_plan_for_domain(domain.slug);
  if (plan.kind == PlaceLabelPlanKind::NoPlan && is_local_domain(domain)) {
    // Spaced for the box: two labels at least a twentieth of its height apart (about 5 km on a
    // 0.1 degree box), so a small box still shows the places in it.
    const double spacing = std::min(55.0, std::fabs(domain.north - domain.south) * 111.0 / 20.0);
    // Uses the metro styles and the centre-inside rule but carries no metro slug, so no city is
    // moved to the front or drawn as the map's own.
    plan = {4, spacing, 0.8, PlaceLabelPlanKind::MetroPlan, std::nullopt};
  }
  return plan;
}

// Loosens the three limits together, since a higher count alone would change little while the
// spacing still refused the extra places. The conus plan of 16 labels, 360 km and 0.2 becomes 32,
// 252 km and 0.38 with MajorAndAux, and 64, 162 km and 0.6 with Dense. Other densities return the
// plan unchanged.
PlaceLabelPlan widened_place_label_plan(const PlaceLabelPlan& plan, PlaceLabelDensity density) {
  PlaceLabelPlan out = plan;
  if (density == PlaceLabelDensity::MajorAndAux) {
    out.max_labels = saturating_mul(plan.max_labels, 2);
    out.min_spacing_km = std::max(plan.min_spacing_km * 0.7, 35.0);
    out.max_overlap_fraction = std::min(plan.max_overlap_fraction + 0.18, 0.9);
  } else if (density == PlaceLabelDensity::Dense) {
    out.max_labels = saturating_mul(plan.max_labels, 4);
    out.min_spacing_km = std::max(plan.min_spacing_km * 0.45, 20.0);
    out.max_overlap_fraction = std::min(plan.max_overlap_fraction + 0.4, 0.97);
  }
  return out;
}

// Collects rows by tier in the order major, auxiliary, local. That order matters later, because a
// candidate's position feeds a tenth of its score and settles ties.
std::vector<PlaceCandidate> place_candidates(PlaceLabelDensity density,
                                             std::span<const std::string> place_slugs) {
  std::vector<PlaceCandidate> out;
  if (density == PlaceLabelDensity::NoLabels) return out;
  auto add = [&](std::span<const PlaceRow> rows, PlaceTier tier) {
    for (const PlaceRow& r : rows) {
      // An empty slug list means no filter. A named place still needs its tier switched on:
      // tx_waco is auxiliary, so asking for it brings nothing unless the density includes that
      // tier.
      if (!place_slugs.empty() &&
          std::find(place_slugs.begin(), place_slugs.end(), r.slug) == place_slugs.end()) {
        continue;
      }
      out.push_back({r, tier});
    }
  };
  add(major_place_rows(), PlaceTier::Major);
  if (density == PlaceLabelDensity::MajorAndAux || density == PlaceLabelDensity::Dense) {
    add(auxiliary_place_rows(), PlaceTier::Auxiliary);
  }
  if (density == PlaceLabelDensity::Dense) add(local_place_rows(), PlaceTier::Local);
  return out;
}

namespace {

// Edge clearance of a point from the box, in km (longitude distances shrink with the point's
// latitude).
double edge_clearance_km(double lon, double lat, const GeoBox& b) {
  // Takes the nearest of the four edges. At latitude 60 a point 2 degrees from the west edge is 2
  // * 0.5 * 111.32, about 111 km away from it.
  const double k = footprint_k(lat);
  return std::min({std::fabs(lon - b.west) * k * kKmPerDegree, std::fabs(b.east - lon) * k * kKmPerDegree,
                   std::fabs(lat - b.south) * kKmPerDegree, std::fabs(b.north - lat) * kKmPerDegree});
}

// Leaves out the tier footprint, which serves only to compare candidates with each other during
// selection.
SelectedPlace to_selected(const RankedPlaceCandidate& c) {
  return {
      c.slug, c.label, c.lon, c.lat, c.footprint, c.table_index, c.centre_distance_km, c.edge_clearance_km,
      c.score};
}

}  // namespace

// Works in three passes: drop candidates that miss the box, score and sort the rest, then accept
// them greedily under the spacing and overlap limits. The result is in rank order, best first, and
// callers depend on that. Longitudes are compared as plain numbers, without wrapping at 180
// degrees.
std::vector<SelectedPlace> select_places_for_bounds(std::span<const PlaceCandidate> candidates,
                                                    const GeoBox& b, const PlaceSelectionSettings& settings) {
  std::vector<SelectedPlace> out;
  // A missing limit means unlimited, while a limit of 0 asks for nothing and skips the work.
  if (settings.max_count && *settings.max_count == 0) return out;
  // A box without finite edges has no inside; its scores would be NaN, which cannot be ranked.
  if (!std::isfinite(b.west) || !std::isfinite(b.east) || !std::isfinite(b.south) ||
      !std::isfinite(b.north)) {
    return out;
  }
  const double centre_lon = (b.west + b.east) / 2.0;
  const double centre_lat = (b.south + b.north) / 2.0;
  // This and the half sizes below are divisors in the score, so each is held at 1 km or more for a
  // box that shrinks to a line or a point.
  const double diagonal = std::max(great_circle_km(b.south, b.west, b.north, b.east), 1.0);
  const double half_w = std::max(
      std::fabs(std::cos(centre_lat * std::numbers::pi / 180.0) * (b.east - b.west)) * kKmPerDegree / 2.0,
      1.0);
  const double half_h = std::max(std::fabs(b.north - b.south) * kKmPerDegree / 2.0, 1.0);
  // The shorter half side is about the largest clearance a point inside can have, so dividing by
  // it brings the clearance term to roughly 0 to 1.
  const double half_min = std::min(half_w, half_h);
  const std::size_t n = candidates.size();
  // Index of the last candidate, held at 1 or more so that a lone candidate does not divide by
  // zero; it then gets the full table-order share.
  const double last = static_cast<double>(std::max<std::size_t>(n, 2) - 1);

  std::vector<RankedPlaceCandidate> ranked;
  for (std::size_t i = 0; i < n; ++i) {
    const PlaceRow& r = candidates[i].row;
    // Uses the radius capped for the tier. The footprint stored in the result further down uses
    // the row's full radius instead, so the two can differ.
    const PlaceFootprint tier_fp = footprint_of(r.lon, r.lat, tier_radius(candidates[i].tier, r.radius_deg));
    bool keep = false;
    if (settings.placement == PlacePlacement::CentreInside) {
      // Edges count as inside.
      keep = b.west <= r.lon && r.lon <= b.east && b.south <= r.lat && r.lat <= b.north;
    } else {
      // A footprint that touches the edge is enough, so a city whose centre lies just outside can
      // still be picked.
      keep = tier_fp.west <= b.east && tier_fp.east >= b.west && tier_fp.south <= b.north &&
             tier_fp.north >= b.south;
    }
    if (!keep) continue;
    RankedPlaceCandidate c;
    c.slug = r.slug;
    c.label = r.label;
    c.lon = r.lon;
    c.lat = r.lat;
    c.footprint = footprint_of(r.lon, r.lat, r.radius_deg);
    // Position in the candidate list passed in, not in the source table, so a slug filter changes
    // it.
    c.table_index = i;
    c.centre_distance_km = great_circle_km(centre_lat, centre_lon, r.lat, r.lon);
    c.edge_clearance_km = edge_clearance_km(r.lon, r.lat, b);
    // The weights add up to 1: 0.55 for distance from the edge, 0.35 for nearness to the centre,
    // 0.1 for table order. The first candidate, with half the possible clearance and a quarter of
    // the diagonal from the centre, scores 0.275 + 0.2625 + 0.1 = 0.6375.
    c.score = 0.55 * std::min(c.edge_clearance_km / half_min, 1.0) +
              0.35 * std::clamp(1.0 - c.centre_distance_km / diagonal, 0.0, 1.0) +
              0.1 * (1.0 - static_cast<double>(i) / last);
    c.tier_footprint = tier_fp;
    ranked.push_back(std::move(c));
  }
  // Higher score first, then nearer to the centre, then the earlier candidate. Indices are unique,
  // so no two entries compare equal and the same input gives the same labels each time.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const RankedPlaceCandidate& a, const RankedPlaceCandidate& b) {
                     if (a.score != b.score) return a.score > b.score;
                     if (a.centre_distance_km != b.centre_distance_km)
                       return a.centre_distance_km < b.centre_distance_km;
                     return a.table_index < b.table_index;
                   });
  // These pointers refer into ranked, which must not grow or be reordered from here on.
  std::vector<const RankedPlaceCandidate*> accepted;
  for (const RankedPlaceCandidate& c : ranked) {
    if (settings.max_count && accepted.size() >= *settings.max_count) break;
    // A candidate has to satisfy both limits against each place already accepted, and an accepted
    // place is not given up for a later one. With nothing accepted yet the test holds, so the
    // best-ranked candidate gets in.
    const bool fits = std::all_of(accepted.begin(), accepted.end(), [&](const RankedPlaceCandidate* o) {
      return great_circle_km(c.lat, c.lon, o->lat, o->lon) >= settings.min_spacing_km &&
             overlap_fraction(c.tier_footprint, o->tier_footprint) <= settings.max_overlap_fraction;
    });
    if (fits) accepted.push_back(&c);
  }
  out.reserve(accepted.size());
  for (const RankedPlaceCandidate* c : accepted) out.push_back(to_selected(*c));
  return out;
}

// Runs the general selection with the plan's widened limits. For a metro domain it then makes sure
// the city itself is present and leads the list, even if the scoring had thinned it out.
std::vector<SelectedPlace> select_places_for_label_plan(const DomainSpec& domain, const PlaceLabelPlan& plan,
                                                        const PlaceLabelOverlay& overlay) {
  // The two ways to ask for no labels: by density, or through a domain that has no plan.
  if (overlay.density == PlaceLabelDensity::NoLabels || plan.kind == PlaceLabelPlanKind::NoPlan) return {};
  const PlaceLabelPlan wide = widened_place_label_plan(plan, overlay.density);
  const std::vector<PlaceCandidate> candidates = place_candidates(overlay.density, overlay.place_slugs);
  const bool metro = plan.kind == PlaceLabelPlanKind::MetroPlan;
  PlaceSelectionSettings settings;
  settings.max_count = wide.max_labels;
  settings.min_spacing_km = std::max(wide.min_spacing_km, 0.0);
  settings.max_overlap_fraction = std::clamp(wide.max_overlap_fraction, 0.0, 1.0);
  // clamp hands NaN through, and no overlap compares as within NaN, so places after the first
  // would be refused. Zero still admits footprints that do not overlap.
  if (std::isnan(wide.max_overlap_fraction)) settings.max_overlap_fraction = 0.0;
  // A metro map names what lies in it, while wider maps also accept a place whose footprint
  // reaches into the box.
  settings.placement = metro ? PlacePlacement::CentreInside : PlacePlacement::FootprintMeets;
  const GeoBox box{domain.west, domain.east, domain.south, domain.north};
  std::vector<SelectedPlace> selected = select_places_for_bounds(candidates, box, settings);
  // Plans made for small custom boxes leave here, because they have no city of their own.
  if (!metro || !plan.metro_slug) return selected;

  const std::string& own = *plan.metro_slug;
  // Searches the filtered candidates, not the tables, so a slug list that leaves out the city also
  // keeps it from being forced in.
  const auto row = std::find_if(candidates.begin(), candidates.end(),
                                [&](const PlaceCandidate& c) { return c.row.slug == own; });
  if (row != candidates.end()) {
    const PlaceRow& r = row->row;
    const bool inside = box.west <= r.lon && r.lon <= box.east && box.south <= r.lat && r.lat <= box.north;
    const bool present =
        std::any_of(selected.begin(), selected.end(), [&](const SelectedPlace& p) { return p.slug == own; });
    if (inside && !present) {
      // The infinite score and zero distance rank it ahead of the scored places. Its table index
      // of 0 is not a real position in the candidate list.
      selected.insert(selected.begin(), SelectedPlace{std::string(r.slug), std::string(r.label), r.lon, r.lat,
                                                      footprint_of(r.lon, r.lat, r.radius_deg), 0, 0.0,
                                                      edge_clearance_km(r.lon, r.lat, box),
                                                      std::numeric_limits<double>::infinity()});
    }
  }
  // The city may have been selected already at a lower rank, so it is moved to the front by slug,
  // whatever its score. The rest keep the usual order of score, then distance.
  std::stable_sort(selected.begin(), selected.end(), [&](const SelectedPlace& a, const SelectedPlace& b) {
    const bool ao = a.slug == own, bo = b.slug == own;
    if (ao != bo) return ao;
    if (a.score != b.score) return a.score > b.score;
    return a.centre_distance_km < b.centre_distance_km;
  });
  // Putting the city in can exceed the limit by one: with 4 places already chosen the fifth,
  // lowest-ranked entry goes. The city is at the front and survives any limit above 0.
  if (selected.size() > wide.max_labels) selected.resize(wide.max_labels);
  return selected;
}

namespace {

// Plans, selects, projects, styles and thins the labels, then appends them to the request. A
// missing projected domain, a missing plan or an empty selection is no error and yields an empty
// place list. If projection fails the error is returned before any label has been appended.
std::expected<PlannedPlaces, AnnotationError> add_place_labels(
    cr::MapRenderRequest& request, const PlaceLabelOverlay& overlay, const DomainSpec& domain,
    std::span<const float> grid_lat, std::span<const float> grid_lon,
    const std::optional<cr::ProjectionSpec>& projection, cr::StaticPlotStyle plot_style) {
  PlannedPlaces planned;
  if (!request.projected_domain) return planned;
  planned.plan = place_label_plan_for_domain(domain);
  if (planned.plan.kind == PlaceLabelPlanKind::NoPlan) return planned;
  planned.places = select_places_for_label_plan(domain, planned.plan, overlay);
  if (planned.places.empty()) return planned;
  std::vector<std::pair<double, double>> points;
  points.reserve(planned.places.size());
  // Points go in as latitude, longitude, the reverse of the order in the place rows.
  for (const SelectedPlace& p : planned.places) points.emplace_back(p.lat, p.lon);
  auto xy = project_geographic_points(points, grid_lat, grid_lon, projection);
  if (!xy) return std::unexpected(xy.error());
  *xy = aligned_to_map(request, points, std::move(*xy), grid_lat, grid_lon, projection);

  const double centre_lon = (domain.west + domain.east) / 2.0;
  const double centre_lat = (domain.south + domain.north) / 2.0;
  // Guards the indexing below in case the numbers of projected points and places differ.
  const std::size_t n = std::min(xy->size(), planned.places.size());
  // The numbers must match the row order of kStyles: national, regional, metro.
  const int kind_row = planned.plan.kind == PlaceLabelPlanKind::NationalPlan   ? 0
                       : planned.plan.kind == PlaceLabelPlanKind::RegionalPlan ? 1
                                                                               : 2;
  std::vector<cr::ProjectedPlaceLabel> labels;
  labels.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const SelectedPlace& p = planned.places[i];
    // For a custom box the metro slug is empty, which compares unequal to a place slug, so no
    // label gets the special style.
    const bool own = planned.plan.kind == PlaceLabelPlanKind::MetroPlan && planned.plan.metro_slug == p.slug;
    const PlaceTier tier = place_tier_of(p.slug).value_or(PlaceTier::Local);
    // The tier's numeric value picks the column, so the enumerators have to stay in the order of
    // the table: major, auxiliary, local.
    const LabelStyle& s = own ? kMetroOwnStyle : kStyles[kind_row][static_cast<int>(tier)];
    cr::ProjectedPlaceLabel label;
    // A national map keeps the state, as in "Denver, CO". Closer maps cut at the first comma and
    // show "Denver"; a label without a comma is shown whole.
    if (planned.plan.kind == PlaceLabelPlanKind::NationalPlan) {
      label.text = p.label;
    } else {
      const std::size_t comma = p.label.find(',');
      label.text = trim_ascii(std::string_view(p.label).substr(0, comma));
    }
    label.x = (*xy)[i].first;
    label.y = (*xy)[i].second;
    label.marker_radius = s.marker_radius;
    label.marker_fill = s.marker_fill;
    label.marker_outline = s.marker_outline;
    label.marker_outline_width = s.marker_outline_width;
    label.text_color = s.text;
    label.halo_color = s.halo;
    label.halo_radius = s.halo_width;
    label.text_size = own ? 2 : 1;
    label.offset_x = s.offset_x;
    label.offset_y = s.offset_y;
    // Measured in degrees against the middle of the domain, not in projected coordinates.
    label.anchor = place_label_anchor(p.lon, p.lat, centre_lon, centre_lat);
    label.bold = own;
    // Level for plain labels; the density-styling entry point overwrites it afterwards.
    label.emphasis = 0;
    labels.push_back(std::move(label));
  }
  // Brings the places to the same length as the labels, so that one index serves places, labels
  // and the keep flags.
  planned.places.resize(n);
  // Labels are still in selection order here, so the better-ranked one of a colliding pair stays.
  // The check covers this call's labels, not those already on the request.
  const std::vector<bool> keep = labels_clear_of_each_other(request, labels, plot_style);
  std::vector<SelectedPlace> labelled;
  for (std::size_t i = 0; i < n; ++i) {
    if (!keep[i]) continue;
    // Label and place are moved in the same step, which keeps the two lists aligned after the
    // dropped ones are gone.
    request.place_labels.push_back(std::move(labels[i]));
    labelled.push_back(std::move(planned.places[i]));
  }
  planned.places = std::move(labelled);
  return planned;
}

}  // namespace

// Passes on a failure and otherwise discards the plan and the places. The labels it adds keep
// emphasis 0, whatever the density.
std::expected<void, AnnotationError> apply_place_label_overlay(
    cr::MapRenderRequest& request, const PlaceLabelOverlay& overlay, const DomainSpec& domain,
    std::span<const float> grid_lat, std::span<const float> grid_lon,
    const std::optional<cr::ProjectionSpec>& projection, cr::StaticPlotStyle plot_style) {
  auto planned = add_place_labels(request, overlay, domain, grid_lat, grid_lon, projection, plot_style);
  if (!planned) return std::unexpected(planned.error());
  return {};
}

// Picks the anchor that makes the text run towards the middle of the map, away from the nearer
// edge. On the conus box, with its centre at -96.5, 37.25, Seattle lies north-west and gets the
// top-left anchor, so its text hangs below and runs to the right. A point exactly on the centre
// counts as west and not north.
std::uint8_t place_label_anchor(double lon, double lat, double centre_lon, double centre_lat) {
  const bool north = lat > centre_lat;
  const bool west = lon <= centre_lon;
  if (!north) return west ? kAnchorBottomLeft : kAnchorBottomRight;
  return west ? kAnchorTopLeft : kAnchorTopRight;
}

// How many secondary labels get the middle display tier at Dense density. Up to two pass whole,
// then it is half rounded up with a limit of four: 3 gives 2, 5 gives 3, and 7 or more give 4.
std::size_t dense_secondary_quota(std::size_t a) {
  if (a < 3) return a;
  return std::min<std::size_t>((a + 1) / 2, 4);
}

// Adds the labels as the plain overlay does, then sets their emphasis from the place tier and the
// density. With five non-major places at Dense density the quota is 3, so the first three by rank
// get tier 1 and the last two get tier 2.
std::expected<void, AnnotationError> apply_place_label_overlay_with_density_styling(
    cr::MapRenderRequest& request, const PlaceLabelOverlay& overlay, const DomainSpec& domain,
    std::span<const float> grid_lat, std::span<const float> grid_lon,
    const std::optional<cr::ProjectionSpec>& projection, cr::StaticPlotStyle plot_style) {
  // Marks where this call's labels begin, so labels already on the request keep their emphasis.
  const std::size_t before = request.place_labels.size();
  auto planned = add_place_labels(request, overlay, domain, grid_lat, grid_lon, projection, plot_style);
  if (!planned) return std::unexpected(planned.error());
  const std::vector<SelectedPlace>& places = planned->places;
  std::size_t aux = 0;
  // Adds 1 for each place that is not major. A slug found in no table also counts, since an empty
  // result differs from Major.
  for (const SelectedPlace& p : places) aux += place_tier_of(p.slug) != PlaceTier::Major;
  const std::size_t quota = dense_secondary_quota(aux);
  std::size_t seen = 0;
  // Steps through the new labels and the surviving places together, relying on add_place_labels to
  // have appended them in the same order.
  for (std::size_t i = before, k = 0; i < request.place_labels.size() && k < places.size(); ++i, ++k) {
    const bool major = place_tier_of(places[k].slug) == PlaceTier::Major;
    std::uint8_t tier = 0;
    // Major places keep tier 0 at each density, and densities other than the two handled here
    // leave the other places at 0 as well.
    if (overlay.density == PlaceLabelDensity::MajorAndAux) {
      tier = major ? 0 : 1;
    } else if (overlay.density == PlaceLabelDensity::Dense && !major) {
      // Places come in rank order, so the quota goes to the better-ranked secondary places and the
      // remainder drops to tier 2.
      tier = seen < quota ? 1 : 2;
      ++seen;
    }
    request.place_labels[i].emphasis = tier;
  }
  return {};
}

}  // namespace corvane_products
