/*
 * Loads the Natural Earth country layer, a shapefile with its attribute table, into named assets
 * and finds one of them by free text. Each record needs a code, a name and polygon points; the
 * points become a padded box with a centre, and the attributes become the slug, label and tags. A
 * missing folder or an unreadable layer gives an empty list and no error. The built-in list is
 * loaded once per process and handed out as copies. Lookup reduces the query and the stored texts
 * to the same key form, so case, spaces and punctuation make no difference.
 */
#include "products/places/country_assets.hpp"

#include <shapefil.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>

#include <fmt/format.h>

#include "core/text.hpp"
#include "products/places/basemap_paths.hpp"

namespace corvane_products {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLayer = "ne_110m_admin_0_countries";
// The layer's marker for a code it does not have.
constexpr std::string_view kMissingCode = "-99";

// Brings a longitude into (-180, 180].
double norm_lon(double x) {
  // fmod leaves a value between -360 and 360, so one shift either way is enough: 190 gives -170,
  // and -180 gives 180.
  double r = std::fmod(x, 360.0);
  if (r > 180.0) {
    r -= 360.0;
  }
  if (r <= -180.0) {
    r += 360.0;
  }
  return r;
}

// East unwrapped so that it is not below west, and the width between them within [0, 360].
double unwrapped_east(double west, double east) {
  // Expects longitudes that are already normalised, as it adds one turn at most: 170 and -170 give
  // 190.
  return east < west ? east + 360.0 : east;
}
double lon_width(double west, double east) {
  // From 170 to -170 the width is 20. Equal ends give 0, not 360, so a whole globe has to be
  // passed as -180 and 180.
  return std::clamp(unwrapped_east(west, east) - west, 0.0, 360.0);
}

// Six percent of the span, held between 0.6 and 6 degrees: a span of 5 gets 0.6, 50 gets 3 and 200
// gets 6.
double pad_for(double span) {
  return std::clamp(0.06 * span, 0.6, 6.0);
}

// Shapelib handles have to be released by the library's own functions; these deleters let
// unique_ptr do so on every early return.
struct ShpCloser {
  void operator()(SHPInfo* h) const { SHPClose(h); }
};
struct DbfCloser {
  void operator()(DBFInfo* h) const { DBFClose(h); }
};
struct ObjectDestroyer {
  void operator()(SHPObject* o) const { SHPDestroyObject(o); }
};

// The attribute table's text as UTF-8: the Natural Earth tables are UTF-8; anything that is not
// is taken as Latin-1 so that labels always reach the JSON documents as valid text.
std::string as_utf8(std::string_view raw) {
  if (corvane_core::is_valid_utf8(raw)) {
    return std::string(raw);
  }
  std::string out;
  // Room for the worst case, in which each Latin-1 byte turns into two.
  out.reserve(raw.size() * 2);
  for (unsigned char c : raw) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      // Latin-1 values equal their code points, so two bytes always suffice: 0xE9 becomes 0xC3
      // 0xA9.
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::string_view trim_ascii_view(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// The first listed character field with a usable value (trimmed, not empty, not "-99").
std::optional<std::string> record_text(DBFHandle dbf, int record, std::initializer_list<const char*> fields) {
  // The order of the list is the order of preference; a field that is absent, not text, null or
  // unusable hands over to the next.
  for (const char* field : fields) {
    const int index = DBFGetFieldIndex(dbf, field);  // case-insensitive: v2 tables use lower case
    if (index < 0 || DBFGetFieldInfo(dbf, index, nullptr, nullptr, nullptr) != FTString) {
      continue;
    }
    if (DBFIsAttributeNULL(dbf, record, index)) {
      continue;
    }
    const char* raw = DBFReadStringAttribute(dbf, record, index);
    if (raw == nullptr) {
      continue;
    }
    // The pointer belongs to a buffer inside the table that a later read may overwrite, so the
    // value is copied into a string before returning.
    const std::string_view value = trim_ascii_view(raw);
    if (!value.empty() && value != kMissingCode) {
      return as_utf8(value);
    }
  }
  return std::nullopt;
}

// Every finite point of every ring of a plain 2-D polygon; other shapes have none.
std::vector<LatLon> polygon_points(const SHPObject& shape) {
  std::vector<LatLon> points;
  if (shape.nSHPType != SHPT_POLYGON || shape.nVertices <= 0 || shape.padfX == nullptr ||
      shape.padfY == nullptr) {
    return points;
  }
  // Rings are not told apart, since the points serve only to find the extent.
  points.reserve(static_cast<std::size_t>(shape.nVertices));
  for (int i = 0; i < shape.nVertices; ++i) {
    // In a shapefile x is the longitude and y the latitude, while LatLon takes the latitude first.
    const double lon = shape.padfX[i];
    const double lat = shape.padfY[i];
    if (std::isfinite(lon) && std::isfinite(lat)) {
      points.push_back({lat, lon});
    }
  }
  return points;
}

std::string ascii_lower(std::string_view text) {
  return corvane_core::ascii_lowercase(text);
}

}  // namespace

// Returns a padded box and its centre, or nothing when no point is finite. A box across the
// antimeridian comes back with west greater than east. For longitudes 170, 175, -175 and -170 the
// widest gap runs from -170 to 170, so the box is 170 to -170, and 1.2 degrees of padding make it
// 168.8 to -168.8.
std::optional<PointShape> country_shape_from_points(std::span<const LatLon> points) {
  std::vector<double> lons;
  lons.reserve(points.size());
  double south0 = 0.0;
  double north0 = 0.0;
  bool any = false;
  for (const LatLon& p : points) {
    if (!std::isfinite(p.lat) || !std::isfinite(p.lon)) {
      continue;
    }
    south0 = any ? std::min(south0, p.lat) : p.lat;
    north0 = any ? std::max(north0, p.lat) : p.lat;
    any = true;
    lons.push_back(norm_lon(p.lon));
  }
  if (!any) {
    return std::nullopt;
  }
  std::sort(lons.begin(), lons.end());
  std::vector<double> distinct;
  for (double lon : lons) {
    // Nearly equal neighbours are merged, so the search below compares gaps between distinct
    // longitudes; a single one leaves west and east equal.
    if (distinct.empty() || std::abs(lon - distinct.back()) > 1e-9) {
      distinct.push_back(lon);
    }
  }

  // The widest cyclic gap between neighbouring longitudes is the part of the globe the country
  // does not cover; the box is the complement.
  double west0 = distinct.front();
  double east0 = distinct.front();
  if (distinct.size() > 1) {
    std::size_t widest = 0;
    double widest_gap = -1.0;
    for (std::size_t i = 0; i < distinct.size(); ++i) {
      // The last longitude is compared with the first one a full turn later, which closes the
      // circle.
      const double next = i + 1 < distinct.size() ? distinct[i + 1] : distinct.front() + 360.0;
      const double gap = next - distinct[i];
      if (gap > widest_gap) {
        widest_gap = gap;
        widest = i;
      }
    }
    // The box starts where the widest gap ends and stops where it begins; the modulo covers a gap
    // that follows the last entry.
    west0 = distinct[(widest + 1) % distinct.size()];
    east0 = distinct[widest];
  }

  const double span = lon_width(west0, east0);
  const double lon_pad = pad_for(span);
  double west = -180.0;
  double east = 180.0;
  // The padding counts too: a span of 347 with 6 degrees on both sides reaches 359 and takes the
  // whole globe. The ends then stay -180 and 180, because norm_lon would turn both into 180.
  const bool whole_globe = span + 2.0 * lon_pad >= 359.0;
  if (!whole_globe) {
    west = norm_lon(west0 - lon_pad);
    east = norm_lon(east0 + lon_pad);
  }
  const double lat_pad = pad_for(std::max(north0 - south0, 0.0));
  double south = std::max(south0 - lat_pad, -89.5);
  double north = std::min(north0 + lat_pad, 89.5);

  if (!whole_globe) {
    const double w = norm_lon(west);
    const double e = norm_lon(east);
    // Keeps small countries at least 3 degrees wide: a single longitude of 10 is padded to
    // 9.4..10.6 and then widened to 8.5..11.5.
    if (lon_width(w, e) < 3.0) {
      const double middle = norm_lon((w + unwrapped_east(w, e)) / 2.0);
      west = norm_lon(middle - 1.5);
      east = norm_lon(middle + 1.5);
    }
  }
  if (north - south < 3.0) {
    // Close to a pole the 89.5 limit still cuts the box: a middle of 89 gives 87.5..89.5, which is
    // 2 degrees high.
    const double middle = std::clamp((north + south) / 2.0, -89.0, 89.0);
    south = std::max(middle - 1.5, -89.5);
    north = std::min(middle + 1.5, 89.5);
  }
  // East is unwrapped before averaging: 168.8 and -168.8 give a centre of 180, where a plain mean
  // would give 0.
  const LatLon centre{(south + north) / 2.0, norm_lon((west + unwrapped_east(west, east)) / 2.0)};
  return PointShape{centre, GeoBox{west, east, south, north}};
}

// Lower-cases ASCII letters, keeps digits and turns each run of other bytes into one '_', with
// none at either end: "Côte d'Ivoire" becomes "c_te_d_ivoire". Text without ASCII letters or
// digits gives an empty key.
std::string country_lookup_key(std::string_view text) {
  std::string key;
  bool after_separator = false;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80 && std::isalnum(byte)) {
      key.push_back(static_cast<char>(std::tolower(byte)));
      after_separator = false;
    } else if (!key.empty() && !after_separator) {
      // A multi-byte character is one separator: its bytes all land here and collapse.
      key.push_back('_');
      after_separator = true;
    }
  }
  while (!key.empty() && key.back() == '_') {
    key.pop_back();
  }
  return key;
}

