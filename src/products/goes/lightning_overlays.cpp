/*
 * Turns lightning flashes into map markers whose colour shows age and whose radius shows area.
 * lightning_point_overlays measures ages against a reference time, sorts the flashes oldest first
 * and places each through the given projector, which flash_projector can supply. cased_markers
 * then takes such a list and puts a dark, wider copy before each marker.
 */
#include "products/goes/lightning_overlays.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <numeric>

namespace corvane_products::lightning {

namespace {

struct Stop {
  double fraction;
  std::array<double, 4> rgba;
};
// Fractions of the maximum age, from white for new to dark red for old. recency_color needs them
// ascending and reads entry segment + 1.
constexpr std::array<Stop, 5> kRamp{{
    {0.00, {255, 255, 255, 255}},
    {0.25, {255, 230, 128, 255}},
    {0.50, {255, 160, 48, 255}},
    {0.75, {255, 58, 31, 255}},
    {1.00, {163, 8, 21, 255}},
}};

std::uint8_t channel(double value) {
  // Clamped before the cast, since converting an out-of-range double to an integer is undefined.
  return static_cast<std::uint8_t>(std::clamp(std::round(value), 0.0, 255.0));
}

double age_minutes(satellite::goes::UtcTime reference, satellite::goes::UtcTime time) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(reference - time).count();
  // A flash at or after the reference time counts as brand new.
  return ms <= 0 ? 0.0 : static_cast<double>(ms) / 60'000.0;
}

}  // namespace

corvane_render::Rgba recency_color(double age_min, double max_age_min) {
  // At least one minute, which also keeps the division below from dividing by zero.
  const double m = max_age_min > 1.0 ? max_age_min : 1.0;
  const double f = std::min(age_min / m, 1.0);
  std::size_t segment = 3;
  if (f <= 0.25) {
    segment = 0;
  } else if (f <= 0.5) {
    segment = 1;
  } else if (f <= 0.75) {
    segment = 2;
  }
  const Stop& a = kRamp[segment];
  const Stop& b = kRamp[segment + 1];
  const double span = b.fraction - a.fraction;
  const double t = std::fabs(span) < 1e-9 ? 0.0 : std::clamp((f - a.fraction) / span, 0.0, 1.0);
  std::array<std::uint8_t, 4> c{};
  // Age 15 of 40 gives f = 0.375, halfway through segment 1, so the colour is (255, 195, 88).
  for (std::size_t i = 0; i < 4; ++i) c[i] = channel(a.rgba[i] + (b.rgba[i] - a.rgba[i]) * t);
  return corvane_render::Rgba{c[0], c[1], c[2], c[3]};
}

std::uint32_t flash_marker_size(std::optional<double> area_m2) {
  // The radius runs from 4 at 1e6 m2 or less to 12 at 1e9 or more; 1e8 gives 2 / 3 * 8 + 4,
  // rounded to 9. A missing area gives 4.
  const double v = area_m2 ? std::log10(std::max(*area_m2, 1.0)) - 6.0 : -6.0;
  return static_cast<std::uint32_t>(std::round(std::clamp(v / 3.0, 0.0, 1.0) * 8.0 + 4.0));
}

corvane_render::ProjectionProjector flash_projector(double lat0, double lon0) {
  const corvane_render::ProjectionSpec cone{corvane_render::projection_spec::LambertConformal{30.0, 60.0, lon0}};
  // A Lambert cone needs no grid and never fails to build.
  return *cone.build_projector(lat0, std::nullopt, {}, {});
}

std::vector<corvane_render::ProjectedPointMarker> lightning_point_overlays(
    std::span<const GlmFlash> flashes, satellite::goes::UtcTime reference,
    const corvane_render::ProjectionProjector& projector, double max_age_min) {
  std::vector<double> ages(flashes.size());
  for (std::size_t i = 0; i < flashes.size(); ++i) ages[i] = age_minutes(reference, flashes[i].time_utc);
  std::vector<std::size_t> order(flashes.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Indices are sorted so that ages and flashes stay matched. Oldest come first, so drawing in
  // list order leaves the newest on top; equal ages keep their input order.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return ages[a] > ages[b]; });
  std::vector<corvane_render::ProjectedPointMarker> out;
  out.reserve(flashes.size());
  for (const std::size_t i : order) {
    const GlmFlash& flash = flashes[i];
    const auto [x, y] = projector.project(flash.lat, flash.lon);
    corvane_render::ProjectedPointMarker marker;
    marker.x = x;
    marker.y = y;
    marker.color = recency_color(ages[i], max_age_min);
    marker.radius = flash_marker_size(flash.area_m2);
    marker.width = 2;
    marker.shape = 1;  // plus sign
    out.push_back(marker);
  }
  return out;
}

std::vector<corvane_render::ProjectedPointMarker> cased_markers(
    const std::vector<corvane_render::ProjectedPointMarker>& markers) {
  std::vector<corvane_render::ProjectedPointMarker> out;
  out.reserve(markers.size() * 2);
  for (const auto& m : markers) {
    corvane_render::ProjectedPointMarker casing = m;
    casing.color = corvane_render::Rgba{30, 36, 44, 255};
    casing.radius = m.radius + 1;
    casing.width = m.width + 2;
    // The casing goes directly before its own marker, so in list order a newer casing also covers
    // older markers.
    out.push_back(casing);
    out.push_back(m);
  }
  return out;
}

}  // namespace corvane_products::lightning
