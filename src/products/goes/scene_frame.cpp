/*
 * Fills one options value for the projected-map renderer from the scene's centre, bounds and
 * aspect ratio, and takes graticule, county lines and basemap folders from the settings; nothing
 * is drawn or checked here.
 */
#include "products/goes/scene_frame.hpp"

namespace corvane_products::satellite::rgb {

corvane_render::ProjectedMapOptions scene_map_options(double lat0, double lon0,
                                                      const corvane_render::GeographicBounds& bounds,
                                                      double frame_aspect_ratio,
                                                      const corvane_render::RenderSettings& settings) {
  corvane_render::ProjectedMapOptions options;
  options.origin_latitude = lat0;
  options.bounds = bounds;
  // The centre is split over two fields: lon0 goes into the projection and lat0 into
  // origin_latitude above, so code that moves the centre has to change both.
  options.projection =
      corvane_render::ProjectionSpec{corvane_render::projection_spec::LambertConformal{30.0, 60.0, lon0}};
  options.frame_aspect_ratio = frame_aspect_ratio;
  options.pad_fraction = 0.02;
  options.polygon_margin_fraction = 0.5;
  options.line_margin_fraction = 0.1;
  options.graticule = settings.basemap_graticule;
  // Scene maps (satellite bands and composites, lightning) are drawn as overlay analyses.
  options.county_lines =
      corvane_render::map_shows_county_lines(corvane_render::ProductVisualMode::OverlayAnalysis, settings);
  options.basemap_folders = settings.basemap_folders;
  return options;
}

}  // namespace corvane_products::satellite::rgb
