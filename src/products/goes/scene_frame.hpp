#pragma once
// The map frame every GOES scene map (ABI bands and composites, GLM lightning) is drawn in.

#include "render/projected_map.hpp"
#include "render/settings.hpp"

namespace corvane_products::satellite::rgb {

// The frame of a scene map: Lambert (30, 60) about `lon0`, fitted to the bounds with the satellite
// maps' paddings and margins, and the graticule and basemap folders as the settings ask. It carries
// the county lines only when a scene map (an overlay analysis) in the settings' style shows them.
corvane_render::ProjectedMapOptions scene_map_options(double lat0, double lon0,
                                                      const corvane_render::GeographicBounds& bounds,
                                                      double frame_aspect_ratio,
                                                      const corvane_render::RenderSettings& settings);

}  // namespace corvane_products::satellite::rgb