std::vector<NamedGeometryAsset> load_country_assets_from(const fs::path& folder) {
  std::vector<NamedGeometryAsset> countries;
  const fs::path shp_path = folder / fmt::format("{}.shp", kLayer);
  const fs::path dbf_path = folder / fmt::format("{}.dbf", kLayer);
  std::error_code error;
  if (!fs::is_regular_file(dbf_path, error)) {
    return countries;
  }
  // The reader's own complaints about damaged files would go to standard error; a bad layer
  // only means fewer countries here.
  SAHooks hooks;
  // The defaults fill in the file functions and have to be set first, or they would overwrite the
  // silent error handler.
  SASetupDefaultHooks(&hooks);
  hooks.Error = [](const char*) {};
  std::unique_ptr<SHPInfo, ShpCloser> shp(SHPOpenLL(shp_path.c_str(), "rb", &hooks));
  std::unique_ptr<DBFInfo, DbfCloser> dbf(DBFOpenLL(dbf_path.c_str(), "rb", &hooks));
  if (!shp || !dbf) {
    return countries;
  }
  int entities = 0;
  int shape_type = 0;
  SHPGetInfo(shp.get(), &entities, &shape_type, nullptr, nullptr);
  const int records = DBFGetRecordCount(dbf.get());

  for (int i = 0; i < entities; ++i) {
    if (i >= records) {
      break;  // no attributes: no code or name for any later shape
    }
    std::unique_ptr<SHPObject, ObjectDestroyer> shape(SHPReadObject(shp.get(), i));
    if (!shape) {
      continue;
    }
    const auto code = record_text(dbf.get(), i, {"ISO_A3", "ADM0_A3", "SOV_A3"});
    const auto name = record_text(dbf.get(), i, {"NAME_LONG", "ADMIN", "NAME"});
    if (!code || !name) {
      continue;
    }
    const std::vector<LatLon> points = polygon_points(*shape);
    auto geometry = country_shape_from_points(points);
    if (!geometry) {
      continue;
    }
    const std::string slug = ascii_lower(*code);
    // Slugs stay unique: the first record in file order that has a code, a name and points keeps
    // it, and later ones are skipped.
    if (std::any_of(countries.begin(), countries.end(),
                    [&](const NamedGeometryAsset& asset) { return asset.slug == slug; })) {
      continue;
    }
    NamedGeometryAsset asset{slug, *name, NamedGeometryKind::Country, {"country"}, {}, *geometry};
    for (std::string_view tag : {"country", "global", "admin0"}) {
      push_unique_string(asset.tags, tag);
    }
    // The slug may come from ADM0_A3 or SOV_A3 when ISO_A3 holds no usable code, and this tag then
    // carries that value.
    push_unique_string(asset.tags, "iso_a3:" + slug);
    if (auto iso2 = record_text(dbf.get(), i, {"ISO_A2", "ISO_A2_EH"})) {
      push_unique_string(asset.tags, "iso_a2:" + ascii_lower(*iso2));
    }
    if (auto continent = record_text(dbf.get(), i, {"CONTINENT"})) {
      push_unique_string(asset.tags, "continent:" + country_lookup_key(*continent));
    }
    countries.push_back(std::move(asset));
  }
  // Lookup returns the first match, so the order by slug also decides between countries that share
  // a tag value.
  std::stable_sort(countries.begin(), countries.end(),
                   [](const NamedGeometryAsset& a, const NamedGeometryAsset& b) { return a.slug < b.slug; });
  return countries;
}

