#pragma once
// Flashes as the renderer's point markers: plus signs coloured by age on a fixed recency ramp and
// sized by area, placed on a Lambert conformal cone about the frame's centre, oldest first so the
// newest end on top.

#include <span>
#include <vector>

#include "products/goes/glm_flash.hpp"
#include "render/projection.hpp"
#include "render/request.hpp"

namespace corvane_products::lightning {

// The recency colour of a flash `age_min` minutes old on a ramp ending at `max_age_min` (at least 1
// minute; NaN counts as 1).
corvane_render::Rgba recency_color(double age_min, double max_age_min);
// Half-length in pixels of the plus sign's arms: 4 up to 1e6 m^2 (or no area), 12 from 1e9 m^2.
std::uint32_t flash_marker_size(std::optional<double> area_m2);
// The cone the markers are placed on: parallels 30 and 60, centred on `lon0`, origin `lat0`, the
// renderer's guarded form (latitudes held within +-89.999) on its sphere.
corvane_render::ProjectionProjector flash_projector(double lat0, double lon0);

// One marker per flash, ordered by age (oldest first, equal ages in input order); ages are counted
// back from `reference` in whole milliseconds, flashes after it count as new.
std::vector<corvane_render::ProjectedPointMarker> lightning_point_overlays(
    std::span<const GlmFlash> flashes, satellite::goes::UtcTime reference,
    const corvane_render::ProjectionProjector& projector, double max_age_min);

// Each marker preceded by a dark casing (the same plus sign, one pixel wider all round), so that the
// newest flashes, white on the ramp, stay visible on the map's white land; the markers keep their
// order, so a newer flash with its casing covers older ones.
std::vector<corvane_render::ProjectedPointMarker> cased_markers(
    const std::vector<corvane_render::ProjectedPointMarker>& markers);

}  // namespace corvane_products::lightning
