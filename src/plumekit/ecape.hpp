#pragma once
// Entraining convective available potential energy of one column (library plumekit).
//
// `calc_ecape_parcel` chooses a start parcel (surface-based, mixed-layer, most-unstable or a given
// origin), lifts it undiluted in 20 m steps, derives the storm motion and storm-relative inflow,
// evaluates the analytic ECAPE (Peters et al. 2023), turns it into an entrainment rate and lifts the
// parcel again with that rate. Pure functions; failures are values.
//
// Two constant sets must stay apart: the reference set (input humidity, start parcel choice) and the
// parcel constants of the ascent, moist static energy and NCAPE (c_pd 1005, g 9.81, L_v0 2.501e6,
// epsilon 0.6219718309859156, the e_l/e_i fits).

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error_variant.hpp"

namespace plumekit {

enum class CapeType : std::uint8_t { SurfaceBased, MostUnstable, MixedLayer, UserDefined };

// The rejection of a storm-motion text: the text exactly as handed in and the field it was for.
struct InvalidValue {
  std::string value;
  std::string_view field;
};

class StormMotionType {
 public:
  enum Value : std::uint8_t { RightMoving, LeftMoving, MeanWind, UserDefined };
  constexpr StormMotionType(Value v = RightMoving) : value_(v) {}  // NOLINT: implicit by design
  constexpr operator Value() const { return value_; }              // NOLINT
  // Trimmed of Unicode white space, ASCII lower-cased, blanks and hyphens become underscores.
  static std::expected<StormMotionType, InvalidValue> parse_normalized(std::string_view text);

 private:
  Value value_;
};

struct EcapeParcelOptions {
  std::optional<double> origin_pressure_pa;
  std::optional<double> origin_height_m;
  std::optional<double> mixed_layer_depth_pa;
  std::optional<double> inflow_bottom_m;
  std::optional<double> inflow_top_m;
  std::optional<double> storm_motion_u_ms;
  std::optional<double> storm_motion_v_ms;
  std::optional<double> entrainment_rate;
  std::optional<bool> pseudoadiabatic;
  CapeType cape_type = CapeType::SurfaceBased;
  StormMotionType storm_motion_type = StormMotionType::RightMoving;
};

struct ParcelProfile {
  std::vector<double> pressure, height, temperature, qv, qt, buoyancy;
};

struct CapeCinLfcEl {
  double lfc = 0.0;
  std::optional<double> el;
  double cape = 0.0;
  double cin = 0.0;
};

struct EcapeNcapeResult {
  std::optional<double> lfc, el;
  double ecape = 0.0, ncape = 0.0, cape = 0.0;
  double storm_motion_u = 0.0, storm_motion_v = 0.0;
  double inflow_wind = 0.0;
  double psi = 0.0;
};

struct EcapeParcelResult {
  std::optional<double> lfc, el;
  ParcelProfile profile;
  double ecape = 0.0, ncape = 0.0, cape = 0.0, cin = 0.0;
  double storm_motion_u = 0.0, storm_motion_v = 0.0;
};

namespace ecape_error {
struct LengthMismatch {};
struct EmptyProfile {};
struct PressureNotDecreasing {};
struct HeightNotIncreasing {};
struct NonFiniteValue {};
struct UnsupportedCapeType {};
}  // namespace ecape_error

class EcapeParcelError
    : public corvane_core::ErrorVariant<EcapeParcelError, ecape_error::LengthMismatch,
                                        ecape_error::EmptyProfile, ecape_error::PressureNotDecreasing,
                                        ecape_error::HeightNotIncreasing, ecape_error::NonFiniteValue,
                                        ecape_error::UnsupportedCapeType> {
 public:
  using ErrorVariant::ErrorVariant;
  enum class Kind : std::uint8_t {
    LengthMismatch,
    EmptyProfile,
    PressureNotDecreasing,
    HeightNotIncreasing,
    NonFiniteValue,
    UnsupportedCapeType
  };
  Kind kind() const { return kind_as<Kind>(); }
  std::string message() const;
  std::string debug() const;
};

// Scratch of one worker, reused column after column; after a call that is not a zero result,
// `profile` holds the returned parcel's profile.
struct EcapeWorkspace {
  ParcelProfile profile;
  std::vector<double> q, rel, a, layer;
};

// heights m (strictly increasing), pressure Pa (strictly decreasing), temperature and dewpoint K,
// winds m/s, lowest level first. A column of one level cannot be lifted and is EmptyProfile.
std::expected<EcapeParcelResult, EcapeParcelError> calc_ecape_parcel(
    std::span<const double> heights, std::span<const double> pressure, std::span<const double> temperature,
    std::span<const double> dewpoint, std::span<const double> u, std::span<const double> v,
    const EcapeParcelOptions& options);
// The same without allocation once the workspace has grown: the result's `profile` stays empty and
// the profile is left in `work.profile` instead (for callers that need only the values).
std::expected<EcapeParcelResult, EcapeParcelError> calc_ecape_parcel(
    std::span<const double> heights, std::span<const double> pressure, std::span<const double> temperature,
    std::span<const double> dewpoint, std::span<const double> u, std::span<const double> v,
    const EcapeParcelOptions& options, EcapeWorkspace& work);

// --- ascent -------------------------------------------------------------------------------------
struct StartOverrides {
  std::optional<double> height;
  std::optional<double> theta;
  std::optional<double> humidity;
};

// The environment (heights strictly increasing, pressure Pa, temperature K, specific humidity) must
// hold at least two levels.
ParcelProfile parcel_profile_from(std::span<const double> heights, std::span<const double> pressure,
                                  std::span<const double> temperature, std::span<const double> q,
                                  double entrainment_rate, std::size_t start_index, bool pseudoadiabatic,
                                  const StartOverrides& start);
void parcel_profile_from(std::span<const double> heights, std::span<const double> pressure,
                         std::span<const double> temperature, std::span<const double> q,
                         double entrainment_rate, std::size_t start_index, bool pseudoadiabatic,
                         const StartOverrides& start, ParcelProfile& out);
double saturated_adiabatic_lapse_rate(double t, double qt, double p, double t_env, double q_env,
                                      double entrainment_rate, bool pseudoadiabatic, double prev_tendency);
double unsaturated_adiabatic_lapse_rate(double t, double qv, double t_env, double q_env,
                                        double entrainment_rate);
CapeCinLfcEl summarize_parcel_profile(std::span<const double> parcel_height, std::span<const double> parcel_t,
                                      std::span<const double> parcel_qv, std::span<const double> parcel_qt,
                                      std::span<const double> env_height, std::span<const double> env_t,
                                      std::span<const double> env_q);
double interp_profile_at_height(std::span<const double> heights, std::span<const double> values, double z);
double interp_pressure_to_height(std::span<const double> heights, std::span<const double> pressure, double z);

// --- layer mean and evaluation --------------------------------------------------------------------
double weighted_continuous_average_height(std::span<const double> pressure,
                                          std::span<const double> heights_rel, std::span<const double> values,
                                          double bottom, double depth);
double weighted_continuous_average_height(std::span<const double> pressure,
                                          std::span<const double> heights_rel, std::span<const double> values,
                                          double bottom, double depth, std::vector<double>& scratch);
// 136.43741124065926 / (max(EL, 1) * 1.6133333333333335).
double entrainment_psi(double el);
double analytic_ecape(double cape, double ncape, double v_sr, double psi);

}  // namespace plumekit
