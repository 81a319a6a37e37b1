#pragma once
// The vocabulary in which callers describe a map: the field and its grid, colour scale, projected
// geometry, overlays, titles and canvas settings, the builders of the product lanes and the shape
// rules checked before anything is drawn.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/recipe_metadata.hpp"
#include "render/color.hpp"
#include "render/colormap.hpp"
#include "render/error.hpp"
#include "render/presentation.hpp"
#include "render/projection.hpp"
#include "render/shared_list.hpp"
#include "render/weather.hpp"
#include "render/xy.hpp"

namespace corvane_render {

struct LatLonGrid {
  std::vector<float> lat;
  std::vector<float> lon;
  std::size_t nx = 0;
  std::size_t ny = 0;

  static std::expected<LatLonGrid, CorvaneRenderError> make(std::size_t nx, std::size_t ny,
                                                            std::vector<float> lat, std::vector<float> lon);
  // A grid of nx x ny points without latitudes and longitudes, for a map that places its points from
  // a projected domain alone (a grid drawn in its own projection from its lattice): a request with
  // such a grid is refused where something would read the coordinates (inverse projection, barbs,
  // streamlines, no projected domain).
  static std::expected<LatLonGrid, CorvaneRenderError> placed(std::size_t nx, std::size_t ny);
  // Same shape and every coordinate the same bit pattern (a NaN coordinate matches its copy).
  bool same_as(const LatLonGrid& other) const;
};

struct Field2D {
  std::string name;
  std::string units;
  LatLonGrid grid;
  std::vector<float> values;

  static std::expected<Field2D, CorvaneRenderError> make(std::string name, std::string units, LatLonGrid grid,
                                                         std::vector<float> values);
};

struct RgbaGridField {
  LatLonGrid grid;
  std::vector<Rgba> values;

  static std::expected<RgbaGridField, CorvaneRenderError> make(LatLonGrid grid, std::vector<Rgba> values);
};

struct ColorScale {
  std::variant<DiscreteColorScale, WeatherPreset> value;
  DiscreteColorScale resolved_discrete() const;
  const DiscreteColorScale* discrete() const { return std::get_if<DiscreteColorScale>(&value); }
};

enum class ContourPattern : std::uint8_t { Solid, Dashed };

struct ContourStyle {
  Color color{0, 0, 0, 255};
  std::uint32_t width = 1;
  bool labels = false;
  bool show_extrema = false;
  ContourPattern pattern = ContourPattern::Solid;
  std::optional<std::size_t> major_every;
  std::optional<std::uint32_t> major_width;
};

struct ContourLayer {
  std::vector<float> values;
  std::vector<double> levels;
  ContourStyle style;
};

struct WindBarbStyle {
  std::size_t stride_x = 1;
  std::size_t stride_y = 1;
  Color color{0, 0, 0, 255};
  std::uint32_t width = 1;
  double length_px = 20.0;
};

struct WindBarbLayer {
  std::vector<float> u;
  std::vector<float> v;
  std::size_t stride_x = 1;
  std::size_t stride_y = 1;
  double length_px = 20.0;
  Rgba color{0, 0, 0, 255};
  std::uint32_t width = 1;

  static WindBarbLayer from_fields(const Field2D& u, const Field2D& v, const WindBarbStyle& style);
};

struct WindStreamlineLayer {
  std::vector<float> u;
  std::vector<float> v;
  std::size_t stride_x = 1;
  std::size_t stride_y = 1;
  std::size_t max_steps = 0;
  double step_length = 0.0;
  double min_speed = 0.0;
  Rgba color{0, 0, 0, 255};
  std::uint32_t width = 1;
};

struct ProjectedExtent {
  double x_min = 0.0;
  double x_max = 0.0;
  double y_min = 0.0;
  double y_max = 0.0;
  friend bool operator==(const ProjectedExtent&, const ProjectedExtent&) = default;
};

// One coordinate of a grid's projected points (millions for a 3 km grid), shared read-only by the
// requests and maps of a domain: copying a request copies a pointer, and the renderer knows the
// grid by identity. A write first makes the points this holder's own.
class SharedCoordinates {
 public:
  SharedCoordinates() = default;
  SharedCoordinates(std::vector<double> values)  // NOLINT(google-explicit-constructor): a vector is one
      : points_(std::make_shared<std::vector<double>>(std::move(values))) {}
  SharedCoordinates(std::initializer_list<double> values) : SharedCoordinates(std::vector<double>(values)) {}
  // Shares points no one writes to any more.
  explicit SharedCoordinates(std::shared_ptr<std::vector<double>> points) : points_(std::move(points)) {}

