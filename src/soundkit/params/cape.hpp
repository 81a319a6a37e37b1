#pragma once
// Parcel lifting through a sounding: the parcel-math view of a profile, the choice of a parcel's
// starting point and the full lift `parcelx` with CAPE, CIN, LCL, LFC, EL, maximum parcel level,
// partial-layer energies, lifted indices, cap, temperature levels and the parcel trace.
//
// Units: hPa, m (MSL unless a field says above ground), deg C, J/kg, g/kg. Nothing here fails: what
// cannot be found is NaN.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "soundkit/params/thermo.hpp"

namespace soundkit::params::cape {

class Profile {
 public:
  // `Profile::new` of the sounding library. The four lists must have one length; a shorter list is
  // read as missing beyond its end rather than past it.
  static Profile create(std::vector<double> pres, std::vector<double> hght, std::vector<double> tmpc,
                        std::vector<double> dwpc, std::size_t sfc_index);

  std::size_t size() const { return pres.size(); }

  // View interpolation of `values` at p: the first pair (i-1, i) from the bottom with
  // pres[i-1] >= p >= pres[i]; NaN when that pair holds a missing value, when no pair brackets p, or
  // when p lies outside pres[0] .. pres[n-1].
  double interp(const std::vector<double>& values, double p) const;

  std::vector<double> pres, hght, tmpc, dwpc, tvrc, thtec, tmwc;
  std::size_t sfc_index = 0;
  std::size_t top_index = 0;

 private:
  Profile() = default;
  // When `pres` (of `ordered_size_` levels) is non-increasing over its first `ordered_` values and
  // missing after them, `interp` finds its pair by bisection: the lifts interpolate at every level
  // and every sample, and a scan from the bottom each time made them quadratic in the level count.
  std::size_t ordered_ = 0;
  std::size_t ordered_size_ = 0;
};

struct Surface {};
struct SurfaceMeanMoisture {
  double depth;
};
struct MostUnstable {
  double depth;
};
struct MixedLayer {
  double depth;
};
struct UserDefined {
  double pres;
  double tmpc;
  double dwpc;
};
// Codes 0..4 in this order are part of the interface.
using ParcelKind = std::variant<Surface, SurfaceMeanMoisture, MostUnstable, MixedLayer, UserDefined>;
inline std::uint8_t parcel_kind_code(const ParcelKind& kind) {
  return static_cast<std::uint8_t>(kind.index());
}

struct ParcelStart {
  ParcelKind kind;
  double pres;
  double tmpc;
  double dwpc;
};

struct ParcelResult {
  std::vector<double> trace_pres;
  std::vector<double> trace_tvrc;
  double pres, tmpc, dwpc;
  double cape, cinh;
  double lcl_pres, lcl_hght;
  double lfc_pres, lfc_hght;
  double el_pres, el_hght;
  double mpl_pres, mpl_hght;
  double cape_frz, cape_3km, cape_6km;
  double li_500, li_300;
  double li_max, li_max_pres;
  double cap, cap_pres;
  double min_buoyancy, min_buoyancy_pres;
  double p_0c, p_m10c, p_m20c, p_m30c;
  double hght_0c, hght_m10c, hght_m20c, hght_m30c;
  double cape_m10c, cape_m20c, cape_m30c;

  ParcelResult();
};

struct DcapeResult {
  std::vector<double> trace_tmpc;  // downdraft parcel temperatures, surface end first
  std::vector<double> trace_pres;
  double dcape = 0.0;  // J/kg, positive for a parcel colder than its environment
};

struct InflowLayer {
  double bottom;  // hPa, NaN when not found
  double top;     // hPa, NaN when not found
};

ParcelStart define_parcel(const Profile& view, const ParcelKind& kind);
double mean_mixratio(const Profile& view, double pbot, double ptop);
double most_unstable_level(const Profile& view, double pbot, double ptop);
double temp_lvl(const Profile& view, double t);
ParcelResult parcelx(const Profile& view, const ParcelStart& start,
                     std::optional<double> lower = std::nullopt, std::optional<double> upper = std::nullopt);

// Downdraft CAPE: a saturated parcel from the middle of the 100 hPa layer of lowest mean theta-e within
// 400 hPa of the surface, brought down moist-adiabatically to the surface; the derived maps' own
// function on the levels from the surface up that have every value, 0 when the parcel gains nothing.
DcapeResult dcape(const Profile& view);
// The light lift: only the start point, `cape` and `cinh` are filled.
ParcelResult cape(const Profile& view, const ParcelStart& start, std::optional<double> lower = std::nullopt,
                  std::optional<double> upper = std::nullopt);
// The contiguous run of levels whose own parcels have CAPE >= cape_min and CIN > cinh_min.
InflowLayer effective_inflow_layer(const Profile& view, const ParcelResult* mupcl, double cape_min,
                                   double cinh_min);

}  // namespace soundkit::params::cape
