/*
 * Resolves place names and explicit bounds into domain boxes, and lists the catalogue entries that
 * have a box as JSON. A name is normalised to a slug and looked up in the named-geometry catalogue
 * first, then among the countries; an entry without a box cannot answer. The functions ending in
 * _in and _of work on lists the caller passes, and their shorter-named counterparts feed them the
 * built-in ones. Labels come from the catalogue or are built from the words of the slug. Failures
 * are returned as DomainError values.
 */
#include "products/places/domains.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/overloaded.hpp"
#include "core/text.hpp"
#include "products/places/country_assets.hpp"

namespace corvane_products {

namespace {

DomainSpec spec_of(const std::string& slug, const GeoBox& box) {
  // The fields are filled by position in the order west, east, south, north; all four are doubles,
  // so a swap would still compile.
  return DomainSpec{slug, box.west, box.east, box.south, box.north};
}

// A missing asset and one without a box both give nothing, so a lookup result can be passed in
// unchecked.
std::optional<DomainSpec> bounded(const std::optional<NamedGeometryAsset>& asset) {
  if (!asset) {
    return std::nullopt;
  }
  auto box = asset->box();
  if (!box) {
    return std::nullopt;
  }
  return spec_of(asset->slug, *box);
}

// The upper-case mapping of one code point for the scripts place names use (Latin-1, Latin
// Extended-A, Greek, Cyrillic); other code points map to themselves. ß maps to "SS" and is handled
// by the caller.
char32_t upper_code_point(char32_t cp) {
  // 0xF7 is the division sign, not a letter, and 0x3C2 minus 0x20 would land on the unassigned
  // 0x3A2, so both are left out of the fixed offset.
  if ((cp >= 0xE0 && cp <= 0xFE && cp != 0xF7) || (cp >= 0x3B1 && cp <= 0x3C9 && cp != 0x3C2) ||
      (cp >= 0x430 && cp <= 0x44F)) {
    return cp - 0x20;
  }
  if (cp == 0xB5) {
    return 0x39C;
  }
  if (cp == 0xFF) {
    return 0x178;
  }
  // This has to come before the pair rule below, which would turn the dotless i, 0x131, into
  // 0x130, the dotted capital.
  if (cp == 0x131) {
    return U'I';
  }
  if (cp == 0x17F) {
    return U'S';
  }
  if (cp >= 0x450 && cp <= 0x45F) {
    return cp - 0x50;
  }
  // Latin Extended-A pairs: upper at even code points, except in 0x139-0x148 and 0x179-0x17E.
  const bool odd_upper_block = (cp >= 0x139 && cp <= 0x148) || (cp >= 0x179 && cp <= 0x17E);
  if ((cp >= 0x100 && cp <= 0x137) || (cp >= 0x14A && cp <= 0x177)) {
    // The capital sits just before its small letter: 0x10D (č) becomes 0x10C (Č), and an even code
    // point is already a capital. In the other blocks the parity is reversed, so 0x17E (ž) becomes
    // 0x17D (Ž).
    return cp % 2 == 1 ? cp - 1 : cp;
  }
  if (odd_upper_block) {
    return cp % 2 == 0 ? cp - 1 : cp;
  }
  return cp;
}

// Covers code points up to 0xFFFF, which is enough because the caller passes only characters
// decoded from two bytes, or their capitals. 0x10C, for example, becomes the bytes 0xC4 0x8C.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Appends the upper-case form of the first character of `text` (UTF-8) and returns its length in
// bytes. Characters outside the mapped scripts, and malformed bytes, are copied unchanged.
std::size_t append_upper_first(std::string& out, std::string_view text) {
  // The text must not be empty; title_from_slug skips empty parts before calling.
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) {
    out.push_back(static_cast<char>(std::toupper(b0)));
    return 1;
  }
  // Lead bytes 0xC0 and 0xC1 are excluded because they occur only in overlong, invalid UTF-8.
  if (b0 >= 0xC2 && b0 < 0xE0 && text.size() >= 2 && (static_cast<unsigned char>(text[1]) & 0xC0) == 0x80) {
    const char32_t cp =
        (static_cast<char32_t>(b0 & 0x1F) << 6) | (static_cast<unsigned char>(text[1]) & 0x3F);
    if (cp == 0xDF) {
      out += "SS";
    } else {
      append_utf8(out, upper_code_point(cp));
    }
    return 2;
  }
  // The lead byte alone decides how much is copied, cut to what the text still holds. A stray
  // continuation byte, or a two-byte lead without its continuation, is copied as one byte.
  std::size_t length = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 1;
  length = std::min(length, text.size());
  out.append(text.substr(0, length));
  return length;
}

}  // namespace