  const std::vector<double>& values() const { return points_ ? *points_ : none(); }
  operator const std::vector<double>&() const { return values(); }  // NOLINT(google-explicit-constructor)
  operator std::span<const double>() const { return values(); }     // NOLINT(google-explicit-constructor)
  std::shared_ptr<const std::vector<double>> shared() const { return points_; }
  std::size_t size() const { return values().size(); }
  bool empty() const { return values().empty(); }
  const double* data() const { return values().data(); }
  const double& operator[](std::size_t i) const { return values()[i]; }
  std::vector<double>::const_iterator begin() const { return values().begin(); }
  std::vector<double>::const_iterator end() const { return values().end(); }

  // The points for writing: copied first while anyone else holds them.
  std::vector<double>& edit() {
    if (!points_) {
      points_ = std::make_shared<std::vector<double>>();
    } else if (points_.use_count() != 1) {
      points_ = std::make_shared<std::vector<double>>(*points_);
    }
    return *points_;
  }
  double& operator[](std::size_t i) { return edit()[i]; }
  std::vector<double>::iterator begin() { return edit().begin(); }
  std::vector<double>::iterator end() { return edit().end(); }
  void assign(std::size_t n, double v) { edit().assign(n, v); }
  void push_back(double v) { edit().push_back(v); }
  void pop_back() { edit().pop_back(); }

  friend bool operator==(const SharedCoordinates& a, const SharedCoordinates& b) {
    return a.points_ == b.points_ || a.values() == b.values();
  }
  friend bool operator==(const SharedCoordinates& a, const std::vector<double>& b) { return a.values() == b; }

 private:
  static const std::vector<double>& none() {
    static const std::vector<double> kNone;
    return kNone;
  }
  std::shared_ptr<std::vector<double>> points_;
};

struct ProjectedDomain {
  SharedCoordinates x;
  SharedCoordinates y;
  ProjectedExtent extent;
  // The projection that placed the points, when known: wind layers take the direction of
  // geographic north at each station from it.
  std::optional<ProjectionProjector> projector;
};

struct ProjectedLineOverlay {
  std::vector<XY> points;
  Rgba color;
  std::uint32_t width = 1;
  LineOverlayRole role = LineOverlayRole::Generic;
};

struct ProjectedPolygonFill {
  std::vector<std::vector<XY>> rings;
  Rgba color;
  PolygonFillRole role = PolygonFillRole::Generic;
};

struct ProjectedPointMarker {
  double x = 0.0;
  double y = 0.0;
  Rgba color;
  std::uint32_t radius = 1;
  std::uint32_t width = 1;
  std::uint8_t shape = 0;  // 0 circle outline, 1 plus, 2 diagonal cross
};

struct ProjectedPlaceLabel {
  std::optional<std::string> text;
  double x = 0.0;
  double y = 0.0;
  std::uint32_t marker_radius = 0;
  Rgba marker_fill;
  Rgba marker_outline;
  std::uint32_t marker_outline_width = 0;
  Rgba text_color{0, 0, 0, 255};
  Rgba halo_color{255, 255, 255, 255};
  std::uint32_t halo_radius = 0;
  std::uint32_t text_size = 1;
  std::int32_t offset_x = 0;
  std::int32_t offset_y = 0;
  std::uint8_t anchor = 0;
  bool bold = false;
  std::uint8_t emphasis = 0;
};

struct GeographicClipBounds {
  double west = -180.0;
  double east = 180.0;
  double south = -90.0;
  double north = 90.0;
  bool contains(double lat, double lon) const;
};

struct ProjectionFrame {
  std::optional<double> origin_latitude;
  std::optional<double> central_longitude;
  std::optional<GeographicClipBounds> clip_bounds;
  ProjectionSpec spec;
};

struct DomainFrame {
  std::int32_t inset = 0;
  Rgba outline_color{0, 0, 0, 255};
  std::uint32_t outline_width = 1;
  bool clip = false;
  bool title_on_frame = false;
  bool colorbar_on_frame = false;
};

struct ChromeScale {
  struct Fixed {
    float scale = 1.0f;
  };
  struct Auto {
    std::uint32_t reference_width = 1200;
    std::uint32_t reference_height = 900;
    float min = 1.0f;
    float max = 3.0f;
  };
  std::variant<Fixed, Auto> value = Auto{};
};

struct MapRenderRequest {
  Field2D field;
  ColorScale color_scale;
  std::optional<double> colorbar_tick_step;
  std::optional<ProjectionFrame> projection;
  std::optional<corvane_core::ProductKeyMetadata> product_metadata;
  std::optional<std::string> title;
  std::optional<std::string> subtitle_left;
  std::optional<std::string> subtitle_center;
  std::optional<std::string> subtitle_right;
  // The basemap's fills and lines are shared with every other request over the frame (see
  // SharedList); what a product adds is its own.
  SharedList<ProjectedPolygonFill> polygon_fills;
  std::vector<ProjectedPolygonFill> overlay_polygon_fills;
  // Drawn over the field and under every line, barb and label: what hides part of the field (the
  // ground below a pressure level, cut where the field's own cells cannot be).
  std::vector<ProjectedPolygonFill> cover_polygon_fills;
  std::vector<ProjectedPlaceLabel> place_labels;
  std::vector<ProjectedPointMarker> point_markers;
  SharedList<ProjectedLineOverlay> line_overlays;
  std::vector<ContourLayer> contours;
  std::vector<WindBarbLayer> wind_barbs;
  std::vector<WindStreamlineLayer> streamlines;
  std::optional<RgbaGridField> rgba_grid;
  std::optional<ProjectedDomain> projected_domain;
  std::size_t level_density = 1;
  std::size_t level_density_min_levels = kUnlimited;
  std::size_t palette_density = 1;
  std::size_t colorbar_level_density = 1;
  std::size_t colorbar_density_min_levels = kUnlimited;
  bool smooth_colorbar = false;
  std::optional<DomainFrame> domain_frame;
  // The frame is local (ProjectedMapOptions::local_frame): its county lines are always shown.
  bool local_frame = false;
  ChromeScale chrome_scale;
  std::uint32_t width = 1100;
  std::uint32_t height = 850;
  Rgba background{255, 255, 255, 255};
  std::uint32_t supersample_factor = 1;
  bool show_colorbar = true;
  bool supersample_sharpen = true;
  bool nearest_sampling = false;
  ProductVisualMode visual_mode = ProductVisualMode::FilledMeteorology;

