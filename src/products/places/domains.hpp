#pragma once
// The domain helpers every map request uses to turn user input into a domain, and the domain
// list that tells agents which names exist.
//
// A domain is a built-in named geometry with a box (country, region, metro) or a custom box of
// four numbers. Routes are catalogue entries without a box and never resolve as domains.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error_variant.hpp"
#include "products/places/named_geometry.hpp"

namespace corvane_products {

// A map domain as lanes and reports carry it: a slug and a box (no label; labels come from
// domain_label_for_slug).
struct DomainSpec {
  std::string slug;
  double west = 0.0;
  double east = 0.0;
  double south = 0.0;
  double north = 0.0;
  friend bool operator==(const DomainSpec&, const DomainSpec&) = default;
};

// Refused domain input. Every message is the user-facing text (the module raises ValueError).
namespace domain_error {
struct UnknownBoundedDomain {
  std::string name;  // as passed in, not normalised
};
struct BoundsCount {};
struct BoundsValues {};
struct UnsupportedKind {
  std::string kind;  // normalised
};
}  // namespace domain_error

class DomainError : public corvane_core::ErrorVariant<DomainError, domain_error::UnknownBoundedDomain,
                                                      domain_error::BoundsCount, domain_error::BoundsValues,
                                                      domain_error::UnsupportedKind> {
 public:
  using ErrorVariant::ErrorVariant;
  enum class Kind : std::uint8_t { UnknownBoundedDomain, BoundsCount, BoundsValues, UnsupportedKind };
  Kind kind() const { return kind_as<Kind>(); }
  std::string message() const;
  std::string debug() const;
};

// Trims Unicode white space, lower-cases A-Z only, turns every space and hyphen into "_"
// (no collapsing).
std::string normalize_slug(std::string_view text);

// The catalogue asset of the normalised name, else the country found for the name as passed,
// else for the normalised name; only assets with a box count.
std::expected<DomainSpec, DomainError> resolve_named_domain(std::string_view name);
std::expected<DomainSpec, DomainError> resolve_named_domain_in(std::span<const NamedGeometryAsset> catalog,
                                                               std::span<const NamedGeometryAsset> countries,
                                                               std::string_view name);

// Four values west, east, south, north: finite, south < north, latitudes within [-90, 90]; west
// may exceed east (a box across the antimeridian). The slug is normalize_slug(name).
std::expected<DomainSpec, DomainError> bounds_domain(std::string_view name, std::span<const double> values);

// A metro-sized box or smaller: at most 4 degrees of latitude by 8 of longitude (eastward from west,
// across the antimeridian too), a built-in metro box's size. State and coast lines rarely cross such
// a box, so its maps carry county lines and label the places inside it.
bool is_local_domain(const DomainSpec& domain);

// The catalogue label of the slug (exact match), else a title made of the slug's parts.
std::string domain_label_for_slug(std::string_view slug);
std::string title_from_slug(std::string_view slug);

// Kind filter of the domain list: "country", "metro"/"city", "region", "watch"/"watch_area",
// "route", "other" after normalize_slug.
std::expected<NamedGeometryKind, DomainError> parse_domain_kind(std::string_view kind);

// The domain list document {"count", "domains"}: bounded assets of the kind (all without one),
// sorted by slug (stable), cut to the limit; pretty JSON, two-space indentation.
std::expected<std::string, DomainError> list_domains_json(const std::optional<std::string>& kind,
                                                          std::optional<std::uint64_t> limit);
std::expected<std::string, DomainError> list_domains_json_of(std::span<const NamedGeometryAsset> catalog,
                                                             const std::optional<std::string>& kind,
                                                             std::optional<std::uint64_t> limit);

}  // namespace corvane_products
