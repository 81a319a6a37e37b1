#pragma once
// The lightning map: every flash of a local GLM folder inside a domain, drawn as recency-coloured
// plus signs on a Lambert conformal map (glm_flashes.png) and listed in a data file
// (glm_flashes.json) under out_dir/lightning/<domain folder>/<run stamp>/raw, with a report of
// counts, paths and stage times.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "products/goes/glm_collect.hpp"
#include "products/goes/glm_lightning_timing.hpp"
#include "render/settings.hpp"

namespace corvane_products::lightning {

// Canvas sides above this are refused before anything is read: a request may not make the
// renderer allocate without bound.
inline constexpr std::uint32_t kMaxLightningCanvasSide = 16384;

using LightningBounds = std::array<double, 4>;  // west, east, south, north

struct GlmLightningRenderRequest {
  std::string domain;
  std::string domain_label;
  LightningBounds bounds{};
  std::filesystem::path data_dir;
  std::filesystem::path out_dir;
  std::uint32_t width = 1500;
  std::uint32_t height = 1300;
  double max_age_min = 30.0;
  bool high_speed_png = false;
  // How the map is drawn: made once where the request is made (the entry, from the process's
  // settings) and handed down; the default reads nothing.
  corvane_render::RenderSettings render_settings;
};

struct GlmLightningTimeWindow {
  std::optional<satellite::goes::UtcTime> first;
  std::optional<satellite::goes::UtcTime> last;
};

struct GlmLightningRenderReport {
  bool ok = true;
  std::string domain;
  std::string domain_label;
  LightningBounds bounds{};
  std::filesystem::path png_path;
  std::filesystem::path data_json_path;
  std::size_t flash_count_total = 0;
  std::size_t flash_count_in_domain = 0;
  std::size_t flash_count_drawn = 0;
  std::size_t n_files = 0;
  std::vector<SkippedGlmFile> skipped_files;  // in the JSON only when there are some
  GlmLightningTimeWindow time_window;
  std::filesystem::path data_dir;
  GlmLightningTiming timing;
};

inline constexpr std::string_view kBoundsMessage =
    "bounds must be finite [west,east,south,north] values with south < north and valid latitudes";

// The bounds with both longitudes wrapped into (-180, 180], or kBoundsMessage.
LightningResult<LightningBounds> normalized_bounds(const LightningBounds& bounds);

// Whether a flash lies inside the domain: valid bounds, edges included, a box whose east lies 359
// degrees or more past its west (before wrapping: -180..180 too) taking every longitude.
bool flash_in_domain(double lat, double lon, const LightningBounds& bounds);

// The folder level of a domain: trimmed, ASCII letters lower-cased, digits and '-' kept, every other
// character '_', leading and trailing '_' removed ("" adds no level).
std::string lightning_domain_folder(std::string_view domain);

// "{key} must be between 1 and 16384 pixels, got {n}" for a side of 0 or above the budget.
std::optional<LightningError> check_lightning_canvas(std::uint32_t width, std::uint32_t height);

// The map grid's 48 x 48 latitudes and longitudes (rows south to north), the projection's central
// longitude and centre latitude, for validated bounds as given (not yet wrapped).
struct LightningFrame {
  std::vector<float> lat;
  std::vector<float> lon;
  double lon0 = 0.0;
  double lat0 = 0.0;
  bool whole_circle = false;
};
LightningFrame lightning_frame(const LightningBounds& bounds);

// The map's subtitles: "{label} | HH:MM-HH:MMZ" and "{n} flashes | recency <= {max age, no decimals} min".
std::string lightning_left_subtitle(std::string_view label, satellite::goes::UtcTime earliest,
                                    satellite::goes::UtcTime newest);
std::string lightning_right_subtitle(std::size_t flashes, double max_age_min);

// Told to stop (Ctrl-C) while the files are read or the map drawn, it ends with an error whose text
// is corvane_core::kInterruptedReason; a map already written stays whole and its data file is not
// begun.
LightningResult<GlmLightningRenderReport> render_glm_lightning_map(const GlmLightningRenderRequest& request);

// The report as the answer's pretty JSON text (13 keys), or "path contains invalid UTF-8 characters".
LightningResult<std::string> glm_lightning_report_json(const GlmLightningRenderReport& report);

}  // namespace corvane_products::lightning