std::string DomainError::message() const {
  return visit(corvane_core::Overloaded{
      [](const domain_error::UnknownBoundedDomain& e) {
        return fmt::format(
            "unknown bounded domain '{}'; use corvane list-domains or pass bounds=[west,east,south,north]",
            e.name);
      },
      [](const domain_error::BoundsCount&) { return std::string("bounds must be [west,east,south,north]"); },
      [](const domain_error::BoundsValues&) {
        return std::string(
            "bounds must be finite [west,east,south,north] values with south < north and valid latitudes");
      },
      [](const domain_error::UnsupportedKind& e) {
        return fmt::format("unsupported domain kind '{}'", e.kind);
      },
  });
}

std::string DomainError::debug() const {
  return visit(corvane_core::Overloaded{
      [](const domain_error::UnknownBoundedDomain& e) {
        return fmt::format("UnknownBoundedDomain {{ name: {} }}", corvane_core::debug_quote(e.name));
      },
      [](const domain_error::BoundsCount&) { return std::string("BoundsCount"); },
      [](const domain_error::BoundsValues&) { return std::string("BoundsValues"); },
      [](const domain_error::UnsupportedKind& e) {
        return fmt::format("UnsupportedKind {{ kind: {} }}", corvane_core::debug_quote(e.kind));
      },
  });
}

std::string normalize_slug(std::string_view text) {
  // Trimming comes first, or outer blanks would turn into underscores: " New-York City " gives
  // "new_york_city". Runs are not merged, so "a - b" gives "a___b".
  std::string slug = corvane_core::ascii_lowercase(corvane_core::trim_unicode_whitespace(text));
  std::replace_if(
      slug.begin(), slug.end(), [](char c) { return c == ' ' || c == '-'; }, '_');
  return slug;
}

std::expected<DomainSpec, DomainError> resolve_named_domain_in(std::span<const NamedGeometryAsset> catalog,
                                                               std::span<const NamedGeometryAsset> countries,
                                                               std::string_view name) {
  const std::string slug = normalize_slug(name);
  for (const NamedGeometryAsset& asset : catalog) {
    if (asset.slug == slug) {
      if (auto spec = bounded(asset)) {
        return *spec;
      }
      break;  // the first asset of the slug answers; without a box the search goes on
    }
  }
  // The name as given is tried before its slug. A country without a box counts as no match, and
  // the search goes on.
  for (std::string_view text : {name, std::string_view(slug)}) {
    if (auto spec = bounded(find_country_asset_in(countries, text))) {
      return *spec;
    }
  }
  // The error carries the name as the caller wrote it, not the slug.
  return std::unexpected(domain_error::UnknownBoundedDomain{std::string(name)});
}

std::expected<DomainSpec, DomainError> resolve_named_domain(std::string_view name) {
  // Both lists are kept in local variables because the spans passed on do not own their elements.
  const NamedGeometryCatalog catalog = built_in_named_geometry_catalog();
  const std::vector<NamedGeometryAsset> countries = built_in_country_assets();
  return resolve_named_domain_in(catalog, countries, name);
}

std::expected<DomainSpec, DomainError> bounds_domain(std::string_view name, std::span<const double> values) {
  if (values.size() != 4) {
    return std::unexpected(domain_error::BoundsCount{});
  }
  const double west = values[0];
  const double east = values[1];
  const double south = values[2];
  const double north = values[3];
  const bool finite = std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
  // Longitudes only have to be finite: west may exceed east, as in 170 to -170 for a box across
  // the date line.
  if (!finite || north > 90.0 || south < -90.0 || !(south < north)) {
    return std::unexpected(domain_error::BoundsValues{});
  }
  return DomainSpec{normalize_slug(name), west, east, south, north};
}

bool is_local_domain(const DomainSpec& d) {
  double lon_span = std::fabs(d.east - d.west);
  // The span is taken eastwards from west, so 178 to -177 gives -355, which wraps to 5 degrees.
  // Spans of 359 or more skip this, because 360 would wrap to 0 and a global strip would pass as
  // local.
  if (lon_span < 359.0) lon_span = std::fmod(std::fmod(d.east - d.west, 360.0) + 360.0, 360.0);
  return std::fabs(d.north - d.south) <= 4.0 && lon_span <= 8.0;
}