  ColormapBuildOptions colormap_options() const {
    return {level_density,          level_density_min_levels,    palette_density,
            colorbar_level_density, colorbar_density_min_levels, smooth_colorbar};
  }
  void set_colormap_options(const ColormapBuildOptions& o);

  // The base every builder starts from.
  static MapRenderRequest base(Field2D field, ColorScale scale);
  static MapRenderRequest for_weather_product(Field2D field, WeatherProduct product);
  static MapRenderRequest for_derived_product(Field2D field, DerivedWeatherProduct product);
  static MapRenderRequest for_palette_fill(Field2D field, WeatherPalette palette, std::vector<double> levels,
                                           ExtendMode extend);
  static MapRenderRequest contour_only(Field2D field);

  // Editors: on error the request is unchanged.
  std::expected<std::reference_wrapper<MapRenderRequest>, CorvaneRenderError> add_contour_field(
      const Field2D& field, std::vector<double> levels, const ContourStyle& style);
  std::expected<std::reference_wrapper<MapRenderRequest>, CorvaneRenderError> add_wind_barbs(
      const Field2D& u, const Field2D& v, const WindBarbStyle& style);
  void set_rgba_grid(RgbaGridField grid) { rgba_grid = std::move(grid); }
};

std::expected<void, CorvaneRenderError> validate_request(const MapRenderRequest& request);

// Whether drawing the request reads its grid's latitudes and longitudes `lat` and `lon`: with an
// inverse projection, barbs, streamlines or no projected domain, or for a grid going once around the
// globe (its closing cells are placed from them). A request that reads none can carry its grid
// without them (LatLonGrid::placed) and draws the same map.
bool request_reads_coordinates(const MapRenderRequest& request, std::span<const float> lat,
                               std::span<const float> lon);

// JSON forms used by the documents of the array rendering API: a colour is {"r","g","b","a"} in that
// order; styles are objects with their field names; enumerations use their exact names.
nlohmann::ordered_json color_to_json(Color c);
std::expected<Color, std::string> color_from_json(const nlohmann::json& j);
nlohmann::ordered_json contour_style_to_json(const ContourStyle& s);
std::expected<ContourStyle, std::string> contour_style_from_json(const nlohmann::json& j);
nlohmann::ordered_json wind_barb_style_to_json(const WindBarbStyle& s);
std::expected<WindBarbStyle, std::string> wind_barb_style_from_json(const nlohmann::json& j);

}  // namespace corvane_render
