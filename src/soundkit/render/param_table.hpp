#pragma once
// The first-pass parameter table of the sounding chart: a 2400 x 636 panel of coloured bitmap text on
// black (parcels, storm motions, shear and helicity, lapse rates, indices and composites), with the
// table data built from the profile and the computed parameter set. Nothing here fails: what cannot be
// evaluated shows as "M".

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "soundkit/profile.hpp"
#include "soundkit/render/compositor.hpp"

namespace soundkit::render::param_table {

// Colours packed A << 24 | B << 16 | G << 8 | R, as the chart canvas packs them.
struct PixelBuf {
  std::vector<std::uint8_t> pixels;
  std::size_t width = 0;
  std::size_t height = 0;

  // Every pixel (0, 0, 0, 255).
  static PixelBuf create(std::size_t width, std::size_t height);
  // Text in the table's 6 x 10 bitmap font drawn as 2 x 2 blocks; returns x + 12 per byte.
  std::size_t draw_str(std::string_view text, std::size_t x, std::size_t y, std::uint32_t colour);
  void hline_thick(std::size_t x0, std::size_t x1, std::size_t y, std::uint32_t colour);
  void hline(std::size_t x0, std::size_t x1, std::size_t y, std::uint32_t colour);
  void put(std::size_t x, std::size_t y, std::uint32_t colour);
  std::uint32_t pixel(std::size_t x, std::size_t y) const;
};

// The ten rows of a table glyph; bits 7 down to 2 are columns 0 to 5.
std::array<std::uint8_t, 10> table_glyph(unsigned char byte);

struct ParcelRow {
  std::string name;
  double ecape, ncape, cape, cape_3km, cape_6km, cinh, lcl_hght, lfc_hght, el_hght;
};
struct ShearRow {
  std::string name;
  double ehi, srh, shear, mean_wind, srw_dir, srw_spd;
};
struct LapseRateRow {
  std::string name;
  double lapse_rate;
};

struct ParamTableData {
  std::vector<ParcelRow> parcel_rows;
  std::vector<ShearRow> shear_rows;
  std::vector<LapseRateRow> lapse_rows;
  std::array<std::pair<double, double>, 4> storm_motions{};  // (direction, speed kt)
  double pw_in, mean_mixr, sfc_rh, low_rh, mid_rh, dgz_rh, frz_lvl_m, wbz_m, mu_mpl_m, theta_3km, lcl_tmp_c;
  double dcape, dwn_t, k_index, tot_tots, tei, tehi, tts, vtp_mod, conv_t, max_t, mmp, sig_svr, esp, wndg,
      dcp, lhp;
  double cape_0_3km, stp_cin, stp_fix, ship, supercell, brn_shear;
  std::pair<double, double> wind_1km, wind_6km;
};

ParamTableData build_param_table(const profile::Profile& prof, const compositor::ComputedParams& params);
PixelBuf render_sized(const ParamTableData& data, std::size_t width, std::size_t height);

// Cell text: fixed-point when usable (finite and not within 1 of -9999), else "M".
std::string cell_number(double value, int decimals);
// Threshold colour of a coloured cell kind.
enum class CellRule : std::uint8_t { Cape, Srh, Shear, Lapse, Stp, Supercell, Ship };
std::uint32_t rule_colour(CellRule rule, double value);

inline constexpr std::uint32_t kHeading = 0xFFFFFF00u;   // (0, 255, 255)
inline constexpr std::uint32_t kRule = 0xFF6E6E6Eu;      // (110, 110, 110)
inline constexpr std::uint32_t kCaption = 0xFF505050u;   // (80, 80, 80)
inline constexpr std::uint32_t kValue = 0xFFFFFFFFu;     // (255, 255, 255)
inline constexpr std::uint32_t kLevel1 = 0xFF00FFFFu;    // (255, 255, 0)
inline constexpr std::uint32_t kLevel2 = 0xFF00A5FFu;    // (255, 165, 0)
inline constexpr std::uint32_t kLevel3 = 0xFF5050FFu;    // (255, 80, 80)
inline constexpr std::uint32_t kWindLine = 0xFF00FF00u;  // (0, 255, 0)

}  // namespace soundkit::render::param_table

namespace soundkit::render::compositor {
// Temperature (deg C) at height z (m above sea level) by linear interpolation between the first pair of
// finite neighbouring levels that holds z; NaN when none does.
double temperature_at_height(const profile::Profile& prof, double z);
// Lapse rate (deg C/km) between two heights above ground by linear interpolation in height; NaN when
// either temperature is unknown or the layer is 1 m thick or less.
double lapse_rate_agl(const profile::Profile& prof, double bottom, double top);
// Levels within [bottom, top] m above ground whose u and v are finite, in increasing order.
std::vector<std::size_t> wind_indices_in_layer(const profile::Profile& prof, double bottom, double top);

// ESP, MMP, WNDG and DCP as both chart tables show them (NaN where a composite has no value), from the
// profile's winds and lapse rates and the computed set, with the 0-3 km lapse rate the table shows.
struct TableComposites {
  double esp, mmp, wndg, dcp;
};
TableComposites table_composites(const profile::Profile& prof, const ComputedParams& params,
                                 double lapse_rate_0_3km);
}  // namespace soundkit::render::compositor
