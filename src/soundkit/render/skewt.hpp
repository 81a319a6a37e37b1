#pragma once
// The Skew-T log-p panel of the sounding chart: the diagram (background lines, parcel shading,
// temperature, dewpoint and wet-bulb traces, parcel and downdraft traces, wind barbs, omega, height
// marks, the effective-inflow bracket, labels and the surface parcel's markers) on the left 70 % and
// a side panel (small hodograph and boxes of summary values) on the right. The panel computes its own
// summary values (`SkewTParams`) from the profile with the sounding library; it keeps no state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "soundkit/params/cape.hpp"
#include "soundkit/profile.hpp"
#include "soundkit/render/canvas.hpp"

namespace soundkit::render::skewt {

using Wind = std::pair<double, double>;  // (u, v) in kt

struct SkewTParams {
  std::optional<params::cape::ParcelResult> sb_parcel, ml_parcel, mu_parcel;
  std::optional<params::cape::DcapeResult> dcape_result;
  double sbcape = 0, sbcin = 0, mlcape = 0, mlcin = 0, mucape = 0, mucin = 0;  // J/kg
  double lcl_hgt = 0;                                                          // m above ground
  double lfc_hgt = 0, el_hgt = 0;  // m above ground, NaN for a parcel without them
  double lapse_0_3km = 0, lapse_3_6km = 0, lapse_700_500 = 0;                 // deg C per km
  double shear_0_1km = 0, shear_0_3km = 0, shear_0_6km = 0;                   // kt
  double pwat = 0;                                                            // mm
  double kindex = 0, total_totals = 0;
  double dcape_value = 0;  // J/kg, NaN stays NaN
  Wind bunkers_right{0, 0}, bunkers_left{0, 0}, mean_wind_0_6km{0, 0};
  double eff_inflow_bottom = 0, eff_inflow_top = 0;  // hPa, NaN when there is no layer
};

// The values of the panel. `view` is the parcel-math profile of `prof` (it also gives the shading its
// virtual temperatures). The 0-6 km mean wind averages the samples that could be interpolated (none:
// it stays (0, 0)), so a shallow column's mean and storm motions are not weakened by missing samples.
SkewTParams compute_skewt_params(const profile::Profile& prof, const params::cape::Profile& view);
params::cape::Profile parcel_view(const profile::Profile& prof);

// Pixel geometry of a W x H panel.
struct SkewTGeometry {
  std::uint32_t width = 0, height = 0;
  std::uint32_t diagram_width = 0;  // D
  double plot_width = 0;            // PW = D - 125
  double plot_height = 0;           // PH = H - 66
  double bottom = 0;                // Yb = 28 + PH

  static SkewTGeometry of(std::uint32_t width, std::uint32_t height);
  double y(double p) const;
  double x(double t, double p) const;
};

// The panel's RGBA bytes, width x height x 4.
std::vector<std::uint8_t> render_skewt(const profile::Profile& prof, std::uint32_t width, std::uint32_t height);

void draw_profile_trace(canvas::Canvas& c, const profile::Profile& prof, bool dewpoint, std::uint32_t colour,
                        double plot_width, double plot_height);
void draw_parcel_trace(canvas::Canvas& c, const params::cape::ParcelResult& parcel, std::uint32_t colour,
                       double plot_width, double plot_height);
// A marker label at scale 2 on a dark box, starting at x = 84.
void draw_text_with_bg_2x(canvas::Canvas& c, std::string_view text, std::int32_t y, std::uint32_t colour);
// The effective-inflow-layer bracket with its "EFF" label; nothing without a layer. With a placer the
// label moves up or down off the texts placed before it.
void draw_inflow_bracket(canvas::Canvas& c, const SkewTGeometry& g, const SkewTParams& params,
                         canvas::TextPlacer* placer = nullptr);
// The LCL, LFC and EL markers of the surface-based parcel, for pressures strictly inside the axis;
// with a placer their labels move up or down off the texts placed before them.
void draw_parcel_markers(canvas::Canvas& c, const SkewTGeometry& g, const SkewTParams& params,
                         canvas::TextPlacer* placer = nullptr);
// The right 30 %: small hodograph over boxes of summary values.
void draw_side_panel(canvas::Canvas& c, const profile::Profile& prof, const SkewTParams& params);

// Texts of the panel.
std::string format_number(double value, int decimals);  // "{:.0}" / "{:.1}", NaN as "NaN"
std::string surface_label_text(double tmpc);             // degrees Fahrenheit, "69F"
std::string storm_motion_text(Wind motion);              // "225/14 KT"

struct SidePanelRow {
  std::int32_t offset;  // below the half height
  std::string label;
  std::optional<std::string> value;  // none for a section title
};
std::vector<SidePanelRow> side_panel_rows(const SkewTParams& params);

}  // namespace soundkit::render::skewt
