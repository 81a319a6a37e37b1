#pragma once
// What the sounding chart carries over its first drawing: the title band, a location inset
// (graticule, basemap lines, the sample box and a marker), a sounding summary with its source box, and
// the summary table (entraining-CAPE columns, shear rows, thermodynamics and composites), painted with
// the map renderer's text into the chart's raster before its one encode.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "render/color.hpp"
#include "render/draw.hpp"
#include "render/features.hpp"
#include "sounding/bridge.hpp"
#include "soundkit/profile.hpp"
#include "soundkit/render/compositor.hpp"

namespace corvane_sounding::native_table {

using corvane_render::CanvasRef;
using corvane_render::Rgba;

struct ParcelRow {
  std::string name;
  double ecape, ncape, cape, cape_3km, cape_6km, cinh, lcl_hght, lfc_hght, el_hght;
};
struct ShearRow {
  std::string name;
  double ehi, srh, shear, mean_speed, sr_direction, sr_speed;
};
struct LapseRateRow {
  std::string name;
  double lapse_rate;
};
struct StormMotionRow {
  std::string name;
  double direction, speed;
};

struct TableData {
  std::vector<ParcelRow> parcels;
  std::vector<ShearRow> shear_rows;
  std::vector<LapseRateRow> lapse_rates;
  std::vector<StormMotionRow> storm_motions;
  double pwat, mean_mixr, sfc_rh, low_rh, mid_rh, dgz_rh, frz_level, wbz, mu_mpl, tei_3km, lcl_temp, conv_t,
      max_temp, k_index, t_totals, tei, tehi, tts, vtp_mod, stp_cin, stp_fixed, scp, ship, dcp, wndg, dcape, down_t,
      mmp, esp, sig_svr, lhp;
  std::array<double, 2> wind_1km, wind_6km;  // direction, speed
};

TableData build_table_data(const soundkit::profile::Profile& prof,
                           const soundkit::render::compositor::ComputedParams& params,
                           const std::array<bridge::EcapeParcelSummary, 3>& ecape_parcels);

ShearRow shear_row(const soundkit::profile::Profile& prof, const soundkit::render::compositor::ComputedParams& params,
                   std::string name, double pbot, double ptop, double hbot, double htop);

// "--" when not finite, else the value with 0, 1 or 2 decimals, a space and the unit.
std::string fmt_unit(double value, std::string_view unit, int decimals);
// "{:.N}" with "--" for a value that is not finite.
std::string fmt_value(double value, int decimals);

enum class Rule : std::uint8_t { Cape, Cin, Srh, Shear, Lapse, Composite, Supercell, Ship };
Rgba rule_colour(Rule rule, double value);

struct ColumnEntry {
  std::string label;
  std::string value;
  Rgba colour;
};

void draw_table(CanvasRef picture, const TableData& data);
void draw_key_columns(CanvasRef picture, std::int32_t y0, std::span<const ColumnEntry> left,
                      std::span<const ColumnEntry> right);

struct InsetBounds {
  double west, east, south, north;
};
// The inset's extent around the sounding point for the sample radii (0 when not a valid radius).
InsetBounds inset_bounds(double latitude, double longitude, double box_lat, double box_lon);
// The graticule step for the bounds' larger span.
double graticule_step(const InsetBounds& b);

void hline(CanvasRef picture, std::int64_t x0, std::int64_t x1, std::int64_t y, Rgba colour);
void vline(CanvasRef picture, std::int64_t x, std::int64_t y0, std::int64_t y1, Rgba colour);
void draw_locator_marker(CanvasRef picture, const InsetBounds& bounds, double latitude, double longitude);

// The title of the painted band, from the trimmed station and time.
std::string repaint_title(std::string_view station_id, std::string_view valid_time);

// Paints the title band, the location inset (its basemap lines searched in `folders`), the summary
// panel and the summary table over the drawn chart. A raster smaller than the 2400 x 1800 chart is left
// as it is.
void paint_title_and_table(CanvasRef chart, const soundkit::profile::Profile& prof,
                           const soundkit::render::compositor::ComputedParams& params,
                           const std::array<bridge::EcapeParcelSummary, 3>& ecape_parcels,
                           const bridge::SoundingMetadata& metadata, const corvane_render::BasemapFolders& folders);

// The painted areas' fixed colours.
namespace palette {
inline constexpr Rgba kTitleFill{18, 22, 31, 255};
inline constexpr Rgba kFrameLine{58, 66, 82, 255};
inline constexpr Rgba kPanelFill{10, 14, 22, 255};
inline constexpr Rgba kMapFill{7, 10, 16, 255};
inline constexpr Rgba kGridLine{34, 41, 54, 255};
inline constexpr Rgba kTextWhite{231, 235, 241, 255};
inline constexpr Rgba kHeaderBlue{141, 214, 232, 255};
inline constexpr Rgba kMutedGrey{145, 154, 168, 255};
inline constexpr Rgba kBasemapThin{72, 82, 100, 255};
inline constexpr Rgba kBasemapThick{128, 143, 164, 255};
inline constexpr Rgba kLevelRed{255, 86, 95, 255};
inline constexpr Rgba kLevelOrange{255, 151, 79, 255};
inline constexpr Rgba kLevelYellow{255, 210, 88, 255};
inline constexpr Rgba kLevelGreen{96, 220, 132, 255};
}  // namespace palette

}  // namespace corvane_sounding::native_table
