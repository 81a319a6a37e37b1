#pragma once
// Built-in city labels on maps of named domains.
//
// Three place tables (major, auxiliary, local; their row order feeds the ranking) are the
// candidates. A label plan per domain slug sets how many labels, how far apart and how much their
// footprints may overlap; the requested density widens the plan and adds the lower tables. Every
// candidate is scored by its clearance from the box edges, its nearness to the box centre and its
// row, and a greedy pass keeps the best ones that respect spacing and overlap. On a metro domain
// the metro's own city is always labelled, first. The overlay step then projects the chosen places
// into the map request and styles them by plan kind and table.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "products/places/custom_poi.hpp"
#include "products/places/domains.hpp"
#include "products/places/named_geometry.hpp"
#include "render/projection.hpp"
#include "render/request.hpp"

namespace corvane_products {

inline constexpr double kPlaceFootprintDeg = 1.9;

enum class PlaceTier : std::uint8_t { Major = 0, Auxiliary = 1, Local = 2 };

struct PlaceRow {
  std::string_view slug;
  std::string_view label;  // "City, ST"
  double lon;
  double lat;
  double radius_deg;  // footprint radius
};

// The 58 major places (the named-geometry table), then 138 auxiliary and 50 local ones, in order.
std::span<const PlaceRow> major_place_rows();
std::span<const PlaceRow> auxiliary_place_rows();
std::span<const PlaceRow> local_place_rows();
std::optional<PlaceTier> place_tier_of(std::string_view slug);

// The table slug of a "City, ST" label: state code in lower case, "_", the city in lower case with
// "." and "'" removed and each run of blanks or hyphens turned into "_".
std::string place_slug_for_label(std::string_view label);

enum class PlaceLabelPlanKind : std::uint8_t { NationalPlan, RegionalPlan, MetroPlan, NoPlan };

struct PlaceLabelPlan {
  std::size_t max_labels = 0;
  double min_spacing_km = 0.0;
  double max_overlap_fraction = 0.0;
  PlaceLabelPlanKind kind = PlaceLabelPlanKind::NoPlan;
  std::optional<std::string> metro_slug;
  friend bool operator==(const PlaceLabelPlan&, const PlaceLabelPlan&) = default;
};

enum class PlaceLabelDensity : std::uint8_t { NoLabels = 0, Major = 1, MajorAndAux = 2, Dense = 3 };

// A request's place-label settings.
struct PlaceLabelOverlay {
  std::vector<std::string> place_slugs;  // when not empty, only these places are candidates
  PlaceLabelDensity density = PlaceLabelDensity::Major;
};

struct PlaceFootprint {
  double west = 0.0;
  double east = 0.0;
  double south = 0.0;
  double north = 0.0;
};

// A candidate row: a table row with the table it came from.
struct PlaceCandidate {
  PlaceRow row;
  PlaceTier tier = PlaceTier::Major;
};

struct RankedPlaceCandidate {
  std::string slug;
  std::string label;
  double lon = 0.0;
  double lat = 0.0;
  PlaceFootprint footprint;
  std::size_t table_index = 0;
  double centre_distance_km = 0.0;
  double edge_clearance_km = 0.0;
  double score = 0.0;
  PlaceFootprint tier_footprint;
};

struct SelectedPlace {
  std::string slug;
  std::string label;
  double lon = 0.0;
  double lat = 0.0;
  PlaceFootprint footprint;
  std::size_t table_index = 0;
  double centre_distance_km = 0.0;
  double edge_clearance_km = 0.0;
  double score = 0.0;
};

enum class PlacePlacement : std::uint8_t { CentreInside, FootprintMeets };

struct PlaceSelectionSettings {
  std::optional<std::size_t> max_count;
  double min_spacing_km = 0.0;
  double max_overlap_fraction = 1.0;
  PlacePlacement placement = PlacePlacement::FootprintMeets;
};

// Haversine distance on a sphere of 6371 km.
double great_circle_km(double lat1, double lon1, double lat2, double lon2);

PlaceLabelPlan place_label_plan_for_domain(std::string_view slug);
// The plan of the domain's slug; a local domain (is_local_domain) without one of its own is labelled
// as a metro: the places whose centre lies inside it.
PlaceLabelPlan place_label_plan_for_domain(const DomainSpec& domain);
// The plan as the density widens it (Major and NoLabels leave it unchanged).
PlaceLabelPlan widened_place_label_plan(const PlaceLabelPlan& plan, PlaceLabelDensity density);
// Candidate rows of a density, each table in row order, filtered by place_slugs when given.
std::vector<PlaceCandidate> place_candidates(PlaceLabelDensity density,
                                             std::span<const std::string> place_slugs);

std::vector<SelectedPlace> select_places_for_bounds(std::span<const PlaceCandidate> candidates,
                                                    const GeoBox& box,
                                                    const PlaceSelectionSettings& settings);
std::vector<SelectedPlace> select_places_for_label_plan(const DomainSpec& domain, const PlaceLabelPlan& plan,
                                                        const PlaceLabelOverlay& overlay);

// Appends one styled label per selected place to the request; no projected domain, no plan or no
// places add nothing. A place whose label would run into an earlier label's text or marker on the
// request's canvas (laid out as the renderer lays out the map frame) is left out: places come in
// rank order, so the lower-ranked one gives way. The canvas is laid out in `plot_style` (the lane's
// RenderSettings). A projection error is returned and the request is left unchanged.
std::expected<void, AnnotationError> apply_place_label_overlay(
    corvane_render::MapRenderRequest& request, const PlaceLabelOverlay& overlay, const DomainSpec& domain,
    std::span<const float> grid_lat, std::span<const float> grid_lon,
    const std::optional<corvane_render::ProjectionSpec>& projection,
    corvane_render::StaticPlotStyle plot_style = corvane_render::StaticPlotStyle::OperationalFast);

// The same, then the labels it added get display tiers by density: major places 0, the others 1
// (MajorAndAux) or, for Dense, 1 for the first few and 2 for the rest. Labels already in the request
// keep their tiers.
std::expected<void, AnnotationError> apply_place_label_overlay_with_density_styling(
    corvane_render::MapRenderRequest& request, const PlaceLabelOverlay& overlay, const DomainSpec& domain,
    std::span<const float> grid_lat, std::span<const float> grid_lon,
    const std::optional<corvane_render::ProjectionSpec>& projection,
    corvane_render::StaticPlotStyle plot_style = corvane_render::StaticPlotStyle::OperationalFast);

// The renderer's label anchors (which point of the text box sits at the label position).
inline constexpr std::uint8_t kAnchorBottomRight = 5;  // text above and to the left
inline constexpr std::uint8_t kAnchorBottomLeft = 6;
inline constexpr std::uint8_t kAnchorTopRight = 7;
inline constexpr std::uint8_t kAnchorTopLeft = 8;

// The anchor that makes the text run toward the domain centre: north means strictly north of the
// centre, west means at or west of it.
std::uint8_t place_label_anchor(double lon, double lat, double centre_lon, double centre_lat);

// Secondary quota of Dense labels for `a` non-major places: a below 3, else ceil(a / 2) up to 4.
std::size_t dense_secondary_quota(std::size_t a);

}  // namespace corvane_products
