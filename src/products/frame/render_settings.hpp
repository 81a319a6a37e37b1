#pragma once
// Rules every map lane shares for its render stage: the lanes' own CORVANE_* settings and whether a
// domain slug may name files inside an output folder.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/settings.hpp"

namespace corvane_products {

inline constexpr std::size_t kDefaultInverseRasterCropPadCells = 1000;
inline constexpr std::size_t kDefaultDomainCropPadCells = 6;
inline constexpr std::uint64_t kDefaultMaxHeavyCells = 1'500'000;

// The wind layers of the direct maps (barbs and streamlines). Their values are read with Unicode
// white space trimmed around them; a value that is not UTF-8 counts as unset.
struct WindLayerSettings {
  // CORVANE_BARB_DENSITY, CORVANE_STREAMLINE_DENSITY: decimals held within 0.25..4 (non-finite, 0 or
  // less is 1); more barbs or stream lines the larger.
  double barb_density = 1.0;
  double streamline_density = 1.0;
  // CORVANE_BARB_WIDTH: a count held at 8 at most; 0 or anything else is 1.
  std::uint32_t barb_width = 1;
  // CORVANE_BARB_LENGTH_PX: a decimal held within 6..48 (non-finite, 0 or less is 17).
  double barb_length_px = 17.0;
  // CORVANE_WIND_STREAMLINES: "force" or an on word draws them, an off word never; none (unset or
  // anything else) leaves it to the grid.
  std::optional<bool> streamlines;

  static WindLayerSettings from(const corvane_core::SettingLookup& lookup);
  friend bool operator==(const WindLayerSettings&, const WindLayerSettings&) = default;
};

// The projection a latitude/longitude grid is drawn in over a regional domain (a near-global domain
// and a projected grid keep theirs whatever the variant).
enum class ProjectionPresentationVariant : std::uint8_t {
  Auto = 0,
  Albers = 1,
  PlateCarree = 2,
  Mercator = 3,
  VellumLambert = 4,
  Robinson = 5,
};
// A variant's word, read with Unicode white space trimmed, any ASCII case and "-" and "_" left out
// ("aea", "albers", "geographic", "crop", "mercator", "webmap", "vellum", "robinson", "atlas" ...);
// anything else is Auto.
ProjectionPresentationVariant parse_projection_presentation_variant(std::string_view text);

// How every lane frames a domain's maps. A value that is not UTF-8 counts as unset.
struct FrameSettings {
  // CORVANE_PROJECTION_VARIANT: a word of parse_projection_presentation_variant.
  ProjectionPresentationVariant projection_variant = ProjectionPresentationVariant::Auto;
  // CORVANE_PRESENTATION_PAD_FRACTION: the margin around a domain frame, a decimal held within
  // 0..0.25 (NaN is 0); none (unset or not a number) leaves it to the frame's size.
  std::optional<double> presentation_pad_fraction;
  // CORVANE_PROJECTED_FRAME_PAD_FRACTION: the margin around a native frame, a finite decimal not
  // below 0 held at 0.25 at most; anything else is 0.02.
  double native_pad_fraction = 0.02;
  // CORVANE_PROJECTED_FRAME_SOURCE: an on word ("1", "on", "yes", "true"), "native", "full-domain" or
  // "native-domain" (or with "_") draws every grid on its native frame, any other word none; unset,
  // blank or "auto" (none here) leaves it to the grid: a projected grid is drawn on its own.
  std::optional<bool> native_frame;
  // CORVANE_INVERSE_RASTER_GEO_CLIP: a plate carree fill is clipped to the frame's box; unset is on,
  // any set value but an on word turns it off.
  bool inverse_raster_geo_clip = true;

  static FrameSettings from(const corvane_core::SettingLookup& lookup);
  friend bool operator==(const FrameSettings&, const FrameSettings&) = default;
};

// How every lane presents its maps: title, chrome, supersampling and framing.
struct PresentationSettings {
  // CORVANE_TITLE_SUFFIX: put after the title in parentheses, Unicode white space trimmed; blank or
  // not UTF-8 is none.
  std::string title_suffix;
  // CORVANE_CHROME_SCALE: the chrome's fixed scale, a decimal in float precision with nothing around
  // it, held within 0.75..2; NaN or anything else is 0.9.
  float chrome_scale = 0.9f;
  // CORVANE_SUPERSAMPLE_FACTOR: a count that fits 32 bits, nothing around it; 0 or anything else is 1.
  std::uint32_t supersample_factor = 1;
  // CORVANE_SUPERSAMPLE_SHARPEN: only an on word turns it on.
  bool supersample_sharpen = false;
  FrameSettings frame;

  static PresentationSettings from(const corvane_core::SettingLookup& lookup);
  friend bool operator==(const PresentationSettings&, const PresentationSettings&) = default;
};

// The map lanes' CORVANE_* settings (the renderer's own are corvane_render::RenderSettings): made
// once where a map is asked for (the Python function, a tool, a benchmark) and handed down with the
// lane's request, so no lane reads the process. The counts are "+"? and decimal digits, nothing
// around them; a value that does not parse, overflows or is 0 counts as unset unless said otherwise.
struct LaneSettings {
  // CORVANE_RENDER_THREADS: render threads of a batch; unset gives half the processors.
  std::optional<std::uint64_t> render_threads;
  // CORVANE_INVERSE_RASTER_CROP_PAD_CELLS: cells kept around a domain cut from a grid drawn by
  // inverse projection.
  std::size_t inverse_raster_crop_pad_cells = kDefaultInverseRasterCropPadCells;
  // CORVANE_DOMAIN_CROP_PAD_CELLS: cells kept around a domain cut from any grid; 0 is a value, and
  // more than nineteen digits are none.
  std::size_t domain_crop_pad_cells = kDefaultDomainCropPadCells;
  // CORVANE_GEOGRAPHIC_DOMAIN_CROP_PAD_DEG: degrees kept around a domain cut from a latitude/longitude
  // grid, read as strtod reads it; only a finite positive value counts (else the projection
  // variant's default, direct_geographic_crop_pad_degrees).
  std::optional<double> geographic_crop_pad_degrees;
  // CORVANE_PRESSURE_OPTIONAL_FIELDS: the optional pressure volumes (vertical velocity, vorticity,
  // hydrometeors) are fetched and decoded; only an off word ("0", "no", "off", "false", trimmed, any
  // case) turns them off.
  bool pressure_optional_fields = true;
  // CORVANE_MAX_HEAVY_CELLS: the largest grid the heavy derived products compute on.
  std::uint64_t max_heavy_cells = kDefaultMaxHeavyCells;
  WindLayerSettings wind;
  PresentationSettings presentation;

  static LaneSettings from(const corvane_core::SettingLookup& lookup);
  friend bool operator==(const LaneSettings&, const LaneSettings&) = default;
};

inline constexpr std::size_t kLongestDomainSlug = 100;
// Whether a domain slug may name a folder inside out_dir: the one rule the request entries and every
// lane ask. Not empty, at most kLongestDomainSlug bytes (the map and manifest names carry the slug
// beside the model, run and product, and must stay within the 255 bytes of a file name), not starting
// with "." (no hidden folder, no "." or ".."), no ".." anywhere, no "/", "\" or NUL. Other bytes,
// letters of any script included, are kept.
bool is_safe_domain_slug(std::string_view slug);
// The same rule without the length: what a slug of any length may not hold.
bool is_safe_domain_slug_form(std::string_view slug);

}  // namespace corvane_products
