#pragma once
// The spec documents of the array rendering API: the render spec, the projected surface spec, the
// projection document and the cross-section request, with the colour scales, colours and styles
// inside them.
//
// Every record reads from a JSON object (keys matched exactly, foreign keys skipped, a repeated
// key refused, the first missing required member in declared order reported) or from a JSON array
// of its member values in declared order. Null is the same as an absent optional member. Reading
// applies no defaults: an unset optional stays unset, and the code that uses the record fills it.
// A refusal is the reader's text with " at line L column C", prefixed by the document's label:
// "Invalid projected map render spec: missing field `scale` at line 1 column 80".
//
// The readers are value kinds of the core JSON reader (`value_type`, `expecting`, `read`), so they
// nest inside `ObjectReader` members like the built-in kinds.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "render/colormap.hpp"
#include "render/colormaps.hpp"
#include "render/features.hpp"
#include "render/presentation.hpp"
#include "render/request.hpp"

namespace corvane_products::arraymap {

// A spec or request that does not read or does not hold up; raised as ValueError.
class WrfRenderError {
 public:
  explicit WrfRenderError(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

}  // namespace corvane_products::arraymap

namespace corvane_products::arraymap::spec {

using corvane_core::JsonReader;
using corvane_core::JsonValue;

// The renderer's own types; their JSON forms are fixed here.
using Color = corvane_render::Color;
using ExtendMode = corvane_render::ExtendMode;
using ContourStyle = corvane_render::ContourStyle;
using LinePattern = corvane_render::ContourPattern;
using WindBarbStyle = corvane_render::WindBarbStyle;
// The widest contour line (`width`, `major_width`) a spec may ask for, in pixels: far beyond any
// contour a map shows, while a line of the canvas's order would cost minutes to draw.
inline constexpr std::uint32_t kMaxContourWidth = 16;
// The widest barb line (`width` of the wind barbs), in pixels, for the same reason; a barb also keeps
// four widths (plus its length) from the frame's edges, so a width of the canvas's order would leave
// no station to draw at.
inline constexpr std::uint32_t kMaxBarbWidth = 16;
using ProductVisualMode = corvane_render::ProductVisualMode;
using BasemapStyle = corvane_render::BasemapStyle;

// ---------------------------------------------------------------------------------------------
// Colour scales

// The palettes a palette scale may name, in the order of their JSON names.
enum class PaletteSpec : std::uint8_t {
  Cape,
  ThreeCape,
  Ehi,
  Srh,
  Stp,
  LapseRate,
  Uh,
  MlMetric,
  Reflectivity,
  Winds,
  Temperature,
  Dewpoint,
  Rh,
  RelVort,
  SimIr,
  GeopotAnomaly,
  Precip,
  ShadedOverlay,
};
inline constexpr std::size_t kPaletteSpecCount = 18;

std::string_view palette_spec_name(PaletteSpec palette);
// The renderer's built-in palette a name selects (the ratio, diverging and last built-in palettes
// have no name here).
corvane_render::WeatherPalette renderer_palette(PaletteSpec palette);

// The two variants of a scale (ScaleSpec::Palette and ScaleSpec::Discrete).
struct PaletteScale {
  PaletteSpec palette = PaletteSpec::Cape;
  std::vector<double> levels;
  ExtendMode extend = ExtendMode::Both;
  std::optional<double> mask_below;
  friend bool operator==(const PaletteScale&, const PaletteScale&) = default;
};
struct DiscreteScale {
  std::vector<double> levels;
  std::vector<Color> colors;
  ExtendMode extend = ExtendMode::Both;
  std::optional<double> mask_below;
  friend bool operator==(const DiscreteScale&, const DiscreteScale&) = default;
};

struct ScaleSpec {
  using Palette = PaletteScale;
  using Discrete = DiscreteScale;

  std::variant<Palette, Discrete> value;

  // Tagged by the member "kind", which may stand anywhere in the object (or first in the array
  // form). Refusals of the other members are placed after the scale's whole value: they are only
  // read once the kind is known.
  static bool deserialize(JsonReader& reader, const JsonValue& value, ScaleSpec& out);
  // {"kind", "palette" | ("levels", "colors"), "levels", "extend", "mask_below"}: every member,
  // also those the input left out.
  nlohmann::ordered_json serialize() const;

  friend bool operator==(const ScaleSpec&, const ScaleSpec&) = default;
};

// ---------------------------------------------------------------------------------------------
// Render, surface and projection specs

// The WRF projection attributes; the projector decides which it needs.
struct ProjectionSpec {
  std::int32_t map_proj = 0;
  std::optional<double> truelat1;
  std::optional<double> truelat2;
  std::optional<double> stand_lon;
  std::optional<double> cen_lat;
  std::optional<double> cen_lon;
  friend bool operator==(const ProjectionSpec&, const ProjectionSpec&) = default;
};

struct ProjectionSpecHolder {
  ProjectionSpec projection;
};

struct ContourSpec {
  std::vector<double> levels;
  std::optional<ContourStyle> style;
};

struct OverlaySpec {
  ScaleSpec scale;
  std::optional<ProductVisualMode> visual_mode;
};

// The picture settings shared by the render spec and the surface spec.
struct ProjectedSurfaceSpec {
  ProjectionSpec projection;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<bool> colorbar;
  std::optional<double> tick_step;
  std::optional<std::string> title;
  std::optional<std::string> subtitle_left;
  std::optional<std::string> subtitle_center;
  std::optional<std::string> subtitle_right;
  std::optional<ProductVisualMode> visual_mode;
  std::optional<BasemapStyle> basemap_style;
  std::optional<bool> domain_frame;
};

struct RenderSpec {
  std::string output_path;
  std::string product_key;
  std::string field_units;
  ScaleSpec scale;
  ProjectionSpec projection;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<bool> colorbar;
  std::optional<double> tick_step;
  std::optional<std::string> title;
  std::optional<std::string> subtitle_left;
  std::optional<std::string> subtitle_center;
  std::optional<std::string> subtitle_right;
  std::optional<ProductVisualMode> visual_mode;
  std::optional<BasemapStyle> basemap_style;
  std::optional<bool> domain_frame;
  std::optional<ContourSpec> contour;
  std::optional<OverlaySpec> overlay;
  std::optional<WindBarbStyle> wind_barbs;