std::string title_from_slug(std::string_view slug) {
  std::string title;
  std::size_t start = 0;
  // Start may equal the size, as after a trailing underscore; that gives one empty part, and the
  // next step ends the loop.
  while (start <= slug.size()) {
    std::size_t end = slug.find('_', start);
    if (end == std::string_view::npos) {
      end = slug.size();
    }
    const std::string_view part = slug.substr(start, end - start);
    // Empty parts come from leading, trailing or doubled underscores; skipping them makes
    // "new__york" into "New York".
    if (!part.empty()) {
      if (!title.empty()) {
        title.push_back(' ');
      }
      // The returned length counts bytes read from the part, not bytes written, so the rest is
      // copied from the right place.
      const std::size_t first = append_upper_first(title, part);
      title.append(part.substr(first));
    }
    start = end + 1;
  }
  return title;
}

std::string domain_label_for_slug(std::string_view slug) {
  if (auto asset = find_built_in_named_geometry(slug)) {
    return asset->label;
  }
  return title_from_slug(slug);
}

std::expected<NamedGeometryKind, DomainError> parse_domain_kind(std::string_view kind) {
  // Normalising first makes "Watch-Area" and "watch area" both match "watch_area".
  const std::string normalised = normalize_slug(kind);
  if (normalised == "country") {
    return NamedGeometryKind::Country;
  }
  if (normalised == "metro" || normalised == "city") {
    return NamedGeometryKind::Metro;
  }
  if (normalised == "region") {
    return NamedGeometryKind::Region;
  }
  if (normalised == "watch" || normalised == "watch_area") {
    return NamedGeometryKind::WatchArea;
  }
  if (normalised == "route") {
    return NamedGeometryKind::Route;
  }
  if (normalised == "other") {
    return NamedGeometryKind::Other;
  }
  return std::unexpected(domain_error::UnsupportedKind{normalised});
}

std::expected<std::string, DomainError> list_domains_json_of(std::span<const NamedGeometryAsset> catalog,
                                                             const std::optional<std::string>& kind,
                                                             std::optional<std::uint64_t> limit) {
  std::optional<NamedGeometryKind> filter;
  if (kind) {
    // An unknown kind is returned as an error before any filtering, so it cannot be mistaken for
    // an empty list.
    auto parsed = parse_domain_kind(*kind);
    if (!parsed) {
      return std::unexpected(parsed.error());
    }
    filter = *parsed;
  }
  std::vector<const NamedGeometryAsset*> rows;
  for (const NamedGeometryAsset& asset : catalog) {
    if (asset.box() && (!filter || asset.kind == *filter)) {
      rows.push_back(&asset);
    }
  }
  std::stable_sort(rows.begin(), rows.end(), [](const NamedGeometryAsset* a, const NamedGeometryAsset* b) {
    return a->slug < b->slug;
  });
  // The comparison runs before the cast and also prevents resize from growing the list with null
  // pointers. A limit of 0 gives an empty list, and the sort above makes the limit keep the lowest
  // slugs.
  if (limit && rows.size() >= *limit) {
    rows.resize(static_cast<std::size_t>(*limit));
  }
  auto domains = nlohmann::ordered_json::array();
  for (const NamedGeometryAsset* asset : rows) {
    // Dereferencing relies on the filter above, which admitted only assets with a box.
    const GeoBox box = *asset->box();
    nlohmann::ordered_json row;
    row["bounds"] = {box.west, box.east, box.south, box.north};
    row["groups"] = asset->groups;
    row["kind"] = kind_text(asset->kind);
    row["label"] = asset->label;
    row["slug"] = asset->slug;
    row["tags"] = asset->tags;
    domains.push_back(std::move(row));
  }
  nlohmann::ordered_json document;
  // The count is what remains after filter and limit, and it must be read before the array is
  // moved into the document.
  document["count"] = static_cast<std::uint64_t>(domains.size());
  document["domains"] = std::move(domains);
  return corvane_core::to_pretty_json(document);
}

std::expected<std::string, DomainError> list_domains_json(const std::optional<std::string>& kind,
                                                          std::optional<std::uint64_t> limit) {
  const NamedGeometryCatalog catalog = built_in_named_geometry_catalog();
  return list_domains_json_of(catalog, kind, limit);
}

}  // namespace corvane_products