std::vector<NamedGeometryAsset> load_country_assets() {
  auto folder = workspace_basemap_subdir("natural_earth_110m");
  if (!folder) {
    return {};
  }
  return load_country_assets_from(*folder);
}

// An empty result is kept as well: a layer that appears after the first call is not picked up by
// the running process.
std::vector<NamedGeometryAsset> built_in_country_assets() {
  // Filled once (concurrent first callers wait for the one load) and read-only afterwards.
  static const std::vector<NamedGeometryAsset> kCountries = load_country_assets();
  return kCountries;
}

// Goes through the countries in order and tests slug, label and then tags of one before moving to
// the next, so an earlier tag match wins over a later label match.
std::optional<NamedGeometryAsset> find_country_asset_in(std::span<const NamedGeometryAsset> countries,
                                                        std::string_view text) {
  const std::string key = country_lookup_key(text);
  // Without this an empty query could match a label or tag that also reduces to an empty key.
  if (key.empty()) {
    return std::nullopt;
  }
  for (const NamedGeometryAsset& asset : countries) {
    if (country_lookup_key(asset.slug) == key || country_lookup_key(asset.label) == key) {
      return asset;
    }
    for (const std::string& tag : asset.tags) {
      const auto colon = tag.rfind(':');
      // Only the part after the last colon is compared, so "iso_a2:fr" answers to "fr"; a tag
      // without a colon is compared whole.
      const std::string_view value =
          colon == std::string::npos ? std::string_view(tag) : std::string_view(tag).substr(colon + 1);
      if (country_lookup_key(value) == key) {
        return asset;
      }
    }
  }
  return std::nullopt;
}

// The match is returned by value, so it outlives the local copy of the list.
std::optional<NamedGeometryAsset> find_built_in_country_asset(std::string_view text) {
  const std::vector<NamedGeometryAsset> countries = built_in_country_assets();
  return find_country_asset_in(countries, text);
}

}  // namespace corvane_products