  // The twelve members the projected surface is built from.
  ProjectedSurfaceSpec surface() const;
};

// ---------------------------------------------------------------------------------------------
// Cross-section request

struct CrossSectionPointSpec {
  double lat = 0.0;
  double lon = 0.0;
  std::optional<std::string> label;
};

struct CrossSectionPathSpec {
  CrossSectionPointSpec start;
  CrossSectionPointSpec end;
  std::optional<std::uint64_t> sample_count;
};

struct CrossSectionFieldSpec {
  std::string product_key;
  std::optional<std::string> field_units;
  std::optional<ScaleSpec> scale;
};

struct CrossSectionContourFieldSpec {
  std::string product_key;
  std::vector<double> levels;
  std::optional<std::string> field_units;
  std::optional<ContourStyle> style;
};

struct CrossSectionOverlayFieldSpec {
  std::string product_key;
  ScaleSpec scale;
  std::optional<std::string> field_units;
};

struct CrossSectionWindSpec {
  std::string u_product_key;
  std::string v_product_key;
  std::optional<std::string> field_units;
  std::optional<WindBarbStyle> style;
};

enum class CrossSectionCoordinate : std::uint8_t { Pressure, Height, Altitude };
std::string_view coordinate_name(CrossSectionCoordinate coordinate);

struct CrossSectionAxisSpec {
  CrossSectionCoordinate coordinate = CrossSectionCoordinate::Pressure;
  std::optional<double> top;
  std::optional<double> bottom;
  std::optional<std::string> units;
  std::optional<double> vertical_scale;
};

struct CrossSectionRenderSpec {
  std::optional<std::string> output_path;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::string> title;
  std::optional<std::string> subtitle_left;
  std::optional<std::string> subtitle_center;
  std::optional<std::string> subtitle_right;
};

struct CrossSectionRequestSpec {
  CrossSectionPathSpec path;
  CrossSectionFieldSpec field;
  std::vector<CrossSectionContourFieldSpec> contours;
  std::optional<CrossSectionOverlayFieldSpec> overlay;
  std::optional<CrossSectionWindSpec> wind;
  CrossSectionAxisSpec axis;
  CrossSectionRenderSpec render;
};

struct CrossSectionPathMetrics {
  std::uint64_t sample_count = 0;
  double great_circle_km = 0.0;
  double initial_bearing_deg = 0.0;
};

// A request that passed every test, with its defaults filled.
struct CrossSectionRequestValidation {
  std::string kind = "cross_section_request";
  std::uint8_t schema_version = 1;
  std::string status = "validated_only";
  CrossSectionRequestSpec request;
  CrossSectionPathMetrics path_metrics;
};

// ---------------------------------------------------------------------------------------------
// Value kinds for the core JSON reader

namespace kinds {

struct ColorKind {
  using value_type = Color;
  static constexpr std::string_view expecting = "struct Color";
  static bool read(JsonReader& r, const JsonValue& v, value_type& out);
};
struct ContourStyleKind {
  using value_type = ContourStyle;
  static constexpr std::string_view expecting = "struct ContourStyle";
  static bool read(JsonReader& r, const JsonValue& v, value_type& out);
};
struct WindBarbStyleKind {
  using value_type = WindBarbStyle;
  static constexpr std::string_view expecting = "struct WindBarbStyle";
  static bool read(JsonReader& r, const JsonValue& v, value_type& out);
};
struct ScaleKind {
  using value_type = ScaleSpec;
  static constexpr std::string_view expecting = "internally tagged enum ScaleSpec";
  static bool read(JsonReader& r, const JsonValue& v, value_type& out) {
    return ScaleSpec::deserialize(r, v, out);
  }
};
// Enumerations named by a string or by {"name": null}; any other value is "expected value".
struct VisualModeKind {
  using value_type = ProductVisualMode;
  static bool read(JsonReader& r, const JsonValue& v, value_type& out);
};
struct BasemapKind {
  using value_type = BasemapStyle;
  static bool read(JsonReader& r, const JsonValue& v, value_type& out);
};
struct PatternKind {
  using value_type = LinePattern;
  static bool read(JsonReader& r, const JsonValue& v, value_type& out);
};
struct CoordinateKind {
  using value_type = CrossSectionCoordinate;
  static bool read(JsonReader& r, const JsonValue& v, value_type& out);
};

}  // namespace kinds

// The whole document read as one record, followed by white space only. The error's message is
// "Invalid {label}: {reader text}", with the labels "projected map render spec", "projected surface
// spec" and "cross-section request spec".
template <class Record>
std::expected<Record, WrfRenderError> parse_json_str(std::string_view text);

// A bare projection spec, or failing that a document whose member `projection` holds one (a whole
// render or surface spec); when both readings fail, "Invalid projection spec: {}" with the second
// reading's text.
std::expected<ProjectionSpec, WrfRenderError> parse_projection_str(std::string_view text);

}  // namespace corvane_products::arraymap::spec
